/*
 * Runs the Office package download against two loopback servers, one acting as the content
 * delivery network and one as the file-list service, then checks the archive, metadata.json,
 * warnings, requests and leftover files. A test changes the fixture's files or routes, and Run
 * derives the record's folder and hands it to downloadOfficePackage. The file list is written from
 * the fixture's files at the moment it is asked for. Time comes from a counter that the fixture's
 * handlers advance, so durations and timestamps compare exactly. Case loops that write to disk
 * take a new output folder each round, because a finished package would be found again.
 */
#include "download/office_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "text/time_format.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordedRequest;
using test::TestResponse;
using test::TestServer;

// Differs from the 5 seconds charged for setup.exe, so the two can be told apart: three Office
// files take 30 s, and a total that took in setup.exe would read 35 s.
constexpr std::chrono::seconds kPerFetch{10};

// Lists regular files at any depth, as sorted paths relative to dir with forward slashes. Folders
// are left out, so an empty working folder does not show here and has to be checked with
// fs::exists. With the error code a missing dir gives an empty list instead of an exception.
std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Output(const std::string& command) { return test::RunCommand(command, true).output; }

// Each entry of the archive as "name size sha256", in archive order, then what testzip found,
// as Python's zipfile reads them.
std::string ZipListing(const fs::path& zip) {
  // The script stands in single quotes for the shell, so its own strings must use double quotes.
  // z.read also checks each entry's CRC, and testzip returns None when no entry is damaged, which
  // prints as "testzip: None".
  return Output("python3 -c 'import zipfile,hashlib,sys\n"
                "z=zipfile.ZipFile(sys.argv[1])\n"
                "for i in z.infolist(): print(i.filename, i.file_size, hashlib.sha256(z.read(i)).hexdigest()[:12])\n"
                "print(\"testzip:\", z.testzip())' " +
                test::ShellQuote(zip));
}

// Cuts the digest to the same 12 digits that the Python listings print. A failed digest becomes an
// empty string, which cannot match a listing line, so the comparison fails instead of throwing.
std::string Sha12(const std::string& content) {
  crypto::Hasher hasher = crypto::Hasher::Sha256();
  hasher.Update(content);
  return hasher.HexDigest().value_or("").substr(0, 12);
}

// The baseline record. Its signature, ID, version, architecture and language become the folder
// 3676/12345/16.0.14332.20706/64-bit/en-US, which the tests below spell out, so a change here must
// be carried into them.
ThirdPartyPatchDetail Office2021() {
  ThirdPartyPatchDetail p;
  p.Signature = "3676";
  p.ID = 12345;
  p.LatestVersion = "16.0.14332.20706";
  p.Architecture = "64-bit";
  p.Language = "en-US";
  p.Channel = "PerpetualVL2021";
  p.ProductReleaseID = "ProPlus2021Volume";
  p.ExcludeApps = "Groove, Lync";
  p.ProductName = "Microsoft Office LTSC Professional Plus 2021";
  p.ReleaseDate = "01/02/2024";
  return p;
}

// A loopback content delivery network and file-list service. Every file fetch moves the test
// clock on by kPerFetch, so the durations the package reports are exact.
class OfficePackageTest : public ::testing::Test {
 protected:
  // One entry of the served file list, together with the bytes behind it. relativePath uses
  // backslashes, as the list does, while path is only the route on the test server and has no
  // bearing on where the file is stored.
  struct ListedFile {
    std::string relativePath;
    std::string name;
    std::string path;  // on the CDN
    std::string body;
  };

  // Some tests call this again to put back routes they broke, so it must stay repeatable: it only
  // registers handlers and leaves the clock and recorded requests alone. The list handler reads
  // listStatus_ and files_ when a request arrives, so changing either before Run is enough.
  void SetUp() override {
    cdn_.Handle("/pr/wsus/setup.exe", [this](const RecordedRequest&) {
      seconds_ += 5;
      return TestResponse{.body = setup_};
    });
    for (const ListedFile& f : files_) Serve(f.path, f.body);
    fileList_.Handle("/api/filelist", [this](const RecordedRequest&) {
      return TestResponse{.status = listStatus_, .body = ListBody(), .contentType = "application/json"};
    });
  }

  // The body is copied into the handler, so the route keeps answering with it after files_ is
  // resized or cleared. A later change to a body in files_ needs another call to Serve.
  void Serve(const std::string& path, const std::string& body) {
    cdn_.Handle(path, [this, body](const RecordedRequest&) {
      seconds_ += kPerFetch.count();
      return TestResponse{.body = body};
    });
  }

  // Builds the list as JSON by hand. Only relativePath is escaped; name goes in raw, so a test
  // that wants a special character in a name must write the JSON escape itself, as the unsafe
  // entries do for a tab and a backslash.
  std::string ListBody() const {
    std::string files;
    for (const ListedFile& f : files_) {
      if (!files.empty()) files += ",";
      std::string rel;
      // A backslash starts an escape in JSON, so each one is doubled: office\data is sent as
      // office\\data and decodes back to office\data.
      for (char c : f.relativePath) rel += c == '\\' ? std::string("\\\\") : std::string(1, c);
      files += "{\"url\":\"" + cdn_.Url(f.path) + "\",\"name\":\"" + f.name + "\",\"relativePath\":\"" + rel +
               "\",\"hashLocation\":\"\",\"lcid\":\"1033\"}";
    }
    // Starts with a UTF-8 byte order mark and a blank and ends with a newline, so each test that
    // uses this body also needs the reader to accept a list with a mark in front of the JSON.
    return "\xEF\xBB\xBF {\"Channel\":\"x\",\"Files\":[" + files + "]}\n";
  }

  // The clock adds the seconds counted so far to t0_ each time it is called, so it moves only when
  // a handler has served something. The lambda refers to the fixture, so the result must not
  // outlive the test.
  OfficeSources Sources() {
    return OfficeSources{client_, cdn_.BaseUrl() + "/", fileList_.BaseUrl(),
                         [this] { return t0_ + std::chrono::seconds(seconds_.load()); }};
  }
  // The record's folder is the application flow's, checked before an Office record is handed over.
  DownloadOutcome Run(const ThirdPartyPatchDetail& p, const OfficeSources& sources) {
    // A folder that cannot be derived ends the run here with the folder error as the outcome, and
    // downloadOfficePackage is not called. That is how bad version or language text reaches a
    // test's Err.
    auto folder = appPatchFolder(outputDir_, p);
    if (!folder) return DownloadOutcome{.Err = folder.error()};
    return downloadOfficePackage(*folder, p, sources);
  }
  DownloadOutcome Run(const ThirdPartyPatchDetail& p) { return Run(p, Sources()); }
  // Covers the whole test so far, not just the last Run. Loops that need one round's warnings
  // remember the number of log lines beforehand and scan from there.
  std::string Warnings() const {
    std::string out;
    for (const auto& line : log_.Lines()) {
      if (line.starts_with("[WARNING] ")) out += line + "\n";
    }
    return out;
  }
  // Sums the listed bodies without setup.exe. For the default files this is 300009 + 11 + 70000 =
  // 370020, the Size a fresh download reports. It follows files_, so it stays right after a
  // resize.
  std::int64_t OfficeBytes() const {
    std::int64_t n = 0;
    for (const ListedFile& f : files_) n += static_cast<std::int64_t>(f.body.size());
    return n;
  }

  // Must be declared before log_ and outputDir_, which are initialised from it. Being first also
  // makes it the last member destroyed, so the folder is still there while log_ is torn down.
  test::TempDir dir_;
  test::LogCapture log_{dir_ / "logs"};
  TestServer cdn_;
  TestServer fileList_;
  net::HttpClient client_{10s};
  std::string outputDir_ = (dir_ / "windows").string();
  const std::chrono::system_clock::time_point t0_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h;
  // Atomic because server handlers add to it while the code under test reads it through the clock.
  std::atomic<long long> seconds_{0};
  int listStatus_ = 200;
  std::string setup_ = "MZ setup tool";
  // The three entries spell their folder differently: no trailing backslash, a trailing one, and
  // "Data" already capitalised. All of them must end up under Office/Data. The order matters too,
  // since tests refer to files_[0] to files_[2] and the first entry is the first one fetched.
  std::vector<ListedFile> files_ = {
      {"office\\data", "v64_16.0.14332.20706.cab", "/pr/v64.cab", "cab head " + std::string(300000, 'c')},
      {"office\\data\\16.0.14332.20706\\", "stream.x64.x-none.dat", "/pr/16/stream.dat", "stream data"},
      {"office\\Data\\16.0.14332.20706", "i640.cab", "/pr/16/i640.cab", std::string(70000, '\x90')},
  };
};

TEST_F(OfficePackageTest, Office2021RecordBecomesAPackage) {
  const ThirdPartyPatchDetail p = Office2021();
  const DownloadOutcome out = Run(p);

  // The folder keeps the record's own spelling, "en-US" and "64-bit". The lower-case language and
  // the short architecture are used only for the request and for config.xml.
  const fs::path folder = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US";
  const fs::path zip = folder / "microsoft_office_ltsc_professional_plus_2021_perpetualvl2021_16.0.14332.20706.zip";
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Message, "Successfully downloaded Office package to " + zip.string());
  EXPECT_FALSE(out.AlreadyPresent);
  EXPECT_EQ(out.Folder, "3676/12345/16.0.14332.20706/64-bit/en-US");
  EXPECT_EQ(out.File, zip.filename().string());
  EXPECT_EQ(out.Size, OfficeBytes());  // the Office files, not setup.exe
  EXPECT_EQ(out.Duration, 3 * kPerFetch);  // from the first Office file to the last
  EXPECT_EQ(Warnings(), "");

  ASSERT_EQ(fileList_.Requests().size(), 1u);
  // The derived values at work: "64-bit" is asked for as x64 and "en-US" as en-us, while channel
  // and version go out unchanged.
  EXPECT_EQ(fileList_.Requests()[0].query, "Channel=PerpetualVL2021&Arch=x64&version=16.0.14332.20706&lid=en-us");
  EXPECT_EQ(cdn_.RequestCount("/pr/wsus/setup.exe"), 1u);
  // Exactly two files remain, so the working folder's files are gone once the archive is finished.
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"metadata.json", zip.filename().string()}));

  // Compared byte for byte, including the missing newline at the end and the open and close tags
  // around empty elements. The exclusion text "Groove, Lync" is split at the comma and trimmed,
  // giving one ExcludeApp element for each name.
  const std::string config =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Configuration>\n"
      "    <Add OfficeClientEdition=\"64\" Channel=\"PerpetualVL2021\" Version=\"16.0.14332.20706\">\n"
      "        <Product ID=\"ProPlus2021Volume\">\n"
      "            <Language ID=\"en-us\"></Language>\n"
      "            <ExcludeApp ID=\"Groove\"></ExcludeApp>\n"
      "            <ExcludeApp ID=\"Lync\"></ExcludeApp>\n"
      "        </Product>\n"
      "    </Add>\n"
      "    <Updates Enabled=\"FALSE\"></Updates>\n"
      "    <Display Level=\"None\" AcceptEULA=\"TRUE\"></Display>\n"
      "    <Logging Path=\"%temp%\"></Logging>\n"
      "</Configuration>";
  // Entries stand in byte order, not list order: "1" sorts before "v", and the capital O of Office
  // before the small c of config.xml. The first letter of each folder is raised, so office\data is
  // stored as Office/Data, while file names keep their spelling.
  EXPECT_EQ(ZipListing(zip),
            "Office/Data/16.0.14332.20706/i640.cab 70000 " + Sha12(files_[2].body) + "\n" +
                "Office/Data/16.0.14332.20706/stream.x64.x-none.dat 11 " + Sha12(files_[1].body) + "\n" +
                "Office/Data/v64_16.0.14332.20706.cab 300009 " + Sha12(files_[0].body) + "\n" +
                "config.xml " + std::to_string(config.size()) + " " + Sha12(config) + "\n" +
                "setup.exe 13 " + Sha12(setup_) + "\n" + "testzip: None\n");
  EXPECT_EQ(Output("unzip -p " + test::ShellQuote(zip) + " config.xml"), config);
  EXPECT_EQ(Output("unzip -p " + test::ShellQuote(zip) + " config.xml | xmllint --noout - && echo ok"), "ok\n");
  EXPECT_EQ(test::RunCommand("unzip -tq " + test::ShellQuote(zip)).exitCode, 0);

  // The output ends in a newline, so the comparison below takes only the first 64 characters, the
  // length of a SHA-256 digest in hex.
  const std::string sha256 = Output("sha256sum " + test::ShellQuote(zip) + " | cut -d' ' -f1");
  const std::string meta = test::ReadFile(folder / "metadata.json");
  // The record is stamped after the last fetch: 5 s for setup.exe plus 3 × 10 s for the Office
  // files is 35 s past t0_. The text is in local time, so the expected value goes through the same
  // formatter to match in any time zone.
  const std::string written = text::FormatRFC3339Local(std::chrono::system_clock::to_time_t(t0_ + 35s));
  // Keys are in alphabetical order and no newline follows the last brace. release_date is the
  // record's "01/02/2024" read month first, as midnight UTC in Unix seconds; read day first it
  // would be a later number. The size is that of the archive, not the total of the Office files.
  EXPECT_EQ(meta, "{\n"
                  "  \"analog_id\": 12345,\n"
                  "  \"architecture\": \"64-bit\",\n"
                  "  \"channel\": \"PerpetualVL2021\",\n"
                  "  \"exclude_apps\": \"Groove, Lync\",\n"
                  "  \"filename\": \"" + zip.filename().string() + "\",\n"
                  "  \"language\": \"en-US\",\n"
                  "  \"last_updated\": \"" + written + "\",\n"
                  "  \"latest_version\": \"16.0.14332.20706\",\n"
                  "  \"product_id\": \"ProPlus2021Volume\",\n"
                  "  \"product_name\": \"Microsoft Office LTSC Professional Plus 2021\",\n"
                  "  \"release_date\": 1704153600,\n"
                  "  \"sha256\": \"" + sha256.substr(0, 64) + "\",\n"
                  "  \"signature\": \"3676\",\n"
                  "  \"size\": " + std::to_string(fs::file_size(zip)) + "\n"
                  "}");
  // Reads the same file with a separate JSON parser. Python keeps keys in file order, so
  // sorted(d)==list(d) confirms the alphabetical order, and the printed ID and size show that both
  // are numbers.
  EXPECT_EQ(Output("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d), sorted(d)==list(d), "
                   "d[\"analog_id\"], d[\"size\"], d[\"exclude_apps\"])' " +
                   test::ShellQuote(folder / "metadata.json")),
            "14 True 12345 " + std::to_string(fs::file_size(zip)) + " Groove, Lync\n");

  // Nothing is fetched again for the same record.
  cdn_.ClearRequests();
  fileList_.ClearRequests();
  const DownloadOutcome again = Run(p);
  ASSERT_FALSE(again.Err) << again.Err->text();
  // The message for a package already there names the folder, whereas the one for a new package
  // names the archive.
  EXPECT_EQ(again.Message, "Office package already exists: " + folder.string());
  EXPECT_TRUE(again.AlreadyPresent);
  EXPECT_EQ(again.Folder, "3676/12345/16.0.14332.20706/64-bit/en-US");
  EXPECT_EQ(again.File, zip.filename().string());
  // Size changes meaning here: a repeat reports the archive's size on disk, while the first run
  // reported the summed bytes of the Office files.
  EXPECT_EQ(again.Size, static_cast<std::int64_t>(fs::file_size(zip)));
  EXPECT_EQ(again.Duration, 0ns);
  EXPECT_TRUE(cdn_.Requests().empty());
  EXPECT_TRUE(fileList_.Requests().empty());

  // Other exclusions: the same folder, the archive of the same name replaced.
  ThirdPartyPatchDetail fewer = p;
  // ExcludeApps takes no part in the folder or the archive name, so only the value kept in
  // metadata.json can show that the old package no longer fits the record.
  fewer.ExcludeApps = "Groove";
  const DownloadOutcome rebuilt = Run(fewer);
  ASSERT_FALSE(rebuilt.Err) << rebuilt.Err->text();
  EXPECT_EQ(rebuilt.Message, out.Message);
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"metadata.json", zip.filename().string()}));
  // grep -c counts lines, and each ExcludeApp element has a line of its own, so 1 means that Lync
  // is gone and Groove is still there.
  EXPECT_EQ(Output("unzip -p " + test::ShellQuote(zip) + " config.xml | grep -c ExcludeApp"), "1\n");
  EXPECT_NE(test::ReadFile(folder / "metadata.json").find("\"exclude_apps\": \"Groove\","), std::string::npos);
}

TEST_F(OfficePackageTest, Office365RecordBySignature3029WithoutLinks) {
  ThirdPartyPatchDetail p;
  p.Signature = "3029";
  p.ID = 777;
  p.LatestVersion = "16.0.1.2";
  p.Architecture = "32-bit";
  p.Language = "EN-us";  // the package's language is lower case
  p.Channel = "Current";
  p.ProductReleaseID = "O365ProPlusRetail";
  p.ProductName = "Microsoft 365 Apps for Enterprise";
  p.ReleaseDate = "not a date";
  // Leaves only the first file in the list. The other routes still answer, but nothing names them,
  // so a single fetch makes up the whole duration of 10 s.
  files_.resize(1);

  const DownloadOutcome out = Run(p);
  const fs::path folder = fs::path(outputDir_) / "3029/777/16.0.1.2/32-bit/EN-us";
  const fs::path zip = folder / "microsoft_365_apps_for_enterprise_current_16.0.1.2.zip";
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Message, "Successfully downloaded Office package to " + zip.string());
  EXPECT_EQ(out.Size, OfficeBytes());
  EXPECT_EQ(out.Duration, kPerFetch);
  EXPECT_EQ(fileList_.Requests().at(0).query, "Channel=Current&Arch=x86&version=16.0.1.2&lid=en-us");
  EXPECT_EQ(Output("unzip -p " + test::ShellQuote(zip) + " config.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Configuration>\n"
            "    <Add OfficeClientEdition=\"32\" Channel=\"Current\" Version=\"16.0.1.2\">\n"
            "        <Product ID=\"O365ProPlusRetail\">\n"
            "            <Language ID=\"en-us\"></Language>\n"
            "        </Product>\n"
            "    </Add>\n"
            "    <Updates Enabled=\"FALSE\"></Updates>\n"
            "    <Display Level=\"None\" AcceptEULA=\"TRUE\"></Display>\n"
            "    <Logging Path=\"%temp%\"></Logging>\n"
            "</Configuration>");
  // metadata.json keeps the record's spelling "EN-us" even though config.xml has en-us. Missing
  // exclusions are written as an empty string rather than left out, and a release date that cannot
  // be read becomes 0.
  EXPECT_EQ(Output("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"language\"]+\"|\"+"
                   "d[\"exclude_apps\"]+\"|\"+d[\"signature\"], d[\"release_date\"], d[\"analog_id\"])' " +
                   test::ShellQuote(folder / "metadata.json")),
            "EN-us||3029 0 777\n");
}

TEST_F(OfficePackageTest, FileListFailureLeavesTheWorkingFolder) {
  listStatus_ = 500;
  const DownloadOutcome out = Run(Office2021());
  const fs::path folder = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US";
  const std::string url =
      fileList_.Url("/api/filelist?Channel=PerpetualVL2021&Arch=x64&version=16.0.14332.20706&lid=en-us");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), "unexpected status code 500 from " + url);
  EXPECT_EQ(out.Size, 0);
  // The files left behind show the order of work: setup.exe and config.xml are in place before the
  // file list is asked for, so a failure at the list leaves exactly these two.
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"temp/config.xml", "temp/setup.exe"}));

  // The next run reuses the working folder and finishes the package.
  listStatus_ = 200;
  const DownloadOutcome next = Run(Office2021());
  ASSERT_FALSE(next.Err) << next.Err->text();
  EXPECT_FALSE(fs::exists(folder / "temp"));
}

TEST_F(OfficePackageTest, FileListHasATimeLimitOfItsOwn) {
  fileList_.ServeStream("/api/filelist", {.body = "{}", .delayBeforeHead = 5s});
  OfficeSources sources = Sources();
  // The limit has to beat both the 5 s delay and the client's own 10 s. Were it ignored, the body
  // "{}" would arrive after 5 s and the error would say the list is empty, which the check on the
  // text would catch.
  sources.fileListTimeout = 300ms;
  const DownloadOutcome out = Run(Office2021(), sources);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->text().starts_with("failed to get metadata from " + fileList_.BaseUrl() + "/api/filelist?"))
      << out.Err->text();
}

TEST_F(OfficePackageTest, AFileThatCannotBeFetchedFailsTheRecord) {
  // breakIt spoils one route and is run after SetUp has restored them all, so each case has a
  // single fault.
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string warningUrlPath;
    std::string warningCause;  // the start of what follows "<url>: "
  };
  const Case cases[] = {
      {"one Office file answers 404", [this] { cdn_.Serve("/pr/16/stream.dat", {.status = 404}); },
       "/pr/16/stream.dat", "bad status downloading " + cdn_.Url("/pr/16/stream.dat") + ": 404 Not Found"},
      {"setup.exe answers 404", [this] { cdn_.Serve("/pr/wsus/setup.exe", {.status = 404}); },
       "/pr/wsus/setup.exe", "bad status downloading " + cdn_.Url("/pr/wsus/setup.exe") + ": 404 Not Found"},
      {"one Office file breaks off",
       [this] {
         // Announces 300009 bytes but sends only the 8 of "cab head", so the transfer ends early.
         // The cause is matched only up to "failed to write to file ", since a path and a system
         // message may follow.
         cdn_.ServeStream("/pr/v64.cab", {.body = "cab head", .declaredLength = 300009});
       },
       "/pr/v64.cab", "failed to write to file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir out;
    outputDir_ = (out / "windows").string();
    // Undoes the route broken in the round before. It has to come before breakIt, which would
    // otherwise be overwritten.
    SetUp();  // every route whole again
    c.breakIt();
    cdn_.ClearRequests();
    // Counts every log line, not just warnings, because it serves as a start index into the full
    // list of lines below.
    const std::size_t warningsBefore = log_.Lines().size();

    const DownloadOutcome result = Run(Office2021());
    const fs::path folder = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US";
    ASSERT_TRUE(result.Err);
    // The four files are setup.exe and the three Office files. One failure does not stop the rest,
    // but it fails the record, and Size is then 0 whatever was fetched.
    EXPECT_EQ(result.Err->text(), "Office package incomplete: 1 of 4 files failed");
    EXPECT_EQ(result.Size, 0);

    const std::vector<std::string> lines = log_.Lines();
    std::string warnings;
    for (std::size_t i = warningsBefore; i < lines.size(); ++i) {
      if (lines[i].starts_with("[WARNING] ")) warnings += lines[i] + "\n";
    }
    const std::string prefix = "[WARNING] Failed to download " + cdn_.Url(c.warningUrlPath) + ": " + c.warningCause;
    EXPECT_TRUE(warnings.starts_with(prefix)) << warnings;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;

    // The other files were fetched; nothing half-written and no archive or metadata.json.
    for (const ListedFile& f : files_) EXPECT_EQ(cdn_.RequestCount(f.path), 1u) << f.path;
    // What a complete working folder holds; the file that failed is then taken out. The broken cab
    // was served without an etag and leaves no .partial file, unlike the resumable download in the
    // last test.
    std::vector<std::string> expected = {"temp/Office/Data/16.0.14332.20706/i640.cab",
                                         "temp/Office/Data/16.0.14332.20706/stream.x64.x-none.dat",
                                         "temp/Office/Data/v64_16.0.14332.20706.cab", "temp/config.xml",
                                         "temp/setup.exe"};
    const std::string missing = "temp/" + std::string(c.warningUrlPath == "/pr/wsus/setup.exe" ? "setup.exe"
                                                      : c.warningUrlPath == "/pr/v64.cab"
                                                          ? "Office/Data/v64_16.0.14332.20706.cab"
                                                          : "Office/Data/16.0.14332.20706/stream.x64.x-none.dat");
    std::erase(expected, missing);
    EXPECT_EQ(FolderEntries(folder), expected);

    // Once the file can be had, the next run builds the package from the kept working folder.
    SetUp();
    const DownloadOutcome next = Run(Office2021());
    ASSERT_FALSE(next.Err) << next.Err->text();
    EXPECT_EQ(FolderEntries(folder).size(), 2u);
  }
}

// A plain file sits where the folder Office/Data has to go, so none of the three Office files can
// be stored. setup.exe belongs at the top of the working folder and is still fetched, hence 3
// failures out of 4.
TEST_F(OfficePackageTest, AFolderThatCannotBeMadeFailsItsFiles) {
  const fs::path folder = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US";
  fs::create_directories(folder / "temp/Office");
  test::WriteFile(folder / "temp/Office/Data", "a file where the folder goes");

  const DownloadOutcome out = Run(Office2021());
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), "Office package incomplete: 3 of 4 files failed");
  const std::string warnings = Warnings();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 3) << warnings;
  const std::string dataFolder = (folder / "temp/Office/Data").string();
  // The first warning belongs to the first listed file, whose folder is Office/Data itself. The ":
  // " straight after the path tells it from the other two, whose folder lies one level deeper.
  EXPECT_TRUE(warnings.starts_with("[WARNING] Failed to create directory for " + dataFolder + ": "))
      << warnings;
  for (const ListedFile& f : files_) EXPECT_EQ(cdn_.RequestCount(f.path), 0u) << f.path;
  EXPECT_FALSE(fs::exists(folder / "metadata.json"));
}

TEST_F(OfficePackageTest, UnsafeListEntriesAreSkipped) {
  // Names are inserted into the JSON raw, so "a\\\\b.cab" reaches the reader as a\b.cab. The long
  // name has 234 + 4 = 238 bytes, and the 18 of ".partial.validator" bring it to 256, one more
  // than the 255 a file name may have. "Config.XML" is refused although its case differs from
  // config.xml.
  const std::vector<ListedFile> unsafe = {
      {"office\\..\\..", "x.cab", "/u/1", "a"},            // climbs out through ".."
      {"office/../..", "x.cab", "/u/2", "b"},              // a slash inside one piece
      {"office", "..", "/u/3", "c"},
      {"office", "", "/u/4", "d"},
      {"office", "a/b.cab", "/u/5", "e"},
      {"office", "a\\\\b.cab", "/u/6", "f"},
      {"", "setup.exe", "/u/7", "g"},                      // would replace the deployment tool
      {"", "Config.XML", "/u/8", "h"},
      {"office", "tab\\t.cab", "/u/9", "i"},    // a tab, once decoded
      {"office", "x.cab.partial", "/u/10", "j"},            // the kept part of an interrupted x.cab
      {"office", "x.cab.partial.validator", "/u/11", "k"},
      {"office", "x.cab.0123abcd.part", "/u/12", "l"},     // named like a temporary of a killed run
      {"office", std::string(234, 'n') + ".cab", "/u/13", "m"},  // no room for ".partial.validator"
  };
  for (const ListedFile& f : unsafe) {
    files_.push_back(f);
    // Each unsafe entry gets a working route, so a request count of zero below means that it was
    // turned down before any fetch, not that the fetch failed.
    Serve(f.path, f.body);
  }
  // Not http or https: the address is given whole in the list.
  const DownloadOutcome out = [&] {
    fileList_.Handle("/api/filelist", [this](const RecordedRequest&) {
      std::string body = ListBody();
      // The last ']' closes the Files array, so the two extra entries land inside it, after the
      // others. They are written out here because ListBody builds its addresses from the test
      // server.
      body.insert(body.rfind(']'), ",{\"url\":\"file:///etc/passwd\",\"name\":\"passwd\",\"relativePath\":\"\"}"
                                   ",{\"url\":\"ftp://127.0.0.1/x\",\"name\":\"x\",\"relativePath\":\"\"}");
      return TestResponse{.body = body};
    });
    return Run(Office2021());
  }();
  ASSERT_FALSE(out.Err) << out.Err->text();
  for (const ListedFile& f : unsafe) EXPECT_EQ(cdn_.RequestCount(f.path), 0u) << f.path;
  const std::string warnings = Warnings();
  for (const ListedFile& f : unsafe) {
    EXPECT_NE(warnings.find("[WARNING] Skipping Office file " + cdn_.Url(f.path) + ": "), std::string::npos) << f.path;
  }
  EXPECT_NE(warnings.find("[WARNING] Skipping Office file file:///etc/passwd: only http and https addresses are "
                          "fetched\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("[WARNING] Skipping Office file ftp://127.0.0.1/x: "), std::string::npos);
  // One warning for each entry: 13 from the table and the 2 added to the list make 15, so nothing
  // is reported twice and no usable file draws a warning.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), static_cast<long>(unsafe.size() + 2)) << warnings;

  const fs::path zip = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US" /
                       "microsoft_office_ltsc_professional_plus_2021_perpetualvl2021_16.0.14332.20706.zip";
  // The archive holds the same five names as a package made from a list without the bad entries.
  // Skipped entries do not count as failed files, so the record still succeeds.
  EXPECT_EQ(Output("unzip -Z1 " + test::ShellQuote(zip)),
            "Office/Data/16.0.14332.20706/i640.cab\nOffice/Data/16.0.14332.20706/stream.x64.x-none.dat\n"
            "Office/Data/v64_16.0.14332.20706.cab\nconfig.xml\nsetup.exe\n");
  EXPECT_EQ(Output("unzip -p " + test::ShellQuote(zip) + " setup.exe"), setup_);
  // Nothing landed beside the package folder.
  EXPECT_EQ(FolderEntries(dir_ / "windows"),
            (std::vector<std::string>{"3676/12345/16.0.14332.20706/64-bit/en-US/metadata.json",
                                      "3676/12345/16.0.14332.20706/64-bit/en-US/" + zip.filename().string()}));
}

// A package of the deployment tool and config.xml alone would be signed here and refused by the
// verifier on the far side: a list that names no usable file fails the record instead.
TEST_F(OfficePackageTest, AListWithoutUsableFilesFailsTheRecord) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The cases fall into two errors. A list that is null, or whose Files is missing, null or empty,
  // counts as empty; a list with entries that are all unusable says that each was skipped. Two
  // null entries belong to the second group, because they are entries.
  const Case cases[] = {
      {"null", "Office file list is empty"},
      {"{}", "Office file list is empty"},
      {"{\"Channel\":\"x\",\"Files\":null}", "Office file list is empty"},
      {"{\"Channel\":\"x\",\"Files\":[]}", "Office file list is empty"},
      {"{\"Files\":[{\"url\":\"ftp://127.0.0.1/x\",\"name\":\"x.cab\",\"relativePath\":\"office\"}]}",
       "Office file list names no file that can be stored: every entry was skipped"},
      {"{\"Files\":[null,null]}", "Office file list names no file that can be stored: every entry was skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::TempDir out;
    outputDir_ = (out / "windows").string();
    // A copy for the handler to capture, which stays registered after this round ends.
    const std::string body = c.body;
    fileList_.Handle("/api/filelist", [body](const RecordedRequest&) {
      return TestResponse{.body = body, .contentType = "application/json"};
    });
    const DownloadOutcome result = Run(Office2021());
    ASSERT_TRUE(result.Err);
    EXPECT_EQ(result.Err->text(), c.error);
    EXPECT_EQ(result.Size, 0);
    // Nothing packed or recorded: no archive, no metadata.json beside the working folder.
    const fs::path folder = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US";
    // setup.exe and config.xml may already be in the working folder, so files under temp/ are
    // allowed and anything beside them is not.
    for (const std::string& entry : FolderEntries(folder)) EXPECT_TRUE(entry.starts_with("temp/")) << entry;
  }
}

// Names that differ only in letter case are one file or folder where the package is extracted.
TEST_F(OfficePackageTest, EntriesThatClashIgnoringLetterCaseAreSkipped) {
  struct Entry {
    std::string relativePath;
    std::string name;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> kept;     // archive names of the entries kept, in archive order
    std::vector<std::string> skipped;  // "<entry index> <reason>", in list order
  };
  // The first entry listed keeps a name and later ones that clash with it are skipped, so most
  // cases come in both orders. setup.exe is the exception: it is taken before the list is read, so
  // even entry 0 loses to it, while Office/setup.exe is a different path and stays. Folders that
  // differ only in case may both remain as long as their files do not collide, as the last case
  // shows.
  const Case cases[] = {
      {"file names in two cases",
       {{"office", "Stream.dat"}, {"office", "stream.dat"}},
       {"Office/Stream.dat"},
       {"1 its path Office/stream.dat is already taken by Office/Stream.dat"}},
      {"file names in two cases, other order",
       {{"office", "stream.dat"}, {"office", "Stream.dat"}},
       {"Office/stream.dat"},
       {"1 its path Office/Stream.dat is already taken by Office/stream.dat"}},
      {"folders in two cases",
       {{"Office\\Data", "a.dat"}, {"OFFICE\\DATA", "a.dat"}},
       {"Office/Data/a.dat"},
       {"1 its path OFFICE/DATA/a.dat is already taken by Office/Data/a.dat"}},
      {"folders in two cases, other order",
       {{"OFFICE\\DATA", "a.dat"}, {"Office\\Data", "a.dat"}},
       {"OFFICE/DATA/a.dat"},
       {"1 its path Office/Data/a.dat is already taken by OFFICE/DATA/a.dat"}},
      {"the same entry twice",
       {{"office\\data", "a.dat"}, {"office\\data\\", "a.dat"}},
       {"Office/Data/a.dat"},
       {"1 its path Office/Data/a.dat is already taken by Office/Data/a.dat"}},
      {"a file, then a folder of its name",
       {{"office", "data"}, {"office\\Data\\", "b.dat"}},
       {"Office/data"},
       {"1 its folder Office/Data is already the file Office/data"}},
      {"a folder, then a file of its name",
       {{"office\\Data", "b.dat"}, {"office", "data"}},
       {"Office/Data/b.dat"},
       {"1 its path Office/data is already the folder Office/Data"}},
      {"a file, then a deeper folder of its name",
       {{"office", "DATA"}, {"office\\data\\16.0", "c.dat"}},
       {"Office/DATA"},
       {"1 its folder Office/Data is already the file Office/DATA"}},
      {"a folder named like the deployment tool",
       {{"SETUP.EXE", "x.dat"}, {"office", "setup.exe"}},
       {"Office/setup.exe"},
       {"0 its folder SETUP.EXE is already the file setup.exe"}},
      {"names that differ in more than case",
       {{"office", "Stream.dat"},
        {"office", "Stream2.dat"},
        {"office\\data", "a.dat"},
        {"OFFICE\\DATA", "b.dat"},
        {"office", "\xC3\x84.dat"},
        {"office", "\xC3\xA4.dat"}},  // Ä and ä: only ASCII letters fold
       {"OFFICE/DATA/b.dat", "Office/Data/a.dat", "Office/Stream.dat", "Office/Stream2.dat", "Office/\xC3\x84.dat",
        "Office/\xC3\xA4.dat"},
       {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir out;
    outputDir_ = (out / "windows").string();
    files_.clear();
    for (const Entry& e : c.entries) {
      // The round number makes every route new, so request counts start at zero without clearing
      // the servers. The path and the body carry the same index, which ties the bytes found in the
      // archive to one list entry.
      const std::string path = "/case" + std::to_string(round) + "/" + std::to_string(files_.size());
      files_.push_back({e.relativePath, e.name, path, "body of entry " + std::to_string(files_.size())});
      Serve(path, files_.back().body);
    }
    ++round;
    const std::size_t linesBefore = log_.Lines().size();

    const DownloadOutcome result = Run(Office2021());
    ASSERT_FALSE(result.Err) << result.Err->text();

    std::string expectedWarnings;
    std::vector<bool> skipped(files_.size(), false);
    for (const std::string& s : c.skipped) {
      // Splits at the first blank: "1 its path ..." gives index 1 and the reason "its path ...".
      // The index finds the address that the warning must name.
      const std::size_t index = std::stoul(s.substr(0, s.find(' ')));
      skipped[index] = true;
      expectedWarnings +=
          "[WARNING] Skipping Office file " + cdn_.Url(files_[index].path) + ": " + s.substr(s.find(' ') + 1) + "\n";
    }
    std::string warnings;
    const std::vector<std::string> lines = log_.Lines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      if (lines[i].starts_with("[WARNING] ")) warnings += lines[i] + "\n";
    }
    EXPECT_EQ(warnings, expectedWarnings);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // A skipped entry must not be fetched at all, since its bytes could otherwise replace those
      // of the entry that holds the name.
      EXPECT_EQ(cdn_.RequestCount(files_[i].path), skipped[i] ? 0u : 1u) << files_[i].path;
    }

    // Each kept name holds the bytes of the entry listed first under it.
    const fs::path zip = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US" /
                         "microsoft_office_ltsc_professional_plus_2021_perpetualvl2021_16.0.14332.20706.zip";
    std::string expectedListing;
    for (const std::string& name : c.kept) {
      const auto entry = std::find_if(files_.begin(), files_.end(), [&](const ListedFile& f) {
        // The pointer difference is the entry's index in files_. Checking skipped is what picks
        // the first of two entries with the same name, as when a.dat is listed twice. The leading
        // slash keeps a name from matching the tail of a longer one.
        return name.ends_with("/" + f.name) && !skipped[&f - files_.data()];
      });
      ASSERT_NE(entry, files_.end()) << name;
      expectedListing += name + " " + std::to_string(entry->body.size()) + " " + Sha12(entry->body) + "\n";
    }
    // Read back by a real reader, which also folds ASCII case as Windows does: no name twice, no
    // file where another entry needs a folder.
    const std::string listing = Output(
        "python3 -c 'import zipfile,hashlib,sys\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist(): print(i.filename, i.file_size, hashlib.sha256(z.read(i)).hexdigest()[:12])\n"
        "n=[i.filename.encode().lower() for i in z.infolist()]\n"
        "print(\"clashes:\", len(set(n))!=len(n) or any(b.startswith(a+b\"/\") for a in n for b in n))' " +
        test::ShellQuote(zip));
    // The listing can be matched from its start because kept names begin with a capital O and sort
    // before config.xml. The clash check folds the names as bytes, where Python lowers only ASCII
    // letters; folding them as text would turn Ä into ä and report a clash in the last case.
    EXPECT_TRUE(listing.starts_with(expectedListing)) << listing;
    EXPECT_TRUE(listing.ends_with("\nclashes: False\n")) << listing;
    // Three lines come on top of the kept entries: config.xml, setup.exe and the line with the
    // clash result. Any further entry in the archive would raise the count.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), static_cast<long>(c.kept.size() + 3)) << listing;
  }
}

TEST_F(OfficePackageTest, WhenAnExistingPackageCounts) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& zip)> change;
    bool exists;
  };
  // Replaces the first match only, so from must be specific. With its quotes, "16.0.14332.20706"
  // matches latest_version and not the archive name, which holds the same digits. A failed ASSERT
  // leaves just this lambda; it marks the test as failed, but the case goes on.
  const auto editMeta = [](const fs::path& folder, const std::string& from, const std::string& to) {
    std::string meta = test::ReadFile(folder / "metadata.json");
    const std::size_t at = meta.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    meta.replace(at, from.size(), to);
    test::WriteFile(folder / "metadata.json", meta);
  };
  // Each change is made to a finished package. A package counts only if metadata.json is a
  // readable object that agrees with the record, letter case included, and the archive it names
  // has the recorded size. A missing field counts as a difference.
  const Case cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, true},
      {"archive removed", [](const fs::path&, const fs::path& zip) { fs::remove(zip); }, false},
      {"archive of another size", [](const fs::path&, const fs::path& zip) { fs::resize_file(zip, 100); }, false},
      {"metadata.json empty",
       [](const fs::path& f, const fs::path&) { test::WriteFile(f / "metadata.json", ""); }, false},
      {"metadata.json not JSON", [](const fs::path& f, const fs::path&) { test::WriteFile(f / "metadata.json", "{"); },
       false},
      {"metadata.json an array",
       [](const fs::path& f, const fs::path&) { test::WriteFile(f / "metadata.json", "[1]"); }, false},
      {"channel in another case",
       [&](const fs::path& f, const fs::path&) { editMeta(f, "\"PerpetualVL2021\"", "\"perpetualvl2021\""); }, false},
      {"product differs", [&](const fs::path& f, const fs::path&) { editMeta(f, "ProPlus2021Volume", "Other"); },
       false},
      {"version differs", [&](const fs::path& f, const fs::path&) { editMeta(f, "\"16.0.14332.20706\"", "\"16\""); },
       false},
      {"exclusions missing",
       [&](const fs::path& f, const fs::path&) { editMeta(f, "\"exclude_apps\"", "\"exclude_apps_old\""); }, false},
      {"archive name leads out",
       [&](const fs::path& f, const fs::path& zip) {
         // Puts a real archive of the right size where the altered name points, so the package can
         // be turned down only because the name leads out of its folder, not because the file is
         // absent.
         fs::copy_file(zip, f.parent_path() / zip.filename());
         editMeta(f, "\"microsoft_office", "\"../microsoft_office");
       },
       false},
      {"size with a fraction is cut off",
       [&](const fs::path& f, const fs::path& zip) {
         // Appends .75 to the recorded size. Cut to a whole number it equals the archive's size
         // again, so the package still counts as present.
         const std::string size = std::to_string(fs::file_size(zip));
         editMeta(f, "\"size\": " + size, "\"size\": " + size + ".75");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir out;
    outputDir_ = (out / "windows").string();
    ASSERT_FALSE(Run(Office2021()).Err);
    const fs::path folder = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US";
    const fs::path zip = folder / "microsoft_office_ltsc_professional_plus_2021_perpetualvl2021_16.0.14332.20706.zip";
    // Taken before the change, since some cases remove or shorten the archive.
    const auto zipSize = static_cast<std::int64_t>(fs::file_size(zip));
    c.change(folder, zip);
    fileList_.ClearRequests();

    const DownloadOutcome again = Run(Office2021());
    ASSERT_FALSE(again.Err) << again.Err->text();
    if (c.exists) {
      EXPECT_EQ(again.Message, "Office package already exists: " + folder.string());
      EXPECT_EQ(again.Size, zipSize);
      EXPECT_TRUE(fileList_.Requests().empty());
    } else {
      EXPECT_EQ(again.Message, "Successfully downloaded Office package to " + zip.string());
      EXPECT_EQ(fileList_.Requests().size(), 1u);
      // The rebuilt archive comes out at the same size as the first, although the test clock has
      // moved on between the two runs.
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(zip)), zipSize);
    }
  }
}

TEST_F(OfficePackageTest, RecordTextThatCannotNameAFolderIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(ThirdPartyPatchDetail&)> change;
    std::string error;
  };
  // The first five cases fail while the folder is derived; the last two pass that step and fail on
  // the archive name. That name is lowered before it is checked, so the error shows "office/2021".
  // In the length case 250 letters and the 37 bytes added after them make 287, above the limit of
  // 255.
  const Case cases[] = {
      {"version ..", [](ThirdPartyPatchDetail& p) { p.LatestVersion = ".."; },
       "invalid version for the folder of patch 12345: name \"..\" is not a plain name: it names a folder relative "
       "to another"},
      {"empty version", [](ThirdPartyPatchDetail& p) { p.LatestVersion = ""; },
       "invalid version for the folder of patch 12345: name \"\" is not a plain name: it is empty"},
      {"language with a slash", [](ThirdPartyPatchDetail& p) { p.Language = "N/A"; },
       "invalid language for the folder of patch 12345: name \"N/A\" is not a plain name: it holds a path separator"},
      {"signature with a backslash", [](ThirdPartyPatchDetail& p) { p.Signature = "30\\29"; },
       "invalid signature for the folder of patch 12345: name \"30\\29\" is not a plain name: it holds a path "
       "separator"},
      {"architecture with a control character", [](ThirdPartyPatchDetail& p) { p.Architecture = "64\n"; },
       "invalid architecture for the folder of patch 12345: name \"64\n\" is not a plain name: it holds a control "
       "character"},
      {"product name with a slash", [](ThirdPartyPatchDetail& p) { p.ProductName = "Office/2021"; },
       "invalid Office package name: name \"office/2021_perpetualvl2021_16.0.14332.20706.zip\" is not a plain name: "
       "it holds a path separator"},
      {"archive name too long", [](ThirdPartyPatchDetail& p) { p.ProductName = std::string(250, 'o'); },
       "invalid Office package name: name \"" + std::string(250, 'o') +
           "_perpetualvl2021_16.0.14332.20706.zip\" is not a plain name: it is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThirdPartyPatchDetail p = Office2021();
    c.change(p);
    const DownloadOutcome out = Run(p);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->text(), c.error);
  }
  // outputDir_ stays the same for every case here, so one check after the loop shows that none of
  // them created a folder.
  EXPECT_FALSE(fs::exists(outputDir_));
  EXPECT_TRUE(cdn_.Requests().empty());
  EXPECT_TRUE(fileList_.Requests().empty());
}

TEST(OfficeDerivedValuesTest, LanguageArchitectureEditionAndArchiveName) {
  struct Case {
    const char* language;
    const char* architecture;
    const char* lid;
    const char* arch;
    const char* edition;
  };
  // Language is trimmed and lowered, and an empty value or n/a in any case becomes en-us, while
  // "na" is kept as a language. Architecture turns "64-bit" into 64 and "32-bit" into 86, and
  // other text passes through lowered. The edition then turns 86 into 32 and leaves the rest
  // alone.
  const Case cases[] = {
      {"", "64-bit", "en-us", "64", "64"},
      {"N/A", "32-bit", "en-us", "86", "32"},
      {" n/a\t", " 64-BIT ", "en-us", "64", "64"},
      {"de-DE", "x64", "de-de", "x64", "x64"},
      {"  FR-fr ", "ARM64", "fr-fr", "arm64", "arm64"},
      {"na", "", "na", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(officeLanguage(c.language), c.lid) << c.language;
    EXPECT_EQ(officeArchitecture(c.architecture), c.arch) << c.architecture;
    EXPECT_EQ(officeClientEdition(officeArchitecture(c.architecture)), c.edition) << c.architecture;
  }

  ThirdPartyPatchDetail p;
  p.ProductName = "Microsoft 365 Apps for Enterprise";
  p.Channel = "Current";
  p.LatestVersion = "16.0.1.2";
  EXPECT_EQ(officeZipName(p), "microsoft_365_apps_for_enterprise_current_16.0.1.2.zip");
  // Two blanks and a tab: each blank becomes its own "_", giving "__", and the tab stays as it is.
  p.ProductName = "Office  2019\tPro";
  p.Channel = "SemiAnnual";
  EXPECT_EQ(officeZipName(p), "office__2019\tpro_semiannual_16.0.1.2.zip");  // only blanks become "_"
}

}  // namespace
}  // namespace pelko

namespace pelko {
namespace {

TEST_F(OfficePackageTest, AnOfficeFileThatBrokeOffContinuesOnTheNextRunAndIsPackedWhole) {
  const ListedFile& cab = files_[0];
  // The server sends 100000 of the 300009 bytes once and then breaks off. The etag lets the next
  // run ask for the rest of the same file instead of starting again.
  cdn_.ServeRanged(cab.path, {.body = cab.body, .etag = "\"cab-1\"", .breaks = 1, .breakAfter = 100000});
  const fs::path folder = fs::path(outputDir_) / "3676/12345/16.0.14332.20706/64-bit/en-US";
  // A file a longer list once named, left half-fetched by an earlier run.
  test::WriteFile(folder / "temp/Office/Data/s640.cab.partial", "old bytes");
  test::WriteFile(folder / "temp/Office/Data/s640.cab.partial.validator", "\"old\"");

  const DownloadOutcome first = Run(Office2021());
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(first.Err->text(), "Office package incomplete: 1 of 4 files failed");
  // The bytes received are kept under the .partial name, not the final one, so a half-fetched file
  // cannot be mistaken for a finished one.
  EXPECT_EQ(fs::file_size(folder / "temp/Office/Data/v64_16.0.14332.20706.cab.partial"), 100000u);

  // Temporaries a killed run left: of the deployment config, of a listed file, of a file no
  // longer listed. None of them may reach the archive.
  test::WriteFile(folder / "temp/config.xml.0badf00d.part", "half a config");
  // This leftover sits beside a listed file and has its name plus eight hex digits and .part. Its
  // content must neither be packed nor be taken as the start of the download that continues.
  test::WriteFile(folder / "temp/Office/Data/v64_16.0.14332.20706.cab.12345678.part", "half a cab");
  test::WriteFile(folder / "temp/Office/Data/16.0.14332.20706/gone.cab.deadbeef.part", "half of a gone file");

  const DownloadOutcome second = Run(Office2021());
  ASSERT_FALSE(second.Err) << second.Err->text();
  std::vector<std::string> ranges;
  // The recorded requests were not cleared between the runs, so this gathers one request from
  // each, in order.
  for (const RecordedRequest& r : cdn_.Requests()) {
    if (r.path == cab.path) ranges.push_back(r.Header("Range") + " " + r.Header("If-Range"));
  }
  // The first request carried neither header, which leaves just the joining blank. The second
  // starts at byte 100000, the size of the .partial file, and If-Range makes the server send the
  // remainder only if the etag still matches; otherwise it sends the whole file.
  EXPECT_EQ(ranges, (std::vector<std::string>{" ", "bytes=100000- \"cab-1\""}));
  const fs::path zip = folder / "microsoft_office_ltsc_professional_plus_2021_perpetualvl2021_16.0.14332.20706.zip";
  const std::string listing = ZipListing(zip);
  EXPECT_NE(listing.find("Office/Data/v64_16.0.14332.20706.cab 300009 " + Sha12(cab.body) + "\n"), std::string::npos)
      << listing;
  // Searching for ".part" also finds ".partial" and ".partial.validator", so this one check covers
  // both kinds of leftovers, including those of files that are no longer listed.
  EXPECT_EQ(listing.find(".part"), std::string::npos) << listing;
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"metadata.json", zip.filename().string()}));
}

}  // namespace
}  // namespace pelko
