#pragma once

// The one command-line parser of both programs. Options are written with one or two dashes; a
// value follows "=" or comes as the next argument; "--" ends the options. Each program gives a
// table of its options and the syntax rules where the programs differ.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pelko {

// What an option takes.
enum class OptionKind {
  // True when named alone; after "=" one of 1, t, T, true, TRUE, True or 0, f, F, false,
  // FALSE, False. Never takes the next argument.
  Switch,
  // Named alone only: a value after "=" is an error.
  Flag,
  // A 64-bit integer: decimal with an optional sign; 0x, 0o, 0b and a bare leading 0 select
  // bases 16, 8, 2 and 8.
  Integer,
  // Any text, the empty one too.
  Text,
  // Text that may not be empty.
  FileName,
  // Asks for the help text: parsing ends there, and a value after "=" is ignored.
  Help,
};

// Where the operands (arguments that are no option: no leading dash, a lone "-") may stand.
enum class OperandPlace {
  // The first operand ends the options; it and all after it are operands.
  AfterOptions,
  // Among the options; only "--" ends them.
  Anywhere,
};

// Option names that begin with a dash or are empty ("---x", "--=1").
enum class MalformedNames {
  // Refused as malformed: too many dashes, or no option name.
  Refused,
  // Looked up like any other name, which no option has: an unknown option.
  Unknown,
};

// Control characters of command-line text that an error line shows.
enum class EchoedText { Escaped, AsTyped };

// The rules in which the programs' command lines differ.
struct CommandSyntax {
  OperandPlace operands;
  MalformedNames malformed;
  EchoedText echoed;
};

// One option as the parser and the help text see it.
struct OptionRule {
  std::string_view name;
  OptionKind kind;
  // Placeholder after the name in the help line; empty for options without a value.
  std::string_view argument;
  // Description in the help text; an option without one is not listed.
  std::string_view help;
};

// A value the command line gave, of the type its option's kind reads.
using OptionValue = std::variant<bool, std::int64_t, std::string>;

// One option the command line named, by its place in the table, with its value.
struct GivenOption {
  std::size_t index;
  OptionValue value;
};

// What the parser read: the options in command-line order (none for Help), the operands, and
// whether the help text was asked for.
struct ParsedCommandLine {
  std::vector<GivenOption> options;
  std::vector<std::string> operands;
  bool helpRequested = false;
};

// A command line the parser cannot read; the Fault's text is the one line that names the
// option and the fault. Which exit code that is, is the program's to say.
struct UsageError {
  Fault fault;
};

// Reads `args` (the arguments after the program name) with the options of `rules`. The error
// names the option and the fault: "unknown option: --x", "option --x needs a value",
// "option --x takes no value", "option --x needs a file name", "invalid value \"v\" for option
// --x: <why>", "malformed option: ---x (too many dashes)" or "... (no option name)".
Result<ParsedCommandLine> parseCommandLine(std::span<const OptionRule> rules, const CommandSyntax& syntax,
                                           const std::vector<std::string>& args);

// The help text's option lines: "  --<name> <argument>", blanks up to column 26, the description.
std::string optionHelpLines(std::span<const OptionRule> rules);

// The member of `Target` an option writes: bool for Switch and Flag, std::int64_t for Integer,
// std::string for Text and FileName, none for Help.
template <class Target>
using OptionMember = std::variant<std::monostate, bool Target::*, std::int64_t Target::*, std::string Target::*>;

// One row of a program's option table.
template <class Target>
struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  OptionMember<Target> member;
  std::string_view argument;
  std::string_view help;
};

// Whether every row's member has the type its kind reads, for a static_assert beside each table.
template <class Target>
constexpr bool MembersFitKinds(std::span<const OptionSpec<Target>> table) {
  for (const auto& spec : table) {
    std::size_t wanted = 0;
    switch (spec.kind) {
      case OptionKind::Help: wanted = 0; break;
      case OptionKind::Switch:
      case OptionKind::Flag: wanted = 1; break;
      case OptionKind::Integer: wanted = 2; break;
      case OptionKind::Text:
      case OptionKind::FileName: wanted = 3; break;
    }
    if (spec.member.index() != wanted) return false;
  }
  return true;
}

template <class Target, class Value>
void StoreOption(Target& target, Value Target::*member, OptionValue& value) {
  target.*member = std::get<Value>(std::move(value));
}
template <class Target>
void StoreOption(Target&, std::monostate, OptionValue&) {}

template <class Target>
std::vector<OptionRule> OptionRules(std::span<const OptionSpec<Target>> table) {
  std::vector<OptionRule> rules;
  rules.reserve(table.size());
  for (const auto& spec : table) rules.push_back({spec.name, spec.kind, spec.argument, spec.help});
  return rules;
}

// A command line read into a program's own record: the members its options name, from a
// default-made Target.
template <class Target>
struct ParsedArguments {
  Target values;
  std::vector<std::string> operands;
  bool helpRequested = false;
  // Whether any option other than a help request was named (with its default value too).
  bool anyOptionNamed = false;
};

// parseCommandLine with a program's table, the values written into its record.
template <class Target>
Result<ParsedArguments<Target>> parseArguments(std::span<const OptionSpec<Target>> table,
                                               const CommandSyntax& syntax, const std::vector<std::string>& args) {
  auto parsed = parseCommandLine(OptionRules(table), syntax, args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ParsedArguments<Target> read;
  read.operands = std::move(parsed->operands);
  read.helpRequested = parsed->helpRequested;
  read.anyOptionNamed = !parsed->options.empty();
  for (GivenOption& given : parsed->options) {
    std::visit([&](auto member) { StoreOption(read.values, member, given.value); }, table[given.index].member);
  }
  return read;
}

// optionHelpLines of a program's table.
template <class Target>
std::string optionHelpLines(std::span<const OptionSpec<Target>> table) {
  return optionHelpLines(OptionRules(table));
}

}  // namespace pelko
