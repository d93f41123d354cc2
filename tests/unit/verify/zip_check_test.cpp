/*
 * Runs ZIP archives through the streaming check and compares the result, or the text of the error,
 * with what each case expects. The archives come from the project's own writer, from Python, or
 * from a forge that can write records a normal writer would not. The helper CheckInChunks first
 * reads the directory from complete bytes, then builds a ZipStreamCheck on it, feeds the archive
 * in pieces and asks Finish for the verdict. A RecordingSink passed along keeps the bytes and the
 * ending of each entry, so a test can tell an archive refused at its directory, where the sink
 * stays empty, from one that fails while its entries stream.
 */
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
#include "support/zip_forge.h"

namespace pelko::verify {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;
using test::ForgedEntry;

// The generator is seeded with a constant, so each call starts the same sequence: equal sizes give
// equal bytes, and a shorter result is a prefix of a longer one. NamesWhatIsWrong depends on this
// when it calls again to find b.bin's data inside the archive. Random bytes also barely compress,
// unlike the runs of one letter used for other entries.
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
  // The fault starts as nullopt, not as an empty string, because an empty string is what a good
  // End leaves; an entry that was begun and then abandoned stays recognisable.
  void Begin(const std::string& name, std::uint64_t) override { entries.push_back({name, "", std::nullopt}); }
  // Bytes go to the entry begun last, so a Begin has to come first: back() on an empty vector is
  // undefined.
  void Data(std::string_view bytes) override { entries.back().bytes += bytes; }
  void End(const Status& integrity) override {
    entries.back().fault = integrity ? std::string() : integrity.error().text();
  }
  std::vector<Entry> entries;
};

// Reads the directory from `directoryFrom` (the archive itself unless given), then streams
// `archive` through the check in pieces of `chunk` bytes.
Result<std::size_t> CheckInChunks(const std::string& archive, std::size_t chunk, MemberSink* sink = nullptr,
                                  NameForm form = NameForm::Folders,
                                  const std::optional<std::string>& directoryFrom = std::nullopt) {
  // value_or returns a new string, and binding it to a const reference keeps that string alive
  // until the function returns. Giving an intact archive here lets a damaged one get past the
  // directory step.
  const std::string& whole = directoryFrom.value_or(archive);
  auto directory = ReadZipDirectory(whole, whole.size(), form);
  // A refused directory returns before the check exists, so the sink gets no call at all. The
  // directory tests rely on this when they expect no entries.
  if (!directory) return std::unexpected(directory.error());
  ZipStreamCheck check(*directory, sink);
  // substr shortens the last piece: 10 bytes in pieces of 4 arrive as 4, 4 and 2. The piece size
  // must not be zero, or the loop would never advance. Feeding goes on to the end of the archive
  // whatever happens on the way, and the verdict is taken from Finish alone.
  for (std::size_t at = 0; at < archive.size(); at += chunk) check.Feed(std::string_view(archive).substr(at, chunk));
  return check.Finish();
}

// Archives from our writer and from Python's zipfile (stored entries with sizes up front,
// ZIP64 records) read the same whatever the pieces the stream arrives in, and every entry
// reaches the sink whole and in order.
TEST(ZipStreamCheckTest, ReadsWholeArchivesInPiecesOfAnySize) {
  TempDir dir;
  const std::string setup = RandomBytes(1500 * 1024);
  // The different ending makes a lost or repeated tail show up, which a run of one letter alone
  // would reveal only by its length.
  const std::string notes = std::string(50000, 'a') + "<x/>";
  WriteFile(dir / "in" / "setup.exe", setup);
  WriteFile(dir / "in" / "empty.txt", "");
  WriteFile(dir / "in" / "sub" / "notes.xml", notes);
  ASSERT_TRUE(archive::ZipFolder(dir / "in", dir / "ours.zip"));
  // The second archive comes from an independent writer, so a mistake shared by our writer and our
  // reader cannot hide. force_zip64 gives the 5,000-byte entry ZIP64 records that its size alone
  // would not call for.
  auto python = RunCommand("python3 -c " + ShellQuote(std::string(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr(zipfile.ZipInfo('stored.bin'), b'x' * 70000, compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.txt', b'hello ' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('empty', b'', compress_type=zipfile.ZIP_STORED)
    with z.open('zip64.bin', 'w', force_zip64=True) as f:
        f.write(b'y' * 5000)
)PY")) + " " + ShellQuote(dir / "python.zip"), true);
  // Without a working python3 the test fails here; it is not skipped.
  ASSERT_EQ(python.exitCode, 0) << python.output;

  std::string hello;
  for (int i = 0; i < 1000; ++i) hello += "hello ";
  struct Case {
    fs::path archive;
    // Name and content of each entry, in the order the sink must see them. The folder "sub" has no
    // entry of its own in our archive, so the count expected there is 3.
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
    // Pieces of 1 byte split every multi-byte field of a header, and pieces of 3 never line up
    // with 4-byte fields for long. The last size hands over the whole archive in one call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, bytes.size()}) {
      RecordingSink sink;
      auto result = CheckInChunks(bytes, chunk, &sink);
      ASSERT_TRUE(result.has_value()) << c.archive << " in pieces of " << chunk << ": " << result.error().text();
      EXPECT_EQ(*result, c.entries.size()) << c.archive;
      // The assertion stops the test on a wrong count, so the loop below cannot index past the end
      // of the recorded entries.
      ASSERT_EQ(sink.entries.size(), c.entries.size()) << c.archive;
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ(sink.entries[i].name, c.entries[i].first);
        // Compared with == inside EXPECT_TRUE so that a mismatch does not print up to 1.5 MB of
        // binary data.
        EXPECT_TRUE(sink.entries[i].bytes == c.entries[i].second) << c.entries[i].first << " in pieces of " << chunk;
        // An entry that never ended holds nullopt, which is unequal to "", so this catches a
        // missing End as well as a reported fault.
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
  // Finds byte 20,000 of b.bin inside the archive. That works only while the writer keeps this
  // data uncompressed, and the assertion below stops the test if it does not.
  const std::size_t inB = good.find(random.substr(20000, 32));
  ASSERT_NE(inB, std::string::npos);
  std::string flipped = good;
  // Flipping one bit leaves all lengths and offsets as they were, so only the checksum can show
  // the damage. The cut archive below ends just before this same byte, after 20,000 of b.bin's
  // 40,000 bytes.
  flipped[inB] ^= 0x20;
  struct Case {
    const char* what;
    std::string bytes;
    const char* fault;
  } cases[] = {
      {"a byte of b.bin flipped", flipped, "CRC-32 does not match"},
      {"cut short inside b.bin", good.substr(0, inB), "cut short after"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    // The directory comes from the intact archive. A cut archive has lost its own, which stands at
    // the end, and would be refused before the sink saw any entry.
    EXPECT_FALSE(CheckInChunks(c.bytes, 1000, &sink, NameForm::Folders, good).has_value()) << c.what;
    ASSERT_EQ(sink.entries.size(), 2u) << c.what;
    EXPECT_EQ(sink.entries[0].fault, "") << c.what;
    EXPECT_TRUE(sink.entries[0].bytes == std::string(20000, 'a')) << c.what;
    // This must stop the test on nullopt, because the next line dereferences the fault.
    ASSERT_TRUE(sink.entries[1].fault.has_value()) << c.what << ": b.bin never ended";
    EXPECT_NE(sink.entries[1].fault->find(c.fault), std::string::npos) << c.what << ": " << *sink.entries[1].fault;
  }
}

// Here the directory is read from the damaged bytes themselves, so a case may fail at the
// directory or later in the stream; the expected text tells the two apart.
TEST(ZipStreamCheckTest, NamesWhatIsWrong) {
  TempDir dir;
  WriteFile(dir / "in" / "a.txt", std::string(20000, 'a'));
  WriteFile(dir / "in" / "b.bin", RandomBytes(40000));
  ASSERT_TRUE(archive::ZipFolder(dir / "in", dir / "good.zip"));
  const std::string good = ReadFile(dir / "good.zip");
  // Same seed and size as the b.bin written above, so these 32 bytes are its bytes 20,000 to
  // 20,031.
  const std::string randomPart = RandomBytes(40000).substr(20000, 32);
  // Works on a copy, so each case starts from the intact archive.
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
      {"cut short in the data", good.substr(0, good.size() / 2), "not a ZIP archive, or cut short"},
      {"cut short in the directory", good.substr(0, good.size() - 30), "not a ZIP archive, or cut short"},
      {"a byte of stored data flipped", flipped(good.find(randomPart) + 5),
       "entry b.bin: CRC-32 does not match (the data is damaged)"},
      {"garbage after the end", good + "tail", "not a ZIP archive, or cut short"},
      {"not an archive", "PK\x05\x07 something else entirely", "not a ZIP archive, or cut short"},
      {"a name changed in the directory", [&] {
         std::string bad = good;
         // The directory follows the entries, so the last match is the directory's copy of the
         // name and the local header keeps a.txt. Replacing one letter keeps the length, so no
         // offset shifts.
         bad[bad.rfind("a.txt")] = 'c';
         return bad;
       }(), "entry c.txt: its local header names it a.txt"},
  };
  for (const auto& c : cases) {
    auto result = CheckInChunks(c.bytes, 1000);
    ASSERT_FALSE(result.has_value()) << c.what;
    // The expected text need only occur somewhere in the message; the full message is printed when
    // it does not.
    EXPECT_NE(result.error().text().find(c.error), std::string::npos) << c.what << ": " << result.error().text();
  }
}

// Archives that would be unsafe to extract, or that could show one reader other entries than
// another, are refused from their directory, before any entry is inflated; the sink never
// sees an entry of them.
TEST(ZipDirectoryTest, RefusesWhatASafeExtractionCouldNotTakeAsItStands) {
  auto file = [](std::string name, std::string data = "installer") {
    ForgedEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
  };
  // Builds a one-entry archive and lets the case alter that entry before it is forged, so each
  // case differs from a plain file only in what it names.
  auto with = [&](std::string name, auto change) {
    ForgedEntry e = file(std::move(name));
    change(e);
    return std::vector<ForgedEntry>{e};
  };
  // Each alias refers to entry 0 under its own name, copy0.exe to copy999.exe. The names must
  // differ, or the archive would be refused for a repeated name and not for overlapping data.
  std::vector<test::ForgedAlias> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({0, "copy" + std::to_string(i) + ".exe"});
  struct Case {
    const char* what;
    std::vector<ForgedEntry> entries;
    std::vector<test::ForgedAlias> aliases;
    NameForm form;
    const char* error;
  } cases[] = {
      {"a parent folder", {file("../evil.exe")}, {}, NameForm::Folders, "name \"..\" is not a plain name"},
      {"a parent folder inside", {file("Office/../../evil.exe")}, {}, NameForm::Folders, "name \"..\" is not a plain name"},
      {"an absolute path", {file("/etc/evil")}, {}, NameForm::Folders, "name \"\" is not a plain name: it is empty"},
      {"a drive letter", {file("C:evil.exe")}, {}, NameForm::Flat, "which Windows does not allow"},
      {"a backslash", {file("Office\\evil.exe")}, {}, NameForm::Folders, "it holds a path separator"},
      {"a folder where only files belong", {file("sub/setup.exe")}, {}, NameForm::Flat, "only files at the top belong"},
      {"a line feed and a forged verdict", {file("a.exe\nVERDICT OK: x")}, {}, NameForm::Flat, "control character"},
      {"a carriage return", {file("a.exe\r")}, {}, NameForm::Flat, "control character"},
      {"a terminal escape", {file("a\x1b[2J.exe")}, {}, NameForm::Flat, "control character"},
      {"a C1 control", {file("a\xc2\x9b.exe")}, {}, NameForm::Flat, "control character"},
      {"a right-to-left override", {file("setup\xe2\x80\xae" "exe.txt")}, {}, NameForm::Flat, "bidirectional control U+202E"},
      {"tens of kilobytes", {file(std::string(40000, 'a'))}, {}, NameForm::Flat, "40000 bytes long"},
      {"a part longer than 255 bytes", {file("Office/" + std::string(300, 'a'))}, {}, NameForm::Folders, "longer than 255"},
      {"not UTF-8", with("\xff.exe", [](ForgedEntry& e) { e.flags = 0x0800; }), {}, NameForm::Flat, "not UTF-8"},
      {"UTF-8 not marked as such", {file("\xc3\xa9.exe")}, {}, NameForm::Flat, "not marked as UTF-8"},
      {"a trailing dot", {file("setup.exe.")}, {}, NameForm::Flat, "ends with a dot or blank"},
      {"a device name", {file("NUL.txt")}, {}, NameForm::Flat, "device name"},
      {"two names equal but for case", {file("setup.exe"), file("Setup.exe")}, {}, NameForm::Flat,
       "entries setup.exe and Setup.exe have names equal but for letter case"},
      {"two names equal but for the case of a non-ASCII letter",
       with("\xc3\x89t\xc3\xa9.exe", [](ForgedEntry& e) { e.flags = 0x0800; }), {{0, "\xc3\xa9t\xc3\xa9.exe"}},
       NameForm::Flat, "names equal but for letter case"},
      {"one name twice", {file("setup.exe"), file("setup.exe")}, {}, NameForm::Flat,
       "entry setup.exe appears more than once"},
      {"a file that is another entry's folder", {file("office"), file("Office/Data/x.cab")}, {}, NameForm::Folders,
       "entry office is a file, and entry Office/Data/x.cab takes it for a folder"},
      {"a symbolic link", with("setup.exe", [](ForgedEntry& e) { e.external = 0120777u << 16; }), {},
       NameForm::Flat, "entry setup.exe: it is a symbolic link"},
      {"a named pipe", with("setup.exe", [](ForgedEntry& e) { e.external = 010644u << 16; }), {}, NameForm::Flat,
       "it is not a regular file (mode 10644)"},
      {"a folder entry by its attributes", with("setup.exe", [](ForgedEntry& e) {
         // The name has no trailing slash, so only the attributes can mark this entry as a folder.
         // The symbolic link and named pipe cases put a Unix mode in the upper 16 bits instead.
         e.madeBy = 20;
         e.external = 0x10;
       }), {}, NameForm::Flat, "it is a folder"},
      {"the encrypted flag", with("setup.exe", [](ForgedEntry& e) { e.flags = 0x0001; }), {}, NameForm::Flat,
       "entry setup.exe: it is encrypted"},
      {"compression method 99", with("setup.exe", [](ForgedEntry& e) { e.method = 99; }), {}, NameForm::Flat,
       "entry setup.exe: compression method 99, where only stored (0) and Deflate (8) are read"},
      {"a second name in a Unicode path extra field", with("setup.exe", [](ForgedEntry& e) {
         // The explicit length is needed because the field holds zero bytes; a string built from
         // the pointer alone would end at the first of them.
         e.extra = std::string("\x75\x70\x0c\x00\x01\x00\x00\x00\x00../x.exe", 16);
       }), {}, NameForm::Flat, "a second name in an extra field"},
      {"1,000 directory records sharing one entry's data", {file("setup.exe", std::string(5000, 'z'))}, thousand,
       NameForm::Flat, "its bytes overlap entry setup.exe"},
  };
  for (const auto& c : cases) {
    const std::string bytes = test::ForgeZip(c.entries, c.aliases);
    RecordingSink sink;
    auto result = CheckInChunks(bytes, 4096, &sink, c.form);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().text().find(c.error), std::string::npos) << c.what << ": " << result.error().text();
    // Shows that the refusal came before the first Begin, so a consumer that writes out entries
    // would have written nothing.
    EXPECT_TRUE(sink.entries.empty()) << c.what;
  }
  // The same archives with safe names pass: the forge itself makes readable archives.
  std::vector<ForgedEntry> fine = {file("Office/Data/x.cab"), file("setup.exe"), file("\xc3\xa9.exe")};
  // Marks the name as UTF-8. The same name without this flag is one of the refused cases above.
  fine[2].flags = 0x0800;
  // One entry is forged without a descriptor while the others keep the forge's default, so one
  // archive covers both settings.
  fine[1].descriptor = false;
  RecordingSink sink;
  // The default name form, Folders, is needed here: under Flat the entry Office/Data/x.cab would
  // be refused.
  auto result = CheckInChunks(test::ForgeZip(fine), 7, &sink);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, 3u);
}

// Once the directory is read, each entry's bytes must be what it lists where it lists them,
// and no entry is inflated past its listed size: a bomb stops one byte past it.
TEST(ZipStreamCheckTest, EntriesMustBeWhatTheDirectoryListsAndStopAtTheirListedSize) {
  auto file = [](std::string name, std::string data = "installer") {
    ForgedEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
  };
  // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
  const std::uint64_t bombSize = std::uint64_t{64} << 20;
  const std::string bomb = test::DeflatedZeros(bombSize);
  // The forged size follows the 5 bytes of data, while rawData supplies the stream actually
  // stored, so the directory promises 5 bytes and the stream inflates to 64 MiB.
  auto listedFive = [&](std::string name) {
    ForgedEntry e = file(std::move(name), "12345");
    e.rawData = bomb;
    return e;
  };
  ForgedEntry renamed = file("setup.exe");
  // Only the directory gets this name; the local header keeps setup.exe, and the error must quote
  // both.
  renamed.centralName = "readme.txt";
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"a member listed as 5 bytes that inflates to 64 MiB", test::ForgeZip({listedFive("bomb.exe")}),
       "entry bomb.exe: it inflates to more than the 5 bytes listed for it"},
      {"a second bomb after a good entry", test::ForgeZip({file("a.txt"), listedFive("b.exe")}),
       "entry b.exe: it inflates to more than the 5 bytes listed for it"},
      {"a central directory name other than the local header's", test::ForgeZip({renamed}),
       "entry readme.txt: its local header names it setup.exe"},
      {"bytes put before the archive", "hidden" + test::ForgeZip({file("a.txt")}), "not where its end record puts it"},
      {"an entry whose Deflate stream ends early", [&] {
         ForgedEntry e = file("a.txt", "abc");
         // The Deflate stream for "abc" is complete and gives the 3 bytes listed, but four more
         // bytes follow it inside the entry. Size and checksum would both match, so only the point
         // where the stream ends gives it away.
         e.rawData = test::Deflated("abc") + "tail";
         return test::ForgeZip({e});
       }(), "entry a.txt: its Deflate data ends after"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    // A piece of 65,536 bytes can hold Deflate data for tens of MiB of zeros, so the limit has to
    // work within a piece, not just between two of them.
    auto result = CheckInChunks(c.bytes, 1 << 16, &sink);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().text().find(c.error), std::string::npos) << c.what << ": " << result.error().text();
    // The bound of 10 is the longest listed size, the 9 bytes of "installer", plus one; a bomb
    // listed as 5 bytes may reach 6. An archive refused at its directory leaves nothing to loop
    // over.
    for (const auto& entry : sink.entries) {
      // Each lists at most 9 bytes; a bomb's 64 MiB stops at its listed size and one byte.
      EXPECT_LE(entry.bytes.size(), 10u) << c.what << ": " << entry.name << " inflated past its listed size";
      // Every entry that was begun must also be ended when the check fails, so a sink is never
      // left with an entry open.
      EXPECT_TRUE(entry.fault.has_value()) << c.what << ": " << entry.name << " never ended";
    }
  }
}

}  // namespace
}  // namespace pelko::verify
