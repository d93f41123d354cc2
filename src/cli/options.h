#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "cli/command_line.h"

namespace pelko {

// Name of the tool: log file base name and the word in the help and version lines.
inline constexpr std::string_view kToolName = "PelkoPatchingTool";
// Version printed by --version and logged at start: the project's, set by CMakeLists.txt.
inline constexpr std::string_view kToolVersion = PELKO_TOOL_VERSION;

// Everything the command line sets, plus the values derived from it.
struct Options {
  bool getSystemPatch = false;
  bool getPatch = false;
  std::int64_t mode = 0;
  std::string inputFile;
  std::string outputDir = ".";
  std::int64_t threads = 8;
  std::int64_t downloadTimeoutSecs = 0;
  bool packPatches = false;
  // "" for the latest resources, else the date folder "yyyymmdd/" (with the slash).
  std::string dbDate;
  bool version = false;
  std::string signingKeyPath;
  // Where the run's JSON report goes; empty: no report.
  std::string reportPath;
  // Answers every confirmation prompt with yes without reading standard input.
  bool assumeYes = false;
  // downloadTimeoutSecs as a duration; zero means no time limit.
  std::chrono::nanoseconds downloadTimeout{0};
};

// The console streams and the date the option handling talks to; tests replace them.
struct CliIo {
  // Standard output: the help text and the version line.
  std::function<void(std::string_view)> out;
  // Standard error: the parser's one error line.
  std::function<void(std::string_view)> err;
  // Today's local date as yyyymmdd, the upper bound of --db-date.
  std::string today;
};

// Standard output and standard error (each write flushed), today from the local clock.
CliIo DefaultCliIo();

// Why the options start no run: a command line the parser cannot read, or a value a rule
// refuses (the Fault's text is the rule's error line). The help text belongs after either.
using OptionsRefused = std::variant<UsageError, Fault>;

// Parses and validates the arguments after the program name. Returns the options when the
// run goes on; nothing when the help text or the version line was asked for, which it has
// written to io.out; why there is no run otherwise, having written nothing.
std::expected<std::optional<Options>, OptionsRefused> handleOptions(const std::vector<std::string>& args,
                                                                    const CliIo& io);

// Writes the help text to io.out.
void showHelp(const CliIo& io);

}  // namespace pelko
