// The whole run in-process: runTool against a small resource store on loopback, with a fixed
// clock, scripted input and a captured console.

#include "driver/run.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "io/interrupt.h"
#include "support/command.h"
#include "support/fixed_clock.h"
#include "support/log_capture.h"
#include "support/package_check.h"
#include "support/sample_store.h"
#include "support/signing_key.h"
#include "support/special_files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Path of the resource set below the store's base address. Tests append a file name, or a dated
// folder and then the name.
constexpr std::string_view kResources = "/tarvin/windows/daily_update_resource/";
// The 25 bytes served as the installer. The catalogue lists their SHA-1, so a download passes its
// digest check only when it arrives whole.
const std::string kInstaller = "MZ installer of KB5034441";

std::string Hex(crypto::Hasher hasher, std::string_view content) {
  hasher.Update(content);
  return hasher.HexDigest().value();
}
std::string Sha256Of(std::string_view content) { return Hex(crypto::Hasher::Sha256(), content); }
std::string Sha1Of(std::string_view content) { return Hex(crypto::Hasher::Sha1(), content); }

// Whether `lines` holds every one of `wanted` (whole lines), in that order.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  // `at` moves past each match, so other lines may lie between the wanted ones, but a line wanted
  // twice has to occur twice. The run with both flows relies on this for its two prompts.
  auto at = lines.begin();
  for (const auto& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// One loopback server plays the resource store, the installer's host and the package bucket; the
// tests tell them apart by path prefix. The constructor fills it for a run that succeeds, and a
// test then changes single answers before calling Run. Console lines go to log_, while what the
// command line itself prints goes to out_ and err_.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    fs::create_directories(work_);
    // This row matches the one record of the catalogue below. In nothing.csv "abc" is no integer,
    // which leaves no usable filter, and nomatch.csv is well formed but asks for a KB number that
    // the catalogue does not hold.
    test::WriteFile(work_ / "filters.csv", "kb_id,os_id,architecture,tag\n5034441,80,x86_64,servers\n");
    test::WriteFile(work_ / "nothing.csv", "kb_id,architecture\nabc,x86_64\n");
    test::WriteFile(work_ / "nomatch.csv", "kb_id,os_id,architecture,tag\n999999,80,x86_64,servers\n");
    // Doubled braces are fmt's way of writing a literal one. The two single pairs take the
    // installer's link and its SHA-1, and the link has to come from server_ because it contains
    // that server's address.
    catalogue_ = fmt::format(
        R"({{"tarvin":[{{"patch_system_aggregation":{{"id-1":{{"_id":"id-1","kb_id":5034441,)"
        R"("title":"2024-01 Cumulative Update for x64-based Systems","release_date":"01/09/2024",)"
        R"("architectures":["x86_64"],"os_info":["Windows Server 2022 Datacenter"],)"
        R"("download_link":{{"link":"{}","sha1":"{}"}}}}}}}}]}})",
        server_.Url("/downloads/kb5034441.msu"), Sha1Of(kInstaller));
    // Publishing also records the digest, so this has to come before ServeMetadata(), which writes
    // its list from the digests gathered so far.
    Publish(std::string(systemCatalogue_), catalogue_);
    for (const char* name : {"patch.dat", "wuo.dat", "vmod-zq.dat"}) Publish(name, std::string("db ") + name);
    ServeMetadata();
    server_.Serve("/downloads/kb5034441.msu", {.body = kInstaller});
    for (const char* path : {"production/patch/patch.zip", "production/patch/patch.yml",
                             "production/vulnerability/vulnerability.zip",
                             "production/vulnerability/vulnerability.yml"}) {
      // Each object's body is its own path, which lets a test see from a saved file which object
      // it came from.
      server_.Serve(std::string("/bucket/") + path, {.body = path});
    }
  }

  // Serves `name` in the resource set and lists `listed` (default: its own content) as its digest.
  void Publish(const std::string& name, const std::string& body, std::optional<std::string> listed = {}) {
    server_.Serve(std::string(kResources) + name, {.body = body});
    // Publishing a name again replaces its digest, but the metadata already served keeps the old
    // one until ServeMetadata() is called again.
    digests_[name] = listed.value_or(Sha256Of(body));
  }
  void ServeMetadata() {
    std::string json = "{";
    for (const auto& [name, digest] : digests_) {
      // `json` starts as a single brace, so its length exceeds 1 only once an entry is in. That
      // puts a comma before every entry but the first.
      json += fmt::format(R"({}"{}": {{"sha256": "{}", "published_time": 1759881600}})", json.size() > 1 ? "," : "",
                          name, digest);
    }
    server_.Serve(std::string(kResources) + "daily_sdk_resource_metadata.json", {.body = json + "}"});
  }

  // A run of the tool in the working folder; standard output and error are kept in out_/err_.
  int Run(const std::vector<std::string>& args, const std::string& input, const std::string& storeUrl,
          console::ProgressObserver* progress = nullptr) {
    std::istringstream in(input);
    return Run(args, in, storeUrl, progress);
  }
  int Run(const std::vector<std::string>& args, std::istream& in, const std::string& storeUrl,
          console::ProgressObserver* progress = nullptr) {
    // The tool works with relative paths such as windows/databases, so the run has to happen
    // inside work_. The guard lasts until the return, after runTool has finished.
    test::ScopedCurrentDir cwd(work_);
    RunEnvironment env;
    env.progress = progress;
    env.cli = CliIo{.out = [this](std::string_view text) { out_ += text; },
                    .err = [this](std::string_view text) { err_ += text; },
                    .today = "20251008"};
    // The environment holds a pointer, so the stream must outlive the call. A caller that passes
    // its own stream can also see or steer what the prompt reads.
    env.input = &in;
    env.settings = Settings{.resourceStoreUrl = storeUrl, .packageStoreUrl = server_.BaseUrl() + "/bucket"};
    env.clocks = test::FixedClocks();
    // A fresh client is made for each run and takes floor_ as it is at that moment, so a test sets
    // the floor before it calls Run.
    env.http = std::make_unique<net::HttpClient>(std::chrono::nanoseconds::zero(), net::TrustAnchors{}, floor_);
    // Waits between attempts are noted instead of slept, so a test with retries costs no time and
    // can check the lengths asked for.
    env.retryWait = [this](std::chrono::seconds wait) { waits_.push_back(wait); };
    return runTool(args, env);
  }

  // The flag is the process's: no test leaves it set for the next.
  void TearDown() override { io::ClearInterrupt(); }

  // Counts by path prefix in the requests recorded since the server started or since
  // ClearRequests() was last called.
  std::size_t RequestsUnder(std::string_view prefix) const {
    auto requests = server_.Requests();
    return static_cast<std::size_t>(
        std::ranges::count_if(requests, [&](const test::RecordedRequest& r) { return r.path.starts_with(prefix); }));
  }

  test::TempDir dir_;
  // work_ and log_ are built from dir_, so they stay below it. The logs lie beside the working
  // folder, which is why a run reaches them as "../logs".
  fs::path work_ = dir_ / "work";
  test::LogCapture log_{dir_ / "logs"};
  test::TestServer server_;
  std::string_view systemCatalogue_ = "patch_system_aggregation.json";
  std::string catalogue_;
  std::map<std::string, std::string> digests_;
  std::string out_, err_;
  std::vector<std::chrono::seconds> waits_;
  net::TransferFloor floor_;
};

// The lines of a run that goes all the way, in order. Other lines may come between them, since
// InOrder() skips what it is not asked for.
const std::vector<std::string> kPhases = {
    "[INFO] Checking patch database files...",
    "[INFO] Patch database check completed. Files saved to: windows/databases",
    "[INFO] Checking patch system aggregation...",
    "[INFO] Patch found results:",
    "[INFO] Found 1 patches",
    "[INFO] Press Enter or 'y' to download (any other key to cancel): ",
    "[INFO] Patch installer downloads completed.",
    "[INFO] Patch output directory  : windows",
    "[INFO] Database directory      : windows/databases",
    "[INFO] Process completed.",
};

TEST_F(RunTest, PhasesRunInOrderAndEveryEarlyEndStopsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::vector<std::string> lines;  // console lines that appear, in this order
    std::string lastLine;
    std::size_t installerRequests;
  };
  const std::vector<std::string> filters = {"--get-system-patch", "--input-file", "filters.csv"};
  // An early end is not always a failure: a declined prompt, no usable filter and no match all
  // exit with 0. An unreadable filter file exits with 1. In those four cases the installer must
  // not have been requested.
  const std::vector<Case> cases = {
      {"confirmed with Enter", filters, "\n", 0, kPhases, "[INFO] Process completed.", 1},
      {"closed standard input proceeds", filters, "", 0, kPhases, "[INFO] Process completed.", 1},
      {"declined prompt", filters, "n\n", 0,
       {"[INFO] Found 1 patches", "[INFO] Press Enter or 'y' to download (any other key to cancel): "},
       "[INFO] Cancelled.", 0},
      {"no usable filter", {"--get-system-patch", "--input-file", "nothing.csv"}, "\n", 0,
       {"[INFO] Patch database check completed. Files saved to: windows/databases",
        "[INFO] Checking patch system aggregation..."},
       "[ERROR] No valid filters in CSV. Exiting.", 0},
      {"no match", {"--get-system-patch", "--input-file", "nomatch.csv"}, "\n", 0,
       {"[INFO] Patch found results:"}, "[INFO] No matching patches found. Exiting.", 0},
      {"unreadable filter file", {"--get-system-patch", "--input-file", "absent.csv"}, "\n", 1,
       {"[INFO] Checking patch system aggregation..."},
       "[ERROR] Reading CSV: cannot open CSV file: open absent.csv: No such file or directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case downloaded, so that the installer's presence at the end of
    // this case says something about this case.
    fs::remove_all(work_ / "windows");
    server_.ClearRequests();
    // The log grows over all cases, so the count taken here marks where this run's lines begin.
    const auto before = log_.Lines().size();

    EXPECT_EQ(Run(c.args, c.input, server_.BaseUrl()), c.exitCode);

    const auto all = log_.Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    EXPECT_TRUE(InOrder(lines, c.lines)) << ::testing::PrintToString(lines);
    // back() on an empty vector is undefined, so the test stops here if the run printed nothing.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    EXPECT_EQ(RequestsUnder("/downloads/"), c.installerRequests);
    // The resource store is asked first, and the object store never without --package.
    ASSERT_FALSE(server_.Requests().empty());
    EXPECT_EQ(server_.Requests().front().path, std::string(kResources) + "daily_sdk_resource_metadata.json");
    EXPECT_EQ(RequestsUnder("/bucket/"), 0u);
    EXPECT_FALSE(fs::exists(work_ / "packages"));
    EXPECT_EQ(fs::exists(work_ / "windows/1103/id-1/kb5034441.msu"), c.installerRequests == 1);
  }
  // Even the case that fails reports through the log, so standard error stays empty. No wait was
  // asked for either, so none of the runs had to retry.
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(RunTest, PackageRunFetchesDatabasePackagesBeforeTheFlowAndPacksAfterIt) {
  test::TestSigningKey key;
  // The key is made for this test and handed over as a path, as an operator would do it.
  const int code = Run({"--get-system-patch", "--input-file", "filters.csv", "--package", "--signing-key",
                        key.Key().string()},
                       "y\n", server_.BaseUrl());

  EXPECT_EQ(code, 0);
  EXPECT_TRUE(InOrder(log_.Lines(), {"[INFO] Patch database check completed. Files saved to: windows/databases",
                                     "[INFO] Downloading databases packages...",
                                     "[INFO] Checking patch system aggregation...",
                                     "[INFO] Press Enter or 'y' to download (any other key to cancel): ",
                                     "[INFO] Packing system patches...",
                                     "[INFO] Patch installer downloads completed.",
                                     "[INFO] Packages directory      : packages", "[INFO] Process completed."}))
      << log_.Console();
  // The two zip files and their two yml files, each fetched once.
  EXPECT_EQ(RequestsUnder("/bucket/"), 4u);
  // The served body is the object's own path, so this shows that patch.yml was saved from
  // production/patch/patch.yml.
  EXPECT_EQ(test::ReadFile(work_ / "packages/patch.yml"), "production/patch/patch.yml");
  // The package's name carries the fixed clock's time.
  bool stamped = false;
  for (const auto& entry : fs::directory_iterator(work_ / "packages/system")) {
    stamped = stamped || entry.path().filename().string().find("20251008") != std::string::npos;
  }
  EXPECT_TRUE(stamped);
}

TEST_F(RunTest, MissingMetadataEndsTheRunBeforeAnythingElse) {
  // Nothing is registered on this server, so the metadata request is answered with 404.
  test::TestServer empty;
  EXPECT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv"}, "\n", empty.BaseUrl()), 1);
  EXPECT_EQ(log_.Console(),
            fmt::format("[ERROR] Failed to download latest daily_sdk_resource_metadata.json: bad status downloading "
                        "{}{}daily_sdk_resource_metadata.json: 404 Not Found\n",
                        empty.BaseUrl(), kResources));
  // A single request means that the refused metadata is not asked for again and that no later
  // phase contacted the store.
  EXPECT_EQ(empty.Requests().size(), 1u);
  EXPECT_FALSE(fs::exists(work_ / "windows"));

  // An output folder that is not there yet is made only when the run first writes into it.
  EXPECT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv", "--output-path", "fresh/out"}, "\n",
                empty.BaseUrl()),
            1);
  EXPECT_FALSE(fs::exists(work_ / "fresh"));

  // A dated set the store cannot send: the error line, then the advice on a line of its own.
  test::TestServer failing;
  failing.Serve(std::string(kResources) + "20251007/daily_sdk_resource_metadata.json", {.status = 500});
  // Measured in characters rather than lines, because the text is compared raw: the advice line
  // carries no level prefix, and the comparison has to show exactly that.
  const std::size_t before = log_.Console().size();
  EXPECT_EQ(
      Run({"--get-system-patch", "--input-file", "filters.csv", "--db-date", "20251007"}, "\n", failing.BaseUrl()), 1);
  EXPECT_EQ(log_.Console().substr(before),
            fmt::format("[INFO] Using SDK resources at date: 20251007\n"
                        "[ERROR] Failed to download daily_sdk_resource_metadata.json for date 20251007: bad status "
                        "downloading {}{}20251007/daily_sdk_resource_metadata.json: 500 Internal Server Error\n"
                        "Please try another date.\n",
                        failing.BaseUrl(), kResources));
}

TEST_F(RunTest, CommandLineEndsMakeNoRequest) {
  std::string help;
  // The expected help is taken from showHelp itself, so the cases check where and when it is
  // printed, not its wording.
  showHelp(CliIo{.out = [&](std::string_view text) { help += text; }, .err = {}, .today = ""});
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;                   // exact standard output
    std::string err;                   // exact standard error
    std::vector<std::string> console;  // logged console lines
  };
  // Asking for help or the version, or giving no arguments, exits with 0. An option that cannot be
  // parsed exits with 2 and explains itself on standard error. Options that parse but lack a
  // required one exit with 1, and that message goes through the log instead.
  const Case cases[] = {
      {{}, 0, help, "", {}},
      {{"--help"}, 0, help, "", {}},
      {{"--version"}, 0, "PelkoPatchingTool version: 1.0.9\n", "", {}},
      {{"--mode", "abc"}, 2, help, "invalid value \"abc\" for option --mode: not an integer\n", {}},
      {{"---mode", "1"}, 2, help, "malformed option: ---mode (too many dashes)\n", {}},
      {{"--get-system-patch"}, 1, help, "", {"[ERROR] Error: --input-file is required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The callbacks of Run append, so both buffers are emptied to compare this case's output
    // exactly.
    out_.clear();
    err_.clear();
    const auto before = log_.Lines().size();
    EXPECT_EQ(Run(c.args, "\n", server_.BaseUrl()), c.exitCode);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    const auto all = log_.Lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.console);
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(work_ / "windows"));
}

TEST_F(RunTest, TamperedCatalogueKeepsTheOlderCopyAndTheRunGoesOn) {
  // The store lists the genuine catalogue's digest but serves other bytes.
  Publish(std::string(systemCatalogue_), catalogue_ + " ", Sha256Of(catalogue_ + "\n"));
  // The listed digest belongs to the catalogue plus a line break, while the body served is the
  // catalogue plus a space. The metadata has to be written again to carry the new digest.
  ServeMetadata();
  // The local copy is the plain catalogue, which matches neither digest. The check therefore calls
  // it out of date and tries to replace it, yet it can still be read and holds the record the
  // filter asks for.
  test::WriteFile(work_ / systemCatalogue_, catalogue_);

  EXPECT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv"}, "\n", server_.BaseUrl()), 0);

  const std::string mismatch = fmt::format("SHA256 mismatch for {}: expected {}, got {}", systemCatalogue_,
                                           Sha256Of(catalogue_ + "\n"), Sha256Of(catalogue_ + " "));
  EXPECT_TRUE(InOrder(log_.Lines(),
                      {"[INFO] patch_system_aggregation.json is out of date, redownloading...",
                       "[WARNING] Attempt 1: " + mismatch, "[WARNING] Attempt 2: " + mismatch,
                       "[WARNING] Attempt 3: " + mismatch,
                       fmt::format("[ERROR] Failed to get latest {0}: failed to download {0} after 3 attempts: {1}",
                                   systemCatalogue_, mismatch),
                       "[INFO] Found 1 patches", "[INFO] Process completed."}))
      << log_.Console();
  // None of the three rejected bodies may have replaced the older copy, which is also the one that
  // gave the match above.
  EXPECT_EQ(test::ReadFile(work_ / systemCatalogue_), catalogue_);
  // The wait grows by two seconds per attempt, and one is asked for after each failed attempt, the
  // third included.
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4),
                                                       std::chrono::seconds(6)}));
}

// The catalogue's digest is taken while the filter file is read and looked up in the local
// copy. What that printed comes once, after the catalogue's own line, and a copy the check
// finds out of date is looked up again once the new one is in.
TEST_F(RunTest, FilterAndLookupLinesFollowTheCatalogueCheckAndAStaleCopyIsReadAgain) {
  // Row 2 has an invalid kb_id and gives a warning; row 3 matches the catalogue. The warning is
  // the line whose place and count are checked below.
  test::WriteFile(work_ / "filters.csv",
                  "kb_id,os_id,architecture,tag\nabc,80,x86_64,bad\n5034441,80,x86_64,servers\n");
  std::string stale = catalogue_;
  // Swaps seven characters for seven, so the JSON stays valid and still matches the filter. Only
  // the title and thereby the digest differ, which makes a result taken from the old copy visible
  // in the output.
  stale.replace(stale.find("2024-01 Cumulative"), 7, "2023-12");
  struct Case {
    std::string local;
    std::string checkLine;
  };
  const Case cases[] = {
      {catalogue_, "[INFO] patch_system_aggregation.json is up to date."},
      {stale, "[INFO] patch_system_aggregation.json is out of date, redownloading..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkLine);
    test::WriteFile(work_ / systemCatalogue_, c.local);
    const std::size_t before = log_.Lines().size();
    EXPECT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv"}, "n\n", server_.BaseUrl()), 0);
    const std::vector<std::string> all = log_.Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const std::string console = fmt::format("{}", fmt::join(lines, "\n"));
    const auto warning =
        std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("[WARNING] Row 2"); });
    // The iterator is dereferenced below, so the test has to stop if no warning was printed.
    ASSERT_NE(warning, lines.end()) << console;
    EXPECT_TRUE(InOrder(lines, {"[INFO] Checking patch system aggregation...", c.checkLine, *warning,
                                "[INFO] Patch found results:", "[INFO] Found 1 patches", "[INFO] Cancelled."}))
        << console;
    // The stale case looks the filters up twice, but the warning and the results heading may be
    // printed only once.
    EXPECT_EQ(std::ranges::count(lines, *warning), 1);
    EXPECT_EQ(std::ranges::count(lines, "[INFO] Patch found results:"), 1);
    EXPECT_THAT(console, HasSubstr("2024-01 Cumulative Update"));
    // The title of the old copy must not show up, not even as the output of a first lookup that
    // was later replaced.
    EXPECT_THAT(console, Not(HasSubstr("2023-12")));
  }
}

TEST_F(RunTest, StaleTemporariesOfAKilledRunAreGoneAfterTheNextOne) {
  // Each name is the final file name followed by eight hex digits and ".part". They lie in the
  // working folder as well as in the database folder, so both places have to be cleaned.
  const std::vector<fs::path> stale = {
      work_ / "daily_sdk_resource_metadata.json.1234abcd.part",
      work_ / "patch_system_aggregation.json.0000ffff.part",
      work_ / "windows/databases/patch.dat.89abcdef.part",
      work_ / "windows/databases/metadata.json.13579bdf.part",
  };
  for (const auto& path : stale) test::WriteFile(path, "cut short");

  // Declining the prompt is enough: the leftovers go during the checks before it, not during the
  // installer download.
  EXPECT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv"}, "n\n", server_.BaseUrl()), 0);

  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(test::ReadFile(work_ / "windows/databases/patch.dat"), "db patch.dat");
}


TEST_F(RunTest, AStalledInstallerEndsWithTheStallErrorAndTheFailureList) {
  // At least 1024 bytes are expected within a second, judged over 500 ms. The host sends 4 bytes
  // and then pauses for ten minutes, so the floor ends the transfer long before the next piece.
  floor_ = {.bytesPerSecond = 1024, .window = std::chrono::milliseconds(500)};
  // The host sends its head and a first piece, then nothing (until the test ends).
  server_.ServeStream("/downloads/kb5034441.msu", {.body = kInstaller,
                                                   .chunkSize = 4,
                                                   .delayBetweenChunks = std::chrono::minutes(10),
                                                   .declaredLength = kInstaller.size()});

  // A failed installer does not fail the run: the exit code is 0, and the failure shows in the
  // result block and the list after it.
  EXPECT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv"}, "y\n", server_.BaseUrl()), 0);

  const std::string link = server_.Url("/downloads/kb5034441.msu");
  // Joined through fs::path so that the separator before the file name is the platform's own, as
  // in the message it is compared with.
  const std::string file = (fs::path("windows/1103/id-1") / "kb5034441.msu").string();
  const auto lines = log_.Lines();
  EXPECT_TRUE(InOrder(lines, {"[INFO] Patch ID: id-1",
                              "[INFO] Result: failed to download " + link + ": failed to write to file " + file +
                                  ".partial: transfer stalled: less than 1 KiB/s for 500 ms",
                              "[WARNING] The following patches failed to download and will not be packaged:",
                              "[WARNING]   - id-1", "[INFO] No successfully downloaded patches to package.",
                              "[INFO] Process completed."}))
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_FALSE(fs::exists(work_ / file));
  // Without a validator the bytes that arrived cannot be continued, so none are kept.
  EXPECT_FALSE(fs::exists(work_ / (file + ".partial")));
}

// What `expression` over the report `r` gives, as Python's json module reads the file.
std::string ReportQuery(const fs::path& report, const std::string& expression) {
  // The expression sees the report as `r` and may use json, sys, hashlib and os. Results come back
  // in Python's spelling, such as None and True, with the line break that print adds, so expected
  // strings end in one.
  const std::string program = "import json,sys,hashlib,os; r=json.load(open(sys.argv[1])); print(" + expression + ")";
  return test::RunCommand("python3 -c " + test::ShellQuote(program) + " " + test::ShellQuote(report), true).output;
}

TEST_F(RunTest, ReportOfACompletedPackedRun) {
  test::TestSigningKey key;
  // An assertion, because without a completed run the queries below would have no report to read.
  ASSERT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv", "--package", "--signing-key",
                 key.Key().string(), "--report", "report.json"},
                "\n", server_.BaseUrl()),
            0);
  const fs::path report = work_ / "report.json";
  EXPECT_EQ(ReportQuery(report, "r['format'], r['tool'], r['version'], r['result'], r['exitCode'], r['stage']"),
            "1 PelkoPatchingTool 1.0.9 completed 0 summary\n");
  // Both times come from the fixed clocks, so start and end are the same instant.
  EXPECT_EQ(ReportQuery(report, "r['started'], r['ended']"), "2025-10-08T09:15:02Z 2025-10-08T09:15:02Z\n");
  EXPECT_EQ(ReportQuery(report, "r['options']['input-file'], r['options']['package'], r['options']['threads'], "
                                "r['options']['db-date'], r['options']['yes'], r['options']['report']"),
            "filters.csv True 8 None False report.json\n");
  EXPECT_EQ(ReportQuery(report, "r['settings']['resourceStoreUrl']"), server_.BaseUrl() + "\n");

  EXPECT_EQ(ReportQuery(report, "[(f['name'], f['stage'], f['matches']) for f in r['flows']]"),
            "[('system', 'done', 1)]\n");
  EXPECT_EQ(ReportQuery(report, "r['flows'][0]['filtersRead'], r['flows'][0]['filtersSkipped']"),
            "[{'row': 2, 'kbId': '5034441', 'osId': '80', 'architecture': 'x86_64', 'tag': 'servers'}] []\n");
  // A piece of Python source, put in front of each field name to keep the query below readable.
  const std::string record = "r['flows'][0]['records'][0]";
  EXPECT_EQ(ReportQuery(report, record + "['id'], " + record + "['outcome'], " + record + "['path'], " + record +
                                    "['size'], " + record + "['digest'], " + record + "['error'], " + record +
                                    "['durationSeconds'] > 0"),
            fmt::format("id-1 downloaded windows/1103/id-1/kb5034441.msu {} {{'algorithm': 'sha1', 'value': '{}'}} "
                        "None True\n",
                        kInstaller.size(), Sha1Of(kInstaller)));
  // The package as it lies on disk: its size, its digest and its manifest.
  test::ScopedCurrentDir cwd(work_);
  // The archive and manifest paths in the report are relative to the working folder, so Python has
  // to run there to open them. The digest is computed afresh from the archive with hashlib,
  // independently of the tool's own code.
  EXPECT_EQ(ReportQuery(report, "[(p['size'] == os.path.getsize(p['archive']), "
                                "p['sha256'] == hashlib.sha256(open(p['archive'],'rb').read()).hexdigest(), "
                                "os.path.isfile(p['manifest']), p['signed']) for p in r['flows'][0]['packages']]"),
            "[(True, True, True, True)]\n");
}

TEST_F(RunTest, ReportNamesEveryFailedRecordAndSkippedRowWithWhy) {
  // The header counts as row 1, so the record that is looked up is row 2 and the unusable one row
  // 3, the number the report gives for it.
  test::WriteFile(work_ / "filters.csv", "kb_id,os_id,architecture,tag\n5034441,80,x86_64,servers\nabc,80,x86_64,x\n");
  // Replaces the installer with a 404. The record fails, yet the run still ends with 0 and the
  // result "completed", since failures are told per record.
  server_.Serve("/downloads/kb5034441.msu", {.status = 404});
  ASSERT_EQ(Run({"--get-system-patch", "--input-file", "filters.csv", "--report", "report.json"}, "\n",
                server_.BaseUrl()),
            0);
  // The question the README answers with jq: which records failed, and why.
  const auto failed = test::RunCommand(
      "jq -r '.flows[].records[] | select(.outcome == \"failed\") | \"\\(.id): \\(.error)\"' " +
          test::ShellQuote(work_ / "report.json"),
      true);
  EXPECT_EQ(failed.exitCode, 0) << failed.output;
  EXPECT_EQ(failed.output,
            fmt::format("id-1: failed to download {0}: bad status downloading {0}: 404 Not Found\n",
                        server_.Url("/downloads/kb5034441.msu")));
  // A record that failed has neither path nor digest. lastError stays None too, because a failed
  // download is not logged as an error line.
  EXPECT_EQ(ReportQuery(work_ / "report.json", "r['result'], r['flows'][0]['filtersSkipped'], "
                                               "r['flows'][0]['records'][0]['path'], "
                                               "r['flows'][0]['records'][0]['digest'], r['lastError']"),
            "completed [{'row': 3, 'reason': 'invalid kb_id: expected integer'}] None None None\n");
}

TEST_F(RunTest, ReportOfRunsThatEndEarly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string storeUrl;  // empty: this test's store
    int exitCode;
    std::string summary;  // result, stage, and per flow its stage and record outcomes; "" for no report
  };
  test::TestServer emptyStore;
  const std::vector<std::string> filters = {"--get-system-patch", "--input-file", "filters.csv"};
  // Takes `args` by value and returns the extended copy, so `filters` can be reused for the next
  // case.
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {"cancelled at the prompt", with(filters, {"--report", "r.json"}), "n\n", "", 0,
       "cancelled flows [('system', 'confirmation', ['not downloaded'])]"},
      {"the store has no metadata", with(filters, {"--report", "r.json"}), "\n", emptyStore.BaseUrl(), 1,
       "failed resources []"},
      {"no usable filter", {"--get-system-patch", "--input-file", "nothing.csv", "--report", "r.json"}, "\n", "", 0,
       "no filters flows [('system', 'filters', [])]"},
      {"no match", {"--get-system-patch", "--input-file", "nomatch.csv", "--report", "r.json"}, "\n", "", 0,
       "no matches flows [('system', 'lookup', [])]"},
      {"options that fail validation end before any report", {"--get-system-patch", "--report", "r.json"}, "\n", "",
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a report from the previous case could be taken for this one's, above all in the
    // case that expects none.
    fs::remove(work_ / "r.json");
    const std::size_t linesBefore = log_.Lines().size();
    EXPECT_EQ(Run(c.args, c.input, c.storeUrl.empty() ? server_.BaseUrl() : c.storeUrl), c.exitCode);
    if (c.summary.empty()) {
      EXPECT_FALSE(fs::exists(work_ / "r.json"));
      continue;
    }
    EXPECT_EQ(ReportQuery(work_ / "r.json", "r['result'], r['stage'], [(f['name'], f['stage'], "
                                            "[x['outcome'] for x in f['records']]) for f in r['flows']]"),
              c.summary + "\n");
    EXPECT_EQ(ReportQuery(work_ / "r.json", "r['exitCode'], r['format']"), fmt::format("{} 1\n", c.exitCode));
    // Why a run failed is the last error line it printed; runs that printed none say null.
    const std::string lastError = ReportQuery(work_ / "r.json", "r['lastError']");
    const auto lines = log_.Lines();
    // Searches backwards for the latest error line and stops where this case began. With 20 lines
    // before and 30 now, the range covers the last 10. The same end position, compared below,
    // means that none was found.
    const auto last = std::find_if(lines.rbegin(), lines.rend() - static_cast<std::ptrdiff_t>(linesBefore),
                                   [](const std::string& line) { return line.starts_with("[ERROR] "); });
    if (last == lines.rend() - static_cast<std::ptrdiff_t>(linesBefore)) {
      EXPECT_EQ(lastError, "None\n");
    } else {
      // The query's output ends with a line break and the logged line does not, so one is added
      // for the comparison.
      EXPECT_EQ("[ERROR] " + lastError, *last + "\n");
    }
  }
  // Written through a temporary beside it, which is gone.
  for (const auto& entry : fs::directory_iterator(work_)) EXPECT_THAT(entry.path().string(), Not(HasSubstr(".part")));

  // A report that cannot be written makes a run that would end with 0 a failure.
  EXPECT_EQ(Run(with(filters, {"--report", "no-such-folder/r.json"}), "n\n", server_.BaseUrl()), 1);
  EXPECT_THAT(log_.Lines().back(),
              ::testing::StartsWith("[ERROR] Failed to write the run report no-such-folder/r.json: "));
}

// The report goes to a file of its own: never over one the run reads or keeps, nor over
// something that is no regular file. Such a path ends the run before it starts, with one error
// line, exit code 1, no request and the file as it was.
TEST_F(RunTest, AReportPathThatNamesTheRunsOwnFilesOrNoRegularFileEndsTheRunBeforeItStarts) {
  const fs::path logFile = dir_ / "logs" / "PelkoPatchingTool.log";
  // This text and the files below are only there to be found unchanged afterwards. The content is
  // never used as a key, because the one run allowed to start is declined at its prompt.
  test::WriteFile(work_ / "key.pem", "the operator's signing key");
  test::WriteFile(work_ / "patch_system_aggregation.json", "{}");
  test::WriteFile(work_ / ".PelkoPatchingTool.lock", "");
  test::WriteFile(work_ / "windows/1103/KB5034441/metadata.json", "{}");
  test::WriteFile(work_ / "elsewhere.txt", "not the tool's");
  fs::create_directories(work_ / "folder");
  std::error_code ec;
  // A second name for the same file, which a comparison of path texts would not recognize. The
  // error code keeps a file system without hard links from throwing, and the case is then skipped
  // through `made`.
  fs::create_hard_link(work_ / "key.pem", work_ / "key-alias.json", ec);
  const bool hardLinks = !ec;
  // Links and FIFOs cannot be created everywhere, so the result decides whether their cases and
  // the checks at the end apply.
  const bool links = test::MakeSymlink(work_ / "elsewhere.txt", work_ / "link.json");
  const bool fifos = test::MakeFifo(work_ / "fifo.json");
  struct Case {
    std::string report;
    std::string why;  // empty: the run goes on
    bool made = true;
  };
  const Case cases[] = {
      {"key.pem", "the signing key (--signing-key)"},
      {"./key.pem", "the signing key (--signing-key)"},
      {"key-alias.json", "the signing key (--signing-key)", hardLinks},
      {"filters.csv", "the filter file (--input-file)"},
      {logFile.string(), "the tool's log file"},
      {"../logs/PelkoPatchingTool.log.2", "the tool's log file"},
      {".PelkoPatchingTool.lock", "the run's lock file"},
      {"patch_system_aggregation.json", "a catalogue file the tool keeps in the working directory"},
      {"daily_sdk_resource_metadata.json", "a catalogue file the tool keeps in the working directory"},
      {"windows/1103/KB5034441/report.json", "in the download folder windows, which the tool owns"},
      {"windows/1103/KB5034441/metadata.json", "in the download folder windows, which the tool owns"},
      {"packages/report.json", "in the packages folder packages, which the tool owns"},
      {"link.json", "a symbolic link", links},
      {"fifo.json", "not a regular file", fifos},
      {"folder", "a folder"},
      // A file of its own beside the log is fine.
      {"../logs/report.json", ""},
  };
  // With --package and --signing-key the run has a key file and a packages folder of its own,
  // which puts both among the paths a report must not name.
  const std::vector<std::string> args = {"--get-system-patch", "--input-file", "filters.csv", "--package",
                                         "--signing-key",      "key.pem"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    if (!c.made) continue;
    std::vector<std::string> withReport = args;
    withReport.insert(withReport.end(), {"--report", c.report});
    server_.ClearRequests();
    // Taken before each run, so a report written over the key, by its own name or through its
    // alias, is noticed in that case.
    const std::string keyBefore = test::ReadFile(work_ / "key.pem");
    const int code = Run(withReport, "n\n", server_.BaseUrl());
    if (c.why.empty()) {
      EXPECT_EQ(code, 0);
      // The accepted path lies in the log's folder but is neither the log nor one of its numbered
      // companions. The run goes on to its prompt and is declined there.
      EXPECT_EQ(ReportQuery(dir_ / "logs" / "report.json", "r['result']"), "cancelled\n");
      continue;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(log_.Lines().back(), fmt::format("[ERROR] The report cannot be written to {}: it is {}. Give --report "
                                               "a file of its own.",
                                               c.report, c.why));
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_EQ(test::ReadFile(work_ / "key.pem"), keyBefore);
  }
  // The inputs, the link's target and the existing metadata have to be exactly as they were laid
  // out, and no report may have appeared in the folders the tool owns.
  EXPECT_EQ(test::ReadFile(work_ / "filters.csv"), "kb_id,os_id,architecture,tag\n5034441,80,x86_64,servers\n");
  EXPECT_EQ(test::ReadFile(work_ / "elsewhere.txt"), "not the tool's");
  EXPECT_EQ(test::ReadFile(work_ / "windows/1103/KB5034441/metadata.json"), "{}");
  EXPECT_FALSE(fs::exists(work_ / "windows/1103/KB5034441/report.json"));
  EXPECT_FALSE(fs::exists(work_ / "packages/report.json"));
  // The link has to be a link still: writing through a temporary and renaming it would have
  // replaced the link and left its target untouched.
  if (links) {
    EXPECT_TRUE(fs::is_symlink(work_ / "link.json"));
  }
  if (fifos) {
    EXPECT_TRUE(fs::is_fifo(work_ / "fifo.json"));
  }
}

// Presses Ctrl-C, in effect, the first time the run gets to `moment`.
class CtrlCAt final : public console::ProgressObserver {
 public:
  // The moments are recognized by a progress callback together with the name of the phase it
  // arrives in.
  enum class Moment { BodyBytesArrive, AnArchiveIsPacked };
  explicit CtrlCAt(Moment moment) : moment_(moment) {}
  // Remembers the phase, because the callbacks for bytes and items do not say which one they
  // belong to.
  void PhaseStarted(std::string_view phase, std::int64_t, std::optional<std::int64_t>) override {
    phase_ = std::string(phase);
  }
  void ItemStarted() override {}
  // Bytes moved in another phase do not count, so the interrupt falls into the installer download.
  // Later calls in the same phase merely request it again.
  void BytesMoved(std::int64_t) override {
    if (moment_ == Moment::BodyBytesArrive && phase_ == "Downloading") io::RequestInterrupt();
  }
  // An item of the packing phase is finished here, so the interrupt comes after the archive's work
  // but before the phase has ended.
  void ItemFinished() override {
    if (moment_ == Moment::AnArchiveIsPacked && phase_ == "Packing") io::RequestInterrupt();
  }
  // Cleared so that a callback outside any phase cannot match the name of the last one.
  void PhaseEnded() override { phase_.clear(); }

 private:
  Moment moment_;
  // Set and read on the thread that starts and ends the phases.
  std::string phase_;
};

// Standard input as the prompt finds it when Ctrl-C is pressed while it waits: the read ends
// with nothing.
class CtrlCAtThePrompt : public std::streambuf {
 protected:
  // The buffer has no characters, so the first read ends up here. It sets the interrupt and
  // reports end of input. To the prompt alone that would be an empty answer, which means yes, so
  // the run has to look at the interrupt before it goes on to download.
  int_type underflow() override {
    io::RequestInterrupt();
    return traits_type::eof();
  }
};

const std::string kInterruptedLine =
    "[WARNING] The run was interrupted. Run the same command again to continue where it stopped.";

TEST_F(RunTest, AnInterruptAtThePromptOrDuringPackingEndsWithItsCodeLineAndReportAndTheRerunPacks) {
  struct Case {
    const char* name;
    bool atPrompt;  // else once the first archive is packed
    std::string summary;  // result, flow stage, record outcomes
  };
  const Case cases[] = {
      {"at the prompt", true, "interrupted confirmation ['not downloaded']"},
      {"once the first archive is packed", false, "interrupted packing ['downloaded']"},
  };
  test::TestSigningKey key;
  const std::vector<std::string> args = {"--get-system-patch", "--input-file", "filters.csv", "--package",
                                         "--signing-key", key.Key().string(), "--report", "r.json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The packages and the installer of the previous case are removed, so that this case downloads
    // and packs again. The databases and the catalogue may stay.
    fs::remove_all(work_ / "packages");
    fs::remove_all(work_ / "windows/1103");
    CtrlCAtThePrompt pressed;
    // Only refers to `pressed`, which therefore has to be declared first and outlive it.
    std::istream promptInput(&pressed);
    std::istringstream yes("y\n");
    CtrlCAt packing(CtrlCAt::Moment::AnArchiveIsPacked);
    const std::size_t linesBefore = log_.Lines().size();
    // The observer is passed in both cases but acts only in the packing phase, which a run stopped
    // at the prompt never reaches. 130 is the shell convention for Ctrl-C: 128 plus 2, the number
    // of SIGINT.
    EXPECT_EQ(Run(args, c.atPrompt ? promptInput : yes, server_.BaseUrl(), &packing), 130);

    const auto all = log_.Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
    EXPECT_EQ(lines.back(), kInterruptedLine);
    EXPECT_EQ(std::ranges::count(lines, kInterruptedLine), 1);
    // An interrupt is neither an error nor a declined prompt, so neither of their lines may appear
    // beside its own warning.
    for (const std::string& line : lines) {
      EXPECT_FALSE(line.starts_with("[ERROR]")) << line;
      EXPECT_NE(line, "[INFO] Cancelled.");
    }
    EXPECT_EQ(ReportQuery(work_ / "r.json", "r['result'], r['flows'][0]['stage'], "
                                            "[x['outcome'] for x in r['flows'][0]['records']]"),
              c.summary + "\n");
    EXPECT_EQ(ReportQuery(work_ / "r.json", "r['exitCode'], r['lastError'], r['flows'][0]['packages']"),
              "130 None []\n");
    // No package, and no archive in the temp folder or beside it under any name.
    std::vector<std::string> packed;
    // The folder need not exist after an interrupt, and iterating over an absent one would throw.
    if (fs::exists(work_ / "packages/system")) {
      for (const auto& entry : fs::recursive_directory_iterator(work_ / "packages/system")) {
        packed.push_back(entry.path().lexically_relative(work_).generic_string());
      }
    }
    EXPECT_EQ(packed, std::vector<std::string>{});

    // The request is a flag of the whole process, so it has to be cleared or the rerun would find
    // it set and stop as well.
    io::ClearInterrupt();
    ASSERT_EQ(Run(args, "y\n", server_.BaseUrl()), 0);
    EXPECT_EQ(ReportQuery(work_ / "r.json", "r['result']"), "completed\n");
    const std::string checked = test::CheckPackages(work_ / "packages/system", key.PublicKey());
    // The package made by the rerun holds the one matching record, and its digest, signature and
    // members all verify.
    EXPECT_THAT(checked, HasSubstr("1 entries, digest ok, signature verified, members ok")) << checked;
  }
}

TEST_F(RunTest, AnInterruptedTransferKeepsItsBytesAndTheRerunFetchesOnlyTheRest) {
  // 10 of the installer's 25 bytes, "MZ install", arrive before the host holds the connection.
  constexpr std::size_t kCut = 10;
  // The host sends the first bytes, then holds the connection: the transfer is under way when
  // Ctrl-C comes, and nothing but the interrupt ends it.
  server_.ServeRanged("/downloads/kb5034441.msu", {.body = kInstaller, .etag = "\"v1\"", .breaks = 1,
                                                   .breakAfter = kCut, .holdAtBreak = std::chrono::minutes(10)});
  const std::vector<std::string> args = {"--get-system-patch", "--input-file", "filters.csv", "--report", "r.json"};
  CtrlCAt arriving(CtrlCAt::Moment::BodyBytesArrive);
  EXPECT_EQ(Run(args, "y\n", server_.BaseUrl(), &arriving), 130);

  const fs::path file = work_ / "windows/1103/id-1/kb5034441.msu";
  // The final name must not exist while the content is incomplete; what arrived lies beside it
  // under ".partial".
  EXPECT_FALSE(fs::exists(file));
  // These bytes are kept because the host sent an ETag by which a later request can tell that the
  // file is still the same. The stalled transfer, which had no validator, keeps nothing.
  EXPECT_EQ(test::ReadFile(file.string() + ".partial"), kInstaller.substr(0, kCut));
  const auto lines = log_.Lines();
  EXPECT_EQ(lines.back(), kInterruptedLine);
  // The stopped record is neither a result nor a failure, and the transfer is not tried again.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("Patch ID: id-1")));
    EXPECT_THAT(line, Not(HasSubstr("failed to download")));
    EXPECT_THAT(line, Not(HasSubstr("Attempt")));
  }
  EXPECT_EQ(ReportQuery(work_ / "r.json", "r['result'], r['exitCode'], r['flows'][0]['stage'], "
                                          "[(x['outcome'], x['size'], x['digest'], x['path']) "
                                          "for x in r['flows'][0]['records']]"),
            "interrupted 130 download [('interrupted', None, None, None)]\n");

  // The flag has to be down before the same command is run again.
  io::ClearInterrupt();
  EXPECT_EQ(Run(args, "y\n", server_.BaseUrl()), 0);
  EXPECT_EQ(test::ReadFile(file), kInstaller);
  // The first request asks for no range, recorded as an empty string. The second asks for
  // "bytes=10-", so the ten bytes already there are not sent again.
  EXPECT_EQ(server_.RangesAsked("/downloads/kb5034441.msu"),
            (std::vector<std::string>{"", fmt::format("bytes={}-", kCut)}));
  EXPECT_EQ(ReportQuery(work_ / "r.json", "r['result'], r['flows'][0]['records'][0]['outcome']"),
            "completed downloaded\n");
}

// The application flow against the generated sample store: installers behind a token, a
// redirect and a Content-Disposition, and Office packages from the CDN and the file list.
class AppRunTest : public ::testing::Test {
 protected:
  // The generated store contains links with the server's address in them, so it is made here in
  // the body, when server_ already exists, and served by that same server.
  AppRunTest() {
    fs::create_directories(work_);
    const std::string generate = "python3 " + test::ShellQuote((kSource / "tools/make_sample_store.py").string()) +
                                 " --base-url " + test::ShellQuote(server_.BaseUrl()) + " --out " +
                                 test::ShellQuote((dir_ / "store").string());
    auto made = test::RunCommand(generate, true);
    // An EXPECT, because GoogleTest's fatal assertions return from the function they stand in and
    // cannot be used in a constructor.
    EXPECT_EQ(made.exitCode, 0) << made.output;
    test::ServeSampleStore(server_, dir_ / "store");
    for (const char* csv : {"sample-app-filters-manual.csv", "sample-filters-both-manual.csv"}) {
      fs::copy_file(kSource / "tools" / csv, work_ / csv);
    }
  }

  int Run(const std::vector<std::string>& args, const std::string& input) {
    test::ScopedCurrentDir cwd(work_);
    std::istringstream in(input);
    RunEnvironment env;
    // Standard output and standard error both go to out_, so one search there covers everything
    // the command line prints.
    env.cli = CliIo{.out = [this](std::string_view text) { out_ += text; },
                    .err = [this](std::string_view text) { out_ += text; },
                    .today = "20251008"};
    env.input = &in;
    // Every host the tool knows points at the one loopback server, and the token is the one the
    // generated store expects.
    env.settings = Settings{.resourceStoreUrl = server_.BaseUrl(),
                                   .packageStoreUrl = server_.BaseUrl() + "/sample-bucket",
                                   .officeCdnUrl = server_.BaseUrl(),
                                   .officeFilelistUrl = server_.BaseUrl(),
                                   .caFile = "",
                                   .caDir = "",
                                   .downloadToken = test::SampleStoreToken(dir_ / "store")};
    env.clocks = test::FixedClocks();
    env.http = std::make_unique<net::HttpClient>();
    // Retries go ahead without waiting, and unlike in RunTest the waits are not recorded.
    env.retryWait = [](std::chrono::seconds) {};
    return runTool(args, env);
  }

  const fs::path kSource = PELKO_SOURCE_DIR;
  test::TempDir dir_;
  fs::path work_ = dir_ / "work";
  test::LogCapture log_{dir_ / "logs"};
  test::TestServer server_;
  std::string out_;
};

TEST_F(AppRunTest, ManualLayoutDownloadsBuildsOfficePackagesAndPacksAVerifiedAppPackage) {
  test::TestSigningKey key;
  const int code = Run({"--get-app-patch", "--input-file", "sample-app-filters-manual.csv", "--package",
                        "--signing-key", key.Key().string()},
                       "y\n");
  const std::vector<std::string> lines = log_.Lines();
  // Joined into one text for searches that should cover all lines and for the failure messages.
  const std::string all = fmt::format("{}", fmt::join(lines, "\n"));
  ASSERT_EQ(code, 0) << all;
  EXPECT_TRUE(InOrder(lines, {"[INFO] Checking 3rd apps patch database...", "[INFO] Patch found results:",
                              "[INFO] -------------------------------------",
                              "[INFO] Press Enter or 'y' to download (any other key to cancel): ",
                              "[INFO] Packing app patches...", "[INFO] Patch installer downloads completed.",
                              "[INFO] Process completed."}))
      << all;
  EXPECT_THAT(all, HasSubstr("patches.\n"));
  EXPECT_THAT(all, Not(HasSubstr("Packing system patches")));
  EXPECT_FALSE(fs::exists(work_ / "windows" / "1103"));
  // The token reaches the host and no line of the run.
  EXPECT_THAT(all, Not(HasSubstr(test::SampleStoreToken(dir_ / "store"))));
  EXPECT_THAT(out_, Not(HasSubstr(test::SampleStoreToken(dir_ / "store"))));

  // Every installer lies in its record's folder beside its metadata.json; Office records hold an archive.
  int installers = 0;
  int officePackages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(work_ / "windows")) {
    // Every record folder has a metadata.json, but so has the databases folder, which holds no
    // record and is passed over.
    if (entry.path().filename() != "metadata.json" || entry.path().parent_path().filename() == "databases") continue;
    const fs::path rel = fs::relative(entry.path().parent_path(), work_ / "windows");
    EXPECT_EQ(std::distance(rel.begin(), rel.end()), 5) << rel;
    const std::string sig = rel.begin()->string();
    // Records under these four folders count as Office packages. Their file is an archive built by
    // the tool rather than a downloaded installer, so it gets a check of its own.
    if (sig == "3029" || sig == "3242" || sig == "3244" || sig == "3676") {
      ++officePackages;
      // The file name comes from the record's metadata.json, next to which it has to lie. Python's
      // testzip() gives None when every member's checksum is right.
      auto zipOk = test::RunCommand("python3 -c 'import json,sys,zipfile,os; m=json.load(open(sys.argv[1])); "
                                    "z=zipfile.ZipFile(os.path.join(os.path.dirname(sys.argv[1]), m[\"filename\"])); "
                                    "n=z.namelist(); print(z.testzip(), \"setup.exe\" in n, \"config.xml\" in n)' " +
                                        test::ShellQuote(entry.path().string()),
                                    true);
      EXPECT_EQ(zipOk.output, "None True True\n") << rel;
    } else {
      ++installers;
    }
  }
  // Lower bounds only, which keep the loop above from passing on an almost empty folder. The exact
  // number is checked below against the package's entries.
  EXPECT_GE(installers, 3) << all;
  EXPECT_GE(officePackages, 1) << all;

  // One package under packages/app whose manifest and archive verify, one entry per downloaded patch.
  const std::string report = test::CheckPackages(work_ / "packages" / "app", key.PublicKey());
  EXPECT_THAT(report, HasSubstr("digest ok, signature verified, members ok")) << report;
  // Each record folder found on disk has to be one entry in the package, Office records included.
  EXPECT_THAT(report, HasSubstr(fmt::format("{} entries", installers + officePackages))) << report;
  EXPECT_FALSE(fs::exists(work_ / "packages" / "system"));
  // The folder in which the archive was put together is gone once the package is finished.
  EXPECT_FALSE(fs::exists(work_ / "packages" / "app" / "temp"));
}

TEST_F(AppRunTest, ReportShowsLinksWithThePlaceholderAndNeverTheToken) {
  ASSERT_EQ(Run({"--get-app-patch", "--input-file", "sample-app-filters-manual.csv", "--report", "report.json"}, "y\n"),
            0);
  const std::string token = test::SampleStoreToken(dir_ / "store");
  // Every text contains the empty string, so with an empty token the next check would fail without
  // saying anything about the report.
  ASSERT_FALSE(token.empty());
  EXPECT_THAT(test::ReadFile(work_ / "report.json"), Not(HasSubstr(token)));
  // Links behind the token keep its placeholder; every record came down or was there already.
  EXPECT_EQ(ReportQuery(work_ / "report.json",
                        "any('<marvek_token>' in x['link'] for x in r['flows'][0]['records']), "
                        "sorted(set(x['outcome'] for x in r['flows'][0]['records'])), "
                        "all(os.path.isfile(os.path.join(os.path.dirname(sys.argv[1]), x['path'])) "
                        "for x in r['flows'][0]['records'])"),
            "True ['downloaded'] True\n");
}

TEST_F(AppRunTest, DecliningTheAppPromptDownloadsNothing) {
  EXPECT_EQ(Run({"--get-app-patch", "--input-file", "sample-app-filters-manual.csv"}, "n\n"), 0);
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_TRUE(InOrder(lines, {"[INFO] Press Enter or 'y' to download (any other key to cancel): ",
                              "[INFO] Cancelled."}));
  EXPECT_EQ(lines.back(), "[INFO] Cancelled.");
  // The databases are fetched before the prompt, so their folder exists after declining; anything
  // beside it would be a download that went ahead.
  for (const auto& entry : fs::directory_iterator(work_ / "windows")) {
    EXPECT_EQ(entry.path().filename(), "databases");
  }
}

TEST_F(AppRunTest, BothSwitchesRunTheSystemFlowFirstEachWithItsPrompt) {
  // Both prompts answered: the system flow downloads first, then the application flow.
  EXPECT_EQ(Run({"--get-system-patch", "--get-app-patch", "--input-file", "sample-filters-both-manual.csv"},
                "y\ny\n"),
            0);
  std::vector<std::string> lines = log_.Lines();
  EXPECT_TRUE(InOrder(lines, {"[INFO] Checking patch system aggregation...",
                              "[INFO] Press Enter or 'y' to download (any other key to cancel): ",
                              "[INFO] Checking 3rd apps patch database...",
                              "[INFO] Press Enter or 'y' to download (any other key to cancel): ",
                              "[INFO] Patch installer downloads completed."}))
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(fs::exists(work_ / "windows" / "1103"));

}

TEST_F(AppRunTest, DecliningTheSystemPromptEndsTheRunBeforeTheAppFlow) {
  // Declining ends the whole run and not only the system flow. The input holds a single answer; a
  // second prompt would meet the end of input, which counts as yes, and start the application
  // downloads.
  EXPECT_EQ(Run({"--get-system-patch", "--get-app-patch", "--input-file", "sample-filters-both-manual.csv"}, "n\n"),
            0);
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(lines.back(), "[INFO] Cancelled.");
  EXPECT_EQ(std::ranges::count(lines, "[INFO] Checking 3rd apps patch database..."), 0);
  EXPECT_EQ(std::ranges::count(lines, "[INFO] Patch installer downloads completed."), 0);
}

// An exception that leaves a thread, or a terminate from anywhere, must not end the process as
// the runtime would (abort: no word, and on Windows exit code 3): one line and exit code 1.
TEST(UnexpectedEndDeathTest, AnExceptionLeavingAThreadEndsTheProcessWithALineAndCodeOne) {
  // EXPECT_EXIT runs the statement in a child process, so replacing the terminate handler and
  // ending the process leave this one alone. An exception leaving a thread's function calls that
  // handler, and the pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        std::set_terminate(endUnexpectedly);
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      ::testing::ExitedWithCode(1), "\\[ERROR\\] The run ended unexpectedly: disk on fire");
  // Here terminate is called with no exception in flight, so there is no what() to quote and the
  // line gives a fixed reason instead.
  EXPECT_EXIT(
      {
        std::set_terminate(endUnexpectedly);
        std::terminate();
      },
      ::testing::ExitedWithCode(1), "The run ended unexpectedly: the runtime ended it");
}

}  // namespace
}  // namespace pelko
