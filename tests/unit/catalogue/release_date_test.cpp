/*
 * Pins how mm/dd/yyyy text becomes seconds since 1970 in UTC, or an error that quotes the input
 * and names one fault. One table holds accepted dates with their exact seconds, the other refused
 * texts with the fault expected for each.
 */
#include "catalogue/release_date.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pelko {
namespace {

TEST(DateToEpochTest, AcceptsStrictDatesAsMidnightUtc) {
  struct Case {
    std::string_view input;
    std::int64_t epoch;
  };
  // Each value is a whole number of days times 86400: 01/02/2024 is day 19724, and 19724 * 86400 =
  // 1704153600.
  const Case cases[] = {
      {"01/02/2024", 1704153600},
      {"02/29/2000", 951782400},     // divisible by 400: leap year
      {"02/29/2024", 1709164800},
      {"01/01/1970", 0},
      {"12/31/1969", -86400},        // before the epoch: negative, not an error
      {"01/01/0000", -62167219200},  // proleptic year 0 is a leap year
      {"12/31/9999", 253402214400},
  };
  for (const auto& c : cases) {
    auto got = DateToEpoch(c.input);
    // The streamed message is evaluated only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().text();
    EXPECT_EQ(*got, c.epoch) << c.input;
  }
}

TEST(DateToEpochTest, RejectsTextOutsideTheFormNamingInputAndFault) {
  struct Case {
    std::string_view input;
    std::string_view fault;
  };
  // The form is checked from left to right: "2024-01-02" yields "20" as month digits, then fails
  // on the missing slash before the month's range matters.
  const Case cases[] = {
      {"1/2/2024", "expected two-digit month"},
      {"2024-01-02", "expected \"/\" after month"},
      {"01-02-2024", "expected \"/\" after month"},
      {"01/2/2024", "expected two-digit day"},
      {"01/02-2024", "expected \"/\" after day"},
      {"01/02/24", "expected four-digit year"},
      {"01/02/2024 ", "extra text after year"},
      {"01/02/2024 00:00:00", "extra text after year"},
      {" 01/02/2024", "expected two-digit month"},
      {"", "expected two-digit month"},
      {"02/30/2024", "day out of range"},
      {"02/29/1900", "day out of range"},  // divisible by 100 only: not leap
      {"04/31/2024", "day out of range"},
      {"01/00/2024", "day out of range"},
      {"13/01/2024", "month out of range"},
      {"00/10/2024", "month out of range"},
      {"+1/02/2024", "expected two-digit month"},
  };
  for (const auto& c : cases) {
    auto got = DateToEpoch(c.input);
    ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
    EXPECT_EQ(got.error().text(),
              "cannot parse date \"" + std::string(c.input) + "\" as mm/dd/yyyy: " + std::string(c.fault));
  }
}

}  // namespace
}  // namespace pelko
