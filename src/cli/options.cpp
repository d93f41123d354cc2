/*
 * Holds the tool's option table and turns its command line into an Options record, or into the
 * reason why there is no run. handleOptions parses the arguments with the table, then answers
 * help, version and a command line without options, each of which ends without a run. Only after
 * that does it check the values with brokenRule and fill in what is derived from them. The derived
 * values rely on those checks, so the order of the steps matters. Output and today's date come in
 * through CliIo, which DefaultCliIo connects to the real streams and clock.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <expected>
#include <optional>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "console/logger.h"
#include "io/platform.h"
#include "text/time_format.h"

namespace pelko {
namespace {

// In help-text order; the parser does not depend on the order. The help requests are not listed.
constexpr OptionSpec<Options> kOptions[] = {
    {"get-system-patch", OptionKind::Switch, &Options::getSystemPatch, "", "Enable system patch downloading."},
    {"get-app-patch", OptionKind::Switch, &Options::getPatch, "", "Enable 3rd apps patch downloading."},
    {"mode", OptionKind::Integer, &Options::mode, "<mode>",
     "Mode: 0 (manual, use CSV for manual input, default), 1 (automatic, use CSV exported "
     "from Patch Management UI)"},
    {"input-file", OptionKind::Text, &Options::inputFile, "<path>", "CSV file with filters. (Required)"},
    {"output-path", OptionKind::Text, &Options::outputDir, "<dir>", "Output directory. (Default: current)"},
    {"threads", OptionKind::Integer, &Options::threads, "<num>", "Number of download threads. (Default: 8)"},
    {"timeout", OptionKind::Integer, &Options::downloadTimeoutSecs, "<seconds>",
     "Download timeout in seconds. (Default: no timeout)"},
    {"package", OptionKind::Switch, &Options::packPatches, "",
     "Package downloaded patches into a ZIP archive and generate a manifest (YML) for upload."},
    {"db-date", OptionKind::Text, &Options::dbDate, "<yyyymmdd>",
     "Use database resources from a specific date (format: yyyymmdd). When set, the tool uses "
     "SDK resources from that date instead of the latest."},
    {"signing-key", OptionKind::Text, &Options::signingKeyPath, "<path>",
     "PEM file with the RSA private key that signs package manifests."},
    {"version", OptionKind::Switch, &Options::version, "", "Show current version."},
    {"report", OptionKind::Text, &Options::reportPath, "<path>",
     "Write a JSON report of the run to this file (also for failed or cancelled runs)."},
    {"yes", OptionKind::Switch, &Options::assumeYes, "", "Answer every confirmation prompt with yes (unattended runs)."},
    {"h", OptionKind::Help, {}, "", ""},
    {"help", OptionKind::Help, {}, "", ""},
};
// A mismatched row would otherwise show only when a user names the option: std::get throws on a
// member of the wrong type, and an empty member silently drops the value.
static_assert(MembersFitKinds<Options>(kOptions));

// Options up to the first operand, which the tool ignores with everything after it; malformed
// names are refused, and what an error line echoes stays on that line.
constexpr CommandSyntax kSyntax{.operands = OperandPlace::AfterOptions,
                                .malformed = MalformedNames::Refused,
                                .echoed = EchoedText::Escaped};

// Ends with the "Options:" line because showHelp puts the generated option lines directly after
// it.
constexpr std::string_view kHelpHead =
    "Patch Downloader Tool\n"
    "Downloads and packages system and third-party application patches based on CSV filters.\n"
    "\n"
    "Usage: PelkoPatchingTool  [--get-system-patch|--get-app-patch] --mode <mode> "
    "--input-file <csv_path> [options]\n"
    "\n"
    "Options:\n";

constexpr std::string_view kHelpTail =
    "\n"
    "Example:\n"
    "  PelkoPatchingTool --get-system-patch --input-file system_patches.csv \n"
    "  PelkoPatchingTool --get-app-patch --input-file app_patches.csv\n";

// Written as yyyymmdd because it is compared as text with the option's value. The error message in
// brokenRule spells the date out, so both must change together.
constexpr std::string_view kEarliestDbDate = "20251007";
// Far more parallel transfers than any link or download host gains from; each worker holds a
// connection and its buffers, and a value in the thousands only exhausts the machine.
constexpr std::int64_t kMaxThreads = 64;

// yyyymmdd of a day that exists in the proleptic Gregorian calendar, nothing else.
bool IsCalendarDate(std::string_view text) {
  // The fixed length keeps the substr positions below in range, and the digit check after it lets
  // each part be computed without further tests.
  if (text.size() != 8) return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto number = [&](std::size_t pos, std::size_t len) {
    int n = 0;
    for (char c : text.substr(pos, len)) n = n * 10 + (c - '0');
    return n;
  };
  int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  // The month must be checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 20240229 passes because 2024 is a leap year with 29 days in February; 20230229 fails at 28.
  // The year 2000 is leap by the 400 rule, 1900 is not.
  int daysInMonth = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= daysInMonth;
}

// The first rule of the options' values that fails: its message is the error line.
std::optional<Fault> brokenRule(const Options& options, std::string_view today) {
  // The order decides which message a command line with several faults gets, since only the first
  // is reported.
  if (!options.getSystemPatch && !options.getPatch) {
    return Fault("Error: At least one of [--get-system-patch | --get-app-patch] is required");
  }
  if (options.inputFile.empty()) return Fault("Error: --input-file is required");
  if (options.mode != 0 && options.mode != 1) return Fault("Error: --mode must be 0 or 1");
  if (options.downloadTimeoutSecs < 0) return Fault("Error: --timeout must be a non-negative integer");
  if (options.threads > kMaxThreads) return Fault(fmt::format("Error: --threads must be at most {}", kMaxThreads));
  // No date means the latest resources, so the date rules are skipped; "--db-date=" counts as no
  // date too.
  if (options.dbDate.empty()) return std::nullopt;
  // Must come before the comparisons: text order equals date order only when both sides are eight
  // digits.
  if (!IsCalendarDate(options.dbDate)) return Fault("Error: --db-date must be in yyyymmdd format");
  // Plain text comparison: for well-formed dates it is date order.
  if (options.dbDate < kEarliestDbDate) return Fault("Error: --db-date must be on or after 20251007");
  // Today itself is allowed.
  if (options.dbDate > today) return Fault("Error: --db-date cannot be in the future");
  return std::nullopt;
}

std::chrono::nanoseconds TimeoutFromSeconds(std::int64_t seconds) {
  // Saturates instead of overflowing for absurd values (about 292 years and more).
  constexpr std::int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  // The limit is 9223372036 seconds. Beyond it the conversion of seconds to nanoseconds would
  // overflow the 64-bit count, so the check has to come before the conversion.
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

CliIo DefaultCliIo() {
  auto writer = [](std::FILE* stream) {
    // The stream pointer is captured by value, since the returned function outlives this call of
    // `writer`.
    return [stream](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stream);
      // Flushed at once, so that text appears even when the stream is buffered, and in step with
      // what goes to the other stream.
      std::fflush(stream);
    };
  };
  std::tm now = text::LocalTime(std::time(nullptr));
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The padding to four and two
  // digits gives the eight characters that the text comparison with --db-date needs.
  return CliIo{
      .out = writer(stdout),
      .err = writer(stderr),
      .today = fmt::format("{:04}{:02}{:02}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday),
  };
}

void showHelp(const CliIo& io) {
  // The texts are passed as arguments and not as the format string, so braces in them would be
  // printed as they are.
  io.out(fmt::format("{}{}{}", kHelpHead, optionHelpLines<Options>(kOptions), kHelpTail));
}

std::expected<std::optional<Options>, OptionsRefused> handleOptions(const std::vector<std::string>& args,
                                                                    const CliIo& io) {
  // Options is named explicitly because the template argument cannot be deduced from a plain array
  // for a span parameter.
  auto parsed = parseArguments<Options>(kOptions, kSyntax, args);
  // Wrapped in UsageError so that the caller can tell an unreadable command line from a refused
  // value, which is returned as a bare Fault below.
  if (!parsed) return std::unexpected(UsageError{std::move(parsed.error())});
  if (parsed->helpRequested) {
    showHelp(io);
    return std::nullopt;
  }
  Options options = std::move(parsed->values);

  console::Debug(
      "Command-line arguments: getSystemPatch={}, getPatch={}, mode={}, inputFile={}, "
      "outputDir={}, threads={}, downloadTimeout={}, packPatches={}, dbDate={}, version={}",
      options.getSystemPatch, options.getPatch, options.mode, options.inputFile,
      options.outputDir, options.threads, options.downloadTimeoutSecs, options.packPatches,
      options.dbDate, options.version);

  // Comes before the rules, because "--version" alone names no patch kind and would be refused by
  // them.
  if (options.version) {
    io.out(fmt::format("{} version: {}\n", kToolName, kToolVersion));
    return std::nullopt;
  }
  // True for an empty command line and for one with operands only. "--mode=0" counts as named
  // although it repeats the default, so it goes on to the rules and fails there for want of a
  // patch kind.
  if (!parsed->anyOptionNamed) {
    showHelp(io);
    return std::nullopt;
  }
  if (auto broken = brokenRule(options, io.today)) return std::unexpected(std::move(*broken));

  // Negative seconds have been refused by now; 0 stays 0, which means no time limit.
  options.downloadTimeout = TimeoutFromSeconds(options.downloadTimeoutSecs);
  if (!options.dbDate.empty()) {
    console::Info("Using SDK resources at date: {}\n", options.dbDate);
    // Added only after the check, which accepts exactly eight digits: "20251007" becomes the
    // folder "20251007/". An empty date stays empty and gets no slash.
    options.dbDate += '/';
  }
  return options;
}

}  // namespace pelko
