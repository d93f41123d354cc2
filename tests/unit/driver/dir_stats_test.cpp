/*
 * Checks the file count and byte total of a folder tree, and the three console lines printed from
 * them. Real files are laid out in a temp folder, with empty and absent folders among the cases.
 */
#include "driver/dir_stats.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

TEST(DirStatsTest, CountsFilesInTheWholeTree) {
  test::TempDir dir;
  test::WriteFile(dir / "out/a.bin", std::string(10, 'a'));
  test::WriteFile(dir / "out/sub/deeper/b.bin", std::string(20, 'b'));
  fs::create_directories(dir / "out/empty");
  DirStats stats = getDirStats(dir / "out");
  EXPECT_EQ(stats.files, 2);
  EXPECT_EQ(stats.bytes, 30);
}

TEST(DirStatsTest, PrintsLabelCountAndMegabytes) {
  struct Case {
    std::uintmax_t bytes;  // one file of this size; 0 for no folder at all
    std::string files;
    std::string size;
  };
  const Case cases[] = {
      {0, "0", "0.00"},
      {1572864, "1", "1.50"},
      {5242, "1", "0.00"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::LogCapture log(dir / "logs");
    fs::path folder = dir / "windows";
    if (c.bytes > 0) {
      test::WriteFile(folder / "f", "");
      // Sets the length without writing content. 1572864 / 1048576 is 1.50, while 5242 / 1048576
      // is 0.004999, just short of rounding up to 0.01.
      fs::resize_file(folder / "f", c.bytes);
    }
    printDirStats("Patch output directory", folder);
    std::vector<std::string> expected = {
        "[INFO] Patch output directory  : " + folder.string(),
        "[INFO]   Total files           : " + c.files,
        "[INFO]   Total size            : " + c.size + " MB",
    };
    EXPECT_EQ(log.Lines(), expected);
  }
}

}  // namespace
}  // namespace pelko
