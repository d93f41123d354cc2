// The manual pages against the programs: each page's OPTIONS lists exactly the options its
// program's --help lists, with the same argument names, and the verifier's page the exit codes
// its help names. An option added to one side only fails here, so the pages cannot drift.

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

const fs::path kManDir = fs::path(PELKO_SOURCE_DIR) / "docs/man";

// Option name ("--mode", "-h") to the name of its argument ("mode"; empty for a switch).
using OptionList = std::map<std::string, std::string>;

struct Program {
  std::string binary;
  std::string page;
  // Options the page lists that the help text does not, each checked below as what it is.
  std::set<std::string> helpRequests;  // print the help text, as --help does
  bool endOfOptions;                   // "--": every argument after it is an operand
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.page; }

const Program kPrograms[] = {
    // The tool's help lists neither of its help requests.
    {PELKO_TOOL_BINARY, "PelkoPatchingTool.1", {"-h", "--help"}, false},
    // The verifier's lists --help but not -h.
    {PELKO_VERIFY_BINARY, "pelko-verify-package.1", {"-h"}, true},
};

test::CommandResult RunProgram(const std::string& binary, const std::string& args) {
  // The tool writes its log below the working folder: a folder of the test's own.
  static const test::TempDir work;
  return test::RunCommand(fmt::format("cd {} && {} {}", test::ShellQuote(work.path()), binary, args));
}

// The lines of the page from ".SH <name>" up to the next section.
std::vector<std::string> Section(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) {
      inside = line == ".SH " + name || line == ".SH \"" + name + "\"";
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// The text a font macro line (".B", ".BI", ".BR", ...) sets: its arguments, quotes taken off,
// joined without blanks as the macros do, with the roff escapes for dashes undone.
std::string MacroText(const std::string& line) {
  const std::size_t space = line.find(' ');
  std::string text;
  if (space == std::string::npos) return text;
  bool quoted = false;
  for (std::size_t i = space + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
      text += '-';
      ++i;
    } else if (c != ' ' || quoted) {
      text += c;
    } else {
      text += '\x01';  // a break between arguments, where the macro sets nothing
    }
  }
  std::erase(text, '\x01');
  return text;
}

// The options a page's OPTIONS section lists: the tags of its .TP (and .TQ) paragraphs, such
// as "--mode mode" or "-h, --help".
OptionList PageOptions(const std::string& page) {
  OptionList options;
  const std::regex option(R"((--?[a-z][a-z-]*|--)( ([a-z][a-z_-]*))?)");
  const std::vector<std::string> lines = Section(page, "OPTIONS");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP" && lines[i] != ".TQ") continue;
    std::istringstream parts(MacroText(lines[i + 1]));
    for (std::string part; std::getline(parts, part, ',');) {
      while (part.starts_with(' ')) part.erase(0, 1);
      while (part.ends_with(' ')) part.pop_back();
      std::smatch found;
      if (std::regex_match(part, found, option)) options[found[1]] = found[3];
    }
  }
  return options;
}

// The options a help text lists: "  --name <argument>   what it does" under "Options:".
OptionList HelpOptions(const std::string& help) {
  OptionList options;
  const std::regex row(R"(^  (--?[a-z][a-z-]*)(?: <([^>]+)>)?  +\S.*$)");
  std::istringstream in(help);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Options:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.empty()) break;
    std::smatch found;
    if (std::regex_match(line, found, row)) options[found[1]] = found[2];
    else ADD_FAILURE() << "a line under Options: that is not an option: " << line;
  }
  return options;
}

// The codes after "Exit codes:" in a help text, and the ones a page's EXIT STATUS tags.
std::set<std::string> HelpExitCodes(const std::string& help) {
  std::set<std::string> codes;
  const std::size_t at = help.find("Exit codes:");
  if (at == std::string::npos) return codes;
  const std::string line = help.substr(at, help.find('\n', at) - at);
  const std::regex code(R"([:,] (\d+) )");
  for (std::sregex_iterator it(line.begin(), line.end(), code), end; it != end; ++it) codes.insert((*it)[1]);
  return codes;
}

std::set<std::string> PageExitCodes(const std::string& page) {
  std::set<std::string> codes;
  const std::vector<std::string> lines = Section(page, "EXIT STATUS");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == ".TP" && lines[i + 1].starts_with(".B ")) codes.insert(MacroText(lines[i + 1]));
  }
  return codes;
}

TEST(ManPages, ReaderFindsOptionsArgumentsAndTheGroupedTag) {
  const std::string page =
      ".SH OPTIONS\nText.\n.TP\n.B \\-\\-package\nPack.\n.TP\n.BI \\-\\-mode \" mode\"\nLayout.\n"
      ".TP\n.BR \\-h \", \" \\-\\-help\nHelp.\n.TP\n.B \\-\\-\nEnd.\n.SH FILES\n.TP\n.B \\-\\-not\\-an\\-option\n";
  EXPECT_EQ(PageOptions(page), (OptionList{{"--package", ""}, {"--mode", "mode"}, {"-h", ""}, {"--help", ""}, {"--", ""}}));
  const std::string help = "Usage: x\n\nOptions:\n  --mode <mode>           Mode.\n  --yes                   Yes.\n\nExample:\n  x --yes\n";
  EXPECT_EQ(HelpOptions(help), (OptionList{{"--mode", "mode"}, {"--yes", ""}}));
  EXPECT_EQ(HelpExitCodes("Exit codes: 0 fine, 1 failed, 2 wrong.\n"), (std::set<std::string>{"0", "1", "2"}));
}

class ManPageTest : public ::testing::TestWithParam<Program> {};

TEST_P(ManPageTest, ListsTheOptionsOfTheHelpWithTheSameArguments) {
  const Program& program = GetParam();
  const test::CommandResult help = RunProgram(program.binary, "--help");
  ASSERT_EQ(help.exitCode, 0) << help.output;
  const OptionList helpOptions = HelpOptions(help.output);
  ASSERT_FALSE(helpOptions.empty()) << help.output;
  const std::string page = test::ReadFile(kManDir / program.page);
  OptionList pageOptions = PageOptions(page);

  // What only the page lists must be what the program says it is.
  for (const std::string& request : program.helpRequests) {
    ASSERT_TRUE(pageOptions.contains(request)) << program.page << " does not list " << request;
    EXPECT_EQ(pageOptions[request], "") << request;
    const test::CommandResult shown = RunProgram(program.binary, request);
    EXPECT_EQ(shown.exitCode, 0) << request;
    EXPECT_EQ(shown.output, help.output) << request << " does not print the help text";
    pageOptions.erase(request);
  }
  if (program.endOfOptions) {
    ASSERT_TRUE(pageOptions.contains("--")) << program.page << " does not list --";
    pageOptions.erase("--");
    const test::CommandResult operand = RunProgram(program.binary, "--public-key missing.pem -- --version");
    EXPECT_NE(operand.exitCode, 0) << "--version after -- was taken as an option: " << operand.output;
  }

  for (const auto& [name, argument] : helpOptions) {
    auto listed = pageOptions.find(name);
    if (listed == pageOptions.end()) {
      ADD_FAILURE() << program.page << " lacks " << name << ", which --help lists";
      continue;
    }
    EXPECT_EQ(listed->second, argument) << name << ": the argument's name in " << program.page;
  }
  for (const auto& [name, argument] : pageOptions) {
    EXPECT_TRUE(helpOptions.contains(name)) << program.page << " lists " << name << ", which --help does not";
  }

  const std::set<std::string> helpCodes = HelpExitCodes(help.output);
  if (!helpCodes.empty()) {
    EXPECT_EQ(PageExitCodes(page), helpCodes) << program.page << ": EXIT STATUS";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPageTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return info.index == 0 ? "Tool" : "Verifier"; });

}  // namespace
}  // namespace pelko
