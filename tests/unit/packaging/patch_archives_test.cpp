/*
 * Checks the step that turns downloaded patch folders into per-patch archives and then into signed
 * packages, for system and for application patches. Helpers build a record and the folder its
 * download would have left; packSystemPatches or packAppPatches then runs with a fixed clock,
 * which makes each path predictable. Results are read back from the log lines, from CheckPackages,
 * and from Python readers for the nested archives and the manifest. Much of the attention goes to
 * what may enter an archive: a patch whose folder is in doubt is dropped with an error while the
 * run goes on with the others.
 */
#include "packaging/patch_archives.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/zip_writer.h"
#include "catalogue/release_date.h"
#include "crypto/digest.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/package_check.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"
#include "text/conversions.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::CheckPackages;
using test::LogCapture;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

OSPatchDetail Record(std::string id, std::int64_t kb, std::string date, std::string title = "Update",
                     std::string tag = "") {
  OSPatchDetail r;
  r.ID = std::move(id);
  r.KBID = kb;
  r.ReleaseDate = std::move(date);
  r.Title = std::move(title);
  r.Tag = std::move(tag);
  return r;
}

// A record as the download of the system flow hands it on: its folder is named after its ID.
DownloadedPatch<OSPatchDetail> Downloaded(OSPatchDetail record, std::string file = "setup.exe") {
  DownloadedPatch<OSPatchDetail> d;
  // The folder name has to be copied from the record before the record is moved into d.Patch
  // below.
  d.Folder = record.ID;
  d.File = std::move(file);
  d.Patch = std::move(record);
  return d;
}

// A patch folder as a download leaves it: the downloaded file and a metadata.json naming it.
void WriteDownload(const fs::path& folder, const std::string& file, std::string_view content) {
  WriteFile(folder / file, content);
  // Doubled braces are how fmt writes a single one. The file name goes in without JSON escaping,
  // so callers must pass names free of quotes and backslashes.
  WriteFile(folder / "metadata.json",
            fmt::format("{{\n  \"filename\": \"{}\",\n  \"size\": {}\n}}", file, content.size()));
}

// The entry names of the patch archive `member` of package archive `package`, sorted, as
// Python's zipfile reads them.
std::string InnerEntries(const fs::path& package, const std::string& member) {
  // The patch archive is read into memory from the package and opened there, so nothing is
  // unpacked to disk. Sorting is by character code, which puts upper-case names before lower-case
  // ones, and the printed list ends in a newline that callers must expect.
  return RunCommand("python3 -c 'import io,sys,zipfile; outer=zipfile.ZipFile(sys.argv[1]); "
                    "inner=zipfile.ZipFile(io.BytesIO(outer.read(sys.argv[2]))); "
                    "print(sorted(i.filename for i in inner.infolist()))' " +
                        ShellQuote(package.string()) + " " + ShellQuote(member),
                    true)
      .output;
}

PackingClock FixedClock() {
  // Each reading gives 2025-01-14 09:00:00 UTC, so the stamp in folder and file names is
  // 20250114T090000Z throughout.
  return [] { return std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 14} + std::chrono::hours(9); };
}

class PackSystemPatchesTest : public ::testing::Test {
 protected:
  // The key pair is made once and shared by the tests of this suite, including those for
  // application patches.
  static void SetUpTestSuite() { keys_ = std::make_unique<test::TestSigningKey>(); }
  static void TearDownTestSuite() { keys_.reset(); }

  static fs::path Key() { return keys_->Key(); }
  static fs::path PublicKey() { return keys_->PublicKey(); }

  // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so an archive
  // made from them stays about as large as its input, and a test can rely on which of two archives
  // is the larger.
  static std::string RandomBytes(std::size_t size) {
    std::mt19937 gen(42);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }

  fs::path Downloads() const { return dir_ / "windows" / "1103"; }
  fs::path PackagesDir() const { return dir_ / "packages"; }

  // log_ is initialised from this member, so the order of the two declarations matters.
  TempDir dir_;
  LogCapture log_{dir_ / "logs"};
  static inline std::unique_ptr<test::TestSigningKey> keys_;
};

TEST_F(PackSystemPatchesTest, PacksEachPatchFolderAndSignsThePackage) {
  const std::string uuid = "3f6c1a2e-8b4d-4c7e-9a15-2d6f0b8e4c31";
  // Two mebibytes that do not compress make this archive clearly larger than the one holding
  // "small installer", which puts kb5000002 ahead of kb5000001 in the package.
  WriteDownload(Downloads() / "abc", "windows10.0-kb5000001-x64.msu", RandomBytes(2 << 20));
  WriteDownload(Downloads() / uuid, "setup.exe", "small installer");
  // Only the first two records can be packed. The others name a folder that does not exist, one
  // that climbs out of the download folder, and, with an empty ID, the download folder itself.
  std::vector<DownloadedPatch<OSPatchDetail>> records = {
      Downloaded(Record("abc", 5000001, "01/02/2024", "Update \"quoted\" \\ for x64", ""),
                 "windows10.0-kb5000001-x64.msu"),
      Downloaded(Record(uuid, 5000002, "13/45/2024", "Second", "tag-a")),
      Downloaded(Record("missing", 5000003, "01/02/2024")),
      Downloaded(Record("../escape", 5000004, "01/02/2024")),
      Downloaded(Record("", 5000005, "01/02/2024")),
  };
  // Patches that cannot be packed are logged and skipped; the run as a whole still succeeds.
  ASSERT_TRUE(packSystemPatches(records, Downloads(), PackagesDir(), Key(), FixedClock()));

  const std::string downloads = Downloads().string();
  const fs::path package = PackagesDir() / "system" / "20250114T090000Z";
  const std::string zip = (package / "os_patches_package_1_20250114T090000Z.zip").string();
  const std::string yml = (package / "os_patches_package_1_20250114T090000Z.yml").string();
  // The messages follow the order of the records, and the package lines come after the last patch
  // has been handled. A release date that cannot be converted costs a warning, not the patch.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "[INFO] Packing system patches...",
                "[WARNING] Failed to convert release date '13/45/2024' to epoch for patch " + uuid + ": " +
                    DateToEpoch("13/45/2024").error().text(),
                "[ERROR] Error zipping patch missing: error walking folder " + downloads + "/missing: " + downloads +
                    "/missing: No such file or directory",
                "[ERROR] Error zipping patch ../escape: path \"../escape\" leads outside " + downloads,
                "[ERROR] Error zipping patch : patch folder " + downloads + " is the download folder itself",
                "[INFO] Created group zip: " + zip,
                "[INFO] SHA256 for " + zip + ": " + crypto::GenerateSHA256(zip).value(),
                "[INFO] Wrote group YML file: " + yml,
            }));
  // Smallest archive first.
  EXPECT_EQ(CheckPackages(PackagesDir() / "system", PublicKey()),
            "20250114T090000Z/os_patches_package_1_20250114T090000Z.yml: 2 entries, digest ok, signature verified, "
            "members ok\n"
            "  kb5000002_" + uuid + ".zip\n"
            "  kb5000001_abc.zip\n");
  // The working folder for the per-patch archives must be gone once the packages are made, or it
  // would lie among them.
  EXPECT_FALSE(fs::exists(PackagesDir() / "system" / "temp"));

  std::string manifest = ReadFile(yml);
  // The date is read month first: 01/02/2024 is 2 January, and midnight UTC of that day is
  // 1704153600. Quotes and backslashes of the title are escaped, since the values stand in double
  // quotes.
  EXPECT_NE(manifest.find("      name: \"kb5000001_abc.zip\"\n"
                          "      location: \"windows/1103/abc\"\n"
                          "      kb_id: 5000001\n"
                          "      analog_id: \"abc\"\n"
                          "      release_date: 1704153600\n"
                          "      title: \"Update \\\"quoted\\\" \\\\ for x64\"\n"
                          "      tag: \"\"\n"),
            std::string::npos)
      << manifest;
  // The month 13 and day 45 of this record give no date, so the entry carries 0.
  EXPECT_NE(manifest.find("      location: \"windows/1103/" + uuid + "\"\n"
                          "      kb_id: 5000002\n"
                          "      analog_id: \"" + uuid + "\"\n"
                          "      release_date: 0\n"
                          "      title: \"Second\"\n"
                          "      tag: \"tag-a\"\n"),
            std::string::npos)
      << manifest;

  // The per-patch archive inside the package holds the patch folder, in name order.
  auto inner = RunCommand(
      "python3 -c 'import io,sys,zipfile; outer=zipfile.ZipFile(sys.argv[1]); "
      "inner=zipfile.ZipFile(io.BytesIO(outer.read(\"kb5000001_abc.zip\"))); "
      "print(inner.testzip(), [i.filename for i in inner.infolist()])' " +
          ShellQuote(zip),
      true);
  // None from testzip means that no member failed its checksum. This list is not sorted by the
  // script, so it shows the order in which the files were stored.
  EXPECT_EQ(inner.output, "None ['metadata.json', 'windows10.0-kb5000001-x64.msu']\n");
}

// The folder packed, and the location the manifest gives, are those the download reported.
TEST_F(PackSystemPatchesTest, PacksTheFolderTheDownloadReported) {
  WriteDownload(Downloads() / "nested" / "k1", "setup.exe", "installer");
  WriteDownload(Downloads() / "k1", "stray.txt", "not this one");
  DownloadedPatch<OSPatchDetail> d = Downloaded(Record("k1", 7, "01/02/2024"));
  // The folder now differs from the ID, and a folder named after the ID exists as well with other
  // content. Packing by ID would pick up stray.txt. The archive name kb7_k1.zip still comes from
  // the KB number and the ID.
  d.Folder = "nested/k1";
  ASSERT_TRUE(packSystemPatches({d}, Downloads(), PackagesDir(), Key(), FixedClock()));

  const fs::path package = PackagesDir() / "system" / "20250114T090000Z";
  EXPECT_NE(ReadFile(package / "os_patches_package_1_20250114T090000Z.yml")
                .find("      location: \"windows/1103/nested/k1\"\n"),
            std::string::npos);
  EXPECT_EQ(InnerEntries(package / "os_patches_package_1_20250114T090000Z.zip", "kb7_k1.zip"),
            "['metadata.json', 'setup.exe']\n");
}

// The warning and error lines of `lines`.
std::vector<std::string> Complaints(const std::vector<std::string>& lines) {
  // Informational lines are dropped, so a test can compare the complete list of warnings and
  // errors without spelling out the package lines.
  std::vector<std::string> out;
  std::ranges::copy_if(lines, std::back_inserter(out),
                       [](const std::string& l) { return l.starts_with("[WARNING]") || l.starts_with("[ERROR]"); });
  return out;
}

// Builds the exact warning for a file left out. It gives the full path and the patch ID, so a test
// notices if a file is reported against the wrong patch.
std::string LeftOutLine(const fs::path& folder, std::string_view name, std::string_view id) {
  return fmt::format("[WARNING] Leaving out {} from the archive of patch {}: not written by this tool",
                     (folder / name).string(), id);
}

// The unfinished files of a download are the tool's own and are left out without a word; files
// that only look like them were not written by it and are left out with a warning each.
TEST_F(PackSystemPatchesTest, TheUnfinishedFilesOfDownloadsAreLeftOutSilently) {
  const fs::path folder = Downloads() / "k1";
  WriteDownload(folder, "setup.exe", "installer");
  // Kept bytes of a name the host no longer gives, and a temporary of a killed run.
  WriteFile(folder / "old-name.exe.partial", "kept");
  // Companion of the kept bytes above, so it has to be recognised by its longer ending too.
  WriteFile(folder / "old-name.exe.partial.validator", "\"v1\"");
  WriteFile(folder / "metadata.json.0123abcd.part", "{");
  // Names that only look alike.
  WriteFile(folder / "notes.partial.txt", "text");
  // Ends like the temporary above but lacks the name and the hexadecimal part in front of the
  // ending, so it counts as a foreign file.
  WriteFile(folder / "x.part", "text");
  ASSERT_TRUE(
      packSystemPatches({Downloaded(Record("k1", 7, "01/02/2024"))}, Downloads(), PackagesDir(), Key(), FixedClock()));

  const fs::path package = PackagesDir() / "system" / "20250114T090000Z";
  EXPECT_EQ(InnerEntries(package / "os_patches_package_1_20250114T090000Z.zip", "kb7_k1.zip"),
            "['metadata.json', 'setup.exe']\n");
  // The three files of unfinished downloads must be missing from this list; comparing the whole
  // list catches a warning too many as well as one too few.
  EXPECT_EQ(Complaints(log_.Lines()),
            (std::vector<std::string>{LeftOutLine(folder, "notes.partial.txt", "k1"), LeftOutLine(folder, "x.part", "k1")}));
  EXPECT_TRUE(fs::exists(folder / "old-name.exe.partial"));  // left where it was, only not packed
}

// A patch archive holds the file the download reported, which metadata.json must name, and
// metadata.json, each read as a regular file where it lies, never through a link. Anything else
// in the folder is left out with one warning naming it; a folder that leaves in doubt which file
// is the download fails its patch, and nothing of it is packed.
TEST_F(PackSystemPatchesTest, OnlyTheDownloadedFileAndItsMetadataArePacked) {
  // Mixed letter case is needed here: the twin cases below add the same name in lower case, which
  // must be a second file on disk.
  const std::string installer = "Windows10.0-KB5000001-x64.msu";
  const fs::path outside = dir_ / "outside" / "secret.txt";
  WriteFile(outside, "a file elsewhere on the machine");
  using Plant = std::function<void(const fs::path& folder)>;
  struct Case {
    const char* what;
    Plant plant;
    // The names left out with a warning, in name order.
    std::vector<std::string> leftOut;
    // What follows "Error zipping patch p: ", {dir} standing for the patch folder; empty when packed.
    std::string error;
  };
  // Each plant changes a folder that already holds a complete download. A case expects either
  // warnings and a package, or one error and no package.
  const Case cases[] = {
      {"as the download left it", [](const fs::path&) {}, {}, ""},
      {"a library planted beside the installer", [](const fs::path& f) { WriteFile(f / "version.dll", "MZ"); },
       {"version.dll"}, ""},
      {"a report written into the folder", [](const fs::path& f) { WriteFile(f / "report.json", "{}"); },
       {"report.json"}, ""},
      {"a sub-folder, warned about once", [](const fs::path& f) { WriteFile(f / "sub" / "a" / "extra.cab", "cab"); },
       {"sub"}, ""},
      {"a link to a file elsewhere, not followed",
       [&](const fs::path& f) { fs::create_symlink(outside, f / "readme.txt"); }, {"readme.txt"}, ""},
      {"a link to a folder elsewhere", [&](const fs::path& f) { fs::create_directory_symlink(outside.parent_path(), f / "more"); },
       {"more"}, ""},
      {"a dangling link", [&](const fs::path& f) { fs::create_symlink(dir_ / "nowhere", f / "gone.exe"); },
       {"gone.exe"}, ""},
      {"twin of the installer but for letter case",
       [](const fs::path& f) { WriteFile(f / "windows10.0-kb5000001-x64.msu", "other bytes"); }, {},
       "Windows10.0-KB5000001-x64.msu and windows10.0-kb5000001-x64.msu in {dir} differ only in letter case"},
      {"twins among other files", [](const fs::path& f) {
         // Neither file is the download, and both would only be left out if they stood alone. As a
         // pair that differs in case alone they still fail the patch.
         WriteFile(f / "Notes.txt", "a");
         WriteFile(f / "notes.TXT", "b");
       }, {}, "Notes.txt and notes.TXT in {dir} differ only in letter case"},
      // As the verifier folds them: beyond ASCII, a case-blind file system takes these for one.
      {"twins beyond ASCII", [](const fs::path& f) {
         // The literal is split because a hexadecimal escape runs on as long as hex digits follow,
         // and the d of "dition" would be taken as one. The two names begin with the upper-case
         // and lower-case form of the same accented letter in UTF-8.
         WriteFile(f / "\xc3\x89" "dition.txt", "a");
         WriteFile(f / "\xc3\xa9" "dition.txt", "b");
       }, {}, "\xc3\x89" "dition.txt and \xc3\xa9" "dition.txt in {dir} differ only in letter case"},
      {"the installer a link to a file elsewhere",
       [&](const fs::path& f) {
         // The installer has to go first, since a link cannot be created over an existing name.
         fs::remove(f / installer);
         fs::create_symlink(outside, f / installer);
       },
       {}, "error opening file {dir}/" + installer + ": a symbolic link"},
      {"metadata.json a link",
       [&](const fs::path& f) {
         // The real metadata.json is moved, not replaced, so the link leads to valid content. The
         // refusal can then only come from its being a link.
         fs::rename(f / "metadata.json", dir_ / "outside" / "metadata.json");
         fs::create_symlink(dir_ / "outside" / "metadata.json", f / "metadata.json");
       },
       {}, "error reading {dir}/metadata.json: a symbolic link"},
      {"the installer a folder",
       [&](const fs::path& f) {
         fs::remove(f / installer);
         fs::create_directories(f / installer);
       },
       {}, "error opening file {dir}/" + installer + ": Is a directory"},
      // Opening a pipe for reading would wait for a writer that never comes.
      {"the installer a pipe",
       [&](const fs::path& f) {
         fs::remove(f / installer);
         // An ASSERT inside a lambda leaves the lambda only. A failure here marks the test as
         // failed, but the loop below goes on with this case.
         ASSERT_EQ(::mkfifo((f / installer).c_str(), 0644), 0);
       },
       {}, "error opening file {dir}/" + installer + ": not a regular file"},
      {"metadata.json naming another file",
       [](const fs::path& f) {
         // The folder is consistent in itself, as metadata.json names a file that is there. It is
         // refused because the download reported a different name, and version.dll then gets no
         // warning of its own.
         WriteFile(f / "version.dll", "MZ");
         WriteFile(f / "metadata.json", "{\"filename\": \"version.dll\"}");
       },
       {}, "{dir}/metadata.json names version.dll, not the downloaded file " + installer},
      {"no metadata.json", [](const fs::path& f) { fs::remove(f / "metadata.json"); }, {},
       "error reading {dir}/metadata.json: No such file or directory"},
      {"metadata.json not JSON", [](const fs::path& f) { WriteFile(f / "metadata.json", "filename=x"); }, {},
       "error reading {dir}/metadata.json: not a JSON object"},
      {"metadata.json without a file name", [](const fs::path& f) { WriteFile(f / "metadata.json", "{\"size\": 1}"); },
       {}, "error reading {dir}/metadata.json: it names no file (no filename)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock is fixed, so packages of different cases would land in the same folder under the
    // same name. A root for each case keeps them apart.
    const fs::path root = dir_ / ("case" + std::to_string(++n));
    const fs::path folder = root / "1103" / "p";
    WriteDownload(folder, installer, RandomBytes(64 * 1024));
    c.plant(folder);
    // Log lines pile up over the cases. Remembering the count lets the comparison below look only
    // at those this case added.
    const std::size_t before = log_.Lines().size();
    // The call succeeds even in the cases where the patch is refused, because a refused patch does
    // not end the run.
    ASSERT_TRUE(packSystemPatches({Downloaded(Record("p", 7, "01/02/2024"), installer)}, root / "1103",
                                  root / "packages", Key(), FixedClock()));

    const std::vector<std::string> lines = log_.Lines();
    std::vector<std::string> expected;
    for (const std::string& name : c.leftOut) expected.push_back(LeftOutLine(folder, name, "p"));
    if (!c.error.empty()) {
      // The text comes from the table and is not known at compile time, so fmt needs it marked as
      // a runtime format. Only {dir} is filled in, with this case's patch folder.
      expected.push_back("[ERROR] Error zipping patch p: " +
                         fmt::format(fmt::runtime(c.error), fmt::arg("dir", folder.string())));
    }
    EXPECT_EQ(Complaints(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end())),
              expected);
    const fs::path packages = root / "packages" / "system";
    if (!c.error.empty()) {
      // The system folder itself exists, but neither a package nor the working folder may be left
      // in it.
      EXPECT_TRUE(fs::is_empty(packages)) << "a package was made";
      continue;
    }
    const fs::path package = packages / "20250114T090000Z" / "os_patches_package_1_20250114T090000Z.zip";
    // The capital W sorts before the m of metadata.json, so the installer comes first here, unlike
    // setup.exe in the other tests.
    EXPECT_EQ(InnerEntries(package, "kb7_p.zip"), "['" + installer + "', 'metadata.json']\n");
    // The same bytes the whole folder gave when it held nothing else: archives, golden digests
    // and the comparison of the Linux and Windows builds stay as they were.
    if (c.leftOut.empty()) {
      std::string digest;
      // The comparison archive is written next to the patch folder, not into it, so it cannot
      // become part of what it packs. Its digest must equal the one the manifest gives for the
      // patch archive.
      ASSERT_TRUE(archive::ZipFolder(folder, root / "whole-folder.zip", &digest));
      EXPECT_NE(ReadFile(packages / "20250114T090000Z" / "os_patches_package_1_20250114T090000Z.yml")
                    .find("hash_sha256: \"" + digest + "\""),
                std::string::npos);
    }
  }
}

// With no records the output folder is still created and the opening line logged, but no stamped
// folder appears and the working folder is removed again.
TEST_F(PackSystemPatchesTest, NothingDownloadedMakesTheFoldersAndNoPackage) {
  ASSERT_TRUE(packSystemPatches({}, Downloads(), PackagesDir(), Key(), FixedClock()));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[INFO] Packing system patches..."}));
  EXPECT_TRUE(fs::is_directory(PackagesDir() / "system"));
  EXPECT_FALSE(fs::exists(PackagesDir() / "system" / "temp"));
  EXPECT_TRUE(fs::is_empty(PackagesDir() / "system"));
}

TEST_F(PackSystemPatchesTest, ATempFolderThatCannotBeMadeEndsTheRun) {
  // A regular file at this path keeps any folder from being created below it.
  WriteFile(PackagesDir(), "a file where the packages folder belongs");
  WriteFile(Downloads() / "abc" / "setup.exe", "x");
  auto packed =
      packSystemPatches({Downloaded(Record("abc", 1, "01/02/2024"))}, Downloads(), PackagesDir(), Key(), FixedClock());
  // Unlike a patch that cannot be packed, a missing working folder is returned to the caller as an
  // error, since there is nowhere to put any archive.
  ASSERT_FALSE(packed.has_value()) << "the run goes on";
  EXPECT_TRUE(packed.error().text().starts_with("Error creating output directory: ")) << packed.error().text();
  // The packages folder is only reported; the driver writes the line of the failed run.
  auto lines = log_.Lines();
  // Exactly two lines means that no patch was attempted after the failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO] Packing system patches...");
  EXPECT_TRUE(lines[1].starts_with("[ERROR] Error creating output directory: ")) << lines[1];
}


// All application records share one release date, 10/15/2024, which the manifest gives as
// 1728950400, midnight UTC of 15 October. The title is derived from the ID.
ThirdPartyPatchDetail AppRecord(std::int64_t id, std::string product, std::string signature, std::string version,
                                std::string arch, std::string lang) {
  ThirdPartyPatchDetail r;
  r.ID = id;
  r.ProductName = std::move(product);
  r.Signature = std::move(signature);
  r.LatestVersion = std::move(version);
  r.Architecture = std::move(arch);
  r.Language = std::move(lang);
  r.ReleaseDate = "10/15/2024";
  r.Title = "Title " + std::to_string(id);
  return r;
}

TEST(AppPatchZipNameTest, OnlyTheProductPartIsCleaned) {
  struct Case {
    std::string product;
    std::string version;
    std::string name;
  };
  // The product is put in lower case, and each character other than letters, digits, dot, hyphen
  // and underscore becomes one underscore. "Notepad++" gives "notepad__", and the separator before
  // the version makes the third underscore. Version, architecture and language are kept as they
  // are, so "1 (beta)" keeps its space and brackets. The literal before "b" is split so that the b
  // is not read as part of the hexadecimal escape.
  const Case cases[] = {
      {"Example Editor (x64)", "12.4.1", "example_editor__x64__12.4.1_64-bit_en-us_4242.zip"},
      {"", "1.0", "patch_1.0_64-bit_en-us_4242.zip"},
      {"Notepad++", "8.7", "notepad___8.7_64-bit_en-us_4242.zip"},
      {"7-Zip_v.2", "24.08", "7-zip_v.2_24.08_64-bit_en-us_4242.zip"},
      {"Caf\xC3\xA9 \xE2\x82\xAC", "1 (beta)", "caf____1 (beta)_64-bit_en-us_4242.zip"},  // one '_' per character
      {"A\xFF\xFE" "b", "1", "a__b_1_64-bit_en-us_4242.zip"},                           // one per stray byte
      {"\xF0\x9F\x98\x80", "1", "__1_64-bit_en-us_4242.zip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appPatchZipName(AppRecord(4242, c.product, "1021", c.version, "64-bit", "en-us")), c.name) << c.product;
  }
  // Only an empty product falls back to "patch". A single space is not trimmed and becomes an
  // underscore like any other replaced character.
  EXPECT_EQ(appProductZipPart(""), "patch");
  EXPECT_EQ(appProductZipPart(" "), "_");
}

// A record as the application download hands it on.
DownloadedPatch<ThirdPartyPatchDetail> DownloadedApp(ThirdPartyPatchDetail record, std::string file) {
  DownloadedPatch<ThirdPartyPatchDetail> d;
  // The path is signature, ID, version, architecture and language, and the WriteDownload calls of
  // the tests must use the same order. It is built before the record is moved away below.
  d.Folder = fmt::format("{}/{}/{}/{}/{}", record.Signature, record.ID, record.LatestVersion, record.Architecture,
                         record.Language);
  d.File = std::move(file);
  d.Patch = std::move(record);
  return d;
}

TEST_F(PackSystemPatchesTest, PacksApplicationPatchesIntoSignedAppPackages) {
  const fs::path windows = dir_ / "windows";
  WriteDownload(windows / "1021/4242/12.4.1/64-bit/en-us", "editor.exe", RandomBytes(4096));
  WriteDownload(windows / "x12/7/2.0/32-bit/de-de", "tool.msi", "tool");
  // An Office package: the archive the tool built and its metadata.json, the Office form. The
  // working folder its files were fetched into stays when it could not be removed; it is not
  // part of the package, nor is a file planted beside the archive.
  const fs::path office = windows / "3676abc/9/16.0/64-bit/en-US";
  // Written by hand because the Office metadata has more keys than WriteDownload produces;
  // "filename" is the one that must match the reported file.
  WriteFile(office / "office.zip", "office archive");
  WriteFile(office / "metadata.json",
            "{\n  \"analog_id\": 9,\n  \"channel\": \"Current\",\n  \"filename\": \"office.zip\",\n"
            "  \"product_id\": \"O365ProPlusRetail\",\n  \"size\": 14\n}");
  WriteFile(office / "temp" / "config.xml", "<Configuration/>");
  WriteFile(office / "setup.exe", "planted");
  // The last record has no folder on disk. It must cost one error and leave the other three in the
  // package.
  const std::vector<DownloadedPatch<ThirdPartyPatchDetail>> records = {
      DownloadedApp(AppRecord(4242, "Example Editor (x64)", "1021", "12.4.1", "64-bit", "en-us"), "editor.exe"),
      DownloadedApp(AppRecord(7, "Tool", "x12", "2.0", "32-bit", "de-de"), "tool.msi"),
      DownloadedApp(AppRecord(9, "Microsoft Office 2021", "3676abc", "16.0", "64-bit", "en-US"), "office.zip"),
      DownloadedApp(AppRecord(5, "Gone", "1", "1", "64-bit", "en-us"), "gone.exe"),
  };
  ASSERT_TRUE(packAppPatches(records, windows, PackagesDir(), Key(), FixedClock()));

  const std::string stamp = "20250114T090000Z";
  const fs::path package = PackagesDir() / "app" / stamp;
  const std::string yml = (package / ("app_patches_package_1_" + stamp + ".yml")).string();
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[INFO] Packing app patches...");
  // Counting instead of only searching also catches a patch that is reported twice.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("[ERROR] Error zipping patch 5: "); }),
            1);
  EXPECT_EQ(std::ranges::count(lines, LeftOutLine(office, "setup.exe", "9")), 1);
  EXPECT_EQ(std::ranges::count(lines, LeftOutLine(office, "temp", "9")), 1);
  // Together with the two checks above, this shows that there is no third warning, so config.xml
  // inside the temp folder is not reported on its own.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("[WARNING] Leaving out"); }),
            2);
  const std::string report = CheckPackages(PackagesDir() / "app", PublicKey());
  EXPECT_NE(report.find("app_patches_package_1_" + stamp + ".yml: 3 entries, digest ok, signature verified, members ok"),
            std::string::npos)
      << report;
  EXPECT_FALSE(fs::exists(PackagesDir() / "app" / "temp"));
  // The application flow must not create the folder of the system flow.
  EXPECT_FALSE(fs::exists(PackagesDir() / "system"));
  // The product part is in lower case, while the language keeps its capitals as "en-US".
  EXPECT_EQ(InnerEntries(package / ("app_patches_package_1_" + stamp + ".zip"),
                         "microsoft_office_2021_16.0_64-bit_en-US_9.zip"),
            "['metadata.json', 'office.zip']\n");

  // The manifest read back by an independent YAML reader.
  auto read = RunCommand(
      "python3 -c 'import sys,yaml; d=yaml.safe_load(open(sys.argv[1])); "
      "[print(e[\"name\"], e[\"location\"], e.get(\"signature\"), e[\"analog_id\"], e[\"product_name\"], "
      "e[\"version\"], e[\"architecture\"], e[\"language\"], e[\"release_date\"]) "
      "for e in sorted(d[\"windows_app_installer\"], key=lambda e: e[\"analog_id\"])]' " +
          ShellQuote(yml),
      true);
  // Entries are printed in order of analog_id: 7, 9, 4242. The signature is given as its leading
  // digits, so "3676abc" becomes 3676, while "x12" has none and reads as None. The location keeps
  // the full text in both cases.
  EXPECT_EQ(read.output,
            "tool_2.0_32-bit_de-de_7.zip windows/x12/7/2.0/32-bit/de-de None 7 Tool 2.0 32-bit de-de 1728950400\n"
            "microsoft_office_2021_16.0_64-bit_en-US_9.zip windows/3676abc/9/16.0/64-bit/en-US 3676 9 Microsoft Office "
            "2021 16.0 64-bit en-US 1728950400\n"
            "example_editor__x64__12.4.1_64-bit_en-us_4242.zip windows/1021/4242/12.4.1/64-bit/en-us 1021 4242 "
            "Example Editor (x64) 12.4.1 64-bit en-us 1728950400\n")
      << read.output << ReadFile(yml);
}

// One application patch found under two product signatures downloads into two folders, but the
// usual archive name leaves the signature out: the second archive gets the signature added
// instead of overwriting the first and being listed twice.
TEST_F(PackSystemPatchesTest, OnePatchUnderTwoSignaturesGetsTwoArchives) {
  const fs::path windows = dir_ / "windows";
  WriteDownload(windows / "1310/104/128.3.1/64-bit/en-US", "esr.exe", "esr for 1310");
  WriteDownload(windows / "1311/104/128.3.1/64-bit/en-US", "esr.exe", "esr for 1311");
  // The records differ in signature only, so both would be given the name
  // mozilla_firefox_esr_128.3.1_64-bit_en-US_104.zip.
  const std::vector<DownloadedPatch<ThirdPartyPatchDetail>> records = {
      DownloadedApp(AppRecord(104, "Mozilla Firefox ESR", "1310", "128.3.1", "64-bit", "en-US"), "esr.exe"),
      DownloadedApp(AppRecord(104, "Mozilla Firefox ESR", "1311", "128.3.1", "64-bit", "en-US"), "esr.exe"),
  };
  ASSERT_TRUE(packAppPatches(records, windows, PackagesDir(), Key(), FixedClock()));

  const std::string stamp = "20250114T090000Z";
  const std::string yml = (PackagesDir() / "app" / stamp / ("app_patches_package_1_" + stamp + ".yml")).string();
  const std::string report = CheckPackages(PackagesDir() / "app", PublicKey());
  // Two entries with "members ok" show that both archives are really in the package, not one file
  // listed twice.
  EXPECT_NE(report.find("2 entries, digest ok, signature verified, members ok"), std::string::npos) << report;
  auto read = RunCommand(
      "python3 -c 'import sys,yaml; d=yaml.safe_load(open(sys.argv[1])); "
      "[print(e[\"name\"], e[\"location\"], e[\"signature\"]) for e in d[\"windows_app_installer\"]]' " +
          ShellQuote(yml),
      true);
  // Name, location and signature are matched as one piece of text, which ties each archive to its
  // own download folder. The record that came first keeps the usual name.
  EXPECT_NE(read.output.find("mozilla_firefox_esr_128.3.1_64-bit_en-US_104.zip windows/1310/104/128.3.1/64-bit/en-US 1310"),
            std::string::npos)
      << read.output;
  // The later record gets its signature added after the ID, so 104.zip becomes 104_1311.zip.
  EXPECT_NE(
      read.output.find("mozilla_firefox_esr_128.3.1_64-bit_en-US_104_1311.zip windows/1311/104/128.3.1/64-bit/en-US 1311"),
      std::string::npos)
      << read.output;
}

}  // namespace
}  // namespace pelko
