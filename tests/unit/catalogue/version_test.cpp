#include "catalogue/version.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelko {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  const char* text;
  std::vector<std::int64_t> components;
};

// Readable case names in test listings.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NewVersionTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NewVersionTest, Components) {
  EXPECT_EQ(NewVersion(GetParam().text).Components, GetParam().components) << "text: \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Cases, NewVersionTest, ::testing::Values(
    ParseCase{"1.2.3", {1, 2, 3}},
    ParseCase{"", {0}},                                  // empty text: one component 0
    ParseCase{"  \t ", {0}},                             // blank is empty once trimmed
    ParseCase{" 10.0.19045 \n", {10, 0, 19045}},         // trimmed at both ends
    ParseCase{"1.2-beta", {1, 0}},                       // a letter spoils only its own part
    ParseCase{"1. 2", {1, 0}},                           // a blank inside a part is not a number
    ParseCase{"1..3.", {1, 0, 3, 0}},                    // empty parts count 0
    ParseCase{"+4.-5.007", {4, -5, 7}},                  // optional sign, leading zeros
    ParseCase{"-.+", {0, 0}},                            // a sign alone is no number
    ParseCase{"9223372036854775807.-9223372036854775808", {kMax, kMin}},  // the limits themselves
    ParseCase{"9223372036854775808.-9223372036854775809", {kMax, kMin}},  // one beyond saturates
    ParseCase{"123456789012345678901234567890.1", {kMax, 1}},
    ParseCase{"99999999999999999999x", {0}},             // letters win over size
    ParseCase{"\xEF\xBC\x91.2", {0, 2}}));               // a full-width digit is not a digit

struct CompareCase {
  const char* v;
  const char* other;
  int expected;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << '"' << c.v << "\" vs \"" << c.other << '"'; }

class CompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, OrdersBothWays) {
  const auto& c = GetParam();
  EXPECT_EQ(Compare(NewVersion(c.v), NewVersion(c.other)), c.expected) << c.v << " vs " << c.other;
  EXPECT_EQ(Compare(NewVersion(c.other), NewVersion(c.v)), -c.expected) << c.other << " vs " << c.v;
}

INSTANTIATE_TEST_SUITE_P(Cases, CompareTest, ::testing::Values(
    CompareCase{"1.2", "1.2.0", 0},          // missing components count 0
    CompareCase{"1.10", "1.9", 1},           // numeric, not textual
    CompareCase{"2", "1.99", 1},
    CompareCase{"1.2-beta", "1.0", 0},
    CompareCase{"1.0.0.1", "1", 1},
    CompareCase{"1.-1", "1", -1},            // a negative component is below a missing one
    CompareCase{"99999999999999999999", "9223372036854775807", 0},
    CompareCase{"-99999999999999999999", "-9223372036854775807", -1},
    CompareCase{"", "0.0.0", 0},
    CompareCase{"abc", "0.1", -1}));

}  // namespace
}  // namespace pelko
