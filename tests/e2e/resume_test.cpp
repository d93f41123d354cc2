// The built binary killed in the middle of a large application installer: the next run fetches
// only the bytes that are missing, and the installer verifies.

#include <gtest/gtest.h>

#include <map>

#include "support/command.h"
#include "support/process.h"
#include "support/sample_store.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

constexpr std::size_t kInstallerSize = 200u << 20;
constexpr std::size_t kBrokenAfter = 120u << 20;

// The sample store's description with one installer (sys.argv[3]) grown to sys.argv[4] bytes.
constexpr char kGrow[] = R"(
def grow(node):
    if isinstance(node, dict):
        if node.get("file") == sys.argv[3]: node["size"] = int(sys.argv[4])
        for value in node.values(): grow(value)
    elif isinstance(node, list):
        for value in node: grow(value)
grow(d)
)";

TEST(ResumeRunTest, AKilledRunsNextRunFetchesOnlyTheMissingBytesOfALargeInstaller) {
  test::TempDir dir;
  test::TestServer server;
  const fs::path store = dir / "store";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  test::ServeSampleStore(server, store);
  ProcessResult grown = test::EditSampleDescription(kGrow, dir / "store.json", dir.path(),
                                                     {"7z2408-x64.exe", std::to_string(kInstallerSize)});
  ASSERT_EQ(grown.exitCode, 0) << grown.err;
  ProcessResult generated = test::GenerateSampleStore(server.BaseUrl(), store, dir.path(), dir / "store.json");
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  const std::map<std::string, std::string> env = test::SampleStoreSettings(generated);

  // The first run's transfer breaks off; the run is killed while it waits to try again.
  const std::string path = "/downloads/apps/7z2408-x64.exe";
  const fs::path served = store / "downloads/apps/7z2408-x64.exe";
  ASSERT_EQ(fs::file_size(served), kInstallerSize);
  server.ServeRanged(path, {.body = test::ReadFile(served), .etag = "\"7z-2408\"", .breaks = 1,
                            .breakAfter = kBrokenAfter});
  test::WriteFile(work / "filters.csv", "name,architecture,language,product_release_id,channel,exclude_apps\n"
                                        "7-Zip,64-bit,en-US,,,\n");
  const std::string tool = test::ShellQuote(PELKO_TOOL_BINARY);
  ProcessResult killed = test::RunProcess(
      "/bin/sh",
      {"-c", tool + " --get-app-patch --input-file filters.csv </dev/null >first.out 2>&1 & pid=$!\n"
                    "i=0; until grep -q 'Attempt 1' first.out; do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; "
                    "done\n"
                    "kill -KILL $pid; wait $pid; echo $?"},
      work, std::nullopt, env);
  EXPECT_EQ(killed.out, "137\n") << test::ReadFile(work / "first.out");
  const fs::path folder = work / "windows/1045/101/24.08/64-bit/en-US";
  EXPECT_EQ(fs::file_size(folder / "7z2408-x64.exe.partial"), kBrokenAfter);
  EXPECT_FALSE(fs::exists(folder / "7z2408-x64.exe"));

  ProcessResult second = test::RunProcess(PELKO_TOOL_BINARY, {"--get-app-patch", "--input-file", "filters.csv"},
                                          work, "\n", env);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  std::vector<std::string> ranges;
  for (const test::RecordedRequest& r : server.Requests()) {
    if (r.path == path) ranges.push_back(r.Header("Range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(kBrokenAfter) + "-"}));
  const auto digest = [](const fs::path& file) {
    return test::RunCommand("sha256sum < " + test::ShellQuote(file)).output;
  };
  EXPECT_EQ(digest(folder / "7z2408-x64.exe"), digest(served));
  EXPECT_FALSE(fs::exists(folder / "7z2408-x64.exe.partial"));
}

}  // namespace
}  // namespace pelko
