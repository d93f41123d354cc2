/*
 * Turns an argument list into options and operands by a table of rules, and lays out the help
 * lines from the same table. parseCommandLine walks the arguments once from left to right: it
 * splits each option into its name and an inline value, finds its row, and lets the row's kind
 * decide whether the next argument is consumed as well. Each option is recorded by the index of
 * its row, so the result can only be read beside the table it was parsed with. The first fault
 * ends the walk, and the caller then gets an error instead of a partial result.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace pelko {
namespace {

// Option name plus placeholder fill this many columns, so descriptions start at column 27.
constexpr std::size_t kHelpLabelWidth = 24;

// Leaves the row's position in `index`; when no name matches, `index` equals the table size and
// must not be used.
const OptionRule* FindRule(std::span<const OptionRule> rules, std::string_view name, std::size_t& index) {
  for (index = 0; index < rules.size(); ++index) {
    if (rules[index].name == name) return &rules[index];
  }
  return nullptr;
}

// Command-line text echoed in an error line: with control characters escaped, the line stays
// one line whatever was typed.
std::string Echo(std::string_view text, EchoedText echoed) {
  if (echoed == EchoedText::AsTyped) return std::string(text);
  std::string out;
  // Read as unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control
  // characters. A tab becomes \x09.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Exact spellings only: "tRUE", "yes" and the empty text of "--name=" give nothing, which the
// caller reports as an invalid value.
std::optional<bool> ParseSwitchValue(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  return std::nullopt;
}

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
    // A lone "0" does not come here and stays decimal. "010" is read as octal 10, which is 8, and
    // "09" fails because 9 is no octal digit.
    base = 8;
    text.remove_prefix(1);
  }
  // from_chars on an unsigned type refuses any sign, so "--5" and "0x-5" fail here.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The empty check catches "", "-" and "0x", where the end pointer equals the end of the text
  // although nothing was read. On overflow from_chars still moves past all the digits, so such a
  // number passes here and gets the range message below.
  if (text.empty() || end != text.data() + text.size()) return Fail("not an integer");
  // A negative number may be one larger in magnitude: -9223372036854775808 is accepted, the same
  // digits without the sign are not.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return Fail("out of the 64-bit range");
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negated in unsigned arithmetic so that the minimum value does not overflow.
  return static_cast<std::int64_t>(~magnitude + 1);
}

}  // namespace

Result<ParsedCommandLine> parseCommandLine(std::span<const OptionRule> rules, const CommandSyntax& syntax,
                                           const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument and a lone "-" are operands. Standing alone, "-5" is looked up as an
    // option named "5".
    if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
      parsed.operands.emplace_back(arg);
      if (syntax.operands == OperandPlace::AfterOptions) optionsEnded = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    // Never empty: a lone "-" and "--" were both handled above, so front() below is valid.
    const std::string_view body = arg.substr(dashes);
    if (syntax.malformed == MalformedNames::Refused && body.front() == '-') {
      return Fail("malformed option: {} (too many dashes)", Echo(arg, syntax.echoed));
    }
    if (syntax.malformed == MalformedNames::Refused && body.front() == '=') {
      return Fail("malformed option: {} (no option name)", Echo(arg, syntax.echoed));
    }
    const std::string_view name = body.substr(0, body.find('='));
    std::optional<std::string_view> inlineValue;
    // "--mode=" has an inline value that is empty, while "--mode" has none. Only the first "="
    // splits, so "--x=a=b" gives x the value "a=b".
    if (name.size() < body.size()) inlineValue = body.substr(name.size() + 1);
    // The option as it was written, for the error line.
    const std::string shown = Echo(arg.substr(0, dashes + name.size()), syntax.echoed);

    std::size_t index = 0;
    const OptionRule* rule = FindRule(rules, name, index);
    if (rule == nullptr) return Fail("unknown option: {}", shown);

    switch (rule->kind) {
      case OptionKind::Help:
        parsed.helpRequested = true;
        // Arguments after the help request are not looked at, so a fault among them goes
        // unreported; one before it has already ended the parsing.
        return parsed;
      case OptionKind::Flag:
        if (inlineValue) return Fail("option --{} takes no value", name);
        parsed.options.push_back({index, true});
        continue;
      case OptionKind::Switch: {
        // A switch never consumes the next argument: "--package false" ends parsing at "false".
        bool value = true;
        if (inlineValue) {
          auto word = ParseSwitchValue(*inlineValue);
          if (!word) {
            return Fail("invalid value \"{}\" for option {}: not a switch value (true or false)",
                        Echo(*inlineValue, syntax.echoed), shown);
          }
          value = *word;
        }
        parsed.options.push_back({index, value});
        continue;
      }
      case OptionKind::Integer:
      case OptionKind::Text:
      case OptionKind::FileName:
        break;
    }

    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Taken whatever it looks like: "--threads -1" reads -1, and "--input-file --yes" takes
      // "--yes" as the path. The increment keeps the loop from reading the value again as an
      // argument.
      value = args[++i];
    } else {
      return Fail("option {} needs a value", shown);
    }
    if (rule->kind == OptionKind::Integer) {
      auto number = ParseIntegerValue(value);
      if (!number) {
        return Fail("invalid value \"{}\" for option {}: {}", Echo(value, syntax.echoed), shown, number.error());
      }
      parsed.options.push_back({index, *number});
      continue;
    }
    if (rule->kind == OptionKind::FileName && value.empty()) return Fail("option --{} needs a file name", name);
    // A repeated option is recorded each time; parseArguments stores them in this order, so the
    // last one wins.
    parsed.options.push_back({index, std::string(value)});
  }
  return parsed;
}

std::string optionHelpLines(std::span<const OptionRule> rules) {
  std::string text;
  for (const auto& rule : rules) {
    if (rule.help.empty()) continue;
    std::string label = fmt::format("--{}", rule.name);
    // "--mode <mode>" is 13 characters long and gets 11 blanks.
    if (!rule.argument.empty()) label += fmt::format(" {}", rule.argument);
    // At least one blank even if a label ever outgrows the column.
    const std::size_t pad = label.size() < kHelpLabelWidth ? kHelpLabelWidth - label.size() : 1;
    text += fmt::format("  {}{}{}\n", label, std::string(pad, ' '), rule.help);
  }
  return text;
}

}  // namespace pelko
