/*
 * Exercises the download of one patch installer end to end: a record goes to
 * downloadOSPatchInstaller, which fetches from a local test server into a temporary folder. The
 * tests then compare the returned outcome, the files left in the patch's folder, the requests the
 * server saw and the warnings logged. Files on disk carry over between calls within one test, and
 * the tests of repeated or continued downloads rely on that. Such tests clear the server's request
 * record before the call they measure, so that earlier requests are not counted. The link-name
 * functions are checked separately, without a server.
 */
#include "download/os_installer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/fixed_clock.h"
#include "support/log_capture.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "support/test_server.h"
#include "text/time_format.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StreamedResponse;
using test::TestResponse;
using test::TestServer;

constexpr char kAbc[] = "abc";
// The SHA-1 digests of "abc" and "hello", in lower case because the mismatch error prints the
// computed digest that way and the tests compare its text exactly.
constexpr char kAbcSHA1[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr char kHelloSHA1[] = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";

// Standard output of `command`.
std::string Capture(const std::string& command) { return test::RunCommand(command).output; }

// Uses the error_code form of the iterator, so a folder that does not exist gives an empty list
// instead of an exception. An empty result therefore does not prove that the folder exists, and
// tests that care also check is_directory. The names are sorted because directory iteration has no
// defined order.
std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own temporary folder, log, server and client. GoogleTest builds a new
// fixture for every test, so a test may change outputDir_ or leave files behind without touching
// the next one.
class OSInstallerTest : public ::testing::Test {
 protected:
  OSPatchDetail Patch(const std::string& id, const std::string& link, const std::string& sha1) {
    return test::SystemRecord(id, link, sha1);
  }
  // One record of a run of its own.
  DownloadOutcome Run(const OSPatchDetail& p, net::HttpClient& client) {
    // The claims start empty on every call, so two calls to Run never see each other's folders. A
    // test about clashes between records has to share one FolderClaims and call
    // downloadOSPatchInstaller itself.
    FolderClaims claims;
    return downloadOSPatchInstaller(outputDir_, p, client, clocks_, claims);
  }
  DownloadOutcome Run(const OSPatchDetail& p) { return Run(p, client_); }
  // Joins the captured lines that begin with the warning prefix, each followed by a newline. An
  // empty string means that nothing was warned about, which several tests assert.
  std::string Warnings() {
    std::string out;
    for (const auto& line : log_.Lines()) {
      if (line.starts_with("[WARNING] ")) out += line + "\n";
    }
    return out;
  }

  // Must stay the first member: log_ and outputDir_ are initialized from it in declaration order,
  // and being first it is also destroyed last, after the log that lives inside it.
  test::TempDir dir_;
  test::LogCapture log_{dir_ / "logs"};
  TestServer server_;
  net::HttpClient client_{10s};
  // The clock advances by a fixed 250ms step, so a fetch that reads it once at the start and once
  // at the end has a duration that can be compared exactly.
  const io::Clocks clocks_ = test::FixedClocks(250ms);
  // Only the path is set here and the folder is not created, so the tests also cover the creation
  // of missing parents. Tests that expect nothing to be written create it themselves first.
  std::string outputDir_ = (dir_ / "windows" / "1103").string();
};

TEST(LinkNamesTest, BaseNameAndExtension) {
  struct Case {
    const char* link;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"http://h/d/windows10.0-kb123456-x64.msu", "windows10.0-kb123456-x64.msu", ".msu"},
      {"http://h/d/patches/", "patches", ".cab"},            // trailing slash: last non-empty element
      {"http://h/d/patches//\\", "patches", ".cab"},
      {"http://h/kb.msu?sig=a&b=c", "kb.msu", ".msu"},      // the query names no file
      {"http://h/kb.msu#part", "kb.msu", ".msu"},           // nor does the fragment
      {"http://h/d/?kb=1.msu", "d", ".cab"},
      {"http://h/a/b.c/x?y=1/2", "x", ".cab"},
      {"http://h/dir\\sub\\file.cab", "file.cab", ".cab"},   // backslash separates too
      {"http://h.example/x.y/file", "file", ".cab"},         // dot followed by a slash is no extension
      {"", "installer.cab", ".cab"},
      {"/", "installer.cab", ".cab"},
      {"http://h/a.b/.", "installer.", "."},
      {"http://h/a.b/..", "installer.", "."},                // ".." never names the folder above
      {"justaname", "justaname", ".cab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkBaseName(c.link), c.base) << c.link;
    EXPECT_EQ(linkExtension(c.link), c.ext) << c.link;
  }
}

TEST_F(OSInstallerTest, FetchesVerifiesAndWritesMetadataByteForByte) {
  server_.Serve("/d/windows10.0-kb5034441-x64.msu", {.body = kAbc});
  // The digest is given in upper case with blanks around it. The comparison has to ignore both,
  // while the metadata keeps the text exactly as the record had it.
  OSPatchDetail p = Patch("0a1b-2c", server_.Url("/d/windows10.0-kb5034441-x64.msu"),
                          std::string("  ") + "A9993E364706816ABA3E25717850C26C9CD0D89D" + " \t");
  p.Tag = "<b>&";
  p.DownloadLink.SHA256 = "Some SHA256 text";

  DownloadOutcome out = Run(p);

  const std::string installer = outputDir_ + "/0a1b-2c/windows10.0-kb5034441-x64.msu";
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Message, "Successfully downloaded: " + installer);
  EXPECT_FALSE(out.AlreadyPresent);
  EXPECT_EQ(out.Size, 3);
  EXPECT_EQ(out.Folder, "0a1b-2c");
  EXPECT_EQ(out.File, "windows10.0-kb5034441-x64.msu");
  EXPECT_GT(out.Duration.count(), 0);
  EXPECT_EQ(out.Duration, 250ms) << "one step of the clock between the start and the end of the fetch";
  EXPECT_EQ(test::ReadFile(installer), kAbc);

  const std::string meta = test::ReadFile(outputDir_ + "/0a1b-2c/metadata.json");
  // The whole text is compared, which fixes the alphabetical key order, the two-space indent and
  // the absence of a final newline. The last_updated value is computed with the local-time
  // formatter so that the test passes in any time zone.
  EXPECT_EQ(meta,
            "{\n"
            "  \"filename\": \"windows10.0-kb5034441-x64.msu\",\n"
            "  \"kb_id\": 5034441,\n"
            "  \"last_updated\": \"" + text::FormatRFC3339Local(std::chrono::system_clock::to_time_t(test::kFixedNow)) +
                "\",\n"
            "  \"release_date\": 1704153600,\n"
            "  \"sha1\": \"  A9993E364706816ABA3E25717850C26C9CD0D89D \\t\",\n"
            "  \"sha256\": \"Some SHA256 text\",\n"
            "  \"size\": 3,\n"
            "  \"tag\": \"\\u003cb\\u003e\\u0026\"\n"
            "}");

  // A second, independent JSON parser reads the file back. It confirms that the escapes decode to
  // the original tag, that size and kb_id are numbers rather than strings, and that the keys stand
  // in the expected order, since Python keeps the order of the file. This needs python3 on the
  // machine.
  EXPECT_EQ(Capture("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                    "print(list(d), d[\"tag\"], d[\"size\"], d[\"kb_id\"])' '" +
                    outputDir_ + "/0a1b-2c/metadata.json'"),
            "['filename', 'kb_id', 'last_updated', 'release_date', 'sha1', 'sha256', 'size', 'tag'] <b>& 3 5034441\n");
  // Only the write bits of group and others are tested, because the read bits may differ with the
  // umask.
  const auto perms = fs::status(outputDir_ + "/0a1b-2c/metadata.json").permissions();
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  // The exact listing also shows that no temporary or partial file is left next to the two
  // results.
  EXPECT_EQ(FolderEntries(outputDir_ + "/0a1b-2c"),
            (std::vector<std::string>{"metadata.json", "windows10.0-kb5034441-x64.msu"}));
  EXPECT_EQ(Warnings(), "");
}

TEST_F(OSInstallerTest, UnreadableReleaseDateGivesZero) {
  server_.Serve("/a.msu", {.body = kAbc});
  OSPatchDetail p = Patch("id", server_.Url("/a.msu"), kAbcSHA1);
  p.ReleaseDate = "2024-01-02";
  ASSERT_FALSE(Run(p).Err);
  // The pattern includes the line's start and the comma after the zero, so a longer number that
  // merely begins or ends with 0 cannot match.
  EXPECT_NE(test::ReadFile(outputDir_ + "/id/metadata.json").find("\n  \"release_date\": 0,\n"), std::string::npos);
}

// Runs the same record three times: once to fetch the installer, once with the metadata missing
// and stale partial files present, and once with metadata that must be left alone.
TEST_F(OSInstallerTest, ValidExistingFileIsKeptWithoutARequest) {
  server_.Serve("/a.msu", {.body = kAbc});
  const OSPatchDetail p = Patch("id", server_.Url("/a.msu"), kAbcSHA1);
  ASSERT_FALSE(Run(p).Err);
  fs::remove(outputDir_ + "/id/metadata.json");
  // Kept by a broken fetch of this very installer: they would be packed with the folder.
  test::WriteFile(outputDir_ + "/id/a.msu.partial", "ab");
  test::WriteFile(outputDir_ + "/id/a.msu.partial.validator", "\"v1\"");
  // Drops the request of the first run, so the count of zero below speaks only of the second.
  server_.ClearRequests();

  DownloadOutcome again = Run(p);
  ASSERT_FALSE(again.Err) << again.Err->text();
  EXPECT_EQ(again.Message, "File already exists: " + outputDir_ + "/id/a.msu");
  EXPECT_TRUE(again.AlreadyPresent);
  EXPECT_EQ(again.Size, 3);
  EXPECT_EQ(again.Folder, "id");
  EXPECT_EQ(again.File, "a.msu");
  // Nothing was fetched, so the duration is zero, although the clock would have given a full step
  // for a fetch.
  EXPECT_EQ(again.Duration.count(), 0);
  EXPECT_EQ(server_.Requests().size(), 0u);
  // Packing takes only what metadata.json names: a folder that lost it (a run killed between the
  // installer and its metadata) gets it again, naming the kept installer.
  EXPECT_EQ(FolderEntries(outputDir_ + "/id"), (std::vector<std::string>{"a.msu", "metadata.json"}));
  EXPECT_NE(test::ReadFile(outputDir_ + "/id/metadata.json").find("\"filename\": \"a.msu\",\n"), std::string::npos);
  EXPECT_NE(test::ReadFile(outputDir_ + "/id/metadata.json").find("\"size\": 3,\n"), std::string::npos);

  // One that is there is neither read nor rewritten: its bytes stay those of the download.
  test::WriteFile(outputDir_ + "/id/metadata.json", "{\"written\": \"earlier\"}");
  ASSERT_FALSE(Run(p).Err);
  EXPECT_EQ(test::ReadFile(outputDir_ + "/id/metadata.json"), "{\"written\": \"earlier\"}");
}

TEST_F(OSInstallerTest, EmptyOrWrongExistingFileIsReplaced) {
  server_.Serve("/a.msu", {.body = kAbc});
  for (const char* leftover : {"", "wrong content"}) {
    // On the second pass this overwrites the good copy left by the first, so each pass starts from
    // an installer that fails verification: first an empty one, then one with the wrong bytes.
    test::WriteFile(outputDir_ + "/id/a.msu", leftover);
    server_.ClearRequests();
    DownloadOutcome out = Run(Patch("id", server_.Url("/a.msu"), kAbcSHA1));
    ASSERT_FALSE(out.Err) << out.Err->text();
    EXPECT_EQ(out.Message, "Successfully downloaded: " + outputDir_ + "/id/a.msu");
    EXPECT_EQ(server_.RequestCount("/a.msu"), 1u);
    EXPECT_EQ(test::ReadFile(outputDir_ + "/id/a.msu"), kAbc);
  }
  // Replacing a bad file is ordinary work and logs nothing. A warning appears only when the bad
  // file cannot be removed.
  EXPECT_EQ(Warnings(), "");
}

TEST_F(OSInstallerTest, LinkShapesDecideTheFileName) {
  server_.Serve("/q.msu", {.body = kAbc});
  server_.Serve("/d/patches/", {.body = kAbc});
  struct Case {
    std::string link;
    std::string file;
  };
  const Case cases[] = {
      {server_.Url("/q.msu?sig=x&exp=1"), "q.msu"},
      {server_.Url("/d/patches/"), "patches"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "id" + std::to_string(n++);
    DownloadOutcome out = Run(Patch(id, c.link, kAbcSHA1));
    ASSERT_FALSE(out.Err) << c.link << ": " << out.Err->text();
    EXPECT_EQ(out.Message, "Successfully downloaded: " + outputDir_ + "/" + id + "/" + c.file);
    EXPECT_EQ(test::ReadFile(outputDir_ + "/" + id + "/" + c.file), kAbc) << c.link;
  }
}

TEST_F(OSInstallerTest, BackslashesInTheLinkSeparateTheName) {
  // The same answer is registered for the raw path and for its percent-encoded form, where %5C is
  // a backslash, so the test holds whichever of the two the client sends.
  server_.Handle("/dir\\sub\\file.cab", [](const test::RecordedRequest&) { return TestResponse{.body = kAbc}; });
  server_.Handle("/dir%5Csub%5Cfile.cab", [](const test::RecordedRequest&) { return TestResponse{.body = kAbc}; });
  DownloadOutcome out = Run(Patch("id", server_.Url("/dir\\sub\\file.cab"), kAbcSHA1));
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(test::ReadFile(outputDir_ + "/id/file.cab"), kAbc);
}

TEST_F(OSInstallerTest, FailureTable) {
  const std::string big(1 << 20, 'x');
  server_.Serve("/missing.msu", {.status = 404});
  server_.Serve("/broken.msu", {.status = 500, .body = "oops"});
  server_.Serve("/a.msu", {.body = kAbc});
  server_.RedirectChain("/loop.msu", 11, "/a.msu");
  // Announces twice the bytes it sends: the transfer ends after 1 MiB of a promised 2 MiB, so the
  // client must see it as broken rather than complete.
  server_.ServeStream("/cut.msu", {.body = big, .chunkSize = 4096, .declaredLength = big.size() * 2});
  server_.Serve("/hello.msu", {.body = "hello"});

  struct Case {
    const char* name;
    std::string link;
    std::string sha1;
    std::string wantPrefix;  // the error text starts with this
  };
  const std::string missingUrl = server_.Url("/missing.msu");
  // The position of a row matters, because ids are counted from 0: the digest row is the sixth, so
  // its expected text names the folder "f5". A row added above it shifts that number.
  const std::vector<Case> cases = {
      {"404", missingUrl, kAbcSHA1,
       "failed to download " + missingUrl + ": bad status downloading " + missingUrl + ": 404 Not Found"},
      {"500", server_.Url("/broken.msu"), kAbcSHA1, "failed to download " + server_.Url("/broken.msu") +
       ": bad status downloading " + server_.Url("/broken.msu") + ": 500 Internal Server Error"},
      {"11 redirects", server_.Url("/loop.msu"), kAbcSHA1,
       "failed to download " + server_.Url("/loop.msu") + ": failed to download from " + server_.Url("/loop.msu") + ": "},
      {"body broken off", server_.Url("/cut.msu"), kAbcSHA1, "failed to download " + server_.Url("/cut.msu") +
       ": failed to write to file "},
      {"empty link", "", kAbcSHA1, "failed to download : failed to download from : "},
      {"digest differs", server_.Url("/hello.msu"), kAbcSHA1,
       "SHA1 mismatch for " + outputDir_ + "/f5/hello.msu: expected " + kAbcSHA1 + ", got " + kHelloSHA1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "f" + std::to_string(n++);
    DownloadOutcome out = Run(Patch(id, c.link, c.sha1));
    ASSERT_TRUE(out.Err) << c.name;
    // Only the start is compared, since the transport and file errors that follow in some rows
    // depend on the library and the system.
    EXPECT_TRUE(out.Err->text().starts_with(c.wantPrefix)) << c.name << ": " << out.Err->text();
    // A failed record reports no message, size or duration, even where bytes did arrive, as for
    // the broken body and the wrong digest.
    EXPECT_EQ(out.Message, "") << c.name;
    EXPECT_EQ(out.Size, 0) << c.name;
    EXPECT_EQ(out.Duration.count(), 0) << c.name;
    // The record's folder stays, without an installer; none of these answers can be continued
    // (no validator), so no bytes are kept either.
    EXPECT_TRUE(fs::is_directory(outputDir_ + "/" + id)) << c.name;
    EXPECT_EQ(FolderEntries(outputDir_ + "/" + id), std::vector<std::string>{}) << c.name;
  }
  // No retry: a whole fresh copy that fails is final.
  for (const char* path : {"/missing.msu", "/broken.msu", "/cut.msu", "/hello.msu"}) {
    EXPECT_EQ(server_.RequestCount(path), 1u) << path;
  }
  // Nothing was ever written under an installer's name, so nothing there needed deleting.
  EXPECT_EQ(Warnings(), "");
}

TEST_F(OSInstallerTest, MissingDigestMakesNoRequest) {
  server_.Serve("/a.msu", {.body = kAbc});
  // A digest made only of blanks counts as missing, because it is empty once trimmed.
  for (const char* sha1 : {"", "  \t "}) {
    DownloadOutcome out = Run(Patch("nosha", server_.Url("/a.msu"), sha1));
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->text(), "no SHA1 provided for " + outputDir_ + "/nosha/a.msu");
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
  // The patch's folder is created before the digest is looked at, so it exists although the record
  // was refused. A bad id or installer name, by contrast, is refused before any folder is made.
  EXPECT_TRUE(fs::is_directory(outputDir_ + "/nosha"));
  EXPECT_TRUE(FolderEntries(outputDir_ + "/nosha").empty());
}

TEST_F(OSInstallerTest, FolderThatCannotBeCreated) {
  test::WriteFile(dir_ / "blocker", "a file where the folder should be");
  server_.Serve("/a.msu", {.body = kAbc});
  // Points the output at a regular file, so creating the folder "id" below it has to fail whatever
  // rights the test runs with. The system's own error text after the last colon is not compared.
  outputDir_ = (dir_ / "blocker").string();
  DownloadOutcome out = Run(Patch("id", server_.Url("/a.msu"), kAbcSHA1));
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->text().starts_with("failed to create directory " + (dir_ / "blocker").string() + "/id: "))
      << out.Err->text();
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_EQ(test::ReadFile(dir_ / "blocker"), "a file where the folder should be");
}

// An id becomes a folder name directly below the output folder, so anything that could lead
// elsewhere, share another patch's folder or break a log line has to be refused before a folder is
// made or a request sent.
TEST_F(OSInstallerTest, IdentifierThatIsNotOnePlainFolderNameIsRefused) {
  server_.Serve("/a.msu", {.body = kAbc});
  fs::create_directories(outputDir_);
  struct Case {
    std::string id;
    const char* why;
  };
  // An id is reported with one reason even when several apply: "x/../inside" is refused for its
  // separator, not for the dots. The id with a NUL byte needs the explicit length 4, since a plain
  // literal would end at the NUL and leave the valid name "id". The last row is one byte over the
  // limit of 255.
  const Case cases[] = {
      {"../escape", "it holds a path separator"},
      {"/tmp-escape", "it holds a path separator"},
      {"..\\escape", "it holds a path separator"},
      {"dup/.", "it holds a path separator"},     // the folder of "dup" under another spelling
      {"./dup", "it holds a path separator"},
      {"p/q", "it holds a path separator"},       // inside the folder of "p"
      {"x/../inside", "it holds a path separator"},
      {"..", "it names a folder relative to another"},
      {".", "it names a folder relative to another"},
      {"", "it is empty"},
      {"id\r\n[INFO] forged", "it holds a control character"},
      {std::string("id\0x", 4), "it holds a control character"},
      {std::string(256, 'a'), "it is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    DownloadOutcome out = Run(Patch(c.id, server_.Url("/a.msu"), kAbcSHA1));
    ASSERT_TRUE(out.Err) << c.id;
    EXPECT_EQ(out.Err->text(), "patch id cannot be used as a folder name: name \"" + c.id + "\" is not a plain name: " +
                                   c.why);
  }
  // A drive-qualified name would leave the folder on Windows: no name may hold a colon.
  DownloadOutcome drive = Run(Patch("C:escape", server_.Url("/a.msu"), kAbcSHA1));
  ASSERT_TRUE(drive.Err);
  EXPECT_EQ(drive.Err->text(), "patch id cannot be used as a folder name: name \"C:escape\" is not a plain name: it "
                               "holds the character ':', which Windows does not allow");

  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_TRUE(FolderEntries(outputDir_).empty());
  // The parent folders are listed as well: "../escape" would otherwise create "escape" beside
  // "1103", which a look at the output folder alone would miss.
  EXPECT_EQ(FolderEntries(dir_ / "windows"), std::vector<std::string>{"1103"});
  EXPECT_EQ(FolderEntries(dir_.path()), (std::vector<std::string>{"logs", "windows"}));
}

TEST_F(OSInstallerTest, IdsThatDifferOnlyInLetterCaseNeverShareAFolder) {
  server_.Serve("/a.msu", {.body = kAbc});
  // Shared by both calls, unlike in Run, because the clash is found through the claims and not by
  // looking at the disk. The two names would be one folder on a file system that ignores letter
  // case, and the second patch must be refused even where they would be two.
  FolderClaims claims;
  ASSERT_FALSE(downloadOSPatchInstaller(outputDir_, Patch("Kb-1", server_.Url("/a.msu"), kAbcSHA1), client_, clocks_,
                                        claims)
                   .Err);
  server_.ClearRequests();
  DownloadOutcome second =
      downloadOSPatchInstaller(outputDir_, Patch("kb-1", server_.Url("/a.msu"), kAbcSHA1), client_, clocks_, claims);
  ASSERT_TRUE(second.Err);
  EXPECT_EQ(second.Err->text(), "folder " + outputDir_ + "/kb-1 is already used by patch Kb-1");
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_EQ(FolderEntries(outputDir_), std::vector<std::string>{"Kb-1"});
}

TEST_F(OSInstallerTest, InstallerNamesWindowsCannotStoreOrTheToolKeepsItsOwnFilesUnderAreRefused) {
  struct Case {
    std::string linkPath;
    std::string why;  // the rule's error, after the name
  };
  // A name may have at most 255 bytes, and ".partial.validator" takes 18 of them, which leaves 237
  // for the installer. This name has 234 + 4 = 238, one too many.
  const std::string longName = std::string(234, 'k') + ".msu";  // 238 bytes: no room for ".partial.validator"
  const Case cases[] = {
      {"/d/CON.msu", "is not a plain name: it is a device name on Windows"},
      {"/d/com0.msu", "is not a plain name: it is a device name on Windows"},
      {"/d/a:b.msu", "is not a plain name: it holds the character ':', which Windows does not allow"},
      {"/d/a*b.msu", "is not a plain name: it holds the character '*', which Windows does not allow"},
      {"/d/a<b>.msu", "is not a plain name: it holds the character '<', which Windows does not allow"},
      {"/d/a|b.msu", "is not a plain name: it holds the character '|', which Windows does not allow"},
      {"/d/kb.msu.", "is not a plain name: it ends with a dot or blank, which Windows drops"},
      {"/d/x/..", "is not a plain name: it ends with a dot or blank, which Windows drops"},  // "installer."
      {"/d/setup.partial", "is the name an interrupted download is kept under"},
      {"/d/setup.msu.partial.validator?sig=1", "is the name an interrupted download is kept under"},
      {"/d/kb.msu.0123abcd.part", "is the name a file being written is kept under"},
      {"/d/" + longName, "is longer than 237 bytes, which leaves no room for the kept part of an interrupted download"},
      {"/d/metadata.json", "is reserved"},
      {"/d/METADATA.JSON", "is reserved"},
  };
  fs::create_directories(outputDir_);
  for (const Case& c : cases) {
    const std::string link = server_.Url(c.linkPath);
    DownloadOutcome out = Run(Patch("id", link, kAbcSHA1));
    ASSERT_TRUE(out.Err) << c.linkPath;
    // The expected name comes from the tested function itself, so this test checks only the
    // refusal. The names as such, for example "installer." for a link ending in "/..", are fixed
    // in LinkNamesTest.
    const std::string name = linkBaseName(link);
    EXPECT_EQ(out.Err->text(), "invalid installer file name from " + link + ": name \"" + name + "\" " + c.why)
        << c.linkPath;
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
  // The name is checked before the patch's folder is created, so a refused record leaves nothing
  // behind. The output folder was made above so that its emptiness means something.
  EXPECT_TRUE(FolderEntries(outputDir_).empty());
}

TEST_F(OSInstallerTest, QueryAndFragmentOfTheLinkAreNotPartOfTheInstallerName) {
  server_.Serve("/d/kb.msu", {.body = kAbc});
  // The query holds an encoded slash, and the fragment follows it. Neither may reach the name, in
  // the folder or in the metadata.
  DownloadOutcome out = Run(Patch("id", server_.Url("/d/kb.msu?sv=2024&sig=x%2Fy#frag"), kAbcSHA1));
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.File, "kb.msu");
  EXPECT_EQ(FolderEntries(fs::path(outputDir_) / "id"), (std::vector<std::string>{"kb.msu", "metadata.json"}));
  EXPECT_NE(test::ReadFile(fs::path(outputDir_) / "id" / "metadata.json").find("\"filename\": \"kb.msu\""),
            std::string::npos);
}

TEST_F(OSInstallerTest, ExistingFolderUnderTheInstallerNameCannotBeRemoved) {
  // A non-empty folder where the installer belongs: its deletion fails and is reported, and the
  // verified copy cannot take the name.
  server_.Serve("/a.msu", {.body = kAbc});
  test::WriteFile(outputDir_ + "/id/a.msu/keep", "x");
  DownloadOutcome out = Run(Patch("id", server_.Url("/a.msu"), kAbcSHA1));
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->text().starts_with("failed to download " + server_.Url("/a.msu") + ": rename " + outputDir_ +
                                          "/id/a.msu.partial to " + outputDir_ + "/id/a.msu: "))
      << out.Err->text();
  const std::string warnings = Warnings();
  EXPECT_NE(warnings.find("[WARNING] Failed to remove invalid file " + outputDir_ + "/id/a.msu: remove "), std::string::npos)
      << warnings;
  EXPECT_EQ(test::ReadFile(outputDir_ + "/id/a.msu/keep"), "x");
  // The fetched copy is dropped once the rename has failed, and no metadata is written for an
  // installer that never got its name.
  EXPECT_EQ(FolderEntries(outputDir_ + "/id"), std::vector<std::string>{"a.msu"});
}

TEST_F(OSInstallerTest, MetadataThatCannotBeWrittenKeepsTheVerifiedInstaller) {
  server_.Serve("/a.msu", {.body = kAbc});
  // A non-empty folder in the place of metadata.json makes the last step fail, after the installer
  // has been verified and given its name.
  test::WriteFile(outputDir_ + "/id/metadata.json/keep", "x");
  DownloadOutcome out = Run(Patch("id", server_.Url("/a.msu"), kAbcSHA1));
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->text().starts_with("failed to write metadata to " + outputDir_ + "/id/metadata.json: "))
      << out.Err->text();
  // The record counts as failed, so the size stays 0 although the installer is complete on disk. A
  // later run can find that file and keep it without a new fetch.
  EXPECT_EQ(out.Size, 0);
  EXPECT_GT(out.Duration.count(), 0);  // the fetch's time is still reported
  EXPECT_EQ(test::ReadFile(outputDir_ + "/id/a.msu"), kAbc);
  EXPECT_EQ(FolderEntries(outputDir_ + "/id"), (std::vector<std::string>{"a.msu", "metadata.json"}));
}

TEST_F(OSInstallerTest, StallPastTheTimeLimitFails) {
  // A client with a much shorter limit than the fixture's 10s, so that the stalls below end
  // quickly.
  net::HttpClient quick(300ms);
  server_.ServeStream("/slow-head.msu", {.body = kAbc, .delayBeforeHead = 3s});
  // Sends 64 pieces of 1 KiB, 200ms apart, about 12.8s in all. Each gap is shorter than the 300ms
  // limit, so this fails only because the limit covers the whole transfer and not just the silence
  // between pieces.
  server_.ServeStream("/slow-body.msu", {.body = std::string(64 * 1024, 'x'), .chunkSize = 1024,
                                          .delayBetweenChunks = 200ms});
  // The two stalls fail at different stages: without a response head the request itself fails,
  // while a body that is cut short fails as a write to the file. The error prefixes tell them
  // apart.
  DownloadOutcome head = Run(Patch("h", server_.Url("/slow-head.msu"), kAbcSHA1), quick);
  ASSERT_TRUE(head.Err);
  EXPECT_TRUE(head.Err->text().starts_with("failed to download " + server_.Url("/slow-head.msu") +
                                           ": failed to download from "))
      << head.Err->text();
  DownloadOutcome body = Run(Patch("b", server_.Url("/slow-body.msu"), kAbcSHA1), quick);
  ASSERT_TRUE(body.Err);
  EXPECT_TRUE(body.Err->text().starts_with("failed to download " + server_.Url("/slow-body.msu") +
                                           ": failed to write to file "))
      << body.Err->text();
  EXPECT_TRUE(FolderEntries(outputDir_ + "/h").empty());
  EXPECT_TRUE(FolderEntries(outputDir_ + "/b").empty());  // no partial installer stays
}

TEST_F(OSInstallerTest, ABrokenTransferIsKeptAndTheNextCallContinuesIt) {
  const std::string body = test::NumberedBytes(64 << 10, 1);
  const std::size_t piece = 16 << 10;
  // The server breaks off once, after 16384 of 65536 bytes, and answers normally from then on. The
  // etag is what makes the kept bytes usable: without a validator a partial file is not kept, as
  // FailureTable shows.
  server_.ServeRanged("/big.msu", {.body = body, .etag = "\"v1\"", .breaks = 1, .breakAfter = piece});
  const OSPatchDetail p = Patch("id", server_.Url("/big.msu"), test::Sha1Of(body));
  const std::string dir = outputDir_ + "/id";

  DownloadOutcome first = Run(p);
  ASSERT_TRUE(first.Err);
  EXPECT_TRUE(first.Err->text().starts_with("failed to download " + p.DownloadLink.Link + ": failed to write to file " +
                                            dir + "/big.msu.partial: "))
      << first.Err->text();
  // The validator is stored next to the partial bytes, since the next call has nothing else to
  // tell which version of the file they came from.
  EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"big.msu.partial", "big.msu.partial.validator"}));
  EXPECT_EQ(fs::file_size(dir + "/big.msu.partial"), piece);

  DownloadOutcome second = Run(p);
  ASSERT_FALSE(second.Err) << second.Err->text();
  EXPECT_EQ(second.Message, "Successfully downloaded: " + dir + "/big.msu");
  EXPECT_EQ(second.Size, static_cast<std::int64_t>(body.size()));
  // The first request has no Range header and the second starts at the number of bytes kept.
  // If-Range carries the stored etag, so a host whose file has changed sends the whole file
  // instead of a remainder that does not fit.
  EXPECT_EQ(server_.RangesAsked("/big.msu"), (std::vector<std::string>{"", "bytes=16384-"}));
  EXPECT_EQ(server_.Requests().back().Header("If-Range"), "\"v1\"");
  // Compared inside EXPECT_TRUE so that a failure does not print both 64 KiB strings.
  EXPECT_TRUE(test::ReadFile(dir + "/big.msu") == body);
  EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"big.msu", "metadata.json"}));
  // The size is that of the whole file, not of the 49152 bytes the second call fetched.
  EXPECT_NE(test::ReadFile(dir + "/metadata.json").find("\n  \"size\": 65536,\n"), std::string::npos);
}

TEST_F(OSInstallerTest, AContinuedCopyThatDoesNotVerifyIsFetchedWholeOnce) {
  const std::string body = test::NumberedBytes(64 << 10, 2);
  server_.ServeRanged("/a.msu", {.body = body, .etag = "\"v1\""});
  struct Case {
    const char* what;
    std::string catalogueSha1;
    std::string wantError;  // empty: the whole copy verifies
  };
  const std::string link = server_.Url("/a.msu");
  // The ids are counted from 0 here too, so the second row's expected error names the folder "l1".
  const Case cases[] = {
      // Bytes of another version under the same validator: the continued file is wrong.
      {"the whole copy verifies", test::Sha1Of(body), ""},
      {"the whole copy fails too, which is final", kAbcSHA1,
       "SHA1 mismatch for " + outputDir_ + "/l1/a.msu: expected " + kAbcSHA1 + ", got " + test::Sha1Of(body)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "l" + std::to_string(n++);
    const std::string dir = outputDir_ + "/" + id;
    // Four bytes that do not belong to the file, under the etag the server still uses. The server
    // therefore accepts the range from byte 4, and the joined file is "kept" followed by the body
    // from its fifth byte, which matches neither row's digest.
    test::WriteFile(dir + "/a.msu.partial", "kept");
    test::WriteFile(dir + "/a.msu.partial.validator", "\"v1\"");
    server_.ClearRequests();
    // The log collects lines over both rows, so only the growth since this point belongs to the
    // current one.
    const std::size_t linesBefore = log_.Lines().size();

    DownloadOutcome out = Run(Patch(id, link, c.catalogueSha1));

    // One continued request, then one for the whole file. A mismatch after the whole fetch is
    // final, so the second row shows no third request.
    EXPECT_EQ(server_.RangesAsked("/a.msu"), (std::vector<std::string>{"bytes=4-", ""}));
    const std::vector<std::string> lines = log_.Lines();
    // The only new line is the warning about the first, continued copy. The final mismatch in the
    // second row is returned in the outcome and not logged here.
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(), "[WARNING] Fetching " + link + " again whole: SHA1 mismatch for " + dir +
                                "/a.msu: expected " + c.catalogueSha1 + ", got " +
                                test::Sha1Of("kept" + body.substr(4)));
    if (c.wantError.empty()) {
      ASSERT_FALSE(out.Err) << out.Err->text();
      EXPECT_TRUE(test::ReadFile(dir + "/a.msu") == body);
      EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a.msu", "metadata.json"}));
    } else {
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(out.Err->text(), c.wantError);
      EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{});
    }
  }
}

TEST_F(OSInstallerTest, KeptBytesBeyondTheFileAreDroppedAndTheWholeFileAskedForAtOnce) {
  const std::string body = test::NumberedBytes(8 << 10, 3);
  server_.ServeRanged("/a.msu", {.body = body, .etag = "\"v1\""});
  // More bytes than the file has: the host answers 416 to the range.
  test::WriteFile(outputDir_ + "/id/a.msu.partial", test::NumberedBytes(9 << 10, 4));
  test::WriteFile(outputDir_ + "/id/a.msu.partial.validator", "\"v1\"");

  DownloadOutcome out = Run(Patch("id", server_.Url("/a.msu"), test::Sha1Of(body)));
  ASSERT_FALSE(out.Err) << out.Err->text();
  // Asks from byte 9216 of a file that has 8192, is refused, and asks for the whole file within
  // the same call. No digest was compared on the way, so no warning is logged either.
  EXPECT_EQ(server_.RangesAsked("/a.msu"), (std::vector<std::string>{"bytes=9216-", ""}));
  EXPECT_TRUE(test::ReadFile(outputDir_ + "/id/a.msu") == body);
  EXPECT_EQ(FolderEntries(outputDir_ + "/id"), (std::vector<std::string>{"a.msu", "metadata.json"}));
  EXPECT_EQ(Warnings(), "");
}

TEST_F(OSInstallerTest, ThroughTheSchedulerASecondRunMakesNoRequests) {
  std::vector<OSPatchDetail> patches;
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/kb" + std::to_string(i) + ".msu";
    server_.Serve(path, {.body = kAbc});
    patches.push_back(Patch("id" + std::to_string(i), server_.Url(path), kAbcSHA1));
  }
  patches.push_back(Patch("bad", server_.Url("/nothing.msu"), kAbcSHA1));
  const auto getID = [](const OSPatchDetail& p) { return p.ID; };
  const auto run = [&] {
    // Made anew for each run and shared by all records of that run. With claims kept across runs,
    // the second run would meet the entries of the first.
    FolderClaims claims;
    return downloadPatches<OSPatchDetail>(patches, outputDir_, 3, 0s, getID,
                                          [&](const std::string& dir, const OSPatchDetail& p) {
                                            return downloadOSPatchInstaller(dir, p, client_, clocks_, claims);
                                          });
  };

  auto first = run();
  // Seven records go in and six results come back, because the failed one is left out.
  EXPECT_EQ(first.size(), 6u);
  server_.ClearRequests();
  auto second = run();
  EXPECT_EQ(second.size(), 6u);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);  // only the record that failed is asked for again
  EXPECT_EQ(requests[0].path, "/nothing.msu");
  // Holds the output of both runs, but "File already exists" can only come from the second, since
  // the output folder had no installers before the first.
  const std::string console = log_.Console();
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(console.find("[INFO] Result: File already exists: " + outputDir_ + "/id" + std::to_string(i) + "/kb" +
                           std::to_string(i) + ".msu\n"),
              std::string::npos);
  }
  // Three bytes round to 0.00 MB, and a kept installer reports a duration of zero.
  EXPECT_NE(console.find("[INFO] Size: 0.00 MB, Download time: 0.00 s\n"), std::string::npos);
}

}  // namespace
}  // namespace pelko
