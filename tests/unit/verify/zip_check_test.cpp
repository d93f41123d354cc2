#include "verify/zip_check.h"

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zip_writer.h"
#include "support/command.h"
#include "support/temp_dir.h"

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

// Collects what a check hands over entry by entry: the bytes of each, and how it ended.
class RecordingSink : public MemberSink {
 public:
  struct Entry {
    std::string name;
    std::string bytes;
    std::optional<std::string> fault;  // nullopt while no End came; "" for a whole entry
  };
  void Begin(const std::string& name, std::uint64_t) override { entries.push_back({name, "", std::nullopt}); }
  void Data(std::string_view bytes) override { entries.back().bytes += bytes; }
  void End(const Status& integrity) override {
    entries.back().fault = integrity ? std::string() : integrity.error().text();
  }
  std::vector<Entry> entries;
};

Result<std::size_t> CheckInChunks(const std::string& archive, std::size_t chunk, MemberSink* sink = nullptr) {
  ZipStreamCheck check(sink);
  for (std::size_t at = 0; at < archive.size(); at += chunk) check.Feed(std::string_view(archive).substr(at, chunk));
  return check.Finish();
}

// Archives from our writer and from Python's zipfile (stored entries with sizes up front,
// ZIP64 records) read the same whatever the pieces the stream arrives in, and every entry
// reaches the sink whole and in order.
TEST(ZipStreamCheckTest, ReadsWholeArchivesInPiecesOfAnySize) {
  TempDir dir;
  const std::string setup = RandomBytes(1500 * 1024);
  const std::string notes = std::string(50000, 'a') + "<x/>";
  WriteFile(dir / "in" / "setup.exe", setup);
  WriteFile(dir / "in" / "empty.txt", "");
  WriteFile(dir / "in" / "sub" / "notes.xml", notes);
  ASSERT_TRUE(archive::ZipFolder(dir / "in", dir / "ours.zip"));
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

  std::string hello;
  for (int i = 0; i < 1000; ++i) hello += "hello ";
  struct Case {
    fs::path archive;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {dir / "ours.zip", {{"empty.txt", ""}, {"setup.exe", setup}, {"sub/notes.xml", notes}}},
      {dir / "python.zip",
       {{"stored.bin", std::string(70000, 'x')},
        {"deflated.txt", hello},
        {"empty", ""},
        {"zip64.bin", std::string(5000, 'y')}}},
  };
  for (const auto& c : cases) {
    std::string bytes = ReadFile(c.archive);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, bytes.size()}) {
      RecordingSink sink;
      auto result = CheckInChunks(bytes, chunk, &sink);
      ASSERT_TRUE(result.has_value()) << c.archive << " in pieces of " << chunk << ": " << result.error().text();
      EXPECT_EQ(*result, c.entries.size()) << c.archive;
      ASSERT_EQ(sink.entries.size(), c.entries.size()) << c.archive;
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ(sink.entries[i].name, c.entries[i].first);
        EXPECT_TRUE(sink.entries[i].bytes == c.entries[i].second) << c.entries[i].first << " in pieces of " << chunk;
        EXPECT_EQ(sink.entries[i].fault, "") << c.entries[i].first;
      }
    }
  }
}

// A sink learns of a fault inside an entry at that entry's End, also when the stream just stops
// there; the entries before it ended whole.
TEST(ZipStreamCheckTest, AnEntryThatIsNotWholeEndsWithItsFault) {
  TempDir dir;
  const std::string random = RandomBytes(40000);
  WriteFile(dir / "in" / "a.txt", std::string(20000, 'a'));
  WriteFile(dir / "in" / "b.bin", random);
  ASSERT_TRUE(archive::ZipFolder(dir / "in", dir / "good.zip"));
  const std::string good = ReadFile(dir / "good.zip");
  const std::size_t inB = good.find(random.substr(20000, 32));
  ASSERT_NE(inB, std::string::npos);
  std::string flipped = good;
  flipped[inB] ^= 0x20;
  struct Case {
    const char* what;
    std::string bytes;
    const char* fault;
  } cases[] = {
      {"a byte of b.bin flipped", flipped, "entry b.bin: CRC-32 does not match"},
      {"cut short inside b.bin", good.substr(0, inB), "cut short after"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_FALSE(CheckInChunks(c.bytes, 1000, &sink).has_value()) << c.what;
    ASSERT_EQ(sink.entries.size(), 2u) << c.what;
    EXPECT_EQ(sink.entries[0].fault, "") << c.what;
    EXPECT_TRUE(sink.entries[0].bytes == std::string(20000, 'a')) << c.what;
    ASSERT_TRUE(sink.entries[1].fault.has_value()) << c.what << ": b.bin never ended";
    EXPECT_NE(sink.entries[1].fault->find(c.fault), std::string::npos) << c.what << ": " << *sink.entries[1].fault;
  }
}

TEST(ZipStreamCheckTest, NamesWhatIsWrong) {
  TempDir dir;
  WriteFile(dir / "in" / "a.txt", std::string(20000, 'a'));
  WriteFile(dir / "in" / "b.bin", RandomBytes(40000));
  ASSERT_TRUE(archive::ZipFolder(dir / "in", dir / "good.zip"));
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
