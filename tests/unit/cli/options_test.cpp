#include "cli/options.h"

#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kHelp =
    "Patch Downloader Tool\n"
    "Downloads and packages system and third-party application patches based on CSV filters.\n"
    "\n"
    "Usage: PelkoPatchingTool  [--get-system-patch|--get-app-patch] --mode <mode> --input-file <csv_path> [options]\n"
    "\n"
    "Options:\n"
    "  --get-system-patch      Enable system patch downloading.\n"
    "  --get-app-patch         Enable 3rd apps patch downloading.\n"
    "  --mode <mode>           Mode: 0 (manual, use CSV for manual input, default), 1 (automatic, use CSV exported from Patch Management UI)\n"
    "  --input-file <path>     CSV file with filters. (Required)\n"
    "  --output-path <dir>     Output directory. (Default: current)\n"
    "  --threads <num>         Number of download threads. (Default: 8)\n"
    "  --timeout <seconds>     Download timeout in seconds. (Default: no timeout)\n"
    "  --package               Package downloaded patches into a ZIP archive and generate a manifest (YML) for upload.\n"
    "  --db-date <yyyymmdd>    Use database resources from a specific date (format: yyyymmdd). When set, the tool uses SDK resources from that date instead of the latest.\n"
    "  --signing-key <path>    PEM file with the RSA private key that signs package manifests.\n"
    "  --version               Show current version.\n"
    "  --report <path>         Write a JSON report of the run to this file (also for failed or cancelled runs).\n"
    "  --yes                   Answer every confirmation prompt with yes (unattended runs).\n"
    "\n"
    "Example:\n"
    "  PelkoPatchingTool --get-system-patch --input-file system_patches.csv \n"
    "  PelkoPatchingTool --get-app-patch --input-file app_patches.csv\n";

constexpr std::string_view kToday = "20260315";

// What one call of handleOptions left behind.
struct Outcome {
  std::optional<ExitCode> exit;  // empty when the run goes on
  Options options;
  std::string out;
  std::string err;
  std::vector<std::string> console;
  std::string logFile;
};

Outcome Handle(const std::vector<std::string>& args, std::string_view today = kToday) {
  test::TempDir dir;
  Outcome outcome;
  {
    test::LogCapture log(dir / "logs");
    CliIo io{.out = [&](std::string_view t) { outcome.out += t; },
             .err = [&](std::string_view t) { outcome.err += t; },
             .today = std::string(today)};
    try {
      outcome.options = handleOptions(args, io);
    } catch (const RunExit& e) {
      outcome.exit = e.code;
    }
    outcome.console = log.Lines();
  }
  outcome.logFile = test::ReadFile(dir / "logs" / "PelkoPatchingTool.log");
  return outcome;
}

std::vector<std::string> Base(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--get-app-patch", "--input-file", "filters.csv"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ShowHelp, WritesTheHelpTextByteForByte) {
  std::string out;
  showHelp(CliIo{.out = [&](std::string_view t) { out += t; }, .err = {}, .today = ""});
  EXPECT_EQ(out, kHelp);
}

TEST(HandleOptions, HelpRequestsPrintHelpAndExitZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"--help=1"},
      {"--get-app-patch", "--mode=1", "-h"},
      {"-h", "--bogus"},  // the help request ends parsing before the unknown option
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Handle(args);
    EXPECT_EQ(r.exit, ExitCode::Ok);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_THAT(r.logFile, Not(HasSubstr("Command-line arguments")));
  }
}

TEST(HandleOptions, ParseErrorsNameTheOptionOnStderrThenHelpExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option: --bogus\n"},
      {{"-bogus=1"}, "unknown option: -bogus\n"},
      {{"--Mode=1"}, "unknown option: --Mode\n"},  // names are case-sensitive
      {{"--bogus", "-h"}, "unknown option: --bogus\n"},
      {{"--bad\nname"}, "unknown option: --bad\\x0aname\n"},  // stays one line
      {{"--input-file"}, "option --input-file needs a value\n"},
      {{"--get-app-patch", "-mode"}, "option -mode needs a value\n"},
      {{"--mode=abc"}, "invalid value \"abc\" for option --mode: not an integer\n"},
      {{"--mode", "abc"}, "invalid value \"abc\" for option --mode: not an integer\n"},
      {{"--mode="}, "invalid value \"\" for option --mode: not an integer\n"},
      {{"--threads=08"}, "invalid value \"08\" for option --threads: not an integer\n"},
      {{"--threads=0x"}, "invalid value \"0x\" for option --threads: not an integer\n"},
      {{"--threads=0b102"}, "invalid value \"0b102\" for option --threads: not an integer\n"},
      {{"--threads=1_000"}, "invalid value \"1_000\" for option --threads: not an integer\n"},
      {{"--threads=1.5"}, "invalid value \"1.5\" for option --threads: not an integer\n"},
      {{"--threads= 1"}, "invalid value \" 1\" for option --threads: not an integer\n"},
      {{"--threads=--1"}, "invalid value \"--1\" for option --threads: not an integer\n"},
      {{"--threads=-"}, "invalid value \"-\" for option --threads: not an integer\n"},
      {{"--threads=0x-5"}, "invalid value \"0x-5\" for option --threads: not an integer\n"},
      {{"--timeout=9223372036854775808"},
       "invalid value \"9223372036854775808\" for option --timeout: out of the 64-bit range\n"},
      {{"--timeout=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for option --timeout: out of the 64-bit range\n"},
      {{"--timeout=0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for option --timeout: out of the 64-bit range\n"},
      {{"--package=yes"},
       "invalid value \"yes\" for option --package: not a switch value (true or false)\n"},
      {{"--package="},
       "invalid value \"\" for option --package: not a switch value (true or false)\n"},
      {{"--package=tRUE"},
       "invalid value \"tRUE\" for option --package: not a switch value (true or false)\n"},
      {{"---mode=1"}, "malformed option: ---mode=1 (too many dashes)\n"},
      {{"---"}, "malformed option: --- (too many dashes)\n"},
      {{"-=1"}, "malformed option: -=1 (no option name)\n"},
      {{"--="}, "malformed option: --= (no option name)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Handle(c.args);
    EXPECT_EQ(r.exit, ExitCode::Usage);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_THAT(r.console, IsEmpty());
    EXPECT_THAT(r.logFile, Not(HasSubstr("Command-line arguments")));
  }
}

TEST(HandleOptions, IntegerValuesAcceptSignAndBasePrefixes) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::string, std::int64_t> cases[] = {
      {"12", 12},       {"+7", 7},          {"-3", -3},
      {"0", 0},         {"-0", 0},          {"00", 0},
      {"0x1F", 31},     {"0x1f", 31},       {"-0x10", -16},
      {"0o17", 15},     {"017", 15},        {"-017", -15},
      {"0b101", 5},     {"+0b11", 3},       {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},       {"-0x8000000000000000", kMin},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Outcome separate = Handle(Base({"--threads", text}));
    Outcome joined = Handle(Base({"--threads=" + text}));
    EXPECT_EQ(separate.exit, std::nullopt) << separate.err;
    EXPECT_EQ(separate.options.threads, expected);
    EXPECT_EQ(joined.exit, std::nullopt) << joined.err;
    EXPECT_EQ(joined.options.threads, expected);
  }
}

TEST(HandleOptions, SwitchValuesAfterEquals) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},      {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true},   {"True", true},   {"0", false},     {"f", false},
      {"F", false},     {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [word, expected] : cases) {
    SCOPED_TRACE(word);
    // Set first so that a false value has something to clear.
    Outcome r = Handle(Base({"--package", "--package=" + word}));
    EXPECT_EQ(r.exit, std::nullopt) << r.err;
    EXPECT_EQ(r.options.packPatches, expected);
  }
}

TEST(HandleOptions, DefaultsWhenOnlyTheRequiredOptionsAreGiven) {
  Outcome r = Handle(Base({}));
  ASSERT_EQ(r.exit, std::nullopt) << r.err;
  EXPECT_FALSE(r.options.getSystemPatch);
  EXPECT_TRUE(r.options.getPatch);
  EXPECT_EQ(r.options.mode, 0);
  EXPECT_EQ(r.options.inputFile, "filters.csv");
  EXPECT_EQ(r.options.outputDir, ".");
  EXPECT_EQ(r.options.threads, 8);
  EXPECT_EQ(r.options.downloadTimeoutSecs, 0);
  EXPECT_EQ(r.options.downloadTimeout, std::chrono::nanoseconds(0));
  EXPECT_FALSE(r.options.packPatches);
  EXPECT_EQ(r.options.dbDate, "");
  EXPECT_FALSE(r.options.version);
  EXPECT_EQ(r.options.signingKeyPath, "");
  EXPECT_EQ(r.options.reportPath, "");
  EXPECT_FALSE(r.options.assumeYes);
  EXPECT_THAT(r.console, IsEmpty());
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, IsEmpty());
}

TEST(HandleOptions, ArgumentSyntax) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
  };
  const Case cases[] = {
      {"one dash is the same as two",
       {"-get-system-patch", "-input-file", "a.csv", "-mode", "1", "-output-path=out"},
       [](const Options& o) {
         EXPECT_TRUE(o.getSystemPatch);
         EXPECT_EQ(o.inputFile, "a.csv");
         EXPECT_EQ(o.mode, 1);
         EXPECT_EQ(o.outputDir, "out");
       }},
      {"value after = or as the next argument", Base({"--mode=1", "--signing-key", "k.pem"}),
       [](const Options& o) {
         EXPECT_EQ(o.mode, 1);
         EXPECT_EQ(o.signingKeyPath, "k.pem");
       }},
      {"--report takes a path, --yes is a switch that never takes the next word",
       Base({"--report", "run.json", "-yes", "--threads", "2"}),
       [](const Options& o) {
         EXPECT_EQ(o.reportPath, "run.json");
         EXPECT_TRUE(o.assumeYes);
         EXPECT_EQ(o.threads, 2);
       }},
      {"the last of a repeated option wins", Base({"--mode=1", "--mode", "0", "--input-file=b"}),
       [](const Options& o) {
         EXPECT_EQ(o.mode, 0);
         EXPECT_EQ(o.inputFile, "b");
       }},
      {"only the first = splits", Base({"--input-file=a=b.csv"}),
       [](const Options& o) { EXPECT_EQ(o.inputFile, "a=b.csv"); }},
      {"the next argument is a value even when it starts with a dash",
       {"--get-app-patch", "--input-file", "--mode=7"},
       [](const Options& o) {
         EXPECT_EQ(o.inputFile, "--mode=7");
         EXPECT_EQ(o.mode, 0);
       }},
      {"parsing stops at a positional argument", Base({"extra.txt", "--mode=7", "--bogus"}),
       [](const Options& o) { EXPECT_EQ(o.mode, 0); }},
      {"parsing stops at a lone dash", Base({"-", "--mode=7"}),
       [](const Options& o) { EXPECT_EQ(o.mode, 0); }},
      {"parsing stops after a double dash", Base({"--", "--mode=7"}),
       [](const Options& o) { EXPECT_EQ(o.mode, 0); }},
      {"parsing stops at an empty argument", Base({"", "--mode=7"}),
       [](const Options& o) { EXPECT_EQ(o.mode, 0); }},
      {"a switch never takes the next argument", Base({"--package", "false", "--mode=7"}),
       [](const Options& o) {
         EXPECT_TRUE(o.packPatches);
         EXPECT_EQ(o.mode, 0);
       }},
      {"both flows and packing", Base({"--get-system-patch", "--package=true"}),
       [](const Options& o) {
         EXPECT_TRUE(o.getSystemPatch);
         EXPECT_TRUE(o.getPatch);
         EXPECT_TRUE(o.packPatches);
       }},
      {"threads are passed through unchecked", Base({"--threads=0"}),
       [](const Options& o) { EXPECT_EQ(o.threads, 0); }},
      {"negative threads too", Base({"--threads", "-3"}),
       [](const Options& o) { EXPECT_EQ(o.threads, -3); }},
      {"timeout 0 means no limit", Base({"--timeout=0"}),
       [](const Options& o) { EXPECT_EQ(o.downloadTimeout, std::chrono::nanoseconds(0)); }},
      {"timeout in seconds becomes nanoseconds", Base({"--timeout", "30"}),
       [](const Options& o) {
         EXPECT_EQ(o.downloadTimeoutSecs, 30);
         EXPECT_EQ(o.downloadTimeout.count(), 30'000'000'000);
       }},
      {"an absurd timeout saturates instead of overflowing",
       Base({"--timeout=9223372036854775807"}),
       [](const Options& o) { EXPECT_EQ(o.downloadTimeout, std::chrono::nanoseconds::max()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Handle(c.args);
    ASSERT_EQ(r.exit, std::nullopt) << r.err << r.out;
    c.check(r.options);
  }
}

TEST(HandleOptions, EndsOfTheRunBeforeAnyWork) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    ExitCode exit;
    std::string out;                   // exact standard output
    std::vector<std::string> console;  // logged console lines, headers removed
  };
  const std::string help(kHelp);
  const std::string version = "PelkoPatchingTool version: 1.0.9\n";
  auto error = [](std::string text) { return std::vector<std::string>{"[ERROR] Error: " + text}; };
  const Case cases[] = {
      {"no arguments", {}, ExitCode::Ok, help, {}},
      {"only a positional argument", {"file.csv"}, ExitCode::Ok, help, {}},
      {"only a double dash", {"--", "--get-app-patch"}, ExitCode::Ok, help, {}},
      {"version", {"--version"}, ExitCode::Ok, version, {}},
      {"version beats validation", {"--version", "--mode", "7"}, ExitCode::Ok, version, {}},
      {"version=true", {"--timeout=-1", "--version=true"}, ExitCode::Ok, version, {}},
      {"version=false counts as an option",
       {"--version=false"},
       ExitCode::Failure,
       help,
       error("At least one of [--get-system-patch | --get-app-patch] is required")},
      {"a default value counts as an option",
       {"--mode=0"},
       ExitCode::Failure,
       help,
       error("At least one of [--get-system-patch | --get-app-patch] is required")},
      {"input file set empty still counts",
       {"--input-file="},
       ExitCode::Failure,
       help,
       error("At least one of [--get-system-patch | --get-app-patch] is required")},
      {"package false hides what follows",
       {"--package", "false", "--get-app-patch"},
       ExitCode::Failure,
       help,
       error("At least one of [--get-system-patch | --get-app-patch] is required")},
      {"switch set to false",
       {"--get-app-patch=false", "--input-file=a"},
       ExitCode::Failure,
       help,
       error("At least one of [--get-system-patch | --get-app-patch] is required")},
      {"input file after a positional argument is never seen",
       {"--get-system-patch", "file.csv", "--input-file", "x.csv"},
       ExitCode::Failure,
       help,
       error("--input-file is required")},
      {"input file with = and nothing",
       {"--get-app-patch", "--input-file="},
       ExitCode::Failure,
       help,
       error("--input-file is required")},
      {"input file rule comes before mode rule",
       {"--get-app-patch", "--mode=5"},
       ExitCode::Failure,
       help,
       error("--input-file is required")},
      {"mode 2", Base({"--mode", "2"}), ExitCode::Failure, help, error("--mode must be 0 or 1")},
      {"mode -1", Base({"--mode=-1"}), ExitCode::Failure, help, error("--mode must be 0 or 1")},
      {"mode rule comes before timeout rule",
       Base({"--mode=2", "--timeout=-1"}),
       ExitCode::Failure,
       help,
       error("--mode must be 0 or 1")},
      {"negative timeout",
       Base({"--timeout", "-1"}),
       ExitCode::Failure,
       help,
       error("--timeout must be a non-negative integer")},
      {"timeout rule comes before the date rules",
       Base({"--timeout=-1", "--db-date=bad"}),
       ExitCode::Failure,
       help,
       error("--timeout must be a non-negative integer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Handle(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_EQ(r.console, c.console);
    for (const auto& line : c.console) EXPECT_THAT(r.logFile, HasSubstr(line + "\n"));
  }
}

TEST(HandleOptions, DbDateAgainstTodayAndTheFirstDate) {
  struct Case {
    std::string value;
    std::string today;
    std::string error;  // empty when accepted
  };
  const std::string format = "--db-date must be in yyyymmdd format";
  const std::string early = "--db-date must be on or after 20251007";
  const std::string future = "--db-date cannot be in the future";
  const Case cases[] = {
      {"20251007", "20260315", ""},
      {"20260315", "20260315", ""},  // today
      {"20251007", "20251007", ""},  // first date is today
      {"20280229", "20280301", ""},  // leap day
      {"24000229", "24000301", ""},  // leap day of a century divisible by 400
      {"20251006", "20260315", early},
      {"20240229", "20260315", early},
      {"20260316", "20260315", future},
      {"20270101", "20261231", future},
      {"2025-10-07", "20260315", format},
      {"2025107", "20260315", format},
      {"202510070", "20260315", format},
      {"20260230", "20260315", format},  // 30 February
      {"20250229", "20260315", format},  // no leap year
      {"21000229", "20260315", format},  // century, no leap year
      {"20251300", "20260315", format},
      {"20251000", "20260315", format},
      {"20251032", "20260315", format},
      {"20251131", "20260315", format},
      {"2025100a", "20260315", format},
      {" 20251007", "20260315", format},
      {"+2025107", "20260315", format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " today " + c.today);
    Outcome r = Handle(Base({"--db-date", c.value}), c.today);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit, std::nullopt);
      EXPECT_EQ(r.options.dbDate, c.value + "/");
      EXPECT_THAT(r.console, ElementsAre("[INFO] Using SDK resources at date: " + c.value));
      EXPECT_THAT(r.out, IsEmpty());
    } else {
      EXPECT_EQ(r.exit, ExitCode::Failure);
      EXPECT_THAT(r.console, ElementsAre("[ERROR] Error: " + c.error));
      EXPECT_EQ(r.out, kHelp);
    }
  }
}

TEST(HandleOptions, EmptyDbDateMeansLatest) {
  Outcome r = Handle(Base({"--db-date="}));
  EXPECT_EQ(r.exit, std::nullopt);
  EXPECT_EQ(r.options.dbDate, "");
  EXPECT_THAT(r.console, IsEmpty());
}

TEST(HandleOptions, LogsTheArgumentsToTheFileOnly) {
  Outcome r = Handle({"-get-system-patch", "--mode=1", "--input-file", "in put.csv", "--output-path",
                   "out", "--threads=-3", "--timeout", "30", "--package", "--db-date=20251007",
                   "--signing-key=k.pem"});
  ASSERT_EQ(r.exit, std::nullopt) << r.err;
  // A regular expression would read differently on each platform's GoogleTest; the stamp is
  // checked by its shape instead.
  const std::string line =
      "[DEBUG] Command-line arguments: getSystemPatch=true, getPatch=false, mode=1, inputFile=in put.csv, "
      "outputDir=out, threads=-3, downloadTimeout=30, packPatches=true, dbDate=20251007, version=false\n";
  const std::size_t at = r.logFile.find(line);
  ASSERT_NE(at, std::string::npos) << r.logFile;
  const std::string_view stampShape = "0000/00/00 00:00:00 ";
  ASSERT_GE(at, stampShape.size()) << r.logFile;
  const std::string stamp = r.logFile.substr(at - stampShape.size(), stampShape.size());
  for (std::size_t i = 0; i < stampShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    EXPECT_TRUE(stampShape[i] == '0' ? digit : stamp[i] == stampShape[i]) << "stamp " << stamp;
  }
  EXPECT_THAT(r.console, ElementsAre("[INFO] Using SDK resources at date: 20251007"));
}

TEST(HandleOptions, LogsTheDefaultsEvenWhenOnlyHelpFollows) {
  Outcome r = Handle({});
  EXPECT_EQ(r.exit, ExitCode::Ok);
  EXPECT_THAT(r.logFile,
              HasSubstr("[DEBUG] Command-line arguments: getSystemPatch=false, getPatch=false, "
                        "mode=0, inputFile=, outputDir=., threads=8, downloadTimeout=0, "
                        "packPatches=false, dbDate=, version=false\n"));
}

}  // namespace
}  // namespace pelko
