/*
 * Runs the tool's option handling in-process and checks everything a call leaves behind: the
 * result, both output streams, the console log lines and the log file. Handle() wraps one call
 * with a fixed date and a temporary log directory, and sorts the result into one of four endings.
 * The tests then follow a command line's path: a help request or parse error ends it first, then
 * an empty command line or a version request is answered, and only then are the value rules
 * applied in a fixed order. Base() supplies the smallest set of arguments that passes those rules.
 */
#include "cli/options.h"

#include <cctype>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Compared byte for byte, so the odd spacing counts too: two spaces after the program name in the
// usage line and a trailing space after system_patches.csv.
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

// The date is handed in rather than read from the clock, so the future-date rule gives the same
// answer on whatever day the tests run.
constexpr std::string_view kToday = "20260315";

// How one call of handleOptions ended.
enum class Ended {
  Runs,        // the options of a run
  Answered,    // the help text or the version line, written
  Usage,       // a command line the parser cannot read
  BrokenRule,  // a value a rule refuses
};

// What one call of handleOptions left behind.
struct Outcome {
  // Handle() overwrites this on every path except a successful run, which relies on the initial
  // value.
  Ended ended = Ended::Runs;
  // Filled in only when the call ended in Runs; otherwise it holds the defaults, which say nothing
  // about what was parsed.
  Options options;
  // The usage error's or the broken rule's text.
  std::string refusal;
  // Text passed to the two CliIo callbacks, appended piece by piece, so a test does not depend on
  // how many writes were made.
  std::string out;
  std::string err;
  // Log lines that reached the console, kept apart from the log file because some messages go to
  // the file only.
  std::vector<std::string> console;
  std::string logFile;
};

// Performs one complete call and copies out all its effects, so that the temporary directory and
// the log capture can be gone by the time a test looks at the result.
Outcome Handle(const std::vector<std::string>& args, std::string_view today = kToday) {
  test::TempDir dir;
  Outcome outcome;
  {
    // The inner scope ends the capture before the log file is read below, while the directory,
    // declared outside it, still exists.
    test::LogCapture log(dir / "logs");
    CliIo io{.out = [&](std::string_view t) { outcome.out += t; },
             .err = [&](std::string_view t) { outcome.err += t; },
             .today = std::string(today)};
    // The result has three layers: an error, a success without options when the call was already
    // answered, and a success with options for a run. The branches below peel them off in that
    // order, which is why the last one dereferences twice.
    auto handled = handleOptions(args, io);
    if (!handled) {
      if (const auto* usage = std::get_if<UsageError>(&handled.error())) {
        outcome.ended = Ended::Usage;
        outcome.refusal = usage->fault.text();
      } else {
        outcome.ended = Ended::BrokenRule;
        // The error holds either a UsageError or a Fault; std::get would throw on the wrong one,
        // and the test above has already ruled out the first.
        outcome.refusal = std::get<Fault>(handled.error()).text();
      }
    } else if (!*handled) {
      outcome.ended = Ended::Answered;
    } else {
      outcome.options = **handled;
    }
    // Has to happen inside the scope, since the capture is destroyed at its end.
    outcome.console = log.Lines();
  }
  outcome.logFile = test::ReadFile(dir / "logs" / "PelkoPatchingTool.log");
  return outcome;
}

// The extra arguments come last, so a repeated option in them overrides the one given here: adding
// "--input-file=b" replaces filters.csv. A case that tests one rule can therefore leave the others
// satisfied.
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

TEST(HandleOptions, HelpRequestsPrintHelpAndEndTheRun) {
  // Help needs no valid run around it: "--get-app-patch --mode=1 -h" has no input file and is
  // still answered with the help text.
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
    EXPECT_EQ(r.ended, Ended::Answered);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_THAT(r.err, IsEmpty());
    // A help request ends the call before the arguments are logged, unlike an empty command line,
    // which logs the defaults and then prints the same text.
    EXPECT_THAT(r.logFile, Not(HasSubstr("Command-line arguments")));
  }
}

// The caller writes the line and the help text: the parser only names the option and the fault.
TEST(HandleOptions, ParseErrorsAreUsageErrorsThatNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The option is echoed with the dashes as typed and without its value, so "-bogus=1" gives
  // "-bogus". The first fault ends parsing, so a later -h does not turn it into a help request.
  // "08" fails because a leading 0 means octal, which has no digit 8, and "0b102" because 2 is no
  // binary digit. Numbers that are well formed but too large get a text of their own:
  // 0x10000000000000000 is 2 to the power of 64.
  const Case cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"-bogus=1"}, "unknown option: -bogus"},
      {{"--Mode=1"}, "unknown option: --Mode"},  // names are case-sensitive
      {{"--bogus", "-h"}, "unknown option: --bogus"},
      {{"--bad\nname"}, "unknown option: --bad\\x0aname"},  // stays one line
      {{"--input-file"}, "option --input-file needs a value"},
      {{"--get-app-patch", "-mode"}, "option -mode needs a value"},
      {{"--mode=abc"}, "invalid value \"abc\" for option --mode: not an integer"},
      {{"--mode", "abc"}, "invalid value \"abc\" for option --mode: not an integer"},
      {{"--mode="}, "invalid value \"\" for option --mode: not an integer"},
      {{"--threads=08"}, "invalid value \"08\" for option --threads: not an integer"},
      {{"--threads=0x"}, "invalid value \"0x\" for option --threads: not an integer"},
      {{"--threads=0b102"}, "invalid value \"0b102\" for option --threads: not an integer"},
      {{"--threads=1_000"}, "invalid value \"1_000\" for option --threads: not an integer"},
      {{"--threads=1.5"}, "invalid value \"1.5\" for option --threads: not an integer"},
      {{"--threads= 1"}, "invalid value \" 1\" for option --threads: not an integer"},
      {{"--threads=--1"}, "invalid value \"--1\" for option --threads: not an integer"},
      {{"--threads=-"}, "invalid value \"-\" for option --threads: not an integer"},
      {{"--threads=0x-5"}, "invalid value \"0x-5\" for option --threads: not an integer"},
      {{"--timeout=9223372036854775808"},
       "invalid value \"9223372036854775808\" for option --timeout: out of the 64-bit range"},
      {{"--timeout=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for option --timeout: out of the 64-bit range"},
      {{"--timeout=0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for option --timeout: out of the 64-bit range"},
      {{"--package=yes"},
       "invalid value \"yes\" for option --package: not a switch value (true or false)"},
      {{"--package="},
       "invalid value \"\" for option --package: not a switch value (true or false)"},
      {{"--package=tRUE"},
       "invalid value \"tRUE\" for option --package: not a switch value (true or false)"},
      {{"---mode=1"}, "malformed option: ---mode=1 (too many dashes)"},
      {{"---"}, "malformed option: --- (too many dashes)"},
      {{"-=1"}, "malformed option: -=1 (no option name)"},
      {{"--="}, "malformed option: --= (no option name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Handle(c.args);
    EXPECT_EQ(r.ended, Ended::Usage);
    EXPECT_EQ(r.refusal, c.error);
    // The fault travels only in the return value: neither stream, nor the console, nor the
    // argument line in the log file may show a trace of it.
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_THAT(r.console, IsEmpty());
    EXPECT_THAT(r.logFile, Not(HasSubstr("Command-line arguments")));
  }
}

TEST(HandleOptions, IntegerValuesAcceptSignAndBasePrefixes) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The prefix sets the base and the sign comes before it: 017 is 1 * 8 + 7 = 15, and -0x10 is
  // -16. The lowest value has a magnitude one above kMax, so a parser that reads the digits as a
  // signed number first and negates afterwards would refuse it.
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
    // --threads has a ceiling of 64 and --timeout a floor of 0: each takes the values the other
    // refuses, as the same integer parser reads them.
    const bool large = expected > 64;
    // Only kMax exceeds 64 here and goes to --timeout. The negative numbers, down to kMin, go to
    // --threads, which has no lower limit.
    const std::string option = large ? "--timeout" : "--threads";
    const auto value = [&](const Options& o) { return large ? o.downloadTimeoutSecs : o.threads; };
    // Both spellings must agree. In the separate form "-3" is taken as the value although it looks
    // like an option.
    Outcome separate = Handle(Base({option, text}));
    Outcome joined = Handle(Base({option + "=" + text}));
    EXPECT_EQ(separate.ended, Ended::Runs) << separate.refusal;
    EXPECT_EQ(value(separate.options), expected);
    EXPECT_EQ(joined.ended, Ended::Runs) << joined.refusal;
    EXPECT_EQ(value(joined.options), expected);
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
    EXPECT_EQ(r.ended, Ended::Runs) << r.refusal;
    EXPECT_EQ(r.options.packPatches, expected);
  }
}

// Pins every default, and also that a plain run is silent: the argument line goes to the log file,
// not to the console or the streams.
TEST(HandleOptions, DefaultsWhenOnlyTheRequiredOptionsAreGiven) {
  Outcome r = Handle(Base({}));
  ASSERT_EQ(r.ended, Ended::Runs) << r.refusal;
  EXPECT_FALSE(r.options.getSystemPatch);
  EXPECT_TRUE(r.options.getPatch);
  EXPECT_EQ(r.options.mode, 0);
  EXPECT_EQ(r.options.inputFile, "filters.csv");
  EXPECT_EQ(r.options.outputDir, ".");
  EXPECT_EQ(r.options.threads, 8);
  EXPECT_EQ(r.options.downloadTimeoutSecs, 0);
  // Zero stands for no limit in both forms of the timeout, the seconds as typed and the derived
  // duration.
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
    // Looks only at the options the case is about; that the command line was accepted is checked
    // once in the loop for all cases.
    std::function<void(const Options&)> check;
  };
  // The cases where parsing stops put "--mode=7" behind the stopping point. Mode 7 breaks a rule,
  // so a run that is accepted with mode 0 proves the option was never read.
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
      {"threads below one are passed through: the pool starts one", Base({"--threads=0"}),
       [](const Options& o) { EXPECT_EQ(o.threads, 0); }},
      {"64 threads, the most there may be", Base({"--threads", "64"}),
       [](const Options& o) { EXPECT_EQ(o.threads, 64); }},
      {"negative threads too", Base({"--threads", "-3"}),
       [](const Options& o) { EXPECT_EQ(o.threads, -3); }},
      {"timeout 0 means no limit", Base({"--timeout=0"}),
       [](const Options& o) { EXPECT_EQ(o.downloadTimeout, std::chrono::nanoseconds(0)); }},
      {"timeout in seconds becomes nanoseconds", Base({"--timeout", "30"}),
       [](const Options& o) {
         EXPECT_EQ(o.downloadTimeoutSecs, 30);
         // 30 seconds times 1,000,000,000 nanoseconds. The same multiplication overflows 64 bits
         // for the largest timeout in the next case, which is why that one is capped at the
         // longest duration.
         EXPECT_EQ(o.downloadTimeout.count(), 30'000'000'000);
       }},
      {"an absurd timeout saturates instead of overflowing",
       Base({"--timeout=9223372036854775807"}),
       [](const Options& o) { EXPECT_EQ(o.downloadTimeout, std::chrono::nanoseconds::max()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Handle(c.args);
    // An assertion, because the options of a call that did not end in a run are plain defaults and
    // would produce misleading failures. The output is shown as well, in case the call ended with
    // the help text.
    ASSERT_EQ(r.ended, Ended::Runs) << r.refusal << r.out;
    c.check(r.options);
  }
}

TEST(HandleOptions, EndsOfTheRunBeforeAnyWork) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Ended ended;
    std::string out;      // exact standard output
    std::string refusal;  // the broken rule's text
  };
  // Spelled out once here because several cases share them; the version line ends in a newline
  // since it is written as it stands, while a broken rule's text has none.
  const std::string help(kHelp);
  const std::string version = "PelkoPatchingTool version: 1.0.9\n";
  const std::string noFlow = "Error: At least one of [--get-system-patch | --get-app-patch] is required";
  // Help is printed when no option was named, so "-- --get-app-patch" gets it, but "--mode=0" does
  // not, even though it changes nothing. The cases with two faults fix the order of the rules: a
  // flow must be chosen, then input file, mode, timeout and date. In "--package false
  // --get-app-patch" the word "false" is a positional argument that ends parsing, so no flow is
  // set. 2147483648 must be compared as a 64-bit number: narrowed to a 32-bit int it would turn
  // negative, and negative thread counts are accepted.
  const Case cases[] = {
      {"no arguments", {}, Ended::Answered, help, ""},
      {"only a positional argument", {"file.csv"}, Ended::Answered, help, ""},
      {"only a double dash", {"--", "--get-app-patch"}, Ended::Answered, help, ""},
      {"version", {"--version"}, Ended::Answered, version, ""},
      {"version beats validation", {"--version", "--mode", "7"}, Ended::Answered, version, ""},
      {"version=true", {"--timeout=-1", "--version=true"}, Ended::Answered, version, ""},
      {"version=false counts as an option", {"--version=false"}, Ended::BrokenRule, "", noFlow},
      {"a default value counts as an option", {"--mode=0"}, Ended::BrokenRule, "", noFlow},
      {"input file set empty still counts", {"--input-file="}, Ended::BrokenRule, "", noFlow},
      {"package false hides what follows", {"--package", "false", "--get-app-patch"}, Ended::BrokenRule, "", noFlow},
      {"switch set to false", {"--get-app-patch=false", "--input-file=a"}, Ended::BrokenRule, "", noFlow},
      {"input file after a positional argument is never seen",
       {"--get-system-patch", "file.csv", "--input-file", "x.csv"},
       Ended::BrokenRule,
       "",
       "Error: --input-file is required"},
      {"input file with = and nothing",
       {"--get-app-patch", "--input-file="},
       Ended::BrokenRule,
       "",
       "Error: --input-file is required"},
      {"input file rule comes before mode rule",
       {"--get-app-patch", "--mode=5"},
       Ended::BrokenRule,
       "",
       "Error: --input-file is required"},
      {"mode 2", Base({"--mode", "2"}), Ended::BrokenRule, "", "Error: --mode must be 0 or 1"},
      {"mode -1", Base({"--mode=-1"}), Ended::BrokenRule, "", "Error: --mode must be 0 or 1"},
      {"mode rule comes before timeout rule",
       Base({"--mode=2", "--timeout=-1"}),
       Ended::BrokenRule,
       "",
       "Error: --mode must be 0 or 1"},
      {"negative timeout",
       Base({"--timeout", "-1"}),
       Ended::BrokenRule,
       "",
       "Error: --timeout must be a non-negative integer"},
      {"threads above the ceiling",
       Base({"--threads=65"}),
       Ended::BrokenRule,
       "",
       "Error: --threads must be at most 64"},
      {"a hundred thousand threads",
       Base({"--threads", "100000"}),
       Ended::BrokenRule,
       "",
       "Error: --threads must be at most 64"},
      {"threads beyond what an int holds",
       Base({"--threads=2147483648"}),
       Ended::BrokenRule,
       "",
       "Error: --threads must be at most 64"},
      {"timeout rule comes before the date rules",
       Base({"--timeout=-1", "--db-date=bad"}),
       Ended::BrokenRule,
       "",
       "Error: --timeout must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Handle(c.args);
    // A single loop covers answered calls and broken rules: the case leaves the output empty for a
    // broken rule and the refusal empty for an answer, and both are compared every time.
    EXPECT_EQ(r.ended, c.ended);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_THAT(r.err, IsEmpty());
    // The driver writes a broken rule's line: the option handling writes none.
    EXPECT_THAT(r.console, IsEmpty());
  }
}

TEST(HandleOptions, DbDateAgainstTodayAndTheFirstDate) {
  struct Case {
    std::string value;
    // Set for each case, so that both ends of the allowed span can be tried, including the day on
    // which they coincide.
    std::string today;
    std::string error;  // empty when accepted
  };
  const std::string format = "--db-date must be in yyyymmdd format";
  const std::string early = "--db-date must be on or after 20251007";
  const std::string future = "--db-date cannot be in the future";
  // Both ends are inclusive. The calendar check comes before the range checks: 20250229 also lies
  // before the first date and 21000229 after today, yet both are reported as a wrong format.
  // 20240229 is a real leap day, so it gets as far as the range check and is too early.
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
      EXPECT_EQ(r.ended, Ended::Runs);
      // The stored date carries a trailing slash, whereas the log message shows the date as typed.
      EXPECT_EQ(r.options.dbDate, c.value + "/");
      EXPECT_THAT(r.console, ElementsAre("[INFO] Using SDK resources at date: " + c.value));
      EXPECT_THAT(r.out, IsEmpty());
    } else {
      EXPECT_EQ(r.ended, Ended::BrokenRule);
      EXPECT_EQ(r.refusal, "Error: " + c.error);
      // The message about the chosen date must not appear for a date that was refused.
      EXPECT_THAT(r.console, IsEmpty());
      EXPECT_THAT(r.out, IsEmpty());
    }
  }
}

// An empty value skips the format rule instead of failing it, adds no slash and logs no date, just
// as if the option had not been given.
TEST(HandleOptions, EmptyDbDateMeansLatest) {
  Outcome r = Handle(Base({"--db-date="}));
  EXPECT_EQ(r.ended, Ended::Runs);
  EXPECT_EQ(r.options.dbDate, "");
  EXPECT_THAT(r.console, IsEmpty());
}

TEST(HandleOptions, LogsTheArgumentsToTheFileOnly) {
  // Nearly every value differs from its default, so a field that was logged from the wrong place
  // would show. Single and double dashes and both ways of giving a value are mixed on purpose.
  Outcome r = Handle({"-get-system-patch", "--mode=1", "--input-file", "in put.csv", "--output-path",
                   "out", "--threads=-3", "--timeout", "30", "--package", "--db-date=20251007",
                   "--signing-key=k.pem"});
  ASSERT_EQ(r.ended, Ended::Runs) << r.refusal;
  // A regular expression would read differently on each platform's GoogleTest; the stamp is
  // checked by its shape instead.
  const std::string line =
      "[DEBUG] Command-line arguments: getSystemPatch=true, getPatch=false, mode=1, inputFile=in put.csv, "
      "outputDir=out, threads=-3, downloadTimeout=30, packPatches=true, dbDate=20251007, version=false\n";
  const std::size_t at = r.logFile.find(line);
  ASSERT_NE(at, std::string::npos) << r.logFile;
  const std::string_view stampShape = "0000/00/00 00:00:00 ";
  // Keeps the subtraction below from wrapping around: the position is unsigned, so a line found
  // too near the start of the file would give a huge offset.
  ASSERT_GE(at, stampShape.size()) << r.logFile;
  const std::string stamp = r.logFile.substr(at - stampShape.size(), stampShape.size());
  // A 0 in the shape stands for any digit; the slashes, colons and spaces must match exactly.
  // "2026/03/15 09:30:00 " fits, whereas dashes in the date would not.
  for (std::size_t i = 0; i < stampShape.size(); ++i) {
    // The cast is needed because std::isdigit is undefined for negative values, which a plain char
    // may hold.
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    EXPECT_TRUE(stampShape[i] == '0' ? digit : stamp[i] == stampShape[i]) << "stamp " << stamp;
  }
  // The console shows just the date message: the argument line found in the file must not turn up
  // here as well.
  EXPECT_THAT(r.console, ElementsAre("[INFO] Using SDK resources at date: 20251007"));
}

// An empty command line passes the parser, so its defaults are logged before the help text is
// chosen. The input file and date are empty in the line, and the output directory is already ".".
TEST(HandleOptions, LogsTheDefaultsEvenWhenOnlyHelpFollows) {
  Outcome r = Handle({});
  EXPECT_EQ(r.ended, Ended::Answered);
  EXPECT_THAT(r.logFile,
              HasSubstr("[DEBUG] Command-line arguments: getSystemPatch=false, getPatch=false, "
                        "mode=0, inputFile=, outputDir=., threads=8, downloadTimeout=0, "
                        "packPatches=false, dbDate=, version=false\n"));
}

}  // namespace
}  // namespace pelko
