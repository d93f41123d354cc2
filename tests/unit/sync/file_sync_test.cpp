/*
 * Checks how local copies are refreshed against a listing of SHA-256 digests, using real files in
 * a temporary folder and a test HTTP server. A refresh has three outcomes that the tests keep
 * apart: the file is current, the file is kept as it was with a reason while the run goes on, or
 * an error ends the run. The first tests drive downloadAndUpdateFile directly, then others go
 * through the catalogue and database steps built around it. The fixture shares the server, the
 * captured log and the recorded pauses, so most checks compare the file's content, the log lines,
 * the requests and the waits after one call.
 */
#include "sync/file_sync.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "support/fixed_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::seconds;

// Both outer slashes matter: the path is appended straight to a base URL, and a bare file name is
// appended straight to the path.
constexpr std::string_view kResourcePath = "/tarvin/windows/daily_update_resource/";

// Expected digests come from the project's own hasher, so the tests show that listing and file
// agree, not that the hash itself is right.
std::string Sha256Of(std::string_view content) {
  auto hasher = crypto::Hasher::Sha256();
  hasher.Update(content);
  return hasher.HexDigest().value();
}

std::string Upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, so the char goes through
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Files left beside `folder`'s entries by an interrupted fetch.
std::vector<std::string> Leftovers(const fs::path& folder) {
  // The iterator doesn't descend into subfolders and gives entries in no fixed order, so an exact
  // comparison of the result is reliable only for an empty list or a single name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // extension() is just the last suffix, so "patch.dat.part" counts here as well as
    // "patch.dat.00000000.part".
    if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so folder, log, server and waits start fresh.
// Within one test they carry over, and a test that loops over cases has to clear them or remember
// where it was.
class FileSyncTest : public ::testing::Test {
 protected:
  std::string RemotePath(std::string_view name) const { return std::string(kResourcePath) + std::string(name); }
  // The server is set up and queried by RemotePath, while the code under test gets this full URL;
  // both derive from the same name, so they can't drift apart.
  std::string RemoteUrl(std::string_view name) const { return server.Url(RemotePath(name)); }
  net::RetryWait Recorder() {
    // Returns at once, so a test with pauses of 2, 4 and 6 seconds doesn't take 12. The lambda
    // holds `this` and must not be called after the fixture is gone.
    return [this](seconds s) { waits.push_back(s); };
  }
  // The client, a stopped clock and a recorder in place of the pauses.
  ResourceIo Io() { return ResourceIo{client, test::FixedClock(), Recorder()}; }
  // Whether a refresh left the file current (and the run going).
  static bool Current(const Result<FileRefresh>& refreshed) { return refreshed && !refreshed->kept; }
  // Why a refresh that let the run go on kept the file as it was ("" when it did not).
  static std::string Kept(const Result<FileRefresh>& refreshed) {
    // A refresh that ended the run also gives "", because `refreshed` is tested before it is
    // dereferenced. A test that expects a reason therefore fails on an error instead of reading a
    // value that isn't there.
    return refreshed && refreshed->kept ? refreshed->kept->text() : "";
  }
  std::string LogFile() const { return test::ReadFile(dir / "logs" / "PelkoPatchingTool.log"); }

  // Members are built in this order and destroyed in reverse. The log capture takes its folder
  // from `dir`, so `dir` has to come first and outlive it.
  test::TempDir dir;
  test::LogCapture log{dir / "logs"};
  test::TestServer server;
  net::HttpClient client;
  // Reads the server's address in its initializer, so it must stay below `server`. The empty
  // second field means that no dated folder goes into the URL.
  ResourceLocation location{server.BaseUrl(), ""};
  // The pauses asked for, in order; a test that makes several refreshes clears them between calls.
  std::vector<seconds> waits;
};

// --- downloadAndUpdateFile: the decision by the local file's state ---

TEST_F(FileSyncTest, MissingFileIsFetched) {
  server.Serve(RemotePath("patch.dat"), {.body = "fresh"});
  const fs::path local = dir / "patch.dat";
  // The listing is keyed by the bare file name, not by the URL or the local path.
  SDKMetadata metadata{{"patch.dat", {.SHA256 = Sha256Of("fresh")}}};

  ASSERT_TRUE(Current(downloadAndUpdateFile(RemoteUrl("patch.dat"), local, metadata, Io())));

  EXPECT_EQ(test::ReadFile(local), "fresh");
  // ElementsAre matches the whole log, so this also shows that a successful fetch adds no further
  // line.
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] " + local.string() + " does not exist, downloading..."));
  EXPECT_EQ(server.RequestCount(RemotePath("patch.dat")), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(FileSyncTest, UpToDateFileCausesNoRequest) {
  // This body doesn't match the listed digest, so a needless fetch would show up as a failed
  // verification as well as in the request list.
  server.Serve(RemotePath("patch.dat"), {.body = "other"});
  const fs::path local = dir / "patch.dat";
  test::WriteFile(local, "current");
  SDKMetadata metadata{{"patch.dat", {.SHA256 = Sha256Of("current")}}};

  ASSERT_TRUE(Current(downloadAndUpdateFile(RemoteUrl("patch.dat"), local, metadata, Io())));

  EXPECT_EQ(test::ReadFile(local), "current");
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] " + local.string() + " is up to date."));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FileSyncTest, DifferentOrCapitalisedDigestRefetches) {
  struct Case {
    const char* name;
    std::string local;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {"another file's digest", "old", Sha256Of("new")},
      // The local file is compared character for character, so capitals never match; the
      // fetched body is verified regardless of letter case.
      {"the same digest in capitals", "new", Upper(Sha256Of("new"))},
  };
  server.Serve(RemotePath("wuo.dat"), {.body = "new"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server handles both cases; without this the second case would count the first one's
    // request too.
    server.ClearRequests();
    const fs::path local = dir / "wuo.dat";
    test::WriteFile(local, c.local);
    // The captured log keeps growing over the cases, so the index of this case's first line is
    // noted before the call.
    const auto before = log.Lines().size();

    ASSERT_TRUE(
        Current(downloadAndUpdateFile(RemoteUrl("wuo.dat"), local, {{"wuo.dat", {.SHA256 = c.listed}}}, Io())));

    // In the second case the file already held "new", so there only the log line and the request
    // count below prove that it was fetched again.
    EXPECT_EQ(test::ReadFile(local), "new");
    EXPECT_EQ(log.Lines().at(before), "[INFO] " + local.string() + " is out of date, redownloading...");
    EXPECT_EQ(server.RequestCount(RemotePath("wuo.dat")), 1u);
  }
}

TEST_F(FileSyncTest, NoListedDigestReturnsErrorAndFetchesNothing) {
  server.Serve(RemotePath("wuo.dat"), {.body = "new"});
  const fs::path local = dir / "wuo.dat";
  test::WriteFile(local, "old");
  // Both ways of having no digest must give the same reason: no entry at all, and an entry whose
  // digest is empty even though it carries a time.
  const std::vector<SDKMetadata> metadatas = {
      {{"patch.dat", {.SHA256 = Sha256Of("x")}}},  // no entry for the file
      {{"wuo.dat", {.SHA256 = "", .PublishedTime = 5}}},  // an entry without a digest
  };
  for (const auto& metadata : metadatas) {
    EXPECT_EQ(Kept(downloadAndUpdateFile(RemoteUrl("wuo.dat"), local, metadata, Io())),
              "Could not get remote sha256 for wuo.dat: sha256 for wuo.dat not found in metadata file");
  }
  EXPECT_EQ(test::ReadFile(local), "old");
  EXPECT_TRUE(server.Requests().empty());
  // The reason is only returned here. Writing it to the log is left to the caller, as the database
  // step does with an [ERROR] line.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(FileSyncTest, UnreadableFileStateEndsTheRun) {
  // With a plain file as the parent, stat fails with "Not a directory" rather than "No such file".
  // The state is then unknown, which must not be taken for a missing file and answered with a
  // download.
  test::WriteFile(dir / "plain", "a file, not a folder");
  const fs::path local = dir / "plain" / "patch.dat";
  server.Serve(RemotePath("patch.dat"), {.body = "x"});

  auto refreshed =
      downloadAndUpdateFile(RemoteUrl("patch.dat"), local, {{"patch.dat", {.SHA256 = Sha256Of("x")}}}, Io());

  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().text(),
            "Error checking file " + local.string() + ": stat " + local.string() + ": Not a directory");
  // The driver writes the line of a failed run.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FileSyncTest, UnhashableFileIsFetchedAfterADebugLine) {
  // A folder in the file's place cannot be hashed, and no fetched body can replace it either.
  const fs::path local = dir / "vmod-zq.dat";
  // The inner folder makes `local` a non-empty directory, which a rename can't replace with a
  // file. It also serves as the witness below that nothing was deleted to make room.
  fs::create_directories(local / "inside");
  server.Serve(RemotePath("vmod-zq.dat"), {.body = "x"});

  auto refreshed =
      downloadAndUpdateFile(RemoteUrl("vmod-zq.dat"), local, {{"vmod-zq.dat", {.SHA256 = Sha256Of("x")}}}, Io());

  // The store delivered the right body but it could not be put in place, so this ends the run,
  // unlike a digest mismatch, which keeps the file and goes on.
  EXPECT_FALSE(refreshed.has_value());
  EXPECT_THAT(LogFile(), HasSubstr("[DEBUG] Failed to compute local SHA256 for " + local.string() + ": "));
  EXPECT_THAT(LogFile(), HasSubstr(". Will re-download.\n"));
  // The served body matches its digest, so verification isn't what fails. A failure to put the
  // file in place counts as a failed attempt like others, and the body is requested again each
  // time.
  EXPECT_EQ(server.RequestCount(RemotePath("vmod-zq.dat")), 3u);
  EXPECT_TRUE(fs::is_directory(local / "inside"));
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// --- downloadAndUpdateFile: attempts ---

TEST_F(FileSyncTest, RetriesAfterFailedAttemptsWithGrowingWaits) {
  // The first two requests get status 500 and the third gets the body, so success falls on the
  // last attempt allowed.
  server.FailFirst(RemotePath("patch.dat"), 2, {.status = 500}, {.body = "body"});
  const fs::path local = dir / "patch.dat";

  ASSERT_TRUE(Current(
      downloadAndUpdateFile(RemoteUrl("patch.dat"), local, {{"patch.dat", {.SHA256 = Sha256Of("body")}}}, Io())));

  EXPECT_EQ(test::ReadFile(local), "body");
  const std::string bad = "bad status downloading " + RemoteUrl("patch.dat") + ": 500 Internal Server Error";
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] " + local.string() + " does not exist, downloading...",
                                       "[WARNING] Attempt 1: " + bad, "[WARNING] Attempt 2: " + bad));
  // The pause after failed attempt n is 2n seconds: 2 after the first, 4 after the second. The
  // third attempt succeeds, so no 6 follows.
  EXPECT_THAT(waits, ElementsAre(seconds(2), seconds(4)));
  EXPECT_EQ(server.RequestCount(RemotePath("patch.dat")), 3u);
}

TEST_F(FileSyncTest, ThreeFailedAttemptsEndTheRunAndKeepTheLocalFile) {
  // A server that refuses every request, one that never answers, and one that breaks every
  // body off: each ends the run after three attempts, and the older copy stays whole.
  struct Case {
    const char* name;
    std::function<void(test::TestServer&, const std::string&)> setUp;
    // Looked for in each attempt's warning as well as in the final error, since every attempt of a
    // case fails in the same way.
    std::string lastError;  // a part of the final error
  };
  const fs::path local = dir / "patch.dat";
  const std::vector<Case> cases = {
      {"refused", [](test::TestServer& s, const std::string& p) { s.Serve(p, {.status = 503}); },
       "bad status downloading " + RemoteUrl("patch.dat") + ": 503 Service Unavailable"},
      {"broken body",
       [](test::TestServer& s, const std::string& p) {
         // Announces 100000 bytes but sends 5000, so the status is fine and the transfer breaks
         // midway. The error therefore speaks of writing the file, not of a bad status.
         s.ServeStream(p, {.body = std::string(5000, 'n'), .declaredLength = 100000});
       },
       "failed to write to file " + local.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    server.ClearRequests();
    c.setUp(server, RemotePath("patch.dat"));
    test::WriteFile(local, "older copy");
    const auto before = log.Lines().size();

    // "ff" can't equal a SHA-256 digest, which has 64 hex characters, so the older copy is out of
    // date in each case and a fetch has to be tried.
    auto refreshed = downloadAndUpdateFile(RemoteUrl("patch.dat"), local, {{"patch.dat", {.SHA256 = "ff"}}}, Io());

    ASSERT_FALSE(refreshed.has_value());
    auto lines = log.Lines();
    // One line for the out-of-date file plus three warnings. The final error is returned, not
    // logged, so a fifth line would mean it was reported here too.
    ASSERT_EQ(lines.size(), before + 4);
    EXPECT_EQ(lines[before], "[INFO] " + local.string() + " is out of date, redownloading...");
    // The attempt number doubles as the offset: lines[before] is the out-of-date line, so attempt
    // 1 sits at before + 1 and attempt 3 at before + 3.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      EXPECT_THAT(lines[before + attempt], StartsWith(fmt::format("[WARNING] Attempt {}: ", attempt)));
      EXPECT_THAT(lines[before + attempt], HasSubstr(c.lastError));
    }
    EXPECT_THAT(refreshed.error().text(),
                StartsWith("Failed to download " + local.string() + " after 3 attempts: " + c.lastError));
    // A pause is asked for after the third failure as well, so three failed attempts record three
    // waits.
    EXPECT_THAT(waits, ElementsAre(seconds(2), seconds(4), seconds(6)));
    EXPECT_EQ(server.RequestCount(RemotePath("patch.dat")), 3u);
    EXPECT_EQ(test::ReadFile(local), "older copy");
    EXPECT_TRUE(Leftovers(dir.path()).empty());
  }
}

TEST_F(FileSyncTest, UnreachableStoreEndsTheRunAfterThreeAttempts) {
  std::string deadBase;
  {
    // The server lives only inside this block. Its address outlasts it as a well-formed URL that
    // nobody answers, so the failure comes from the connection and not from a status.
    test::TestServer gone;
    deadBase = gone.BaseUrl();
  }
  const fs::path local = dir / "patch.dat";
  const std::string url = deadBase + RemotePath("patch.dat");

  auto refreshed = downloadAndUpdateFile(url, local, {{"patch.dat", {.SHA256 = "ff"}}}, Io());

  ASSERT_FALSE(refreshed.has_value());
  EXPECT_THAT(refreshed.error().text(), StartsWith("Failed to download " + local.string() +
                                                   " after 3 attempts: failed to download from " + url + ": "));
  EXPECT_THAT(waits, ElementsAre(seconds(2), seconds(4), seconds(6)));
  // There was no older copy, and the failed fetch must not leave an empty or partial file under
  // the final name.
  EXPECT_FALSE(fs::exists(local));
}

// --- downloadAndUpdateFile: the fetched body is verified before it replaces anything ---

TEST_F(FileSyncTest, BodyWithAnotherDigestIsAFailedAttemptAndKeepsTheOlderCopy) {
  const fs::path local = dir / "patch_system_aggregation.json";
  const std::string older = "{\"older\": \"catalogue\"}\n";
  const SDKMetadata metadata = {{"patch_system_aggregation.json", {.SHA256 = Sha256Of("genuine")}}};
  // Names the listed digest first and the computed one second; the same text has to appear in each
  // warning and at the end of the returned reason.
  const std::string mismatch = "SHA256 mismatch for " + local.string() + ": expected " + Sha256Of("genuine") +
                               ", got " + Sha256Of("tampered");
  server.Serve(RemotePath(systemCatalogueFile), {.body = "tampered"});
  test::WriteFile(local, older);

  auto refreshed = downloadAndUpdateFile(RemoteUrl(systemCatalogueFile), local, metadata, Io());

  // Unlike a store that cannot be reached, this one answers: the run goes on with the older copy.
  EXPECT_EQ(Kept(refreshed), "failed to download " + local.string() + " after 3 attempts: " + mismatch);
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] " + local.string() + " is out of date, redownloading...",
                                       "[WARNING] Attempt 1: " + mismatch, "[WARNING] Attempt 2: " + mismatch,
                                       "[WARNING] Attempt 3: " + mismatch));
  EXPECT_THAT(waits, ElementsAre(seconds(2), seconds(4), seconds(6)));
  EXPECT_EQ(server.RequestCount(RemotePath(systemCatalogueFile)), 3u);
  EXPECT_EQ(test::ReadFile(local), older);
  EXPECT_TRUE(Leftovers(dir.path()).empty());

  // A store that serves the genuine body on the next attempt replaces the file after all.
  waits.clear();
  // The first answer has a good status but the wrong content, so a mismatch alone must be enough
  // to use up an attempt and trigger a retry.
  server.FailFirst(RemotePath(systemCatalogueFile), 1, {.body = "tampered"}, {.body = "genuine"});
  ASSERT_TRUE(Current(downloadAndUpdateFile(RemoteUrl(systemCatalogueFile), local, metadata, Io())));
  EXPECT_EQ(test::ReadFile(local), "genuine");
  // The previous call had reached 6 seconds. Starting at 2 again shows that the wait grows per
  // call and isn't carried over.
  EXPECT_THAT(waits, ElementsAre(seconds(2)));
}

TEST_F(FileSyncTest, StaleTemporariesOfTheCatalogueGoWhenItsStepStartsAgain) {
  // The catalogue step writes relative to the working directory, so the test has to move into its
  // own folder first or the file would land wherever the tests are run.
  test::ScopedCurrentDir cwd(dir.path());
  server.Serve(RemotePath(systemCatalogueFile), {.body = "catalogue"});
  // Both names are the catalogue's own name, a dot, eight lower-case hex digits and ".part". Each
  // name in `kept` breaks one piece of that: the ending, the catalogue's name, the case of the
  // digits, or everything before ".part".
  const std::vector<std::string> stale = {"patch_system_aggregation.json.0123abcd.part",
                                          "patch_system_aggregation.json.ffffffff.part"};
  // Names that only look alike belong to someone else and stay.
  const std::vector<std::string> kept = {"patch_system_aggregation.json.bak", "patch_aggregation.json.0123abcd.part",
                                         "patch_system_aggregation.json.0123ABCD.part", "notes.part"};
  for (const auto& name : stale) test::WriteFile(dir / name, "half a catalogue");
  for (const auto& name : kept) test::WriteFile(dir / name, "someone else's");

  ASSERT_TRUE(Current(updateCatalogueFile(
      location, systemCatalogueFile, {{std::string(systemCatalogueFile), {.SHA256 = Sha256Of("catalogue")}}}, Io())));

  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(test::ReadFile(dir / name), "someone else's") << name;
  EXPECT_EQ(test::ReadFile(dir / systemCatalogueFile), "catalogue");
}

// --- the database step ---

class DatabaseStepTest : public FileSyncTest {
 protected:
  void ServeDatabases() {
    for (auto name : dbFiles) server.Serve(RemotePath(name), {.body = Body(name)});
  }
  // The content depends on the name, so a body saved under the wrong file would be noticed.
  static std::string Body(std::string_view name) { return "content of " + std::string(name); }
  // Just a path; nothing creates it up front. A test that writes nothing there first relies on the
  // step to make the missing parent folders.
  fs::path dbDir() const { return dir / "out" / "windows" / "databases"; }
};

TEST_F(DatabaseStepTest, FetchesInTableOrderAndWritesMetadataByteForByte) {
  ServeDatabases();
  // The entries cover the choice of time: patch.dat has both and PublishedTime wins over Timestamp
  // 1, while vmod-zq.dat has PublishedTime 0 and falls back to its Timestamp. Version isn't
  // written, and the last entry is no database file, so it is neither fetched nor recorded.
  const SDKMetadata metadata = {
      {"patch.dat", {.SHA256 = Sha256Of(Body("patch.dat")), .PublishedTime = 1759881600, .Timestamp = 1}},
      {"wuo.dat", {.SHA256 = Sha256Of(Body("wuo.dat")), .PublishedTime = 1759881601, .Version = "7"}},
      {"vmod-zq.dat", {.SHA256 = Sha256Of(Body("vmod-zq.dat")), .PublishedTime = 0, .Timestamp = 1759800000}},
      {"patch_aggregation.json", {.SHA256 = "unused", .PublishedTime = 3}},
  };

  ASSERT_TRUE(updateDatabaseFiles(location, dbDir(), metadata, Io()));

  // Requests follow the order of dbFiles, with wuo.dat second, whereas the record below is sorted
  // by name and puts vmod-zq.dat before wuo.dat.
  std::vector<std::string> paths;
  for (const auto& request : server.Requests()) paths.push_back(request.path);
  EXPECT_THAT(paths, ElementsAre(RemotePath("patch.dat"), RemotePath("wuo.dat"), RemotePath("vmod-zq.dat")));
  for (auto name : dbFiles) EXPECT_EQ(test::ReadFile(dbDir() / name), Body(name));
  // The whole text is compared: two-space indent, times as quoted strings, and no newline after
  // the last brace.
  EXPECT_EQ(test::ReadFile(dbDir() / "metadata.json"),
            "{\n"
            "  \"patch.dat\": {\n"
            "    \"published_time\": \"1759881600\",\n"
            "    \"sha256\": \"" + Sha256Of(Body("patch.dat")) + "\"\n"
            "  },\n"
            "  \"vmod-zq.dat\": {\n"
            "    \"published_time\": \"1759800000\",\n"
            "    \"sha256\": \"" + Sha256Of(Body("vmod-zq.dat")) + "\"\n"
            "  },\n"
            "  \"wuo.dat\": {\n"
            "    \"published_time\": \"1759881601\",\n"
            "    \"sha256\": \"" + Sha256Of(Body("wuo.dat")) + "\"\n"
            "  }\n"
            "}");
  // umask can only be read by setting it, so it is set to 0 and put back at once. It applies to
  // the whole process, so no file should be created in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The record must get the usual permissions under the current mask: 0644 with a mask of 022,
  // 0600 with 077.
  EXPECT_EQ(fs::status(dbDir() / "metadata.json").permissions() & fs::perms::all,
            fs::perms(0644 & ~mask));
  EXPECT_EQ(log.Lines().front(), "[INFO] Checking patch database files...");
  EXPECT_EQ(log.Lines().back(), "[INFO] Patch database check completed. Files saved to: " + dbDir().string());

  // A second run finds everything current: no request, the same record.
  server.ClearRequests();
  // The times in this record all come from the listing and none from the clock, so a second run
  // has to produce identical bytes.
  const std::string first = test::ReadFile(dbDir() / "metadata.json");
  ASSERT_TRUE(updateDatabaseFiles(location, dbDir(), metadata, Io()));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(test::ReadFile(dbDir() / "metadata.json"), first);
}

TEST_F(DatabaseStepTest, UnlistedFileIsReportedAndLeftOutAndZeroTimesFallBackToNow) {
  ServeDatabases();
  const SDKMetadata metadata = {
      {"patch.dat", {.SHA256 = Sha256Of(Body("patch.dat"))}},
      {"vmod-zq.dat", {.SHA256 = Upper(Sha256Of(Body("vmod-zq.dat"))), .Timestamp = 42}},
  };

  // Succeeds although wuo.dat isn't listed: one file without a digest is logged and skipped, and
  // the others are still handled.
  ASSERT_TRUE(updateDatabaseFiles(location, dbDir(), metadata, Io()));

  EXPECT_THAT(log.Lines(),
              ::testing::Contains("[ERROR] Could not get remote sha256 for wuo.dat: sha256 for wuo.dat not "
                                  "found in metadata file"));
  EXPECT_FALSE(fs::exists(dbDir() / "wuo.dat"));
  EXPECT_EQ(server.RequestCount(RemotePath("wuo.dat")), 0u);

  const std::string written = test::ReadFile(dbDir() / "metadata.json");
  // Ends right after the quote that opens the time, so the digits run from the end of the marker
  // to the next quote.
  const std::string marker = "\"patch.dat\": {\n    \"published_time\": \"";
  const auto at = written.find(marker);
  // Must stop the test here, because the positions computed next mean nothing if the marker wasn't
  // found.
  ASSERT_NE(at, std::string::npos) << written;
  const auto digitsAt = at + marker.size();
  const std::string now = written.substr(digitsAt, written.find('"', digitsAt) - digitsAt);
  // patch.dat lists neither time, so the stopped clock's value is written; because that clock
  // never moves, an exact comparison works.
  EXPECT_EQ(std::stoll(now), test::kFixedNow.time_since_epoch().count());
  // `now` was cut from this same text and already checked, so this compares the rest. The digest
  // of vmod-zq.dat is recorded in the capitals of the listing, not in the form computed from the
  // file.
  EXPECT_EQ(written, "{\n"
                     "  \"patch.dat\": {\n"
                     "    \"published_time\": \"" + now + "\",\n"
                     "    \"sha256\": \"" + Sha256Of(Body("patch.dat")) + "\"\n"
                     "  },\n"
                     "  \"vmod-zq.dat\": {\n"
                     "    \"published_time\": \"42\",\n"
                     "    \"sha256\": \"" + Upper(Sha256Of(Body("vmod-zq.dat"))) + "\"\n"
                     "  }\n"
                     "}");
}

TEST_F(DatabaseStepTest, TamperedDatabaseIsReportedLeftOutAndKeptAsItWas) {
  ServeDatabases();
  // Has to come after ServeDatabases, which set the genuine body for the same path.
  server.Serve(RemotePath("wuo.dat"), {.body = "tampered"});
  test::WriteFile(dbDir() / "wuo.dat", "last week's wuo.dat");
  const SDKMetadata metadata = {
      {"patch.dat", {.SHA256 = Sha256Of(Body("patch.dat")), .PublishedTime = 1}},
      {"wuo.dat", {.SHA256 = Sha256Of(Body("wuo.dat")), .PublishedTime = 2}},
      {"vmod-zq.dat", {.SHA256 = Sha256Of(Body("vmod-zq.dat")), .PublishedTime = 3}},
  };

  ASSERT_TRUE(updateDatabaseFiles(location, dbDir(), metadata, Io()));

  EXPECT_EQ(test::ReadFile(dbDir() / "wuo.dat"), "last week's wuo.dat");
  const std::string wuo = (dbDir() / "wuo.dat").string();
  // This is the reason for keeping the file, as downloadAndUpdateFile returns it, with the [ERROR]
  // level in front.
  EXPECT_THAT(log.Lines(), ::testing::Contains("[ERROR] failed to download " + wuo + " after 3 attempts: SHA256 "
                                               "mismatch for " + wuo + ": expected " + Sha256Of(Body("wuo.dat")) +
                                               ", got " + Sha256Of("tampered")));
  EXPECT_EQ(log.Lines().back(), "[INFO] Patch database check completed. Files saved to: " + dbDir().string());
  const std::string written = test::ReadFile(dbDir() / "metadata.json");
  EXPECT_THAT(written, HasSubstr("\"patch.dat\""));
  EXPECT_THAT(written, HasSubstr("\"vmod-zq.dat\""));
  // The file on disk is still last week's, so recording it with the listed digest would describe
  // content that isn't there.
  EXPECT_THAT(written, ::testing::Not(HasSubstr("wuo.dat")));
  EXPECT_TRUE(Leftovers(dbDir()).empty());
}

TEST_F(DatabaseStepTest, StaleTemporariesGoWhenTheStepStartsAgain) {
  ServeDatabases();
  // One leftover for each database file and one for the record. Only patch.dat is listed below, so
  // the clean-up can't depend on a file having a digest.
  const std::vector<std::string> stale = {"patch.dat.00000000.part", "wuo.dat.a1b2c3d4.part",
                                          "vmod-zq.dat.deadbeef.part", "metadata.json.0badf00d.part"};
  for (const auto& name : stale) test::WriteFile(dbDir() / name, "left by a killed run");
  // Lacks the eight hex digits, so the step leaves it alone, yet Leftovers still counts it because
  // of its ending.
  test::WriteFile(dbDir() / "patch.dat.part", "not one of ours");
  const SDKMetadata metadata = {{"patch.dat", {.SHA256 = Sha256Of(Body("patch.dat"))}}};

  ASSERT_TRUE(updateDatabaseFiles(location, dbDir(), metadata, Io()));

  EXPECT_THAT(Leftovers(dbDir()), ElementsAre("patch.dat.part"));
  EXPECT_EQ(test::ReadFile(dbDir() / "patch.dat"), Body("patch.dat"));
}

TEST_F(DatabaseStepTest, NothingListedLeavesAnOlderMetadataFileAlone) {
  ServeDatabases();
  test::WriteFile(dbDir() / "metadata.json", "older record");

  // The one entry isn't a database file, so there is nothing to record, and the older record must
  // not be replaced by an empty one.
  ASSERT_TRUE(updateDatabaseFiles(location, dbDir(), {{"patch_system_aggregation.json", {.SHA256 = "ab"}}}, Io()));

  EXPECT_EQ(test::ReadFile(dbDir() / "metadata.json"), "older record");
  auto lines = log.Lines();
  // The opening line, one error for each of the three files, and the closing line.
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[1 + i], fmt::format("[ERROR] Could not get remote sha256 for {0}: sha256 for {0} not found "
                                        "in metadata file", dbFiles[i]));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DatabaseStepTest, UncreatableFolderEndsTheRun) {
  ServeDatabases();
  // A plain file in the middle of the path keeps the folder below it from being created.
  test::WriteFile(dir / "out" / "windows", "a file where the folder belongs");

  auto updated = updateDatabaseFiles(location, dbDir(), {{"patch.dat", {.SHA256 = "ab"}}}, Io());

  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().text(), StartsWith("Error creating databases directory: "));
  EXPECT_THAT(updated.error().text(), HasSubstr("windows"));
  // Only the opening line is written: the error is returned, and the closing line must not claim
  // that files were saved.
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] Checking patch database files..."));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DatabaseStepTest, UnwritableMetadataIsOnlyAWarning) {
  ServeDatabases();
  // A non-empty folder under the record's name can't be replaced by a file, so only writing the
  // record fails while patch.dat is still fetched.
  fs::create_directories(dbDir() / "metadata.json" / "occupied");

  ASSERT_TRUE(updateDatabaseFiles(location, dbDir(), {{"patch.dat", {.SHA256 = Sha256Of(Body("patch.dat"))}}}, Io()));

  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  // Counted from the end, because the lines about the fetch and the unlisted files come before it.
  // The size check above keeps the unsigned subtraction from wrapping.
  EXPECT_THAT(lines[lines.size() - 2],
              StartsWith("[WARNING] Failed to write metadata to " + (dbDir() / "metadata.json").string() + ": "));
  EXPECT_EQ(lines.back(), "[INFO] Patch database check completed. Files saved to: " + dbDir().string());
}

// --- the catalogue step ---

TEST_F(FileSyncTest, CatalogueFileLivesInTheWorkingDirectoryUnderItsBareName) {
  test::ScopedCurrentDir cwd(dir.path());
  server.Serve(RemotePath(appCatalogueFile), {.body = "catalogue"});
  const SDKMetadata metadata = {{std::string(appCatalogueFile), {.SHA256 = Sha256Of("catalogue")}}};

  ASSERT_TRUE(Current(updateCatalogueFile(location, appCatalogueFile, metadata, Io())));
  auto missing = updateCatalogueFile(location, appAssociationsFile, metadata, Io());

  EXPECT_EQ(test::ReadFile(dir / appCatalogueFile), "catalogue");
  // The path is relative, so the log shows the bare name. A single line also shows that the second
  // call, for a file that isn't listed, logged nothing itself.
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] patch_aggregation.json does not exist, downloading..."));
  EXPECT_EQ(Kept(missing), "Could not get remote sha256 for patch_associations.json: sha256 for "
                           "patch_associations.json not found in metadata file");
  EXPECT_EQ(server.RequestCount(RemotePath(appAssociationsFile)), 0u);
}

TEST_F(FileSyncTest, DatedSetIsAddressedThroughItsFolder) {
  // The dated folder brings its own trailing slash and is inserted as it stands, so an empty one
  // leaves no double slash in the URL.
  EXPECT_EQ(resourceUrl({"https://store.example", "20251007/"}, "wuo.dat"),
            "https://store.example/tarvin/windows/daily_update_resource/20251007/wuo.dat");
  EXPECT_EQ(resourceUrl({"https://store.example", ""}, "wuo.dat"),
            "https://store.example/tarvin/windows/daily_update_resource/wuo.dat");
}

}  // namespace
}  // namespace pelko
