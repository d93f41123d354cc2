#include "archive/zip_writer.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/digest.h"
#include "io/atomic_file.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko::archive {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// Reads an archive the way Python's zipfile does and checks, from the raw bytes, what zipfile
// does not: the local header of each entry (zero CRC and sizes, as the descriptor form wants)
// and the data descriptor after the data. One line per entry:
// name|method|creator|unix mode|dos attrs|flags|dos time|0x5455 flags,seconds|first block type|
// compressed size|size|sha256 of the content read back|local and descriptor check
#define ASSERT_OK(call)                                   \
  do {                                                    \
    auto status_ = (call);                                \
    ASSERT_TRUE(status_.has_value()) << status_.error().text(); \
  } while (0)

constexpr const char* kInspector = R"PY(
import hashlib, struct, sys, zipfile

def fields(extra):
    out, i = {}, 0
    while i + 4 <= len(extra):
        hid, ln = struct.unpack('<HH', extra[i:i+4])
        out[hid] = extra[i+4:i+4+ln]
        i += 4 + ln
    return out

raw = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        ext = fields(info.extra).get(0x5455)
        ts = '%d,%d' % (ext[0], struct.unpack('<i', ext[1:5])[0]) if ext and len(ext) == 5 else 'none'
        off = info.header_offset
        sig, _, flag, method, _, _, crc, csize, usize, n, m = struct.unpack('<IHHHHHIIIHH', raw[off:off+30])
        local = fields(raw[off+30+n:off+30+n+m])
        zip64 = 0x0001 in local
        start = off + 30 + n + m
        end = start + info.compress_size
        if zip64:
            dsig, dcrc, dc, du = struct.unpack('<IIQQ', raw[end:end+24])
        else:
            dsig, dcrc, dc, du = struct.unpack('<IIII', raw[end:end+16])
        ok = (sig == 0x04034b50 and flag == info.flag_bits and method == 8 and crc == 0
              and (csize, usize) in ((0, 0), (0xffffffff, 0xffffffff))
              and local.get(0x5455) == ext and dsig == 0x08074b50 and dcrc == info.CRC
              and dc == info.compress_size and du == info.file_size)
        btype = (raw[start] >> 1) & 3 if info.compress_size else -1
        body = z.read(info)
        print('%s|%d|%d|%o|%x|%x|%04d-%02d-%02d %02d:%02d:%02d|%s|%d|%d|%d|%s|%s' % (
            info.filename, info.compress_type, info.create_system, info.external_attr >> 16,
            info.external_attr & 0xffff, info.flag_bits, *info.date_time, ts, btype,
            info.compress_size, info.file_size, hashlib.sha256(body).hexdigest(),
            'ok' if ok else 'BAD'))
)PY";

struct Entry {
  std::string name;
  int method = 0;
  int creator = 0;
  std::string mode;
  std::string dosAttrs;
  std::string flags;
  std::string dosTime;
  std::string timestamp;
  int blockType = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::string headers;
};

class ZipWriterTest : public ::testing::Test {
 protected:
  // The entries as the inspector reads them; fails the test when Python cannot read the archive.
  std::vector<Entry> Inspect(const fs::path& zip) {
    fs::path script = dir_ / "inspect.py";
    if (!fs::exists(script)) WriteFile(script, kInspector);
    auto run = RunCommand("python3 " + ShellQuote(script) + " " + ShellQuote(zip), true);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<Entry> entries;
    std::size_t at = 0;
    while (at < run.output.size()) {
      std::size_t eol = run.output.find('\n', at);
      std::string line = run.output.substr(at, eol - at);
      at = eol == std::string::npos ? run.output.size() : eol + 1;
      std::vector<std::string> f;
      for (std::size_t from = 0;;) {
        std::size_t bar = line.find('|', from);
        f.push_back(line.substr(from, bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      if (f.size() != 13) {
        ADD_FAILURE() << "unexpected inspector line: " << line;
        continue;
      }
      entries.push_back({f[0], std::stoi(f[1]), std::stoi(f[2]), f[3], f[4], f[5], f[6], f[7], std::stoi(f[8]),
                         std::stoull(f[9]), std::stoull(f[10]), f[11], f[12]});
    }
    return entries;
  }

  static std::vector<std::string> Names(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }

  // Info-ZIP's own test of every entry.
  static void ExpectUnzipOk(const fs::path& zip) {
    auto run = RunCommand("unzip -tq " + ShellQuote(zip), true);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("No errors detected"), std::string::npos) << run.output;
  }

  static void SetTime(const fs::path& file, std::int64_t unixSeconds) {
    fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))));
  }

  static std::string Sha256Of(const fs::path& file) {
    auto digest = crypto::GenerateSHA256(file);
    EXPECT_TRUE(digest.has_value());
    return digest.value_or("");
  }

  static std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }

  TempDir dir_;
};

TEST_F(ZipWriterTest, FolderEntriesCarryNamesOrderTimesAndAttributes) {
  fs::path folder = dir_ / "patch";
  // 2024-01-02 03:04:07 UTC: DOS time keeps even seconds, the extra field the exact second.
  const std::int64_t kTime = 1704164647;
  struct {
    const char* name;
    fs::perms perms;
  } files[] = {
      {"b.txt", fs::perms(0644)},  {"A.txt", fs::perms(0444)},         {"sub/c.txt", fs::perms(0755)},
      {"sub.txt", fs::perms(0600)}, {"\xc3\xa9t\xc3\xa9.txt", fs::perms(0644)},
  };
  for (const auto& f : files) {
    WriteFile(folder / f.name, std::string("content of ") + f.name);
    fs::permissions(folder / f.name, f.perms);
    SetTime(folder / f.name, kTime);
  }
  fs::create_directories(folder / "sub" / "empty");
  // Before the DOS epoch: the DOS fields hold at 1980, the extra field keeps the truth.
  WriteFile(folder / "old.txt", "old");
  fs::permissions(folder / "old.txt", fs::perms(0644));
  SetTime(folder / "old.txt", 157766400);  // 1975-01-01

  fs::path zip = dir_ / "out.zip";
  ASSERT_OK(ZipFolder(folder, zip));
  ExpectUnzipOk(zip);
  auto entries = Inspect(zip);

  // Depth first: sub/c.txt comes before sub.txt although '.' sorts before '/'.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"A.txt", "b.txt", "old.txt", "sub/c.txt", "sub.txt",
                                                      "\xc3\xa9t\xc3\xa9.txt"}));
  // Whatever the bits on disk (0444, 0755, 0600), every entry is 0644 and not read-only, as on
  // Windows, whose files report other bits.
  struct Want {
    const char* mode;
    const char* dosAttrs;
    const char* flags;
  } want[] = {
      {"100644", "0", "8"}, {"100644", "0", "8"}, {"100644", "0", "8"},
      {"100644", "0", "8"}, {"100644", "0", "8"}, {"100644", "0", "808"},
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.creator, 3);
    EXPECT_EQ(e.mode, want[i].mode);
    EXPECT_EQ(e.dosAttrs, want[i].dosAttrs);
    EXPECT_EQ(e.flags, want[i].flags);
    EXPECT_EQ(e.headers, "ok");
    EXPECT_EQ(e.sha256, Sha256Of(folder / e.name));
    if (e.name == "old.txt") {
      EXPECT_EQ(e.dosTime, "1980-01-01 00:00:00");
      EXPECT_EQ(e.timestamp, "1,157766400");
    } else {
      EXPECT_EQ(e.dosTime, "2024-01-02 03:04:06");
      EXPECT_EQ(e.timestamp, "1,1704164647");
    }
  }
}

TEST_F(ZipWriterTest, IncompressibleDataGoesIntoStoredBlocksOtherDataIsDeflated) {
  fs::path folder = dir_ / "patch";
  const std::size_t kSize = 3 << 20;
  WriteFile(folder / "random.bin", RandomBytes(kSize, 7));
  std::string text;
  while (text.size() < kSize) text += "Cumulative Update for Windows, line " + std::to_string(text.size() % 977) + "\n";
  WriteFile(folder / "text.txt", text);
  // A plain stub before a compressed payload, as installers have: one slice of the sample
  // shrinks, the others do not.
  WriteFile(folder / "stub.exe", std::string(64 * 1024, 'M') + RandomBytes(kSize, 8));
  WriteFile(folder / "small.bin", RandomBytes(1000, 9));

  fs::path zip = dir_ / "out.zip";
  ASSERT_OK(ZipFolder(folder, zip));
  ExpectUnzipOk(zip);
  auto entries = Inspect(zip);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"random.bin", "small.bin", "stub.exe", "text.txt"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.headers, "ok");
    EXPECT_EQ(e.sha256, Sha256Of(folder / e.name));
  }
  // Stored blocks (type 0): the framing adds 5 bytes per block of at most 64 KiB.
  for (const auto* e : {&entries[0], &entries[2]}) {
    EXPECT_EQ(e->blockType, 0) << e->name;
    EXPECT_GE(e->compressedSize, e->size);
    EXPECT_LE(e->compressedSize, e->size + e->size / 1000 + 64);
  }
  EXPECT_NE(entries[3].blockType, 0);
  EXPECT_LT(entries[3].compressedSize, entries[3].size / 10);
}

// Large compressible files are deflated in pieces joined into one stream, and stored data is
// cut into blocks of at most 64 KiB: sizes around those seams must read back whole.
TEST_F(ZipWriterTest, ContentReadsBackWholeAcrossPieceAndBlockSeams) {
  fs::path folder = dir_ / "patch";
  std::mt19937 gen(5);
  // Text whose statistics drift, so each piece holds several Deflate blocks.
  std::string text;
  while (text.size() < (9u << 20) + 3) {
    text += "2024-01-09 10:00:00, Info CBS package " + std::to_string(gen() % (1 + text.size() / 4096)) +
            (gen() % 3 == 0 ? std::string(gen() % 40, 'x') : std::string("\n"));
  }
  const std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::size_t size;
    bool random;
  } cases[] = {
      {"empty.txt", 0, false},
      {"one.txt", 1, false},
      {"piece-less-one.txt", 4 * kMiB - 1, false},
      {"piece.txt", 4 * kMiB, false},
      {"piece-plus-one.txt", 4 * kMiB + 1, false},
      {"pieces.txt", 9 * kMiB + 3, false},
      {"stored-blocks.bin", 65535 * 20, true},
      {"stored-blocks-plus-one.bin", 65535 * 20 + 1, true},
  };
  for (const auto& c : cases) WriteFile(folder / c.name, c.random ? RandomBytes(c.size, 11) : text.substr(0, c.size));

  fs::path zip = dir_ / "out.zip";
  std::string digest;
  ASSERT_OK(ZipFolder(folder, zip, &digest));
  EXPECT_EQ(digest, Sha256Of(zip));
  ExpectUnzipOk(zip);
  auto entries = Inspect(zip);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.headers, "ok");
    EXPECT_EQ(e.sha256, Sha256Of(folder / e.name));
    EXPECT_EQ(e.size, fs::file_size(folder / e.name));
    if (e.name.ends_with(".txt") && e.size > kMiB) {
      EXPECT_LT(e.compressedSize, e.size / 2);
    }
    if (e.name.ends_with(".bin")) {
      EXPECT_EQ(e.blockType, 0);
    }
  }
}

TEST_F(ZipWriterTest, DigestWhileWritingEqualsDigestOfTheFinishedFile) {
  fs::path folder = dir_ / "patch";
  WriteFile(folder / "random.bin", RandomBytes(2 << 20, 1));
  WriteFile(folder / "sub" / "metadata.json", "{\"a\": 1}\n");

  std::string digest = "stale";
  fs::path folderZip = dir_ / "folder.zip";
  ASSERT_OK(ZipFolder(folder, folderZip, &digest));
  EXPECT_EQ(digest, Sha256Of(folderZip));
  EXPECT_EQ(digest.size(), 64u);

  fs::path filesZip = dir_ / "files.zip";
  ASSERT_OK(ZipFiles({folderZip, folder / "sub" / "metadata.json"}, filesZip, &digest));
  EXPECT_EQ(digest, Sha256Of(filesZip));
  ExpectUnzipOk(filesZip);
  auto entries = Inspect(filesZip);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"folder.zip", "metadata.json"}));
  EXPECT_EQ(entries[0].sha256, Sha256Of(folderZip));
}

// The named files of a folder, in whatever order they are given, pack the bytes the whole
// folder packs when it holds nothing else.
TEST_F(ZipWriterTest, NamedFilesOfAFolderPackAsTheWholeFolder) {
  fs::path folder = dir_ / "patch";
  WriteFile(folder / "windows10.0-kb5000001-x64.msu", RandomBytes(1 << 20, 4));
  WriteFile(folder / "metadata.json", "{\"filename\": \"windows10.0-kb5000001-x64.msu\"}");
  WriteFile(folder / "\xc3\xa9t\xc3\xa9.txt", "text");
  std::string whole;
  ASSERT_OK(ZipFolder(folder, dir_ / "whole.zip", &whole));
  std::string named;
  ASSERT_OK(ZipFolderFiles(folder, {"\xc3\xa9t\xc3\xa9.txt", "windows10.0-kb5000001-x64.msu", "metadata.json",
                                    "metadata.json"},
                           dir_ / "named.zip", &named));
  EXPECT_EQ(named, whole);
  EXPECT_EQ(ReadFile(dir_ / "named.zip"), ReadFile(dir_ / "whole.zip"));

  // Only the named files, whatever else lies there.
  WriteFile(folder / "version.dll", "planted");
  ASSERT_OK(ZipFolderFiles(folder, {"metadata.json"}, dir_ / "one.zip"));
  EXPECT_EQ(Names(Inspect(dir_ / "one.zip")), (std::vector<std::string>{"metadata.json"}));
}

TEST_F(ZipWriterTest, EmptyInputsGiveValidEmptyArchives) {
  fs::create_directories(dir_ / "empty" / "nested");
  ASSERT_OK(ZipFolder(dir_ / "empty", dir_ / "folder.zip"));
  EXPECT_TRUE(Inspect(dir_ / "folder.zip").empty());
  ASSERT_OK(ZipFiles({}, dir_ / "files.zip"));
  EXPECT_TRUE(Inspect(dir_ / "files.zip").empty());
}

TEST_F(ZipWriterTest, FilesSkipDirectoriesAndKeepDuplicateBaseNames) {
  WriteFile(dir_ / "one" / "same.zip", "first");
  WriteFile(dir_ / "two" / "same.zip", "second");
  fs::path zip = dir_ / "out.zip";
  // An existing archive is replaced, not appended to.
  WriteFile(zip, "old bytes");
  ASSERT_OK(ZipFiles({dir_ / "one" / "same.zip", dir_ / "two", dir_ / "two" / "same.zip"}, zip));
  auto entries = Inspect(zip);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"same.zip", "same.zip"}));
  EXPECT_EQ(entries[0].sha256, Sha256Of(dir_ / "one" / "same.zip"));
  EXPECT_EQ(entries[1].sha256, Sha256Of(dir_ / "two" / "same.zip"));
}

TEST_F(ZipWriterTest, FailuresNameThePathAndLeaveNothingUnderTheArchiveName) {
  fs::path folder = dir_ / "patch";
  WriteFile(folder / "a.txt", "a");
  fs::create_directory_symlink(dir_.path(), folder / "b-dir-link");
  fs::path dangling = dir_ / "dangling";
  WriteFile(dir_ / "linked.txt", "x");
  fs::create_symlink(dir_ / "nowhere", dangling);
  // A link to a file elsewhere is not followed: what it leads to is not the folder's.
  fs::path linking = dir_ / "linking";
  WriteFile(linking / "a.txt", "a");
  fs::create_symlink(dir_ / "linked.txt", linking / "setup.exe");
  fs::path missing = dir_ / "missing";
  fs::path zip = dir_ / "out.zip";
  std::string d = folder.string();
  std::string l = linking.string();

  struct Case {
    const char* what;
    std::function<Status()> run;
    std::string error;
  } cases[] = {
      {"folder missing", [&] { return ZipFolder(missing, zip); },
       "error walking folder " + missing.string() + ": " + missing.string() + ": No such file or directory"},
      // A link to a directory is not walked into, nor read as a file.
      {"link to a directory", [&] { return ZipFolder(folder, zip); },
       "error walking folder " + d + ": error opening file " + d + "/b-dir-link: a symbolic link"},
      {"link to a file", [&] { return ZipFolder(linking, zip); },
       "error walking folder " + l + ": error opening file " + l + "/setup.exe: a symbolic link"},
      {"named file a link", [&] { return ZipFolderFiles(linking, {"a.txt", "setup.exe"}, zip); },
       "error opening file " + l + "/setup.exe: a symbolic link"},
      {"named file a folder", [&] { return ZipFolderFiles(dir_.path(), {"patch"}, zip); },
       "error opening file " + (dir_ / "patch").string() + ": Is a directory"},
      {"named file missing", [&] { return ZipFolderFiles(folder, {"a.txt", "gone.txt"}, zip); },
       "error opening file " + d + "/gone.txt: No such file or directory"},
      {"name that leads out of the folder", [&] { return ZipFolderFiles(folder, {"../linked.txt"}, zip); },
       "error packing folder " + d + ": name \"../linked.txt\" is not a plain name: it holds a path separator"},
      {"link in list", [&] { return ZipFiles({folder / "a.txt", linking / "setup.exe"}, zip); },
       "error opening file " + l + "/setup.exe: a symbolic link"},
      {"archive folder missing", [&] { return ZipFolder(folder, missing / "out.zip"); },
       "error creating ZIP file " + (missing / "out.zip").string() + ": No such file or directory"},
      {"list entry missing", [&] { return ZipFiles({folder / "a.txt", missing, dir_ / "linked.txt"}, zip); },
       "error stating file " + missing.string() + ": No such file or directory"},
      {"dangling link in list", [&] { return ZipFiles({dangling}, zip); },
       "error stating file " + dangling.string() + ": No such file or directory"},
      // The kernel refuses to read this file from its start: a read failure mid-entry.
      {"unreadable content", [&] { return ZipFiles({folder / "a.txt", "/proc/self/mem"}, zip); },
       "error writing file /proc/self/mem to ZIP: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An archive already under the name is left as it was.
    WriteFile(zip, "earlier archive");
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(ReadFile(zip), "earlier archive");
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(io::IsTemporaryName(e.path().filename().string())) << e.path();
    }
  }
}

// A full disk, played by a file-size limit in a child process (with the signal that would
// otherwise kill it ignored): wherever the archive breaks off, nothing stays under its name
// and no temporary file is left. The child reports the error text through a pipe.
TEST_F(ZipWriterTest, FullDiskLeavesNoArchiveUnderItsNameAndNoTemporary) {
  WriteFile(dir_ / "in" / "a.bin", RandomBytes(1 << 20, 3));
  WriteFile(dir_ / "in" / "b.txt", std::string(200000, 'b'));
  const fs::path reference = dir_ / "reference.zip";
  ASSERT_TRUE(ZipFolder(dir_ / "in", reference).has_value());
  const auto fullSize = static_cast<rlim_t>(fs::file_size(reference));
  fs::remove(reference);
  fs::create_directories(dir_ / "out");

  const fs::path zip = dir_ / "out" / "package.zip";
  struct Case {
    const char* what;
    rlim_t limit;
    bool folder;
  } cases[] = {
      {"first header", 40, true},
      {"inside the data", fullSize / 2, false},
      {"central directory", fullSize - 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.limit, c.limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::string digest = "stale";
      Status zipped = c.folder ? ZipFolder(dir_ / "in", zip, &digest) : ZipFiles({dir_ / "in" / "a.bin"}, zip, &digest);
      std::string report = zipped ? "succeeded" : zipped.error().text() + (digest.empty() ? "" : " [digest kept]");
      (void)!::write(pipeFds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_NE(report.find("File too large"), std::string::npos) << report;
    EXPECT_EQ(report.find("[digest kept]"), std::string::npos) << report;
    EXPECT_TRUE(fs::is_empty(dir_ / "out")) << report;
  }
}

}  // namespace
}  // namespace pelko::archive
