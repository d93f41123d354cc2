/*
 * Pins down the text conversions: parsing and writing 64-bit integers, recognising UUIDs and
 * trimming Unicode white space. Each test walks a table of inputs and names the failing input in
 * its message. The parsing cases also depend on trimming, since surrounding white space, including
 * the multi-byte kinds, has to be gone before the number is read.
 */
#include "text/conversions.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pelko::text {
namespace {

// Reading stops at the first character that cannot continue the number, and the rest is ignored
// without an error: "1,000" gives 1 and "3.9" gives 3. At least one digit must come first, after
// an optional sign.
TEST(ParseIntTest, ReadsTheLeadingDecimalInteger) {
  struct Case {
    std::string_view input;
    std::int64_t value;
  };
  const Case cases[] = {
      {" 42 ", 42},
      {"\t42\r\n", 42},
      {"\xC2\xA0" "42\xE3\x80\x80", 42},  // no-break space and ideographic space trimmed
      {"+7", 7},
      {"-15", -15},
      {"007", 7},
      {"-0", 0},
      {"12abc", 12},
      {"3.9", 3},
      {"1,000", 1},
      {"5 6", 5},
      {"0x1F", 0},  // decimal only: the x ends the number
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0000000000000000000000000001", 1},  // many leading zeros are not an overflow
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.input);
    // Stops here on an error, because *got below may be read just when a value is present.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().text();
    EXPECT_EQ(*got, c.value) << c.input;
  }
}

// Three stages fail differently: nothing left after trimming is "empty value", a sign with nothing
// behind it is "EOF", and any other non-digit is "expected integer". An overflow repeats the
// number without what follows it, so the trailing x of the last case is absent from the text.
TEST(ParseIntTest, FailsWithFixedTexts) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {"abc", "expected integer"},
      {"KB5034441", "expected integer"},
      {"-abc", "expected integer"},
      {"--5", "expected integer"},
      {"- 5", "expected integer"},
      {".5", "expected integer"},
      {"-", "EOF"},
      {"+", "EOF"},
      {" - ", "EOF"},
      {"", "empty value"},
      {"   ", "empty value"},
      {"\xC2\xA0", "empty value"},
      {"99999999999999999999", "value out of range: 99999999999999999999"},
      {"9223372036854775808", "value out of range: 9223372036854775808"},
      {"-9223372036854775809x", "value out of range: -9223372036854775809"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.input);
    ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.error) << c.input;
  }
}

// The smallest value has no positive counterpart in 64 bits, so a conversion that negates first
// would overflow on it.
TEST(ParseStringTest, WritesPlainDecimal) {
  struct Case {
    std::int64_t value;
    std::string_view text;
  };
  const Case cases[] = {
      {-5, "-5"},
      {0, "0"},
      {5034441, "5034441"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseString(c.value), c.text);
}

// The accepted forms have different lengths: 36 characters with hyphens, 32 without, 38 with one
// enclosing character at each end, and 45 with the "urn:uuid:" prefix. Within a form, hyphens must
// stand at their fixed places and the rest must be hexadecimal digits of either case.
TEST(IsUUIDTest, AcceptsTheFourFormsOnly) {
  struct Case {
    std::string_view input;
    bool valid;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e]", true},  // enclosing characters not examined
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant bits not examined
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},   // 35 characters
      {"0f8fad5bd9cb-469f-a165-70867728950e0", false},  // 36 characters, a hyphen moved
      {"0f8fad5b-d9cb-469f-a165x70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950-", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950g}", false},
      {"urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5bd9cb469fa16570867728950g", false},
      {"0f8fad5b-d9cb469fa16570867728950e", false},  // 33 characters
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.input), c.valid) << c.input;
}

// White space is recognised by whole UTF-8 sequences, not single bytes. U+200A and U+200B differ
// in their last byte alone, yet just the first is trimmed, and a lone A0 byte is not taken for the
// end of U+00A0.
TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r", "a"},
      {"\xC2\xA0x\xE2\x80\xAF", "x"},       // U+00A0, U+202F
      {"\xE2\x80\x8By", "\xE2\x80\x8By"},   // U+200B is not white space
      {"z\xE2\x80\x8A", "z"},              // U+200A is
      {"\xC3\xA9", "\xC3\xA9"},             // letters untouched
      {"\xA0", "\xA0"},                     // a stray continuation byte is kept
      {"", ""},
      {" \xE3\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.input), c.trimmed) << c.input;
}

}  // namespace
}  // namespace pelko::text
