#include "sync/db_packages.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "support/fixed_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "sync/file_sync.h"
#include "sync/sdk_metadata.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class DatabasePackagesTest : public ::testing::Test {
 protected:
  std::string StoreUrl() const { return server.BaseUrl() + "/bucket"; }
  static std::string StorePath(const DatabasePackage& package) {
    return "/bucket/" + std::string(package.storePath);
  }
  static std::string Body(const DatabasePackage& package) { return "package " + std::string(package.fileName); }
  void ServeAll() {
    for (const auto& package : databasePackages) server.Serve(StorePath(package), {.body = Body(package)});
  }
  fs::path Packages() const { return dir / "out" / "packages"; }

  test::TempDir dir;
  test::LogCapture log{dir / "logs"};
  test::TestServer server;
  net::HttpClient client;
};

TEST_F(DatabasePackagesTest, FetchesAllFourReplacingEarlierCopies) {
  ServeAll();
  test::WriteFile(Packages() / "patch.zip", "last week's package");

  downloadDatabasePackages(StoreUrl(), Packages(), client);

  for (const auto& package : databasePackages) {
    EXPECT_EQ(test::ReadFile(Packages() / package.fileName), Body(package));
  }
  std::vector<std::string> paths;
  for (const auto& request : server.Requests()) paths.push_back(request.path);
  EXPECT_THAT(paths, UnorderedElementsAre("/bucket/production/patch/patch.zip", "/bucket/production/patch/patch.yml",
                                          "/bucket/production/vulnerability/vulnerability.zip",
                                          "/bucket/production/vulnerability/vulnerability.yml"));
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] Downloading databases packages..."));
}

TEST_F(DatabasePackagesTest, TheFourFetchesRunAtTheSameTime) {
  // Each answer waits until all four requests have arrived, which only happens when the
  // fetches overlap; the bound only keeps a sequential fetcher from hanging the test.
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  for (const auto& package : databasePackages) {
    server.Handle(StorePath(package), [&, body = Body(package)](const test::RecordedRequest&) {
      std::unique_lock lock(mutex);
      ++waiting;
      arrived.notify_all();
      bool all = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= 4; });
      return test::TestResponse{.status = all ? 200 : 500, .body = body};
    });
  }

  downloadDatabasePackages(StoreUrl(), Packages(), client);

  for (const auto& package : databasePackages) {
    EXPECT_EQ(test::ReadFile(Packages() / package.fileName), Body(package));
  }
}

// The phase's four threads end after each run, and the client's handles go on to the next
// requests. On Windows a buffer each thread kept in thread-local storage was freed from freed
// memory as its thread ended (the runtime frees that storage first), and within a few dozen
// runs a later request or thread end broke on the damaged heap.
TEST_F(DatabasePackagesTest, ManyRunsOfThePhaseLeaveTheClientWhole) {
  ServeAll();
  constexpr int kRuns = 100;
  for (int run = 0; run < kRuns; ++run) {
    downloadDatabasePackages(StoreUrl(), Packages(), client);
    for (const auto& package : databasePackages) {
      ASSERT_EQ(test::ReadFile(Packages() / package.fileName), Body(package)) << "run " << run;
    }
  }
  EXPECT_EQ(server.Requests().size(), kRuns * databasePackages.size());
}

TEST_F(DatabasePackagesTest, FailedFetchRemovesWhatIsAtTheTarget) {
  struct Case {
    const char* name;
    bool earlierCopy;
    std::function<void(test::TestServer&, const std::string&)> setUp;
    std::string error;  // beginning of the fetch error
  };
  const fs::path target = Packages() / "patch.yml";
  const std::vector<Case> cases = {
      {"404 without an earlier copy: the failed delete is a warning", false,
       [](test::TestServer& s, const std::string& p) { s.Serve(p, {.status = 404}); },
       "bad status downloading " + StoreUrl() + "/production/patch/patch.yml: 404 Not Found"},
      {"404 with an earlier copy: the copy goes", true,
       [](test::TestServer& s, const std::string& p) { s.Serve(p, {.status = 404}); },
       "bad status downloading " + StoreUrl() + "/production/patch/patch.yml: 404 Not Found"},
      {"body broken off: the partial file goes", true,
       [](test::TestServer& s, const std::string& p) {
         s.ServeStream(p, {.body = std::string(4000, 'y'), .declaredLength = 80000});
       },
       "failed to write to file " + target.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeAll();
    c.setUp(server, "/bucket/production/patch/patch.yml");
    fs::remove_all(Packages());
    if (c.earlierCopy) test::WriteFile(target, "earlier");
    const auto before = log.Lines().size();

    downloadDatabasePackages(StoreUrl(), Packages(), client);

    EXPECT_FALSE(fs::exists(target));
    for (const auto& package : databasePackages) {
      if (package.fileName != "patch.yml") {
        EXPECT_EQ(test::ReadFile(Packages() / package.fileName), Body(package));
      }
    }
    auto lines = log.Lines();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    const bool warned = !c.earlierCopy;
    ASSERT_EQ(added.size(), warned ? 3u : 2u);
    EXPECT_EQ(added[0], "[INFO] Downloading databases packages...");
    if (warned) {
      EXPECT_EQ(added[1], "[WARNING] Failed to remove failed download " + target.string() + ": remove " +
                              target.string() + ": No such file or directory");
    }
    EXPECT_THAT(added.back(), StartsWith("[ERROR] Failed to download patch.yml: " + c.error));
  }
}

// A run killed while a package is under way must not leave part of it under the package's name:
// the bytes go to a temporary beside it, renamed only once whole. The transfer stalls after
// more than a file buffer has reached the disk, which is when a kill would strike; the
// temporary a killed run left is swept by the next one.
TEST_F(DatabasePackagesTest, APackageUnderWayIsNeverUnderItsFinalName) {
  const fs::path stale = Packages() / "patch.zip.0badcafe.part";
  test::WriteFile(stale, "a killed run's half package");
  auto stalling = std::make_unique<test::TestServer>();
  for (const auto& package : databasePackages) stalling->Serve(StorePath(package), {.body = Body(package)});
  stalling->ServeStream("/bucket/production/patch/patch.zip",
                        {.body = std::string(1 << 20, 'z'), .chunkSize = 600 * 1024,
                         .delayBetweenChunks = std::chrono::minutes(5)});
  // The address is taken here: the server goes away below while the phase still runs.
  const std::string storeUrl = stalling->BaseUrl() + "/bucket";
  std::thread phase([&] { downloadDatabasePackages(storeUrl, Packages(), client); });

  // Until the first piece is on disk under some name in the folder.
  const auto bytesOnDisk = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Packages(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("patch.zip") && entry.path() != stale && entry.file_size(ec) >= 256 * 1024) return true;
    }
    return false;
  };
  for (int i = 0; i < 600 && !bytesOnDisk(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(bytesOnDisk());
  EXPECT_FALSE(fs::exists(Packages() / "patch.zip"));
  EXPECT_FALSE(fs::exists(stale));

  stalling.reset();  // the stalled transfer breaks off
  phase.join();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(Packages())) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, UnorderedElementsAre("patch.yml", "vulnerability.zip", "vulnerability.yml"));
  EXPECT_THAT(log.Lines().back(), StartsWith("[ERROR] Failed to download patch.zip: "));
}

TEST_F(DatabasePackagesTest, UncreatableFolderIsReportedAndThePhaseGoesOn) {
  ServeAll();
  test::WriteFile(Packages(), "a file where the folder belongs");

  downloadDatabasePackages(StoreUrl(), Packages(), client);

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_THAT(lines[0], StartsWith("[ERROR] Error creating output directory: "));
  EXPECT_EQ(lines[1], "[INFO] Downloading databases packages...");
  const std::string inside = (Packages() / "").string();  // with the platform's separator
  int warnings = 0, errors = 0;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].starts_with("[WARNING] Failed to remove failed download " + inside)) ++warnings;
    if (lines[i].starts_with("[ERROR] Failed to download ") &&
        lines[i].find(": failed to create file " + inside) != std::string::npos) {
      ++errors;
    }
  }
  EXPECT_EQ(warnings, 4);
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(test::ReadFile(Packages()), "a file where the folder belongs");
}

TEST_F(DatabasePackagesTest, ResourcePhasesNeverAskTheObjectStore) {
  // Without --package only the resource phases run; they address the resource store alone.
  ServeAll();
  const std::string prefix = "/tarvin/windows/daily_update_resource/";
  server.Serve(prefix + "daily_sdk_resource_metadata.json", {.body = R"({"patch.dat": {"sha256": "ab"}})"});
  for (auto name : dbFiles) server.Serve(prefix + std::string(name), {.body = "x"});
  server.Serve(prefix + std::string(systemCatalogueFile), {.body = "x"});
  const ResourceLocation location{server.BaseUrl(), ""};

  auto fetched = fetchSdkMetadata(location, client, dir.path());
  ASSERT_TRUE(fetched.has_value());
  SDKMetadata metadata = std::move(*fetched);
  auto hasher = crypto::Hasher::Sha256();
  hasher.Update("x");
  const std::string digestOfX = hasher.HexDigest().value();
  metadata["patch.dat"].SHA256 = digestOfX;  // no local copy yet: fetched
  metadata[std::string(systemCatalogueFile)].SHA256 = digestOfX;
  const ResourceIo io{client, test::FixedClock(), [](std::chrono::seconds) {}};
  ASSERT_TRUE(updateDatabaseFiles(location, dir / "out" / "windows" / "databases", metadata, io));
  auto refreshed = updateCatalogueFile(location, systemCatalogueFile, metadata, io, dir.path());
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_FALSE(refreshed->kept.has_value());

  ASSERT_FALSE(server.Requests().empty());
  for (const auto& request : server.Requests()) EXPECT_THAT(request.path, StartsWith(prefix));
  EXPECT_FALSE(fs::exists(Packages()));
}

}  // namespace
}  // namespace pelko
