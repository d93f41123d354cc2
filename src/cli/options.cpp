#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <expected>
#include <limits>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "console/logger.h"
#include "io/platform.h"
#include "text/time_format.h"

namespace pelko {
namespace {

// The member an option writes; its type is the option's kind (switch, integer, text).
using OptionTarget =
    std::variant<bool Options::*, std::int64_t Options::*, std::string Options::*>;

struct OptionSpec {
  std::string_view name;
  OptionTarget target;
  // Placeholder after the name in the help line; empty for switches.
  std::string_view argument;
  std::string_view help;
};

// In help-text order; the parser does not depend on the order.
constexpr OptionSpec kOptions[] = {
    {"get-system-patch", &Options::getSystemPatch, "", "Enable system patch downloading."},
    {"get-app-patch", &Options::getPatch, "", "Enable 3rd apps patch downloading."},
    {"mode", &Options::mode, "<mode>",
     "Mode: 0 (manual, use CSV for manual input, default), 1 (automatic, use CSV exported "
     "from Patch Management UI)"},
    {"input-file", &Options::inputFile, "<path>", "CSV file with filters. (Required)"},
    {"output-path", &Options::outputDir, "<dir>", "Output directory. (Default: current)"},
    {"threads", &Options::threads, "<num>", "Number of download threads. (Default: 8)"},
    {"timeout", &Options::downloadTimeoutSecs, "<seconds>",
     "Download timeout in seconds. (Default: no timeout)"},
    {"package", &Options::packPatches, "",
     "Package downloaded patches into a ZIP archive and generate a manifest (YML) for upload."},
    {"db-date", &Options::dbDate, "<yyyymmdd>",
     "Use database resources from a specific date (format: yyyymmdd). When set, the tool uses "
     "SDK resources from that date instead of the latest."},
    {"signing-key", &Options::signingKeyPath, "<path>",
     "PEM file with the RSA private key that signs package manifests."},
    {"version", &Options::version, "", "Show current version."},
    {"report", &Options::reportPath, "<path>",
     "Write a JSON report of the run to this file (also for failed or cancelled runs)."},
    {"yes", &Options::assumeYes, "", "Answer every confirmation prompt with yes (unattended runs)."},
};

// Option name plus placeholder fill this many columns, so descriptions start at column 27.
constexpr std::size_t kHelpLabelWidth = 24;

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

constexpr std::string_view kEarliestDbDate = "20251007";

const OptionSpec* FindOption(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Command-line text echoed in the one-line parser error: control characters escaped so the
// message stays on one line whatever was typed.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<bool> ParseSwitchValue(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Decimal with optional sign; 0x, 0o, 0b and a bare leading 0 select bases 16, 8, 2 and 8.
Result<std::int64_t> ParseIntegerValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0b")) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text.front() == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // from_chars on an unsigned type refuses any sign, so "--5" and "0x-5" fail here.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || end != text.data() + text.size()) return Fail("not an integer");
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return Fail("out of the 64-bit range");
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negated in unsigned arithmetic so that the minimum value does not overflow.
  return static_cast<std::int64_t>(~magnitude + 1);
}

struct ParsedArguments {
  Options options;
  bool anyOptionNamed = false;
  bool helpRequested = false;
};

// Reads options up to the first argument without a dash, a lone "-" or "--". The error is
// the one line for standard error.
Result<ParsedArguments> parseArguments(const std::vector<std::string>& args) {
  ParsedArguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg.front() != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view body = arg.substr(dashes);
    if (body.front() == '-') {
      return Fail("malformed option: {} (too many dashes)", Printable(arg));
    }
    if (body.front() == '=') {
      return Fail("malformed option: {} (no option name)", Printable(arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> inlineValue;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }
    // The option as the user wrote it, for the error line.
    std::string shown = Printable(arg.substr(0, dashes + name.size()));

    if (name == "h" || name == "help") {
      parsed.helpRequested = true;
      return parsed;
    }
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) return Fail("unknown option: {}", shown);

    if (auto member = std::get_if<bool Options::*>(&spec->target)) {
      bool value = true;
      // A switch never consumes the next argument: "--package false" ends parsing at "false".
      if (inlineValue) {
        auto parsedValue = ParseSwitchValue(*inlineValue);
        if (!parsedValue) {
          return Fail("invalid value \"{}\" for option {}: not a switch value (true or false)",
                      Printable(*inlineValue), shown);
        }
        value = *parsedValue;
      }
      parsed.options.*(*member) = value;
    } else {
      std::string_view value;
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Fail("option {} needs a value", shown);
      }
      if (auto textMember = std::get_if<std::string Options::*>(&spec->target)) {
        parsed.options.*(*textMember) = std::string(value);
      } else {
        auto number = ParseIntegerValue(value);
        if (!number) {
          return Fail("invalid value \"{}\" for option {}: {}", Printable(value), shown, number.error());
        }
        parsed.options.*std::get<std::int64_t Options::*>(spec->target) = *number;
      }
    }
    parsed.anyOptionNamed = true;
  }
  return parsed;
}

// yyyymmdd of a day that exists in the proleptic Gregorian calendar, nothing else.
bool IsCalendarDate(std::string_view text) {
  if (text.size() != 8) return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto number = [&](std::size_t pos, std::size_t len) {
    int n = 0;
    for (char c : text.substr(pos, len)) n = n * 10 + (c - '0');
    return n;
  };
  int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int daysInMonth = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= daysInMonth;
}

// The first rule of the options' values that fails: its message is the error line.
std::optional<Fault> brokenRule(const Options& options, std::string_view today) {
  if (!options.getSystemPatch && !options.getPatch) {
    return Fault("Error: At least one of [--get-system-patch | --get-app-patch] is required");
  }
  if (options.inputFile.empty()) return Fault("Error: --input-file is required");
  if (options.mode != 0 && options.mode != 1) return Fault("Error: --mode must be 0 or 1");
  if (options.downloadTimeoutSecs < 0) return Fault("Error: --timeout must be a non-negative integer");
  if (options.dbDate.empty()) return std::nullopt;
  if (!IsCalendarDate(options.dbDate)) return Fault("Error: --db-date must be in yyyymmdd format");
  // Plain text comparison: for well-formed dates it is date order.
  if (options.dbDate < kEarliestDbDate) return Fault("Error: --db-date must be on or after 20251007");
  if (options.dbDate > today) return Fault("Error: --db-date cannot be in the future");
  return std::nullopt;
}

std::chrono::nanoseconds TimeoutFromSeconds(std::int64_t seconds) {
  // Saturates instead of overflowing for absurd values (about 292 years and more).
  constexpr std::int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

CliIo DefaultCliIo() {
  auto writer = [](std::FILE* stream) {
    return [stream](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    };
  };
  std::tm now = text::LocalTime(std::time(nullptr));
  return CliIo{
      .out = writer(stdout),
      .err = writer(stderr),
      .today = fmt::format("{:04}{:02}{:02}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday),
  };
}

void showHelp(const CliIo& io) {
  std::string text(kHelpHead);
  for (const auto& spec : kOptions) {
    std::string label = fmt::format("--{}", spec.name);
    if (!spec.argument.empty()) label += fmt::format(" {}", spec.argument);
    // At least one blank even if a label ever outgrows the column.
    std::size_t pad = label.size() < kHelpLabelWidth ? kHelpLabelWidth - label.size() : 1;
    text += fmt::format("  {}{}{}\n", label, std::string(pad, ' '), spec.help);
  }
  text += kHelpTail;
  io.out(text);
}

std::expected<std::optional<Options>, OptionsRefused> handleOptions(const std::vector<std::string>& args,
                                                                    const CliIo& io) {
  auto parsed = parseArguments(args);
  if (!parsed) return std::unexpected(UsageError{std::move(parsed.error())});
  if (parsed->helpRequested) {
    showHelp(io);
    return std::nullopt;
  }
  Options options = std::move(parsed->options);

  console::Debug(
      "Command-line arguments: getSystemPatch={}, getPatch={}, mode={}, inputFile={}, "
      "outputDir={}, threads={}, downloadTimeout={}, packPatches={}, dbDate={}, version={}",
      options.getSystemPatch, options.getPatch, options.mode, options.inputFile,
      options.outputDir, options.threads, options.downloadTimeoutSecs, options.packPatches,
      options.dbDate, options.version);

  if (options.version) {
    io.out(fmt::format("{} version: {}\n", kToolName, kToolVersion));
    return std::nullopt;
  }
  if (!parsed->anyOptionNamed) {
    showHelp(io);
    return std::nullopt;
  }
  if (auto broken = brokenRule(options, io.today)) return std::unexpected(std::move(*broken));

  options.downloadTimeout = TimeoutFromSeconds(options.downloadTimeoutSecs);
  if (!options.dbDate.empty()) {
    console::Info("Using SDK resources at date: {}\n", options.dbDate);
    options.dbDate += '/';
  }
  return options;
}

}  // namespace pelko
