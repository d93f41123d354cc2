#include "io/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/atomic_file.h"
#include "support/special_files.h"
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

// What the tool reads or appends to must be a regular file: a FIFO nobody writes to would hold
// the run for good, a device never ends or swallows the bytes, and a link planted under the name
// of a file the tool keeps would send its bytes somewhere else. Files an operator names may be
// links to a regular file.
TEST(PlatformTest, OnlyRegularFilesAreOpenedAndNeverThroughALinkInPlaceOfTheToolsOwn) {
  test::TempDir dir;
  test::WriteFile(dir / "regular", "kept");
  test::WriteFile(dir / "outside", "not the tool's");
  const bool links = test::MakeSymlink(dir / "outside", dir / "link") &&
                     test::MakeSymlink(dir / "nowhere", dir / "dangling");
  const bool fifos = test::MakeFifo(dir / "fifo");
  fs::create_directory(dir / "folder");
#ifdef _WIN32
  const fs::path device = "NUL";
#else
  const fs::path device = "/dev/null";
#endif
  // Windows refuses to open a folder as a file with "access denied"; the reason is told as the
  // C library tells it elsewhere, so both platforms say the same.
  const std::string folderError = SystemErrorText(EISDIR);
  struct Case {
    const char* what;
    fs::path path;
    FileUse use;
    FinalLink link;
    std::string error;  // empty: opened
    bool needsLinks = false;
    bool needsFifo = false;
  };
  const Case cases[] = {
      {"a regular file, read", dir / "regular", FileUse::Read, FinalLink::Refuse, ""},
      {"a regular file, appended to", dir / "regular", FileUse::Append, FinalLink::Refuse, ""},
      {"an operator's link to a regular file", dir / "link", FileUse::Read, FinalLink::Follow, "", true},
      {"a link in place of a file of the tool's, read", dir / "link", FileUse::Read, FinalLink::Refuse,
       std::string(kSymbolicLink), true},
      {"a link in place of a file of the tool's, appended to", dir / "link", FileUse::Append, FinalLink::Refuse,
       std::string(kSymbolicLink), true},
      {"a link to nothing, appended to", dir / "dangling", FileUse::Append, FinalLink::Refuse,
       std::string(kSymbolicLink), true},
      {"a FIFO nobody writes to", dir / "fifo", FileUse::Read, FinalLink::Follow, std::string(kNotRegularFile), false,
       true},
      {"a FIFO nobody reads, appended to", dir / "fifo", FileUse::Append, FinalLink::Refuse,
       std::string(kNotRegularFile), false, true},
      {"a FIFO with a reader, appended to", dir / "fifo", FileUse::Append, FinalLink::Follow,
       std::string(kNotRegularFile), false, true},
      {"a device", device, FileUse::Read, FinalLink::Follow, std::string(kNotRegularFile)},
      {"a folder", dir / "folder", FileUse::Read, FinalLink::Follow, folderError},
      {"nothing", dir / "missing", FileUse::Read, FinalLink::Refuse, SystemErrorText(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.needsLinks && !links) || (c.needsFifo && !fifos)) continue;
    // The reader this case's FIFO has: opening both ends at once never waits.
    std::unique_ptr<std::FILE, FileCloser> reader;
    if (std::string_view(c.what).find("with a reader") != std::string_view::npos) {
      reader.reset(OpenFile(c.path, "r+"));
      ASSERT_TRUE(reader);
    }
    Result<std::FILE*> opened = std::unexpected(Fault("not run"));
    ASSERT_TRUE(test::EndsWithoutWaitingOn(dir / "fifo", [&] { opened = OpenRegularFile(c.path, c.use, c.link); }));
    if (!c.error.empty()) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    std::unique_ptr<std::FILE, FileCloser> file(*opened);
    if (c.use == FileUse::Read) {
      char buffer[64] = {};
      const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
      EXPECT_EQ(std::string(buffer, got), test::ReadFile(c.path));
    } else {
      // Success is any value but EOF: glibc gives 1, Windows' C library 0.
      EXPECT_NE(std::fputs("+", file.get()), EOF);
      file.reset();
      EXPECT_EQ(test::ReadFile(c.path), "kept+");
    }
  }
  EXPECT_EQ(test::ReadFile(dir / "outside"), "not the tool's");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // The log is appended to the same way, created when missing.
  auto log = AppendFile::Open(dir / "new.log", 0644);
  ASSERT_TRUE(log.has_value()) << log.error().text();
  log->Close();
  if (links) {
    auto refused = AppendFile::Open(dir / "dangling", 0644);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "open " + (dir / "dangling").string() + ": " + std::string(kSymbolicLink));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
  if (fifos) {
    Result<AppendFile> refused = std::unexpected(Fault("not run"));
    ASSERT_TRUE(test::EndsWithoutWaitingOn(dir / "fifo", [&] { refused = AppendFile::Open(dir / "fifo", 0644); }));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "open " + (dir / "fifo").string() + ": " + std::string(kNotRegularFile));
  }
}

// The run's own files are told from a report path by what they are, not by how they are named.
TEST(PlatformTest, SameFileAndLiesWithinSeeThroughOtherNamesOfOneFile) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "sub");
  test::WriteFile(dir / "a" / "file", "x");
  std::error_code ec;
  fs::create_hard_link(dir / "a" / "file", dir / "a" / "hard", ec);
  const bool hardLinks = !ec;
  const bool links = test::MakeSymlink(dir / "a", dir / "alias");
  struct Case {
    const char* what;
    fs::path a;
    fs::path b;
    bool same;
    bool needsLinks = false;
    bool needsHardLinks = false;
  };
  const Case sameFile[] = {
      {"one name", dir / "a" / "file", dir / "a" / "file", true},
      {"dot-dot parts", dir / "a" / "file", dir / "a" / "sub" / ".." / "file", true},
      {"through a linked folder", dir / "a" / "file", dir / "alias" / "file", true, true},
      {"a missing file through a linked folder", dir / "a" / "new", dir / "alias" / "new", true, true},
      {"a hard link", dir / "a" / "file", dir / "a" / "hard", true, false, true},
      {"two files", dir / "a" / "file", dir / "a" / "other", false},
      {"a file and its folder", dir / "a" / "file", dir / "a", false},
  };
  for (const Case& c : sameFile) {
    if ((c.needsLinks && !links) || (c.needsHardLinks && !hardLinks)) continue;
    EXPECT_EQ(SameFile(c.a, c.b), c.same) << c.what;
    EXPECT_EQ(SameFile(c.b, c.a), c.same) << c.what;
  }
  const Case within[] = {
      {"the folder itself", dir / "a", dir / "a", true},
      {"a file below it", dir / "a" / "sub" / "x.json", dir / "a", true},
      {"a file below a link to it", dir / "alias" / "sub" / "x.json", dir / "a", true, true},
      {"a name that only begins like it", dir / "ab" / "x.json", dir / "a", false},
      {"a path that climbs out", dir / "a" / ".." / "b.json", dir / "a", false},
      {"the folder above", dir.path(), dir / "a", false},
  };
  for (const Case& c : within) {
    if (c.needsLinks && !links) continue;
    EXPECT_EQ(LiesWithin(c.a, c.b), c.same) << c.what;
  }
}

}  // namespace
}  // namespace pelko::io
