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

class ResumeRunTest : public ::testing::Test {
 protected:
  // Generates the sample store with installer `file` grown to `size` bytes, served at `path` as a
  // host that can continue it, whose first answer stops after `cut` bytes and holds the
  // connection open for `hold`.
  void ServeGrown(const std::string& file, std::size_t size, const std::string& path, std::size_t cut,
                  std::chrono::milliseconds hold = {}) {
    fs::create_directories(work_);
    test::ServeSampleStore(server_, store_);
    ProcessResult grown =
        test::EditSampleDescription(kGrow, dir_ / "store.json", dir_.path(), {file, std::to_string(size)});
    ASSERT_EQ(grown.exitCode, 0) << grown.err;
    ProcessResult generated = test::GenerateSampleStore(server_.BaseUrl(), store_, dir_.path(), dir_ / "store.json");
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    env_ = test::SampleStoreSettings(generated);
    served_ = store_ / path.substr(1);
    ASSERT_EQ(fs::file_size(served_), size);
    server_.ServeRanged(path, {.body = test::ReadFile(served_), .etag = "\"" + file + "\"", .breaks = 1,
                               .breakAfter = cut, .holdAtBreak = hold});
  }

  // Starts the tool with `flowOption` and filters.csv, and kills it once the shell condition
  // `until` holds (or after a minute); gives what the shell reported of the kill.
  ProcessResult RunAndKill(const std::string& flowOption, const std::string& until) {
    return test::RunProcess(
        "/bin/sh",
        {"-c", test::ShellQuote(PELKO_TOOL_BINARY) + " " + flowOption +
                   " --input-file filters.csv </dev/null >first.out 2>&1 & pid=$!\n"
                   "i=0; until " + until + "; do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; done\n"
                   "kill -KILL $pid; wait $pid; echo $?"},
        work_, std::nullopt, env_);
  }

  ProcessResult RunAgain(const std::string& flowOption) {
    return test::RunProcess(PELKO_TOOL_BINARY, {flowOption, "--input-file", "filters.csv"}, work_, "\n", env_);
  }

  // The output of `program` (sha1sum, sha256sum) over `file`.
  static std::string Digest(const char* program, const fs::path& file) {
    return test::RunCommand(std::string(program) + " < " + test::ShellQuote(file)).output;
  }

  test::TempDir dir_;
  test::TestServer server_;
  const fs::path store_ = dir_ / "store";
  const fs::path work_ = dir_ / "work";
  std::map<std::string, std::string> env_;
  fs::path served_;
};

TEST_F(ResumeRunTest, AKilledRunsNextRunFetchesOnlyTheMissingBytesOfALargeInstaller) {
  constexpr std::size_t kInstallerSize = 200u << 20;
  constexpr std::size_t kBrokenAfter = 120u << 20;
  const std::string path = "/downloads/apps/7z2408-x64.exe";
  ASSERT_NO_FATAL_FAILURE(ServeGrown("7z2408-x64.exe", kInstallerSize, path, kBrokenAfter));

  // The first run's transfer breaks off; the run is killed while it waits to try again.
  test::WriteFile(work_ / "filters.csv", "name,architecture,language,product_release_id,channel,exclude_apps\n"
                                         "7-Zip,64-bit,en-US,,,\n");
  ProcessResult killed = RunAndKill("--get-app-patch", "grep -q 'Attempt 1' first.out");
  EXPECT_EQ(killed.out, "137\n") << test::ReadFile(work_ / "first.out");
  const fs::path folder = work_ / "windows/1045/101/24.08/64-bit/en-US";
  EXPECT_EQ(fs::file_size(folder / "7z2408-x64.exe.partial"), kBrokenAfter);
  EXPECT_FALSE(fs::exists(folder / "7z2408-x64.exe"));

  ProcessResult second = RunAgain("--get-app-patch");
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(server_.RangesAsked(path), (std::vector<std::string>{"", "bytes=" + std::to_string(kBrokenAfter) + "-"}));
  EXPECT_EQ(Digest("sha256sum", folder / "7z2408-x64.exe"), Digest("sha256sum", served_));
  EXPECT_FALSE(fs::exists(folder / "7z2408-x64.exe.partial"));
}

TEST_F(ResumeRunTest, ASystemInstallerKilledMidTransferIsNeverUnderItsNameAndTheNextRunContinuesIt) {
  constexpr std::size_t kSize = 8u << 20;
  constexpr std::size_t kCut = 6u << 20;
  const std::string file = "windows11.0-kb5034123-x64.msu";
  const std::string path = "/downloads/2024/01/" + file;
  // The transfer stops part-way and holds its connection: the run is killed while the download
  // is under way, once some of it reached the disk.
  ASSERT_NO_FATAL_FAILURE(ServeGrown(file, kSize, path, kCut, std::chrono::seconds(30)));
  test::WriteFile(work_ / "filters.csv", "kb_id,os_id,architecture,tag\n5034123,76,x86_64,win11-workstations\n");
  const std::string id = "a8e2a19d-8448-4601-b4ee-65c7a4466239";
  const fs::path folder = work_ / "windows/1103" / id;
  const fs::path partial = folder / (file + ".partial");
  ProcessResult killed = RunAndKill("--get-system-patch", "[ \"$(stat -c %s " + test::ShellQuote(partial) +
                                                              " 2>/dev/null || echo 0)\" -ge 1048576 ]");
  EXPECT_EQ(killed.out, "137\n") << test::ReadFile(work_ / "first.out");
  EXPECT_FALSE(fs::exists(folder / file));
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(folder / (file + ".partial.validator")));
  const std::uintmax_t kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, kCut);

  ProcessResult second = RunAgain("--get-system-patch");
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_NE(test::ForwardSlashes(second.out).find("Result: Successfully downloaded: windows/1103/" + id + "/" + file),
            std::string::npos)
      << second.out;
  EXPECT_EQ(server_.RangesAsked(path), (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(Digest("sha1sum", folder / file), Digest("sha1sum", served_));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));
}

}  // namespace
}  // namespace pelko
