// The built binary killed in the middle of a large installer (application or system): the next
// run fetches only the bytes that are missing, and the installer verifies.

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

TEST(ResumeRunTest, ASystemInstallerKilledMidTransferIsNeverUnderItsNameAndTheNextRunContinuesIt) {
  constexpr std::size_t kSize = 8u << 20;
  constexpr std::size_t kCut = 6u << 20;
  test::TempDir dir;
  test::TestServer server;
  const fs::path store = dir / "store";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  test::ServeSampleStore(server, store);
  const std::string file = "windows11.0-kb5034123-x64.msu";
  ProcessResult grown =
      test::EditSampleDescription(kGrow, dir / "store.json", dir.path(), {file, std::to_string(kSize)});
  ASSERT_EQ(grown.exitCode, 0) << grown.err;
  ProcessResult generated = test::GenerateSampleStore(server.BaseUrl(), store, dir.path(), dir / "store.json");
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  const std::map<std::string, std::string> env = test::SampleStoreSettings(generated);

  // The first run's transfer stops part-way and holds the connection: the run is killed while
  // the download is under way, once some of it reached the disk.
  const std::string path = "/downloads/2024/01/" + file;
  const fs::path served = store / path.substr(1);
  ASSERT_EQ(fs::file_size(served), kSize);
  server.ServeRanged(path, {.body = test::ReadFile(served), .etag = "\"kb5034123\"", .breaks = 1,
                            .breakAfter = kCut, .holdAtBreak = std::chrono::seconds(30)});
  test::WriteFile(work / "filters.csv", "kb_id,os_id,architecture,tag\n5034123,76,x86_64,win11-workstations\n");
  const fs::path folder = work / "windows/1103/a8e2a19d-8448-4601-b4ee-65c7a4466239";
  const std::string partial = (folder / (file + ".partial")).string();
  const std::string tool = test::ShellQuote(PELKO_TOOL_BINARY);
  ProcessResult killed = test::RunProcess(
      "/bin/sh",
      {"-c", tool + " --get-system-patch --input-file filters.csv </dev/null >first.out 2>&1 & pid=$!\n"
                    "i=0; until [ \"$(stat -c %s " + test::ShellQuote(partial) + " 2>/dev/null || echo 0)\" -ge " +
                    std::to_string(1u << 20) + " ]; do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; done\n"
                    "kill -KILL $pid; wait $pid; echo $?"},
      work, std::nullopt, env);
  EXPECT_EQ(killed.out, "137\n") << test::ReadFile(work / "first.out");
  EXPECT_FALSE(fs::exists(folder / file));
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(folder / (file + ".partial.validator")));
  const std::uintmax_t kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, kCut);

  ProcessResult second = test::RunProcess(PELKO_TOOL_BINARY, {"--get-system-patch", "--input-file", "filters.csv"},
                                          work, "\n", env);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_NE(test::ForwardSlashes(second.out)
                .find("Result: Successfully downloaded: windows/1103/a8e2a19d-8448-4601-b4ee-65c7a4466239/" + file),
            std::string::npos)
      << second.out;
  std::vector<std::string> ranges;
  for (const test::RecordedRequest& r : server.Requests()) {
    if (r.path == path) ranges.push_back(r.Header("Range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
  const auto digest = [](const fs::path& f) { return test::RunCommand("sha1sum < " + test::ShellQuote(f)).output; };
  EXPECT_EQ(digest(folder / file), digest(served));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));
}

}  // namespace
}  // namespace pelko
