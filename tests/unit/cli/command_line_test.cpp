// The shared parser under each program's syntax rules; the tool's own options and texts are
// in options_test.cpp, the verifier's in verify/package_verifier_test.cpp.
#include "cli/command_line.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelko {
namespace {

using ::testing::ElementsAreArray;

// One member for each kind of value an option can store. The text member starts non-empty so that
// "--text=" visibly clears it instead of leaving it as it was.
struct Record {
  bool on = false;
  bool flag = false;
  std::int64_t count = 0;
  std::string text = "default";
  std::string file;
};

// The text and help rows have an empty description, which keeps them out of the help lines tested
// at the end. The file row's placeholder is too wide for the description column on purpose.
constexpr OptionSpec<Record> kTable[] = {
    {"on", OptionKind::Switch, &Record::on, "", "A switch."},
    {"flag", OptionKind::Flag, &Record::flag, "", "A flag."},
    {"count", OptionKind::Integer, &Record::count, "<n>", "A number."},
    {"text", OptionKind::Text, &Record::text, "<text>", ""},
    {"file", OptionKind::FileName, &Record::file, "<a-very-long-placeholder>", "A file."},
    {"help", OptionKind::Help, {}, "", ""},
};
// Both directions are checked at compile time: the table above must pass, and an Integer option
// that points at a string member must be rejected.
static_assert(MembersFitKinds<Record>(kTable));
constexpr OptionSpec<Record> kMisfit[] = {{"count", OptionKind::Integer, &Record::text, "", ""}};
static_assert(!MembersFitKinds<Record>(kMisfit));

// The record's values in one line, for comparing a whole record at once.
std::string Shown(const Record& r) {
  return fmt::format("on={} flag={} count={} text={} file={}", r.on, r.flag, r.count, r.text, r.file);
}

// The two syntaxes differ in all three rules, so a case run under one and its twin under the other
// show what each rule changes.
constexpr CommandSyntax kStrict{
    .operands = OperandPlace::AfterOptions, .malformed = MalformedNames::Refused, .echoed = EchoedText::Escaped};
constexpr CommandSyntax kLoose{
    .operands = OperandPlace::Anywhere, .malformed = MalformedNames::Unknown, .echoed = EchoedText::AsTyped};

TEST(ParseArguments, EachSyntaxRuleAndOptionKind) {
  struct Case {
    const char* what;
    CommandSyntax syntax;
    std::vector<std::string> args;
    std::string error;  // empty when the command line is read
    std::vector<std::string> operands;
    std::string values;  // Shown() of the record read
  };
  // Where a case expects an error, the operands and values stay empty because they are not looked
  // at. In "-=1" the name is empty and the value is cut off before echoing, which leaves just the
  // dash in the message. "0x" is a base prefix without digits, hence not an integer.
  const Case cases[] = {
      {"the first operand ends the options", kStrict, {"--on", "a", "--count=3", "-", "b"}, "",
       {"a", "--count=3", "-", "b"}, "on=true flag=false count=0 text=default file="},
      {"operands among the options; after -- only operands", kLoose, {"a", "-on", "", "--", "--count=3"}, "",
       {"a", "", "--count=3"}, "on=true flag=false count=0 text=default file="},
      {"too many dashes refused", kStrict, {"---on"}, "malformed option: ---on (too many dashes)", {}, ""},
      {"too many dashes: an unknown name", kLoose, {"---on"}, "unknown option: ---on", {}, ""},
      {"no name refused", kStrict, {"--=1"}, "malformed option: --=1 (no option name)", {}, ""},
      {"no name: an unknown one", kLoose, {"-=1"}, "unknown option: -", {}, ""},
      {"echoed escaped", kStrict, {"--bad\x1bname=1"}, "unknown option: --bad\\x1bname", {}, ""},
      {"echoed as typed", kLoose, {"--bad\x1bname=1"}, "unknown option: --bad\x1bname", {}, ""},
      {"a flag named alone", kStrict, {"--flag"}, "", {}, "on=false flag=true count=0 text=default file="},
      {"a flag with a value", kStrict, {"-flag="}, "option --flag takes no value", {}, ""},
      {"a switch set off, the last value wins", kStrict, {"--on", "--on=False", "--count=1", "--count", "-2"}, "",
       {}, "on=false flag=false count=-2 text=default file="},
      {"a switch never takes the next argument", kStrict, {"--on", "false", "--flag"}, "", {"false", "--flag"},
       "on=true flag=false count=0 text=default file="},
      {"a switch word it does not know", kStrict, {"--on=yes"},
       "invalid value \"yes\" for option --on: not a switch value (true or false)", {}, ""},
      {"an empty text", kStrict, {"--text="}, "", {}, "on=false flag=false count=0 text= file="},
      {"a value may start with a dash", kStrict, {"--text", "--on"}, "", {},
       "on=false flag=false count=0 text=--on file="},
      {"a file name", kLoose, {"--file", "k.pem", "p"}, "", {"p"}, "on=false flag=false count=0 text=default file=k.pem"},
      {"an empty file name", kLoose, {"--file", ""}, "option --file needs a file name", {}, ""},
      {"a value missing at the end", kLoose, {"x", "-count"}, "option -count needs a value", {}, ""},
      {"an integer it cannot read", kStrict, {"--count=0x"}, "invalid value \"0x\" for option --count: not an integer",
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parseArguments<Record>(kTable, c.syntax, c.args);
    // A refused command line has no record to compare, so the case ends after its error text.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_THAT(parsed->operands, ElementsAreArray(c.operands));
    EXPECT_EQ(Shown(parsed->values), c.values);
    EXPECT_FALSE(parsed->helpRequested);
    // This holds for the whole table because every accepted case names at least one option;
    // command lines without one are tested separately below.
    EXPECT_TRUE(parsed->anyOptionNamed);
  }
}

// The value after "-help=" is ignored, and "--bogus" would be an unknown option if parsing went on
// past the help request.
TEST(ParseArguments, AHelpRequestEndsTheOptionsAndCountsAsNoOption) {
  auto parsed = parseArguments<Record>(kTable, kStrict, {"-help=anything", "--bogus"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->helpRequested);
  EXPECT_FALSE(parsed->anyOptionNamed);

  // Operands alone do not count as options, and the record keeps its initial values.
  auto none = parseArguments<Record>(kTable, kLoose, {"a", "b"});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->anyOptionNamed);
  EXPECT_EQ(none->values.text, "default");
}

TEST(OptionHelpLines, ListedOptionsInTableOrderWithTheirDescriptionsAtColumn27) {
  // Names and placeholders are padded to 26 characters: "  --on" takes 6, so 20 spaces follow. The
  // file row is already 34 wide, so a single space separates its description instead of a line
  // break or a cut. The text and help options do not appear.
  EXPECT_EQ(optionHelpLines<Record>(kTable),
            "  --on                    A switch.\n"
            "  --flag                  A flag.\n"
            "  --count <n>             A number.\n"
            "  --file <a-very-long-placeholder> A file.\n");
}

}  // namespace
}  // namespace pelko
