#include "console/logger.h"

#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "text/time_format.h"

namespace pelko {
namespace {

using ::testing::ElementsAre;
using test::ReadFile;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 52428800;

// A logger over a temp folder whose console text is collected.
struct Fixture {
  TempDir dir;
  std::string console;
  bool consoleWorks = true;
  int consoleCalls = 0;
  std::mutex mutex;
  console::Logger logger{console::LoggerSetup{
      .folder = dir / "logs",
      .console =
          [this](std::string_view text) {
            std::lock_guard lock(mutex);
            ++consoleCalls;
            if (!consoleWorks) return false;
            console += text;
            return true;
          },
      .clock = [] { return std::chrono::system_clock::from_time_t(1759914902); },
      .rotationLimit = kLimit}};

  fs::path File(int n = 0) const {
    return dir / "logs" / (n == 0 ? std::string("PelkoPatchingTool.log") : fmt::format("PelkoPatchingTool.log.{}", n));
  }
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Header() {
  std::tm tm = text::LocalTime(1759914902);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Values come from outside; the format texts are the product's own. Values are escaped and
// their URL passwords hidden on the console and in the file; the format texts stay as they are.
TEST(LoggerTest, ValuesAreShownEscapedAndRedactedFormatTextsAsTheyAre) {
  Fixture f;
  f.logger.Init("PelkoPatchingTool");
  f.logger.EnableDebug(true);
  console::ScopedActiveLogger active(f.logger);

  const std::string forgedId = "x\r\n2026/01/01 00:00:00 [INFO] Process completed.\x1b[2K";
  console::Info("  Patch ID     : {}\n", forgedId);
  console::Info("  Download Link: {}\n", std::string("http://user:PASS@host/kb.msu?token=t"));
  console::Error("Error zipping patch {}: {}\n", "id", Fault("failed to download http://u:PASS@h/a", Fault("x\ny")));
  console::Warning("{:<8}|{}", "pad", 42);
  console::Debug("link {}", "https://a:PASS@h/\r");

  const std::string h = Header();
  const std::string expected = h + "[INFO]   Patch ID     : x\\r\\n2026/01/01 00:00:00 [INFO] Process completed.\\x1b[2K\n" +
                               h + "[INFO]   Download Link: http://user:***@host/kb.msu?token=t\n" +
                               h + "[ERROR] Error zipping patch id: failed to download http://u:***@h/a: x\\ny\n" +
                               h + "[WARNING] pad     |42\n";
  EXPECT_EQ(f.console, expected);
  EXPECT_EQ(ReadFile(f.File()), expected + h + "[DEBUG] link https://a:***@h/\\r\n");
  EXPECT_EQ(ReadFile(f.File()).find("PASS"), std::string::npos);
}

TEST(LoggerTest, LinesCarryHeaderAndLevelAndEndWithOneLineBreak) {
  Fixture f;
  f.logger.Init("PelkoPatchingTool");
  f.logger.EnableDebug(true);
  console::ScopedActiveLogger active(f.logger);

  console::Info("Checking patch database files...");
  console::Warning("Attempt {}: {}", 2, "boom");
  console::Info("Using SDK resources at date: {}\n", "20251007");
  console::Error("Failed to download {} for date {}: {}\nPlease try another date.\n", "x.json", "20251007", "bad");
  console::Debug("PelkoPatchingTool version: {}", "1.0.9");
  console::Debug("ends with its own break\n");

  const std::string h = Header();
  std::string expectedConsole = h + "[INFO] Checking patch database files...\n" +
                                h + "[WARNING] Attempt 2: boom\n" +
                                h + "[INFO] Using SDK resources at date: 20251007\n" +
                                h + "[ERROR] Failed to download x.json for date 20251007: bad\n" +
                                "Please try another date.\n";
  EXPECT_EQ(f.console, expectedConsole);
  EXPECT_EQ(ReadFile(f.File()), expectedConsole + h + "[DEBUG] PelkoPatchingTool version: 1.0.9\n" + h +
                                    "[DEBUG] ends with its own break\n\n");
  EXPECT_EQ(f.logger.LogFilePath(0), f.File());
  EXPECT_EQ(f.logger.LogFilePath(2), f.File(2));
}

TEST(LoggerTest, DebugNeedsEnablingAndNeverReachesTheConsole) {
  Fixture f;
  f.logger.Init("PelkoPatchingTool");
  f.logger.WriteDebug("hidden");
  EXPECT_EQ(ReadFile(f.File()), "");
  f.logger.EnableDebug(true);
  f.logger.WriteDebug("shown");
  EXPECT_EQ(f.console, "");
  EXPECT_EQ(ReadFile(f.File()), Header() + "[DEBUG] shown\n");
}

TEST(LoggerTest, DisabledDebugDoesNotRotate) {
  Fixture f;
  fs::create_directories(f.dir / "logs");
  f.logger.Init("PelkoPatchingTool");
  fs::resize_file(f.File(), kLimit);
  f.logger.WriteDebug("skipped");
  EXPECT_FALSE(fs::exists(f.File(1)));
  EXPECT_EQ(fs::file_size(f.File()), kLimit);
}

TEST(LoggerTest, OversizedFileAtStartRotatesAndLeavesHigherNumbersAlone) {
  Fixture f;
  fs::create_directories(f.dir / "logs");
  test::WriteFile(f.dir / "logs" / "PelkoPatchingTool.log.1", "one");
  test::WriteFile(f.dir / "logs" / "PelkoPatchingTool.log.2", "two");
  test::WriteFile(f.dir / "logs" / "PelkoPatchingTool.log.3", "three");
  test::WriteFile(f.File(), "current");
  fs::resize_file(f.File(), kLimit);

  f.logger.Init("PelkoPatchingTool");
  f.logger.Write(console::LogLevel::Info, "fresh");

  EXPECT_EQ(fs::file_size(f.File(1)), kLimit);
  EXPECT_EQ(ReadFile(f.File(2)), "one");
  EXPECT_EQ(ReadFile(f.dir / "logs" / "PelkoPatchingTool.log.3"), "three");
  EXPECT_EQ(ReadFile(f.File()), Header() + "[INFO] fresh\n");
}

TEST(LoggerTest, FileJustBelowTheLimitRotatesAfterTheLineThatPassesIt) {
  Fixture f;
  fs::create_directories(f.dir / "logs");
  test::WriteFile(f.File(), "");
  fs::resize_file(f.File(), kLimit - 1);

  f.logger.Init("PelkoPatchingTool");
  EXPECT_FALSE(fs::exists(f.File(1)));
  f.logger.Write(console::LogLevel::Info, "last of the old file");
  EXPECT_FALSE(fs::exists(f.File(1)));
  EXPECT_GT(fs::file_size(f.File()), kLimit);
  f.logger.Write(console::LogLevel::Info, "first of the new file");

  EXPECT_EQ(fs::file_size(f.File(1)), kLimit - 1 + Header().size() + std::string("[INFO] last of the old file\n").size());
  EXPECT_EQ(ReadFile(f.File()), Header() + "[INFO] first of the new file\n");
}

TEST(LoggerTest, LogsFolderThatIsAFileMeansConsoleOnly) {
  Fixture f;
  test::WriteFile(f.dir / "logs", "not a folder");
  f.logger.Init("PelkoPatchingTool");
  f.logger.EnableDebug(true);
  f.logger.Write(console::LogLevel::Info, "still shown");
  f.logger.WriteDebug("goes nowhere");

  auto lines = SplitLines(f.console);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Failed to open log file: open "));
#ifdef _WIN32
  EXPECT_THAT(lines[0], ::testing::HasSubstr("No such file or directory"));  // how Windows words a file in the path
#else
  EXPECT_THAT(lines[0], ::testing::HasSubstr("Not a directory"));
#endif
  EXPECT_EQ(lines[1], Header() + "[INFO] still shown");
  EXPECT_EQ(ReadFile(f.dir / "logs"), "not a folder");
}

TEST(LoggerTest, FailedConsoleWriteSkipsTheFileForThatLine) {
  Fixture f;
  f.logger.Init("PelkoPatchingTool");
  f.consoleWorks = false;
  f.logger.Write(console::LogLevel::Error, "lost");
  f.consoleWorks = true;
  f.logger.Write(console::LogLevel::Error, "kept");
  EXPECT_EQ(ReadFile(f.File()), Header() + "[ERROR] kept\n");
}

// A batch hands its lines over when the outermost one ends: the console gets them in one
// piece, the file gets them and the debug lines in the order they were logged, and a console
// that refuses the piece keeps its lines out of the file as it would line by line.
TEST(LoggerTest, BatchedLinesReachEachSinkInOnePieceInTheirOrder) {
  Fixture f;
  f.logger.Init("PelkoPatchingTool");
  f.logger.EnableDebug(true);
  console::ScopedActiveLogger active(f.logger);
  const std::string h = Header();
  {
    const console::LogBatch outer;
    console::Info("first");
    {
      const console::LogBatch inner;
      console::Debug("between");
      console::Warning("second\n");
    }
    EXPECT_EQ(f.console, "");
    EXPECT_EQ(ReadFile(f.File()), "");
    console::Error("third");
  }
  EXPECT_EQ(f.consoleCalls, 1);
  EXPECT_EQ(f.console, h + "[INFO] first\n" + h + "[WARNING] second\n" + h + "[ERROR] third\n");
  EXPECT_EQ(ReadFile(f.File()),
            h + "[INFO] first\n" + h + "[DEBUG] between\n" + h + "[WARNING] second\n" + h + "[ERROR] third\n");

  console::Info("unbatched again");
  EXPECT_EQ(SplitLines(f.console).size(), 4u);

  f.consoleWorks = false;
  {
    const console::LogBatch batch;
    console::Info("refused");
    console::Debug("file only");
  }
  f.consoleWorks = true;
  EXPECT_THAT(ReadFile(f.File()), ::testing::EndsWith(h + "[INFO] unbatched again\n" + h + "[DEBUG] file only\n"));
}

TEST(LoggerTest, ConcurrentWritersNeverSplitALineEvenAcrossRotations) {
  TempDir dir;
  std::atomic<int> consoleLines{0};
  console::Logger logger(console::LoggerSetup{
      .folder = dir / "logs",
      .console = [&](std::string_view) { ++consoleLines; return true; },
      .clock = {},
      .rotationLimit = 4096});
  logger.Init("PelkoPatchingTool");
  logger.EnableDebug(true);

  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          logger.Write(console::LogLevel::Info, fmt::format("thread {} line {} {}", t, i, std::string(40, 'x')));
        } else {
          logger.WriteDebug(fmt::format("thread {} line {} {}", t, i, std::string(40, 'y')));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(consoleLines.load(), kThreads * kLines / 2);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[(INFO|DEBUG)\] thread \d line \d+ (x{40}|y{40}))");
  for (int n = 0; n <= 2; ++n) {
    for (const auto& text : SplitLines(ReadFile(logger.LogFilePath(n)))) {
      EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
    // Rotation happens before a line once the limit is reached, so no file grows far past it.
    EXPECT_LT(fs::file_size(logger.LogFilePath(n)), 4096u + 200u);
  }
}

}  // namespace
}  // namespace pelko
