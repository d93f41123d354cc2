// What an operator sees of a run: the status line on a terminal (the binary under a
// pseudo-terminal made by script(1)), and unattended runs with --yes.

#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/command.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/sample_store.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ProcessResult;

const fs::path kSourceDir = PELKO_SOURCE_DIR;
const fs::path kManualFilters = kSourceDir / "tools/sample-filters-manual.csv";
const fs::path kBothFilters = kSourceDir / "tools/sample-filters-both-manual.csv";
// The installer of the sample store that the slow host trickles.
constexpr std::string_view kSlowInstaller = "/downloads/2024/10/windows10.0-kb5044284-x64-server.msu";
constexpr std::string_view kErase = "\r\x1b[K";

// The screen a terminal shows after `raw`: "\r" returns to the line's start, "\x1b[K" clears
// the rest of the line, "\n" starts the next one. Enough for what the tool writes.
std::vector<std::string> Screen(const std::string& raw) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string& line = lines.back();
    if (raw.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else if (raw[i] == '\r') {
      column = 0;
    } else if (raw[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = raw[i];
      } else {
        line.push_back(raw[i]);
      }
      ++column;
    }
  }
  return lines;
}

// Console text with what differs between two runs masked: durations, and the package stamp
// with the archive digest that depends on it.
std::string Comparable(std::string text) {
  text = test::StripHeaders(text);
  text = std::regex_replace(text, std::regex("Download time: [0-9.]+ s"), "Download time: T s");
  text = std::regex_replace(text, std::regex("[0-9]{8}T[0-9]{6}Z"), "STAMP");
  text = std::regex_replace(text, std::regex("(SHA256 for [^:]+): [0-9a-f]{64}"), "$1: DIGEST");
  return text;
}

class OperatorOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessResult generated = test::GenerateSampleStore(server_.BaseUrl(), store_, dir_.path());
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    test::ServeSampleStore(server_, store_);
  }

  std::map<std::string, std::string> Env() const {
    return {{"PELKO_RESOURCE_STORE_URL", server_.BaseUrl()},
            {"PELKO_PACKAGE_STORE_URL", server_.BaseUrl() + "/sample-bucket"},
            {"PELKO_OFFICE_CDN_URL", server_.BaseUrl()},
            {"PELKO_OFFICE_FILELIST_URL", server_.BaseUrl()},
            {"PATCH_DOWNLOAD_TOKEN", test::SampleStoreToken(store_)}};
  }

  test::TempDir dir_;
  fs::path store_ = dir_ / "store";
  test::TestServer server_;
};

TEST_F(OperatorOutputTest, StatusLineMovesOnATerminalAndLeavesTheLinesAsAPipeSeesThem) {
  const std::string installer = test::ReadFile(store_ / fs::path(kSlowInstaller).relative_path());
  ASSERT_GT(installer.size(), 20000u);
  server_.ServeStream(std::string(kSlowInstaller),
                      {.body = installer, .chunkSize = 1024, .delayBetweenChunks = std::chrono::milliseconds(60)});
  const std::vector<std::string> args = {"--get-system-patch", "--input-file", kManualFilters.string(), "--threads",
                                         "1", "--package", "--yes"};

  // Under a pseudo-terminal: script runs the tool with its standard output on the terminal.
  fs::create_directories(dir_ / "tty");
  // A pseudo-terminal made without one around it has no size; the status line fits the width set here.
  std::string command = "stty cols 200 && " + std::string(PELKO_TOOL_BINARY);
  for (const auto& arg : args) command += " " + test::ShellQuote(arg);
  auto env = Env();
  env["TERM"] = "xterm";
  // script copies its own input to the terminal: an empty one (not a closed one, which ends
  // script at once) leaves the tool without input.
  ProcessResult tty = test::RunProcess("/usr/bin/script", {"-qfec", command, "/dev/null"}, dir_ / "tty", "", env);
  ASSERT_EQ(tty.exitCode, 0) << tty.out << tty.err;

  // The status line was drawn, more than once with different figures, while the slow file came in.
  std::set<std::string> statuses;
  for (std::size_t at = tty.out.find(kErase); at != std::string::npos; at = tty.out.find(kErase, at + 1)) {
    const std::string rest = tty.out.substr(at + kErase.size(), tty.out.find_first_of("\r\n", at + kErase.size()) -
                                                                   (at + kErase.size()));
    if (rest.starts_with("Downloading | ") || rest.starts_with("Packing | ")) statuses.insert(rest);
  }
  EXPECT_GE(statuses.size(), 3u) << tty.out;
  EXPECT_TRUE(std::ranges::any_of(statuses, [](const std::string& s) { return s.starts_with("Downloading | "); }));
  for (const auto& status : statuses) {
    EXPECT_THAT(status, ::testing::MatchesRegex(
                            "(Downloading|Packing) \\| [0-9]+/[0-9]+ files \\| [0-9.]+(/[0-9.]+)? MB \\| "
                            "[0-9.]+ MB/s \\| [0-9:]+ elapsed(, ~[0-9:]+ left)? \\| [0-9]+ active"));
  }
  EXPECT_GE(server_.RequestCount(kSlowInstaller), 1u);

  // The screen at the end holds exactly the lines, and the status line is gone.
  std::vector<std::string> screen = Screen(tty.out);
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.back(), "") << "the status line stayed on the last line";
  std::string shown;
  for (std::size_t i = 0; i + 1 < screen.size(); ++i) shown += screen[i] + "\n";

  // The same run with its output piped: the bytes are the lines alone.
  fs::create_directories(dir_ / "pipe");
  ProcessResult piped = test::RunProcess(PELKO_TOOL_BINARY, args, dir_ / "pipe", std::nullopt, env);
  ASSERT_EQ(piped.exitCode, 0) << piped.out;
  EXPECT_THAT(piped.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(piped.out, Not(HasSubstr("\r")));
  EXPECT_EQ(Comparable(shown), Comparable(piped.out));

  // Neither log file holds anything of the status line.
  for (const char* run : {"tty", "pipe"}) {
    const std::string log = test::ReadFile(dir_ / run / "logs/PelkoPatchingTool.log");
    EXPECT_THAT(log, HasSubstr("[INFO] Process completed.\n")) << run;
    EXPECT_THAT(log, Not(HasSubstr("\x1b"))) << run;
    EXPECT_THAT(log, Not(HasSubstr(" active"))) << run;
  }
}

TEST_F(OperatorOutputTest, DumbTerminalGetsNoStatusLine) {
  fs::create_directories(dir_ / "work");
  auto env = Env();
  env["TERM"] = "dumb";
  const std::string command = fmt::format("{} --get-system-patch --input-file {} --yes", PELKO_TOOL_BINARY,
                                          test::ShellQuote(kManualFilters));
  ProcessResult tty = test::RunProcess("/usr/bin/script", {"-qfec", command, "/dev/null"}, dir_ / "work", "", env);
  ASSERT_EQ(tty.exitCode, 0) << tty.out;
  EXPECT_THAT(tty.out, HasSubstr("[INFO] Process completed."));
  EXPECT_THAT(tty.out, Not(HasSubstr("\x1b")));
}

TEST_F(OperatorOutputTest, YesRunsBothFlowsToTheEndWithStandardInputClosed) {
  fs::create_directories(dir_ / "work");
  ProcessResult run = test::RunProcess(
      PELKO_TOOL_BINARY, {"--get-system-patch", "--get-app-patch", "--input-file", kBothFilters.string(), "--yes"},
      dir_ / "work", std::nullopt, Env());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string console = test::StripHeaders(run.out);
  const std::string confirmed = "[INFO] Press Enter or 'y' to download (any other key to cancel): y (--yes)\n";
  // One confirmation per flow, each followed by its downloads.
  const auto first = console.find(confirmed);
  ASSERT_NE(first, std::string::npos) << console;
  const auto second = console.find(confirmed, first + 1);
  ASSERT_NE(second, std::string::npos) << console;
  EXPECT_LT(console.find("[INFO] Checking patch system aggregation..."), first);
  EXPECT_LT(first, console.find("[INFO] Checking 3rd apps patch database..."));
  EXPECT_LT(console.find("[INFO] Checking 3rd apps patch database..."), second);
  EXPECT_THAT(console.substr(second), HasSubstr("[INFO] Download Results:\n"));
  EXPECT_THAT(console, ::testing::EndsWith("[INFO] Process completed.\n"));
  EXPECT_THAT(test::ReadFile(dir_ / "work/logs/PelkoPatchingTool.log"), HasSubstr(confirmed));
}

}  // namespace
}  // namespace pelko
