#include "io/platform.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/atomic_file.h"
#include "support/temp_dir.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string ReadThrough(const fs::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(OpenFile(path, "rb"));
  if (!file) return "<cannot open>";
  std::string content;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) content.append(buffer, n);
  return content;
}

// Names arrive as UTF-8 from catalogues and the command line; the file system must store the
// very characters, not their bytes read in some legacy code page.
TEST(PlatformTest, NonAsciiNamesRoundTripAsUtf8) {
  test::TempDir dir;
  const std::string folderName = "Überprüfung 日本語 ñ";
  const std::string fileName = "résumé €.json";
  const fs::path folder = dir.path() / folderName;
  ASSERT_TRUE(CreateDirectories(folder / "sub").has_value());
  ASSERT_TRUE(WriteFileAtomic(folder / fileName, "{\"a\":1}\n").has_value());
  EXPECT_EQ(ReadThrough(folder / fileName), "{\"a\":1}\n");

  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder)) listed.push_back(entry.path().filename().string());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{fileName, "sub"}));
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir.path())) top.push_back(entry.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{folderName});

  auto log = AppendFile::Open(folder / "sub" / "Протокол.log", 0644);
  ASSERT_TRUE(log.has_value()) << log.error().text();
  EXPECT_TRUE(log->WriteAll("one\n"));
  EXPECT_TRUE(log->WriteAll("two\n"));
  EXPECT_EQ(log->Size(), std::optional<std::uint64_t>(8));
  log->Close();
  EXPECT_EQ(ReadThrough(folder / "sub" / "Протокол.log"), "one\ntwo\n");
}

// Package folders nest deep; a path past the old 260-character limit must still work whole.
TEST(PlatformTest, PathsLongerThan260CharactersWork) {
  test::TempDir dir;
  fs::path deep = dir.path();
  for (int level = 0; level < 6; ++level) deep /= std::string(60, static_cast<char>('a' + level));
  ASSERT_GT(deep.string().size(), 360u);
  ASSERT_TRUE(CreateDirectories(deep).has_value());
  const fs::path file = deep / "metadata.json";
  ASSERT_TRUE(WriteFileAtomic(file, "first").has_value());
  ASSERT_TRUE(WriteFileAtomic(file, "second").has_value());
  EXPECT_EQ(ReadThrough(file), "second");

  auto mapped = MappedFile::Open(file, 64);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().text();
  EXPECT_EQ(std::string(mapped->data(), mapped->size()), "second");
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(mapped->data()[mapped->size() + i], '\0') << "padding byte " << i;

  // Listed, walked and removed like any folder: packing walks such folders and cleans them up.
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(deep)) listed.push_back(entry.path().filename().string());
  EXPECT_EQ(listed, std::vector<std::string>{"metadata.json"});
  const fs::path top = dir.path() / std::string(60, 'a');
  std::size_t walked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(top)) walked += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(walked, 1u);
  EXPECT_FALSE(RemoveTree(top));
  EXPECT_FALSE(fs::exists(top));
}

TEST(PlatformTest, RenameOverReplacesAnExistingFile) {
  test::TempDir dir;
  test::WriteFile(dir / "new.part", "new bytes");
  test::WriteFile(dir / "target", "old bytes, longer than the new ones");
  EXPECT_FALSE(RenameOver(dir / "new.part", dir / "target"));
  EXPECT_EQ(test::ReadFile(dir / "target"), "new bytes");
  EXPECT_FALSE(fs::exists(dir / "new.part"));

  std::error_code missing = RenameOver(dir / "gone.part", dir / "target");
  EXPECT_TRUE(missing);
  EXPECT_EQ(test::ReadFile(dir / "target"), "new bytes");
}

// Signatures and peers compare exact bytes: a file opened without "b" must not gain a CR.
TEST(PlatformTest, FilesAreWrittenWithoutLineEndTranslation) {
  test::TempDir dir;
  {
    std::unique_ptr<std::FILE, FileCloser> file(OpenFile(dir / "config.xml", "w"));
    ASSERT_TRUE(file);
    std::fputs("<a>\n</a>\n", file.get());
  }
  EXPECT_EQ(test::ReadFile(dir / "config.xml"), "<a>\n</a>\n");
  {
    std::unique_ptr<std::FILE, FileCloser> file(OpenFile(dir / "config.xml", "r"));
    ASSERT_TRUE(file);
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file.get()), 9u);
  }
}

}  // namespace
}  // namespace pelko::io
