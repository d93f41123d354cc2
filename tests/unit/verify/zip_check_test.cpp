#include "verify/zip_check.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/temp_dir.h"
#include "utils/zip_writer.h"

namespace pelko::verify {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

std::string RandomBytes(std::size_t size) {
  std::mt19937 gen(11);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

utils::Result<std::size_t> CheckInChunks(const std::string& archive, std::size_t chunk) {
  ZipStreamCheck check;
  for (std::size_t at = 0; at < archive.size(); at += chunk) check.Feed(std::string_view(archive).substr(at, chunk));
  return check.Finish();
}

// Archives from our writer and from Python's zipfile (stored entries with sizes up front,
// ZIP64 records) read the same whatever the pieces the stream arrives in.
TEST(ZipStreamCheckTest, ReadsWholeArchivesInPiecesOfAnySize) {
  TempDir dir;
  WriteFile(dir / "in" / "setup.exe", RandomBytes(1500 * 1024));
  WriteFile(dir / "in" / "empty.txt", "");
  WriteFile(dir / "in" / "sub" / "notes.xml", std::string(50000, 'a') + "<x/>");
  ASSERT_TRUE(utils::ZipFolder(dir / "in", dir / "ours.zip"));
  auto python = RunCommand("python3 -c " + ShellQuote(std::string(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr(zipfile.ZipInfo('stored.bin'), b'x' * 70000, compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.txt', b'hello ' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('empty', b'', compress_type=zipfile.ZIP_STORED)
    with z.open('zip64.bin', 'w', force_zip64=True) as f:
        f.write(b'y' * 5000)
)PY")) + " " + ShellQuote(dir / "python.zip"), true);
  ASSERT_EQ(python.exitCode, 0) << python.output;

  struct Case {
    fs::path archive;
    std::size_t entries;
  } cases[] = {{dir / "ours.zip", 3}, {dir / "python.zip", 4}};
  for (const auto& c : cases) {
    std::string bytes = ReadFile(c.archive);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, bytes.size()}) {
      auto result = CheckInChunks(bytes, chunk);
      ASSERT_TRUE(result.has_value()) << c.archive << " in pieces of " << chunk << ": " << result.error().text();
      EXPECT_EQ(*result, c.entries) << c.archive;
    }
  }
}

TEST(ZipStreamCheckTest, NamesWhatIsWrong) {
  TempDir dir;
  WriteFile(dir / "in" / "a.txt", std::string(20000, 'a'));
  WriteFile(dir / "in" / "b.bin", RandomBytes(40000));
  ASSERT_TRUE(utils::ZipFolder(dir / "in", dir / "good.zip"));
  const std::string good = ReadFile(dir / "good.zip");
  const std::string randomPart = RandomBytes(40000).substr(20000, 32);
  auto flipped = [&](std::size_t at) {
    std::string bad = good;
    bad[at] ^= 0x20;
    return bad;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"nothing", "", "empty, not a ZIP archive"},
      {"cut short in the data", good.substr(0, good.size() / 2), "cut short after"},
      {"cut short in the directory", good.substr(0, good.size() - 30), "cut short after"},
      {"a byte of stored data flipped", flipped(good.find(randomPart) + 5),
       "entry b.bin: CRC-32 does not match (the data is damaged)"},
      {"garbage after the end", good + "tail", "4 byte(s) after the end of the archive"},
      {"not an archive", "PK\x05\x07 something else entirely", "no ZIP header at byte 0"},
      {"a name changed in the directory", [&] {
         std::string bad = good;
         bad[bad.rfind("a.txt")] = 'c';
         return bad;
       }(), "entry a.txt: the central directory does not match it"},
  };
  for (const auto& c : cases) {
    auto result = CheckInChunks(c.bytes, 1000);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().text().find(c.error), std::string::npos) << c.what << ": " << result.error().text();
  }
}

}  // namespace
}  // namespace pelko::verify
