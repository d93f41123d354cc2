// POSIX permission bits of the files AtomicFile writes; Windows files have none of this kind.

#include "utils/atomic_file.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelko::utils {
namespace {

namespace fs = std::filesystem;

// Even with no creation mask at all, nobody else may write to the file while it is being
// filled, nor after.
TEST(AtomicFileTest, TheTemporaryIsNeverWritableByOthers) {
  test::TempDir dir;
  const fs::path target = dir / "metadata.json";
  const mode_t previous = ::umask(0);
  auto file = AtomicFile::Create(target);
  ::umask(previous);
  ASSERT_TRUE(file.has_value()) << file.error().fault.text();
  const auto perms = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::perms expected = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
  EXPECT_EQ(perms(file->TemporaryPath()), expected);
  ASSERT_TRUE(file->Write("{}").has_value());
  ASSERT_TRUE(file->Commit().has_value());
  EXPECT_EQ(perms(target), expected);
}

}  // namespace
}  // namespace pelko::utils
