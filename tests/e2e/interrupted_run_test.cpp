// Ctrl-C as the built binary receives it, a SIGINT: during a transfer, during packing, and twice.
// The interrupted run ends with its own exit code and line, leaves nothing half-made under a final
// name, and the next run finishes with every package verifying.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/process.h"
#include "support/sample_store.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ProcessResult;

const fs::path kTool = test::ProgramUnderTest("PELKO_TEST_TOOL", PELKO_TOOL_BINARY);
const fs::path kVerifier = test::ProgramUnderTest("PELKO_TEST_VERIFIER", PELKO_VERIFY_BINARY);

const std::string kInterruptedLine =
    "[WARNING] The run was interrupted. Run the same command again to continue where it stopped.";

// The sample store's description with the system installers named in sys.argv[4:] grown to
// sys.argv[3] bytes; `compressible` ones are text that Deflate works on.
constexpr char kGrow[] = R"(
for patch in d["system_patches"]:
    if patch["file"] in sys.argv[4:]:
        patch["size"] = int(sys.argv[3])
        patch["compressible"] = True
)";

class InterruptedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::WindowsUnderTest()) {
      GTEST_SKIP() << "no console control event is sent to the Windows build under Wine: a signal to the Wine "
                      "process is not a console's Ctrl-C, and a console read is not ended by it; the handler's own "
                      "path runs in interrupt_test among the Windows unit tests";
    }
    fs::create_directories(work_);
    test::ServeSampleStore(server_, store_);
  }

  // Generates the store with `files` grown to `size` bytes of text, and sets the filter file to
  // `filterRows` (system filter rows in the manual layout).
  void MakeStore(std::size_t size, const std::vector<std::string>& files, const std::string& filterRows) {
    std::vector<std::string> args = {std::to_string(size)};
    args.insert(args.end(), files.begin(), files.end());
    ProcessResult grown = test::EditSampleDescription(kGrow, dir_ / "store.json", dir_.path(), args);
    ASSERT_EQ(grown.exitCode, 0) << grown.err;
    ProcessResult generated = test::GenerateSampleStore(server_.BaseUrl(), store_, dir_.path(), dir_ / "store.json");
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    env_ = test::SampleStoreSettings(generated);
    test::WriteFile(work_ / "filters.csv", "kb_id,os_id,architecture,tag\n" + filterRows);
  }

  std::vector<std::string> Args() const {
    return {"--get-system-patch", "--input-file",  "filters.csv", "--package",
            "--signing-key",      key_.Key().string(), "--report", "report.json"};
  }

  // Starts the tool with its standard input empty or, with `openInput`, open and silent, and once
  // the shell condition `until` holds (or after a minute) sends it SIGINT; with `twice`, a second
  // SIGINT once the first was taken from the process's pending signals. Gives the shell's report
  // of the tool's exit code.
  ProcessResult RunAndInterrupt(const std::string& until, bool twice = false, bool openInput = false) {
    std::string command = test::ShellQuote(kTool.string());
    for (const std::string& arg : Args()) command += " " + test::ShellQuote(arg);
    // SIGINT is bit 2 of the pending masks in /proc (signal n is bit 1 << (n - 1)).
    const std::string secondSignal =
        "taken() { for m in $(awk '/^(SigPnd|ShdPnd):/ { print $2 }' /proc/$pid/status); do\n"
        "  [ $((0x$m & 2)) -eq 0 ] || return 1; done; }\n"
        "i=0; until taken; do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.005; done\n"
        "kill -INT $pid || echo 'the run had ended before the second SIGINT'\n";
    return test::RunProcess(
        "/bin/sh",
        {"-c", std::string(openInput ? "mkfifo input; sleep 600 >input & feeder=$!\n" : "") + command +
                   (openInput ? " <input" : " </dev/null") + " >first.out 2>&1 & pid=$!\n"
                   "i=0; until " + until + "; do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; done\n"
                   "kill -INT $pid\n" + (twice ? secondSignal : "") + "wait $pid; code=$?\n" +
                   (openInput ? "kill $feeder\n" : "") + "echo $code"},
        work_, std::nullopt, env_);
  }

  ProcessResult RunAgain() { return test::RunProcess(kTool, Args(), work_, "\n", env_); }

  // What `expression` over the report `r` gives, as Python's json module reads it.
  std::string Report(const std::string& expression) const {
    const std::string program = "import json,sys; r=json.load(open(sys.argv[1])); print(" + expression + ")";
    return test::RunCommand("python3 -c " + test::ShellQuote(program) + " " +
                                test::ShellQuote(work_ / "report.json"),
                            true)
        .output;
  }

  // Every file below the packages folder of the system flow, relative to it.
  std::vector<std::string> PackedFiles() const {
    std::vector<std::string> files;
    const fs::path packages = work_ / "packages/system";
    if (!fs::exists(packages)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(packages)) {
      if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(packages).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // pelko-verify-package over every package made; its output (an empty folder passes).
  ProcessResult Verify() const {
    return test::RunProcess(kVerifier, {"--public-key", key_.PublicKey().string(), "packages/system"}, work_,
                            std::nullopt);
  }

  // Nothing half-made under a final name: the temp folder of packing is gone, no temporary is
  // left, and every archive there is has its manifest and verifies.
  void ExpectNothingHalfMade() const {
    const std::vector<std::string> files = PackedFiles();
    std::size_t archives = 0;
    std::size_t manifests = 0;
    for (const std::string& file : files) {
      EXPECT_THAT(file, Not(HasSubstr("temp/"))) << "packing's temp folder was left";
      EXPECT_THAT(file, Not(HasSubstr(".part")));
      archives += file.ends_with(".zip");
      manifests += file.ends_with(".yml");
    }
    EXPECT_EQ(archives, manifests) << ::testing::PrintToString(files);
    if (archives > 0) {
      ProcessResult verified = Verify();
      EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    }
  }

  // The rerun finishes, and every package it made verifies with the verifier and nothing of
  // the interrupted run is left beside them.
  void ExpectTheRerunFinishes() {
    ProcessResult again = RunAgain();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("Process completed."));
    EXPECT_EQ(Report("r['result']"), "completed\n");
    ProcessResult verified = Verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("VERDICT OK")) << verified.out;
    EXPECT_THAT(verified.out, HasSubstr(" package(s) passed, 0 did not")) << verified.out;
    for (const std::string& file : PackedFiles()) {
      EXPECT_THAT(file, Not(HasSubstr(".part")));
      EXPECT_THAT(file, Not(HasSubstr("temp/")));
    }
  }

  test::TempDir dir_;
  test::TestServer server_;
  test::TestSigningKey key_;
  const fs::path store_ = dir_ / "store";
  const fs::path work_ = dir_ / "work";
  std::map<std::string, std::string> env_;
};

TEST_F(InterruptedRunTest, CtrlCAtThePromptIsNoAnswerAndStopsTheRunAsInterrupted) {
  ASSERT_NO_FATAL_FAILURE(MakeStore(4096, {}, "5034123,76,x86_64,win11-workstations\n"));
  // Standard input stays open and silent for longer than the test may run: the prompt's read
  // ends only because of the signal.
  ProcessResult interrupted =
      RunAndInterrupt("grep -q 'Press Enter' first.out", false, true);
  const std::string out = test::ReadFile(work_ / "first.out");
  EXPECT_EQ(interrupted.out, "130\n") << out;
  EXPECT_THAT(out, HasSubstr(kInterruptedLine));
  EXPECT_THAT(out, Not(HasSubstr("Downloading patches")));
  EXPECT_THAT(out, Not(HasSubstr("Cancelled.")));
  EXPECT_EQ(Report("r['result'], r['flows'][0]['stage'], [x['outcome'] for x in r['flows'][0]['records']]"),
            "interrupted confirmation ['not downloaded']\n");
  ASSERT_NO_FATAL_FAILURE(ExpectTheRerunFinishes());
}

TEST_F(InterruptedRunTest, CtrlCDuringATransferKeepsItsBytesAndTheRerunContinuesAndPacks) {
  constexpr std::size_t kSize = 8u << 20;
  constexpr std::size_t kCut = 6u << 20;
  const std::string file = "windows11.0-kb5034123-x64.msu";
  const std::string path = "/downloads/2024/01/" + file;
  ASSERT_NO_FATAL_FAILURE(MakeStore(kSize, {file}, "5034123,76,x86_64,win11-workstations\n"));
  // The host sends part of the installer and holds the connection: the transfer is under way
  // when the signal comes, and only the interrupt ends it.
  server_.ServeRanged(path, {.body = test::ReadFile(store_ / path.substr(1)), .etag = "\"kb5034123\"", .breaks = 1,
                             .breakAfter = kCut, .holdAtBreak = std::chrono::seconds(60)});
  const fs::path folder = work_ / "windows/1103/a8e2a19d-8448-4601-b4ee-65c7a4466239";
  const fs::path partial = folder / (file + ".partial");

  ProcessResult interrupted = RunAndInterrupt("[ \"$(stat -c %s " + test::ShellQuote(partial) +
                                              " 2>/dev/null || echo 0)\" -ge 1048576 ]");
  const std::string out = test::ReadFile(work_ / "first.out");
  EXPECT_EQ(interrupted.out, "130\n") << out;
  EXPECT_THAT(out, HasSubstr(kInterruptedLine));
  EXPECT_THAT(out, Not(HasSubstr("[ERROR]")));
  EXPECT_EQ(Report("r['result'], r['exitCode'], r['flows'][0]['stage'], r['flows'][0]['records'][0]['outcome']"),
            "interrupted 130 download interrupted\n");
  EXPECT_FALSE(fs::exists(folder / file));
  ASSERT_TRUE(fs::exists(partial));
  const std::uintmax_t kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(PackedFiles(), std::vector<std::string>{});

  ASSERT_NO_FATAL_FAILURE(ExpectTheRerunFinishes());
  EXPECT_EQ(server_.RangesAsked(path), (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(test::ReadFile(folder / file), test::ReadFile(store_ / path.substr(1)));
}

TEST_F(InterruptedRunTest, CtrlCDuringPackingLeavesNoHalfMadeArchiveAndTheRerunPacksEverything) {
  // Text that Deflate works on for a while: packing is under way when the signal comes.
  ASSERT_NO_FATAL_FAILURE(MakeStore(48u << 20,
                                    {"windows11.0-kb5034123-x64.msu", "windows10.0-kb5034122-x64.msu",
                                     "windows10.0-kb5034129-x64.msu"},
                                    "5034123,76,x86_64,win11-workstations\n"
                                    "5034122,59,x86_64,win10-workstations\n"
                                    "5034129,80,x86_64,servers-2022\n"));

  ProcessResult interrupted = RunAndInterrupt("grep -q 'Packing system patches' first.out");
  const std::string out = test::ReadFile(work_ / "first.out");
  EXPECT_EQ(interrupted.out, "130\n") << out;
  EXPECT_THAT(out, HasSubstr(kInterruptedLine));
  EXPECT_THAT(out, Not(HasSubstr("[ERROR]")));
  EXPECT_EQ(Report("r['result'], r['flows'][0]['stage'], [x['outcome'] for x in r['flows'][0]['records']]"),
            "interrupted packing ['downloaded', 'downloaded', 'downloaded']\n");
  ExpectNothingHalfMade();

  ASSERT_NO_FATAL_FAILURE(ExpectTheRerunFinishes());
  EXPECT_EQ(Report("[len(p) for p in [r['flows'][0]['packages']]]"), "[1]\n");
}

TEST_F(InterruptedRunTest, ASecondCtrlCEndsTheRunAtOnceAndTheRerunStillFinishes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime takes a signal at once but hands it to the program's handler only at "
                  "its next safe point, and two of a kind waiting there are one: the second SIGINT cannot be told "
                  "from the first";
#endif
  // One large entry: the first SIGINT lets it be packed to its end, and the second comes before.
  // The first waits until the entry has megabytes written: one that came at the packing line
  // could stop the run before the entry began, and the run would end before the second.
  ASSERT_NO_FATAL_FAILURE(
      MakeStore(160u << 20, {"windows11.0-kb5034123-x64.msu"}, "5034123,76,x86_64,win11-workstations\n"));

  ProcessResult interrupted =
      RunAndInterrupt("[ -d packages ] && find packages -type f -size +4M | grep -q .", true);
  const std::string out = test::ReadFile(work_ / "first.out");
  EXPECT_EQ(interrupted.out, "130\n") << out;
  // Ended at once: no line, no report; only the run's last act would have written either.
  EXPECT_THAT(out, Not(HasSubstr(kInterruptedLine)));
  EXPECT_FALSE(fs::exists(work_ / "report.json"));
  for (const std::string& file : PackedFiles()) EXPECT_FALSE(file.ends_with(".zip") || file.ends_with(".yml")) << file;

  ASSERT_NO_FATAL_FAILURE(ExpectTheRerunFinishes());
}

}  // namespace
}  // namespace pelko
