/*
 * Runs downloadAppPatchInstaller against a local HTTP server whose handlers live in this process,
 * and checks linkFileName on its own. A test typically registers routes on server_, builds a
 * record with Patch(), passes it through Run(), and then compares the outcome, the folder on disk,
 * the requests the server recorded and the log lines. Time is simulated: the wait callback notes
 * the seconds asked for and moves the clock, so retries cost no real time and durations compare
 * exactly. Folder claims last as long as the fixture, so several records in one test take an ID or
 * language of their own unless a clash or a second run is the subject.
 */
#include "download/app_installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "support/test_server.h"
#include "text/time_format.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordedRequest;
using test::TestResponse;
using test::TestServer;

// Most routes deliver this body, and Patch() uses its digest by default, so such a download
// verifies without further setup.
constexpr char kAbc[] = "abc";
constexpr char kAbcSHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digest of "abd", a body as long as "abc", so a mismatch with it comes from the content and not
// from the size.
constexpr char kAbdSHA256[] = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

// Shaped like the real token: three base64url segments, 158 characters.
const std::string kToken = std::string("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9") + "." +
                           "eyJzdWIiOiJwZWxrby10ZXN0IiwiYXVkIjoiZG93bmxvYWRzIiwiZXhwIjo0MTAyNDQ0ODAwLCJqdGkiOiI3In0" +
                           "." + "c2lnbmF0dXJlLW9mLXRoZS10ZXN0LXRva2VuLTAwMDA";

// Gives the names sorted, because directory iteration has no fixed order and the tests compare
// whole lists.
std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a folder that does not exist gives an empty list instead of an
  // exception. An empty result therefore does not prove that the folder is there.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Members are built in the order they are declared: dir_ must stand before log_ and outputDir_,
// which take their paths from it, and client_ and claims_ before ctx_, which is initialized from
// them. Destruction runs the other way, so the temporary folder outlasts the log capture that
// writes into it.
class AppInstallerTest : public ::testing::Test {
 protected:
  AppInstallerTest() {
    // The access-checked store: every route under /store answers 403 without the right token.
    server_.Handle("/store/tool_1.2.3.exe", [](const RecordedRequest& r) { return Checked(r, {.body = kAbc}); });
  }

  // `ok` when the query carries the token in every parameter, else 403.
  static TestResponse Checked(const RecordedRequest& r, TestResponse ok) {
    // Walks the query one parameter at a time. For "id=17&token=T" the first round skips "id=17",
    // the second compares "T" with the token, and the empty rest ends the loop.
    std::string_view query = r.query;
    bool any = false;
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      // Without a further '&' the position is npos, and substr then takes all that is left, which
      // is the last parameter.
      std::string_view param = query.substr(0, amp);
      if (param.starts_with("token=")) {
        // One wrong token refuses the request even if another parameter has the right one, so a
        // link with two placeholders passes only when both were replaced. The 6 is the length of
        // "token=".
        if (param.substr(6) != kToken) return {.status = 403};
        any = true;
      }
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
    // A query without a token parameter is refused too, which catches a request that lost its
    // query on the way.
    if (!any) return {.status = 403};
    return ok;
  }

  // The default fields lead to the folder that PatchDir() spells out. A test that changes the
  // signature, ID, version, architecture or language has to build the expected path itself.
  ThirdPartyPatchDetail Patch(const std::string& link, const std::string& sha256 = kAbcSHA256) {
    ThirdPartyPatchDetail p;
    p.ProductName = "tool";
    p.Signature = "1234";
    p.ID = 17;
    p.LatestVersion = "1.2.3";
    p.Architecture = "x64";
    p.Language = "en-us";
    p.DownloadLink = link;
    p.SHA256 = sha256;
    return p;
  }

  // Keeps every message and error text for the tests that search them for the token. The lock is
  // taken only after the download has returned: the wait and clock callbacks lock the same mutex,
  // so holding it during the call would block them.
  DownloadOutcome Run(const ThirdPartyPatchDetail& p) {
    DownloadOutcome out = downloadAppPatchInstaller(outputDir_, p, ctx_);
    std::lock_guard lock(mutex_);
    texts_ += out.Message + "\n" + (out.Err ? out.Err->text() : "") + "\n";
    return out;
  }

  // Gives a readable text when there is no error, so a comparison fails with a clear message
  // instead of reading an empty optional.
  static std::string ErrText(const DownloadOutcome& out) { return out.Err ? out.Err->text() : "<no error>"; }

  // Picks the warnings out of everything logged since the fixture was built. A test that loops
  // over cases sees the warnings of earlier cases as well.
  std::string Warnings() {
    std::string out;
    for (const auto& line : log_.Lines()) {
      if (line.starts_with("[WARNING] ")) out += line + "\n";
    }
    return out;
  }

  std::string StoreUrl(const std::string& pathAndQuery) { return server_.Url(pathAndQuery); }
  // Holds only for a record whose folder fields are the defaults of Patch().
  std::string PatchDir() const { return outputDir_ + "/1234/17/1.2.3/x64/en-us"; }

  test::TempDir dir_;
  test::LogCapture log_{dir_ / "logs"};
  TestServer server_;
  net::HttpClient client_{10s};
  // Remembers which folders were taken across all Run() calls of one test. A second record for the
  // same folder is refused even when its file would be the same.
  FolderClaims claims_;
  std::mutex mutex_;
  // The seconds the download asked to wait, in order. Nothing sleeps, so this list is the evidence
  // for the retry schedule.
  std::vector<std::chrono::seconds> waits_;
  // Moves only when the download waits, so durations are exact.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1704164645);
  std::string texts_;  // every message and error text returned
  // What the host changes while the download waits for its next attempt.
  std::function<void()> betweenAttempts_;
  // The callbacks capture the fixture, so a copy of this context still records its waits here and
  // reads the same clock. Office handling is off until a test sets it.
  AppDownloadContext ctx_{
      .client = client_,
      .token = kToken,
      .wait =
          [this](std::chrono::seconds s) {
            // Stays locked while betweenAttempts_ runs below, so that hook must not call Run() or
            // the clock, which take the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            waits_.push_back(s);
            // Moving the clock by the wait is what makes it count in the duration: waits of 2 and
            // 4 seconds give exactly 6.
            now_ += s;
            if (betweenAttempts_) betweenAttempts_();
          },
      .clock =
          [this] {
            std::lock_guard lock(mutex_);
            return now_;
          },
      .claims = claims_,
      .office = {},
  };
  // The fixture does not create this folder, so a test can check that a record refused early left
  // no trace of it.
  std::string outputDir_ = (dir_ / "windows").string();
};

// Needs no server or fixture, since the name is worked out from the text of the link alone. An
// empty result is what makes the download ask the server for a name.
TEST(LinkFileNameTest, LeftmostMatchWithTheShortestNameAtItsStart) {
  struct Case {
    const char* link;
    const char* name;
  };
  // The rows pin both ends of the match. "b.tar.gz" comes back whole, so a name does not end at
  // its first inner dot, while "setup.exe$mirror.zip" ends at "exe" although a longer name starts
  // at the same place. Extensions of 1 and 9 characters are refused, those of 2 (gz), 3 (exe) and
  // 4 (msix) are taken.
  const Case cases[] = {
      {"https://h.example/dl/setup_1.2.3.exe", "setup_1.2.3.exe"},
      {"https://h.example/download.php?file=setup.exe", "download.php"},  // leftmost wins over file=
      {"https://h.example/dl?file=setup.msi&x=1", "setup.msi"},          // "file=" is not part of the name
      {"https://h.example/installer.msi?version=2", "installer.msi"},
      {"https://h.example/getfile?id=17", ""},
      {"http://127.0.0.1:8080/getfile?id=17", ""},                       // host and port are no name
      {"https://h.example/v1.0/setup.exe", "setup.exe"},                 // a dotted folder is no name
      {"https://h.example/a/b.tar.gz", "b.tar.gz"},
      {"https://h.example/setup.exe$mirror.zip", "setup.exe"},           // shortest name at one start
      {"https://h.example/x.verylongext", ""},                           // extension of 9 characters
      {"https://h.example/x.e", ""},                                     // extension of 1 character
      {"https://h.example/dl/<marvek_token>/pkg.msix?sig=<marvek_token>", "pkg.msix"},
      {"https://h.example/dir\\sub\\file.cab", "file.cab"},
      {"https://h.example/\xE9t\xE9.exe", "\xE9t\xE9.exe"},                 // bytes that are not UTF-8
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(linkFileName(c.link), c.name) << c.link;
}

// Follows one successful record all the way: token put into the link, digest checked, installer
// and metadata written, and nothing else left in the folder.
TEST_F(AppInstallerTest, FetchesWithTheTokenVerifiesAndWritesMetadataByteForByte) {
  // The digest is the right one in upper case with blanks and a tab around it. It has to match all
  // the same, yet the metadata below must repeat it exactly as given.
  ThirdPartyPatchDetail p = Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>"),
                                  "  BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD \t");
  p.LatestVersion = "2.0 rc&1";
  const std::string dir = outputDir_ + "/1234/17/2.0 rc&1/x64/en-us";

  DownloadOutcome out = Run(p);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Message, "Successfully downloaded: " + dir + "/tool_1.2.3.exe");
  EXPECT_EQ(out.Folder, "1234/17/2.0 rc&1/x64/en-us");  // relative to the download folder, as packing needs it
  EXPECT_EQ(out.File, "tool_1.2.3.exe");
  EXPECT_EQ(out.Size, 3);
  // The clock moves only in the wait callback, and a first attempt that succeeds does not wait.
  EXPECT_EQ(out.Duration, 0ns);
  EXPECT_EQ(test::ReadFile(dir + "/tool_1.2.3.exe"), kAbc);
  EXPECT_EQ(server_.RequestCount("/store/tool_1.2.3.exe"), 1u);  // the name came from the link: no resolving

  // Compares every byte: keys in alphabetical order, two blanks of indent, the tab escaped, no
  // newline at the end. The time depends on the local zone, so the expected text comes from the
  // formatter and not from a literal.
  EXPECT_EQ(test::ReadFile(dir + "/metadata.json"),
            "{\n"
            "  \"filename\": \"tool_1.2.3.exe\",\n"
            "  \"last_updated\": \"" + text::FormatRFC3339Local(1704164645) + "\",\n"
            "  \"latest_version\": \"2.0 rc\\u00261\",\n"
            "  \"sha256\": \"  BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD \\t\",\n"
            "  \"size\": 3\n"
            "}");
  EXPECT_EQ(test::RunCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                             "print(list(d), d[\"latest_version\"], d[\"size\"])' " +
                             test::ShellQuote(dir + "/metadata.json"))
                .output,
            "['filename', 'last_updated', 'latest_version', 'sha256', 'size'] 2.0 rc&1 3\n");
  // Neither file may be writable by the group or by others, whatever the process would grant by
  // default.
  for (const char* name : {"/tool_1.2.3.exe", "/metadata.json"}) {
    const auto perms = fs::status(dir + name).permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << name;
  }
  // The exact list also proves that no partial or temporary file stayed behind.
  EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"metadata.json", "tool_1.2.3.exe"}));
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(Warnings(), "");
}

TEST_F(AppInstallerTest, EveryPlaceholderIsReplacedAndAWrongTokenIsRefused) {
  // Two placeholders in one link: if only the first were replaced, Checked() would meet a wrong
  // second token and answer 403.
  ThirdPartyPatchDetail p = Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>&token=<marvek_token>"));
  DownloadOutcome out = Run(p);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(server_.Requests().back().query, "token=" + kToken + "&token=" + kToken);

  // The store really checks: a wrong token is refused, and the record fails.
  AppDownloadContext wrong = ctx_;
  // Changes the copy only, so ctx_ keeps the right token.
  wrong.token = "not-the-token";
  // The folder of patch 17 already holds the verified installer from the run above. Another ID
  // gives an empty folder, so this record really has to ask the store.
  ThirdPartyPatchDetail other = p;
  other.ID = 18;
  // Called directly because Run() passes ctx_. What this call returns is therefore not collected
  // in texts_.
  DownloadOutcome refused = downloadAppPatchInstaller(outputDir_, other, wrong);
  // The link as the catalogue has it, with its placeholders. Errors must quote this form and not
  // the address that was requested.
  const std::string shown = other.DownloadLink;
  EXPECT_EQ(ErrText(refused), "failed to download " + shown + " after 3 attempts: bad status downloading " + shown +
                                  ": 403 Forbidden");
}

TEST_F(AppInstallerTest, NoTokenMeansNoRequestForALinkThatNeedsOne) {
  ctx_.token.clear();
  ThirdPartyPatchDetail p = Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>"));
  DownloadOutcome out = Run(p);
  // The missing token is noticed before the server is asked and before a folder is made, as the
  // next two checks show. The error names the setting the operator has to supply.
  EXPECT_EQ(ErrText(out), "cannot download " + p.DownloadLink + ": PATCH_DOWNLOAD_TOKEN is not set");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(PatchDir()));

  // A link without the placeholder needs no token.
  server_.Serve("/open/free.msi", {.body = kAbc});
  ThirdPartyPatchDetail open = Patch(StoreUrl("/open/free.msi"));
  open.ID = 18;
  DownloadOutcome fetched = Run(open);
  EXPECT_FALSE(fetched.Err) << ErrText(fetched);
}

// Records with certain signatures go to the office callback instead of the ordinary download. The
// checks cover which signatures count, what the callback receives and what happens when there is
// none.
TEST_F(AppInstallerTest, OfficeRecordsAreHandedOverBySignature) {
  std::vector<std::string> handed;
  // Notes what it was given and returns a message holding the real token, so the test can see that
  // text from the callback is cleaned as well.
  ctx_.office = [&](const PatchFolder& folder, const ThirdPartyPatchDetail& p) {
    handed.push_back(folder.Relative + "|" + folder.Path + "|" + p.Signature);
    // Whatever the Office download says passes the same redaction.
    return DownloadOutcome{"office done " + kToken, 7, 1s, std::nullopt};
  };
  server_.Serve("/open/office2024.exe", {.body = kAbc});
  struct Case {
    const char* signature;
    bool office;
  };
  // The number at the start of the signature decides: " 3029" and "3029abc" both count as 3029,
  // "30290" is another number, and "abc" has none. The rows that are not Office records must
  // arrive by the ordinary download from the same link.
  const Case cases[] = {{"3029", true},  {" 3029", true},  {"3029abc", true}, {"3242", true}, {"3244", true},
                        {"3676", true},  {"3894", false},  {"abc", false},    {"30290", false}};
  // An ID for each row keeps the folders apart, both in the claims and on disk.
  std::int64_t id = 100;
  for (const Case& c : cases) {
    handed.clear();
    ThirdPartyPatchDetail p = Patch(StoreUrl("/open/office2024.exe"));
    p.Signature = c.signature;
    p.ID = id++;
    DownloadOutcome out = Run(p);
    if (c.office) {
      EXPECT_EQ(out.Message, "office done <marvek_token>") << c.signature;
      // The folder checked and claimed here is the one the package is built in.
      const std::string folder = std::string(c.signature) + "/" + std::to_string(p.ID) + "/1.2.3/x64/en-us";
      // The folder takes the signature as text, not as the number read from it, so " 3029" keeps
      // its leading blank in the path although it counts as 3029.
      EXPECT_EQ(handed, std::vector<std::string>{folder + "|" + outputDir_ + "/" + folder + "|" + c.signature})
          << c.signature;
    } else {
      EXPECT_TRUE(handed.empty()) << c.signature;
      EXPECT_TRUE(out.Message.starts_with("Successfully downloaded: ")) << c.signature << ": " << ErrText(out);
    }
  }

  // A trailing blank makes a folder Windows cannot store, Office record or not.
  handed.clear();
  ThirdPartyPatchDetail blank = Patch(StoreUrl("/open/office2024.exe"));
  blank.Signature = "3029 ";
  blank.ID = 998;
  // The signature still starts with 3029, but the callback is not reached: folder names are
  // checked before the record is handed over.
  EXPECT_EQ(ErrText(Run(blank)), "invalid signature for the folder of patch 998: name \"3029 \" is not a plain name: "
                                 "it ends with a dot or blank, which Windows drops");
  EXPECT_TRUE(handed.empty());

  // An empty callback turns Office records into an error. They do not fall back to the ordinary
  // download, even though the link here would deliver a file.
  ctx_.office = {};
  ThirdPartyPatchDetail office = Patch(StoreUrl("/open/office2024.exe"));
  office.Signature = "3029";
  office.ProductName = "microsoft office 365";
  office.ID = 999;
  EXPECT_EQ(ErrText(Run(office)), "no Office package download for microsoft office 365");
}

// Covers links such as "/store/get1?id=17", from which no name can be taken. The name then comes
// from the Content-Disposition header, or else from the address reached after redirects, or the
// record fails.
TEST_F(AppInstallerTest, NameResolvedFromTheServerWhenTheLinkHasNone) {
  struct Case {
    const char* disposition;  // nullptr: no header
    bool redirect;            // to /files/from_url.msi
    const char* name;         // expected file name, or nullptr for an error
    const char* error;        // text after the shown link, when failing
  };
  // Rows run from a usable header, through headers that leave no name, to names that are refused.
  // In the evil.exe row the header holds doubled backslashes, which a quoted string reads as
  // single ones, so the name arrives with folder parts that must be cut off.
  const Case cases[] = {
      {"attachment; filename=\"tool setup.exe\"", false, "tool setup.exe", nullptr},
      {"attachment; filename*=UTF-8''t%C3%A9st.msi", false, "t\xC3\xA9st.msi", nullptr},
      {"attachment; filename=\"..\\\\..\\\\evil.exe\"", false, "evil.exe", nullptr},  // folder parts cut off
      {"attachment; filename=\"../\"", true, "from_url.msi", nullptr},                 // nothing left: final URL
      {"attachment; filename*=UTF-8''%zz", true, "from_url.msi", nullptr},              // bad encoding: final URL
      {nullptr, true, "from_url.msi", nullptr},
      {nullptr, false, nullptr, ""},
      {"attachment; filename=metadata.json", false, nullptr,
       ": name \"metadata.json\" is reserved"},
      {"attachment; filename*=UTF-8''a%01.exe", false, nullptr,
       ": name \"a\x01.exe\" is not a plain name: it holds a control character"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Numbered routes keep handlers of earlier rows out of the way, and they have no extension, so
    // the link itself gives no name.
    const std::string route = "/store/get" + std::to_string(++n);
    const std::string final = "/files/" + std::to_string(n) + "/from_url.msi";
    TestResponse delivered{.body = kAbc};
    // The header goes on the response that delivers the file. In the redirect rows the 302 does
    // not carry it.
    if (c.disposition != nullptr) delivered.headers.emplace_back("Content-Disposition", c.disposition);
    if (c.redirect) {
      // Captures the path by value, because the handler stays with the server after this round of
      // the loop has ended. The Location carries the token, as the target checks it again.
      server_.Handle(route, [final](const RecordedRequest& r) {
        return Checked(r, {.status = 302, .headers = {{"Location", final + "?token=" + kToken}}});
      });
      server_.Handle(final, [delivered](const RecordedRequest& r) { return Checked(r, delivered); });
    } else {
      server_.Handle(route, [delivered](const RecordedRequest& r) { return Checked(r, delivered); });
    }

    ThirdPartyPatchDetail p = Patch(StoreUrl(route + "?id=17&token=<marvek_token>"));
    p.ID = 100 + n;
    const std::string dir = outputDir_ + "/1234/" + std::to_string(p.ID) + "/1.2.3/x64/en-us";
    DownloadOutcome out = Run(p);
    if (c.name != nullptr) {
      ASSERT_FALSE(out.Err) << c.disposition << ": " << ErrText(out);
      EXPECT_EQ(out.Message, "Successfully downloaded: " + dir + "/" + c.name);
      std::vector<std::string> expected{"metadata.json", c.name};
      // Where metadata.json belongs depends on the name: "evil.exe" sorts before it, "tool
      // setup.exe" after it. FolderEntries() returns sorted names, so the expected list is sorted
      // too.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(FolderEntries(dir), expected);
    } else if (std::string(c.error).empty()) {
      EXPECT_EQ(ErrText(out), "cannot determine filename from URL: " + p.DownloadLink);
      // The name is settled before the folder is made, so a record without a usable name leaves no
      // empty folder. The same holds for the refused names below.
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(ErrText(out), "invalid installer file name from " + p.DownloadLink + c.error);
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

// A name the tool keeps its own files under would be swept away after the download, leaving a
// signed package without its installer; a name too long for the kept part's suffix would fail
// only half-way through. Each is refused before the download, wherever the name came from.
TEST_F(AppInstallerTest, InstallerNamesTheToolKeepsItsOwnFilesUnderAreRefusedBeforeAnyDownload) {
  // 248 bytes fit the common limit of 255 for a file name, but ".partial.validator" adds 18 and
  // makes 266. A name of 237 bytes with that suffix comes to exactly 255.
  const std::string longName = std::string(244, 'n') + ".exe";  // 248 bytes
  struct Case {
    std::string link;         // below the store
    std::string disposition;  // empty: none
    std::string redirectTo;   // empty: none
    std::string name;         // the name the server gives
    std::string why;
  };
  // The reserved endings reach the download by three roads: in the link, in the header and in the
  // address after a redirect. They must be refused alike.
  const Case cases[] = {
      {"/p/setup.partial?token=<marvek_token>", "", "", "setup.partial",
       "is the name an interrupted download is kept under"},
      {"/p/get?token=<marvek_token>", "attachment; filename=setup.exe.partial.validator", "",
       "setup.exe.partial.validator", "is the name an interrupted download is kept under"},
      {"/p/go?token=<marvek_token>", "", "/files/setup.partial", "setup.partial",
       "is the name an interrupted download is kept under"},
      {"/p/tmp?token=<marvek_token>", "attachment; filename=setup.exe.89abcdef.part", "", "setup.exe.89abcdef.part",
       "is the name a file being written is kept under"},
      {"/p/long?token=<marvek_token>", "attachment; filename=" + longName, "", longName,
       "is longer than 237 bytes, which leaves no room for the kept part of an interrupted download"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Handlers are registered by path alone, so "/p/get?token=..." becomes "/p/get". Every row has
    // a query, so the search always finds the question mark.
    const std::string route = c.link.substr(0, c.link.find('?'));
    TestResponse delivered{.body = kAbc};
    if (!c.disposition.empty()) delivered.headers.emplace_back("Content-Disposition", c.disposition);
    if (!c.redirectTo.empty()) {
      const std::string target = c.redirectTo;
      server_.Handle(route, [target](const RecordedRequest& r) {
        return Checked(r, {.status = 302, .headers = {{"Location", target + "?token=" + kToken}}});
      });
      server_.Handle(c.redirectTo, [delivered](const RecordedRequest& r) { return Checked(r, delivered); });
    } else {
      server_.Handle(route, [delivered](const RecordedRequest& r) { return Checked(r, delivered); });
    }
    ThirdPartyPatchDetail p = Patch(StoreUrl(c.link));
    // The counter goes up before it is added, which gives patches 201 to 205, each with a folder
    // of its own.
    p.ID = 200 + ++n;
    DownloadOutcome out = Run(p);
    EXPECT_EQ(ErrText(out), "invalid installer file name from " + p.DownloadLink + ": name \"" + c.name + "\" " + c.why);
    // Looks at the folder of the whole patch, not just the innermost one, so no parent folder may
    // have been created either.
    EXPECT_FALSE(fs::exists(outputDir_ + "/1234/" + std::to_string(p.ID))) << c.link;
  }
  // A name in the link itself needs no request at all; the others only the head.
  for (const RecordedRequest& r : server_.Requests()) EXPECT_NE(r.path, "/p/setup.partial");
}

TEST_F(AppInstallerTest, AnInstallerAlreadyThereLosesOnlyItsOwnKeptBytes) {
  const std::string dir = PatchDir();
  fs::create_directories(dir);
  // The content matches the digest, so the record is settled without a fetch and the kept bytes of
  // an earlier run have lost their use.
  test::WriteFile(dir + "/tool_1.2.3.exe", kAbc);
  test::WriteFile(dir + "/tool_1.2.3.exe.partial", "ab");
  test::WriteFile(dir + "/tool_1.2.3.exe.partial.validator", "\"v1\"");
  // Kept by a run that was given another name for the file: not this download's to remove.
  test::WriteFile(dir + "/renamed.exe.partial", "xy");
  DownloadOutcome out = Run(Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>")));
  EXPECT_EQ(out.Message, "File already exists: " + dir + "/tool_1.2.3.exe");
  // The partial file and its validator that belong to tool_1.2.3.exe are gone, the one for another
  // name stays, and the metadata that was missing has been written.
  EXPECT_EQ(FolderEntries(dir),
            (std::vector<std::string>{"metadata.json", "renamed.exe.partial", "tool_1.2.3.exe"}));
}

// The link has no file name, so the redirects are followed while looking for one. The failure is
// reported as one of resolving and not of downloading.
TEST_F(AppInstallerTest, ResolvingARedirectLoopFails) {
  server_.RedirectChain("/loop", 1, "/loop");
  ThirdPartyPatchDetail p = Patch(StoreUrl("/loop?token=<marvek_token>"));
  DownloadOutcome out = Run(p);
  EXPECT_TRUE(ErrText(out).starts_with("failed to resolve final URL for " + p.DownloadLink + ": ")) << ErrText(out);
  // The first request and at least ten redirects must have been followed, so a host with a long
  // but finite chain is not given up too early.
  EXPECT_GE(server_.RequestCount("/loop"), 11u);
  EXPECT_FALSE(fs::exists(PatchDir()));
}

TEST_F(AppInstallerTest, RetriesWaitTwoFourAndSixSeconds) {
  // Fails twice and then delivers, so the third and last attempt succeeds.
  server_.FailFirst("/open/flaky.exe", 2, {.status = 500}, {.body = kAbc});
  ThirdPartyPatchDetail p = Patch(StoreUrl("/open/flaky.exe"));
  DownloadOutcome out = Run(p);
  ASSERT_FALSE(out.Err) << out.Err->text();
  // The third wait of the schedule does not show here, because it follows a third failure. The
  // next test sees all three.
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{2s, 4s}));
  EXPECT_EQ(out.Duration, 6s);  // the waits count
  const std::string bad = "bad status downloading " + p.DownloadLink + ": 500 Internal Server Error";
  EXPECT_EQ(Warnings(), "[WARNING] Attempt 1: " + bad + "\n[WARNING] Attempt 2: " + bad + "\n");
}

// Three ways a host can fail for good: not found, server error, and a body that ends too early.
// Each uses up all attempts and leaves an empty folder.
TEST_F(AppInstallerTest, HostsThatNeverDeliverLeaveNothingUnderAFinalName) {
  const std::string body(4096, 'x');
  server_.Serve("/open/gone.exe", {.status = 404});
  server_.Serve("/open/broken.exe", {.status = 500});
  // Announces 4196 bytes and sends 4096, so the transfer ends 100 bytes short.
  server_.ServeStream("/open/short.exe", {.body = body, .chunkSize = 1024, .declaredLength = body.size() + 100});
  struct Case {
    const char* path;
    const char* language;   // a folder of its own per case
    std::string lastError;  // start of the error after "after 3 attempts: "
  };
  // The expected text for the short transfer ends at "short.exe." because the bytes go to a file
  // with a further suffix, not to the final name.
  const Case cases[] = {
      {"/open/gone.exe", "l1", "bad status downloading " + StoreUrl("/open/gone.exe") + ": 404 Not Found"},
      {"/open/broken.exe", "l2",
       "bad status downloading " + StoreUrl("/open/broken.exe") + ": 500 Internal Server Error"},
      {"/open/short.exe", "l3", "failed to write to file " + outputDir_ + "/1234/17/1.2.3/x64/l3/short.exe."},
  };
  for (const Case& c : cases) {
    // The fixture collects waits over the whole test, so they are reset to compare one case at a
    // time.
    waits_.clear();
    ThirdPartyPatchDetail p = Patch(StoreUrl(c.path));
    p.Language = c.language;
    const std::string expected = "failed to download " + p.DownloadLink + " after 3 attempts: " + c.lastError;
    DownloadOutcome out = Run(p);
    EXPECT_TRUE(ErrText(out).starts_with(expected)) << ErrText(out);
    EXPECT_EQ(out.Size, 0);
    // Three requests but three waits as well: a pause follows each failed attempt, the last one
    // included, for 12 seconds in all.
    EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{2s, 4s, 6s})) << c.path;
    EXPECT_EQ(server_.RequestCount(c.path), 3u);
    const std::string dir = outputDir_ + "/1234/17/1.2.3/x64/" + c.language;
    // Needed beside the next check, because FolderEntries() gives an empty list for a missing
    // folder too.
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{}) << c.path;  // no installer, no temporary
  }
  // Of the three hosts only the short one fails while writing, so this warning must be from its
  // last attempt.
  EXPECT_NE(Warnings().find("[WARNING] Attempt 3: failed to write to file "), std::string::npos) << Warnings();
}

TEST_F(AppInstallerTest, DigestMismatchKeepsNothingAndIsNotRetried) {
  server_.Serve("/open/tampered.exe", {.body = "abd"});
  ThirdPartyPatchDetail p = Patch(StoreUrl("/open/tampered.exe"));
  DownloadOutcome out = Run(p);
  EXPECT_EQ(ErrText(out), "SHA256 mismatch for " + PatchDir() + "/tampered.exe: expected " + kAbcSHA256 + ", got " +
                              kAbdSHA256);
  // A file that arrived whole with the wrong digest is final after one request. A mismatch in a
  // file put together from kept bytes is treated differently: the range test further down expects
  // it to be fetched again from the start.
  EXPECT_EQ(server_.RequestCount("/open/tampered.exe"), 1u);
  EXPECT_EQ(FolderEntries(PatchDir()), std::vector<std::string>{});
}

// A file already under the final name is kept only if its digest matches. Otherwise it is replaced
// by a fresh download, and the caller can tell the two apart by AlreadyPresent.
TEST_F(AppInstallerTest, ExistingFileRules) {
  server_.Serve("/open/app.msi", {.body = kAbc});
  struct Case {
    const char* what;
    const char* existing;
    bool fetched;
  };
  // An empty file, as an interrupted copy might leave it, gets no special mercy: its digest
  // differs, just as for "old".
  const Case cases[] = {
      {"valid installer kept", kAbc, false},
      {"empty file fetched again", "", true},
      {"wrong content fetched again", "old", true},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    // Makes the request count below belong to this case alone, since all of them use the same
    // route.
    server_.ClearRequests();
    ThirdPartyPatchDetail p = Patch(StoreUrl("/open/app.msi"), std::string(kAbcSHA256));
    p.ID = id++;
    const std::string dir = outputDir_ + "/1234/" + std::to_string(p.ID) + "/1.2.3/x64/en-us";
    fs::create_directories(dir);
    test::WriteFile(dir + "/app.msi", c.existing);
    DownloadOutcome out = Run(p);
    ASSERT_FALSE(out.Err) << c.what << ": " << ErrText(out);
    EXPECT_EQ(out.Size, 3) << c.what;
    EXPECT_EQ(test::ReadFile(dir + "/app.msi"), kAbc) << c.what;
    // Checking the count matters, because the content on disk is the same after a fetch and after
    // keeping a valid file.
    EXPECT_EQ(server_.RequestCount("/open/app.msi"), c.fetched ? 1u : 0u) << c.what;
    EXPECT_EQ(out.AlreadyPresent, !c.fetched) << c.what;
    if (c.fetched) {
      EXPECT_EQ(out.Message, "Successfully downloaded: " + dir + "/app.msi") << c.what;
      EXPECT_TRUE(fs::exists(dir + "/metadata.json")) << c.what;
    } else {
      EXPECT_EQ(out.Message, "File already exists: " + dir + "/app.msi");
      EXPECT_EQ(out.Folder, "1234/" + std::to_string(p.ID) + "/1.2.3/x64/en-us");
      EXPECT_EQ(out.File, "app.msi");
      EXPECT_EQ(out.Duration, 0ns);
      // The folder had none (a run killed before writing it): packing needs it, so it is written.
      EXPECT_NE(test::ReadFile(dir + "/metadata.json").find("\"app.msi\""), std::string::npos) << c.what;
    }
  }
}

TEST_F(AppInstallerTest, NoDigestInTheCatalogueMeansNoRequest) {
  // A digest of one blank counts as none, in line with the trimming seen in the first download
  // test. Without a digest nothing could be verified, so nothing is requested.
  ThirdPartyPatchDetail p = Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>"), " ");
  EXPECT_EQ(ErrText(Run(p)), "no SHA256 provided for " + PatchDir() + "/tool_1.2.3.exe");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(FolderEntries(PatchDir()), std::vector<std::string>{});
}

// Signature, version, architecture and language all come from the catalogue and become folder
// names. Each must be a single plain name, or a record could write outside its own folder.
TEST_F(AppInstallerTest, FolderPartsMustBePlainNames) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the table capture nothing. Each one
    // damages a single field of an otherwise valid record, so the error can only be about that
    // field.
    void (*spoil)(ThirdPartyPatchDetail&);
    const char* error;
  };
  const Case cases[] = {
      {"signature", [](ThirdPartyPatchDetail& p) { p.Signature = ".."; },
       "invalid signature for the folder of patch 17: name \"..\" is not a plain name: it names a folder relative to "
       "another"},
      {"version", [](ThirdPartyPatchDetail& p) { p.LatestVersion = "1/../../x"; },
       "invalid version for the folder of patch 17: name \"1/../../x\" is not a plain name: it holds a path separator"},
      {"architecture", [](ThirdPartyPatchDetail& p) { p.Architecture = ""; },
       "invalid architecture for the folder of patch 17: name \"\" is not a plain name: it is empty"},
      {"language", [](ThirdPartyPatchDetail& p) { p.Language = "en\\us"; },
       "invalid language for the folder of patch 17: name \"en\\us\" is not a plain name: it holds a path separator"},
  };
  for (const Case& c : cases) {
    ThirdPartyPatchDetail p = Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>"));
    c.spoil(p);
    EXPECT_EQ(ErrText(Run(p)), c.error) << c.what;
  }
  EXPECT_TRUE(server_.Requests().empty());
  // Not even the download folder exists, so the names were checked before anything was created.
  EXPECT_FALSE(fs::exists(outputDir_));
}

TEST_F(AppInstallerTest, TwoRecordsNeverShareAFolder) {
  ThirdPartyPatchDetail first = Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>"));
  ASSERT_FALSE(Run(first).Err);
  ThirdPartyPatchDetail second = first;
  // "X64/EN-US" and "x64/en-us" are two folders on a file system that tells case apart, but one on
  // Windows. The claim must compare without regard to case, or one record could overwrite the
  // other there.
  second.Architecture = "X64";  // the same folder where letter case does not count
  second.Language = "EN-US";
  EXPECT_EQ(ErrText(Run(second)),
            "folder " + outputDir_ + "/1234/17/1.2.3/X64/EN-US is already used by patch 17");
  // The single request is that of the first record. The second was refused before it reached the
  // store.
  EXPECT_EQ(server_.RequestCount("/store/tool_1.2.3.exe"), 1u);
}

TEST_F(AppInstallerTest, TheTokenShowsNowhere) {
  // Successes, failures of every kind, and redirects that carry the token in the address.
  server_.Handle("/store/get", [](const RecordedRequest& r) {
    return Checked(r, {.status = 302, .headers = {{"Location", "/store/final?token=" + kToken}}});
  });
  server_.Handle("/store/final", [](const RecordedRequest& r) {
    // The name the server gives contains the token itself, so a file saved under it unchanged
    // would fail the path check further down.
    return Checked(r, {.body = kAbc, .headers = {{"Content-Disposition", "attachment; filename=\"x" + kToken + "\""}}});
  });
  server_.Handle("/store/lost", [](const RecordedRequest& r) {
    return Checked(r, {.status = 302, .headers = {{"Location", "/store/nowhere?token=" + kToken}}});
  });
  server_.Handle("/store/bad.exe", [](const RecordedRequest& r) { return Checked(r, {.body = "abd"}); });
  // Mixes links that deliver with one whose digest is wrong and some whose path or redirect target
  // has no handler in this test. One has the token in the path instead of the query.
  const char* links[] = {
      "/store/tool_1.2.3.exe?token=<marvek_token>",
      "/store/get?token=<marvek_token>",
      "/store/lost.exe?token=<marvek_token>",
      "/store/bad.exe?token=<marvek_token>",
      "/store/<marvek_token>/nothing",
      "/store/lost?token=<marvek_token>",
  };
  std::int64_t id = 1;
  for (const char* link : links) {
    ThirdPartyPatchDetail p = Patch(StoreUrl(link));
    p.ID = id++;
    Run(p);
  }
  // The server did see it.
  bool seen = false;
  // Without this check the test would also pass if the token had not been put into the requests at
  // all.
  for (const auto& r : server_.Requests()) seen = seen || r.query.find(kToken) != std::string::npos;
  EXPECT_TRUE(seen);

  EXPECT_EQ(texts_.find(kToken), std::string::npos) << texts_;
  EXPECT_EQ(log_.RawConsole().find(kToken), std::string::npos);
  // The placeholder must appear where the token would have stood, which shows that the links were
  // really quoted and not just left out.
  EXPECT_NE(texts_.find("<marvek_token>"), std::string::npos);
  // Every file and file name written, the log file included.
  int files = 0;
  // Covers the whole temporary folder, so the names and contents of installers, metadata and logs
  // are all searched.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(kToken), std::string::npos) << entry.path();
    if (entry.is_regular_file()) {
      ++files;
      EXPECT_EQ(test::ReadFile(entry.path()).find(kToken), std::string::npos) << entry.path();
    }
  }
  // A guard against searching an empty folder: one installer, its metadata and the log file
  // already make three.
  EXPECT_GE(files, 3);
  // Repeats the search with a separate tool that reads the files itself. The -F option takes the
  // token as plain text, so its dots do not match other characters, and empty output means no file
  // holds it.
  EXPECT_EQ(test::RunCommand("grep -rlF -- " + test::ShellQuote(kToken) + " " + test::ShellQuote(dir_.path())).output,
            "");
}

}  // namespace
}  // namespace pelko

namespace pelko {
namespace {

TEST_F(AppInstallerTest, ABrokenTransferContinuesOnTheNextAttemptAndAfterTheRunEnds) {
  // 4 MiB sent in breaks of 1 MiB: three broken attempts leave 3 MiB, so the second run has
  // exactly one piece to fetch.
  const std::string body = test::NumberedBytes(4 << 20, 1);
  const std::size_t piece = 1 << 20;
  server_.ServeRanged("/open/big.exe", {.body = body, .etag = "\"v1\"", .breaks = 3, .breakAfter = piece});
  ThirdPartyPatchDetail p = Patch(StoreUrl("/open/big.exe"), test::Sha256Of(body));

  // Every attempt of the first run breaks off, each after one more piece.
  DownloadOutcome first = Run(p);
  EXPECT_TRUE(ErrText(first).starts_with("failed to download " + p.DownloadLink + " after 3 attempts: failed to " +
                                         "write to file " + PatchDir() + "/big.exe.partial: "))
      << ErrText(first);
  // Unlike the other failures, a broken transfer with a strong validator keeps its bytes, together
  // with the validator that a later range request needs.
  EXPECT_EQ(FolderEntries(PatchDir()), (std::vector<std::string>{"big.exe.partial", "big.exe.partial.validator"}));
  EXPECT_EQ(fs::file_size(PatchDir() + "/big.exe.partial"), 3 * piece);

  // Kept by a run when the host still called the file by another name: not this download's to
  // remove (packing leaves such bytes out).
  test::WriteFile(PatchDir() + "/old-name.exe.partial", "old bytes");
  test::WriteFile(PatchDir() + "/old-name.exe.partial.validator", "\"v0\"");

  // The next run (with folder claims of its own) asks only for what is missing, and the whole
  // file verifies.
  FolderClaims nextRunClaims;
  // With the claims of ctx_ the folder would count as already used by this very patch. Only the
  // claims are new; the client, the wait and the clock are shared.
  DownloadOutcome second = downloadAppPatchInstaller(outputDir_, p, AppDownloadContext{
      .client = client_, .token = kToken, .wait = ctx_.wait, .clock = ctx_.clock, .claims = nextRunClaims});
  ASSERT_FALSE(second.Err) << second.Err->text();
  EXPECT_EQ(second.Size, static_cast<std::int64_t>(body.size()));
  // The first request asks for the whole file. The next two continue at 1 and 2 MiB within the
  // first run, and the last at 3 MiB is the only one of the second run.
  EXPECT_EQ(server_.RangesAsked("/open/big.exe"),
            (std::vector<std::string>{"", "bytes=1048576-", "bytes=2097152-", "bytes=3145728-"}));
  // Each range request must name the version its kept bytes came from. A host that honours this
  // sends the whole file if it has changed since, so pieces of two versions are not joined.
  for (const RecordedRequest& r : server_.Requests()) {
    if (!r.Header("Range").empty()) {
      EXPECT_EQ(r.Header("If-Range"), "\"v1\"");
    }
  }
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
  EXPECT_TRUE(test::ReadFile(PatchDir() + "/big.exe") == body);
  EXPECT_EQ(FolderEntries(PatchDir()), (std::vector<std::string>{"big.exe", "metadata.json", "old-name.exe.partial",
                                                                 "old-name.exe.partial.validator"}));
}

// The first answer breaks off after 16 KiB, and the host then behaves differently in each row.
// Whatever it answers, the file that ends up under the final name must match the catalogue's
// digest.
TEST_F(AppInstallerTest, HostsThatAnswerRangesWronglyNeverGetUnverifiedBytesAccepted) {
  const std::string body = test::NumberedBytes(64 << 10, 2);
  const std::string changed = test::NumberedBytes(64 << 10, 3);
  const std::size_t piece = 16 << 10;
  struct Case {
    const char* what;
    test::RangedResponse firstRoute;
    std::function<void(TestServer&)> then;  // the host as the next attempt finds it
    std::string served;                     // the file the catalogue's digest is of
    std::vector<std::string> ranges;
    std::vector<std::string> warnings;  // how each warning starts
  };
  const std::string broke = "Attempt 1: failed to write to file ";
  const std::string path = "/open/app.exe";
  // The usual first answer: one break after 16 KiB, with the ETag as validator. Rows that need
  // another kind of validator write the response out themselves.
  const auto breaking = [&](const std::string& content, const char* etag) {
    return test::RangedResponse{.body = content, .etag = etag, .breaks = 1, .breakAfter = piece};
  };
  // In the ranges, "" is a request for the whole file and "bytes=16384-" one that continues after
  // the kept piece. If a host ignores If-Range, 16 KiB of the old file are joined with the rest of
  // the new one; the digest fails, and the third request drops the kept bytes and starts over.
  const Case cases[] = {
      {"a 200 to the range request starts over", breaking(body, "\"v1\""),
       [&](TestServer& s) { s.Serve(path, {.body = body}); }, body, {"", "bytes=16384-"}, {broke}},
      {"a changed file (validator no longer matches) starts over", breaking(body, "\"v1\""),
       [&](TestServer& s) { s.ServeRanged(path, {.body = changed, .etag = "\"v2\""}); }, changed,
       {"", "bytes=16384-"}, {broke}},
      {"a Last-Modified validator serves as well", {.body = body, .lastModified = "Tue, 03 Mar 2026 10:00:00 GMT",
                                                    .breaks = 1, .breakAfter = piece},
       nullptr, body, {"", "bytes=16384-"}, {broke}},
      {"a changed file whose host ignores If-Range fails verification and is fetched whole",
       breaking(body, "\"v1\""),
       [&](TestServer& s) { s.ServeRanged(path, {.body = changed, .etag = "\"v2\"", .ignoreIfRange = true}); },
       changed, {"", "bytes=16384-", ""}, {broke, "Attempt 2: SHA256 mismatch for "}},
      {"a 206 that does not continue where asked is dropped", breaking(body, "\"v1\""),
       [&](TestServer& s) { s.ServeRanged(path, {.body = body, .etag = "\"v1\"", .rangeFrom = 100}); }, body,
       {"", "bytes=16384-", ""},
       {broke, "Attempt 2: unusable partial content downloading " + StoreUrl(path) + ": Content-Range \"bytes "
                                                                                      "100-65535/65536\""}},
      {"a weak ETag cannot be continued", {.body = body, .etag = "W/\"v1\"", .breaks = 1, .breakAfter = piece},
       nullptr, body, {"", ""}, {broke}},
      // Kept beside the bytes, it would put the token on disk.
      {"an ETag that echoes the token is no validator",
       {.body = body, .etag = "\"" + kToken + "\"", .breaks = 1, .breakAfter = piece}, nullptr, body, {"", ""},
       {broke}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    // The log grows over all the cases, so the number of lines so far marks where this one begins.
    const std::size_t linesBefore = log_.Lines().size();
    server_.ServeRanged(path, c.firstRoute);
    // Changes the host while the download waits, after the first attempt and before the second. It
    // runs at every wait, so a row with two failures simply sets the same route twice.
    betweenAttempts_ = [&] {
      if (c.then) c.then(server_);
    };
    ThirdPartyPatchDetail p = Patch(StoreUrl(path), test::Sha256Of(c.served));
    // The digest is that of the file the host ends up with, which in some rows is not the one the
    // first attempt began to send.
    p.Language = "l" + std::to_string(++n);
    const std::string dir = outputDir_ + "/1234/17/1.2.3/x64/" + p.Language;

    DownloadOutcome out = Run(p);
    ASSERT_FALSE(out.Err) << out.Err->text();
    EXPECT_TRUE(test::ReadFile(dir + "/app.exe") == c.served);
    EXPECT_EQ(server_.RangesAsked(path), c.ranges);
    // However the attempts went, the kept bytes and their validator must be gone once the file has
    // verified.
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"app.exe", "metadata.json"}));
    std::vector<std::string> warnings;
    const std::vector<std::string> lines = log_.Lines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      // Cuts off "[WARNING] ", which is 10 characters long, so the expected texts can begin with
      // the attempt.
      if (lines[i].starts_with("[WARNING] ")) warnings.push_back(lines[i].substr(10));
    }
    // Stops here if the counts differ, because the loop below uses one index for both lists.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
  }
}

TEST_F(AppInstallerTest, MoreBytesThanTheAnnouncedLengthFailVerification) {
  const std::string body = test::NumberedBytes(8 << 10, 4);
  // Sends 8192 bytes but announces 8092. The digest is that of all 8192, so a client that stops at
  // the announced length holds a file 100 bytes short, which must not be accepted.
  server_.ServeRanged("/open/long.exe", {.body = body, .etag = "\"v1\"", .declaredLength = body.size() - 100});
  ThirdPartyPatchDetail p = Patch(StoreUrl("/open/long.exe"), test::Sha256Of(body));
  DownloadOutcome out = Run(p);
  EXPECT_TRUE(ErrText(out).starts_with("SHA256 mismatch for " + PatchDir() + "/long.exe: ")) << ErrText(out);
  // The response has a strong ETag, yet nothing is kept: bytes that failed verification are no
  // basis for continuing.
  EXPECT_EQ(FolderEntries(PatchDir()), std::vector<std::string>{});
}

// The token may stand anywhere in a link, even as its port, where no request can use it; the
// proxy choice made for the link is still announced, and for the link as the catalogue gave it.
TEST_F(AppInstallerTest, TheProxyChoiceIsAnnouncedWithoutTheToken) {
  // Sends each announcement to the log as a debug line, so the file check below can look for it.
  client_.proxies()->Announce([](const std::string& line) { console::Debug("{}", line); });
  // The placeholder stands where the port belongs. Once replaced, the address cannot be used, so
  // this record has to fail, but its error must still not show the token.
  const DownloadOutcome port = Run(Patch("http://127.0.0.1:<marvek_token>/tool_1.2.3.exe"));
  EXPECT_TRUE(port.Err);
  ThirdPartyPatchDetail inPath = Patch(StoreUrl("/store/tool_1.2.3.exe?token=<marvek_token>"));
  // Another ID, because the first record names the same default folder.
  inPath.ID = 18;
  const DownloadOutcome path = Run(inPath);
  EXPECT_FALSE(path.Err) << ErrText(path);
  // Debug lines go to the log file alone.
  const std::string log = test::ReadFile(dir_ / "logs/PelkoPatchingTool.log");
  // The announcement gives scheme, host and port without the path, and shows the placeholder in
  // place of the port.
  EXPECT_NE(log.find("[DEBUG] Proxy for http://127.0.0.1:<marvek_token>: "), std::string::npos) << log;
  EXPECT_EQ(log_.RawConsole().find(kToken), std::string::npos) << log_.RawConsole();
  EXPECT_EQ(texts_.find(kToken), std::string::npos) << texts_;
  // Searches the log together with the downloaded files, since the second record did use the real
  // token in its request.
  for (const auto& file : fs::recursive_directory_iterator(dir_.path())) {
    if (file.is_regular_file()) {
      EXPECT_EQ(test::ReadFile(file.path()).find(kToken), std::string::npos) << file.path();
    }
  }
}

}  // namespace
}  // namespace pelko
