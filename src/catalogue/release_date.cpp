/*
 * Turns mm/dd/yyyy text into Unix seconds: the layout is checked from left to right, then the
 * month and day ranges, and the days are counted last, so the calendar arithmetic sees only real
 * dates.
 */
#include "catalogue/release_date.h"

#include <array>

#include "base/error.h"

namespace pelko {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the given proleptic Gregorian date (Hinnant's civil algorithm,
// exact for every year a four-digit field can hold).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts a leap day last: 01/01/1970 becomes y 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Rounds down, not toward zero: January of year 0 gives y = -1, era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at `pos`, or nothing.
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t width, unsigned& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

Result<std::int64_t> DateToEpoch(std::string_view dateStr) {
  const auto fail = [dateStr](std::string_view what) {
    return Fail("cannot parse date \"{}\" as mm/dd/yyyy: {}", dateStr, what);
  };
  unsigned month = 0;
  unsigned day = 0;
  unsigned year = 0;
  if (!ReadDigits(dateStr, 0, 2, month)) return fail("expected two-digit month");
  if (dateStr.size() < 3 || dateStr[2] != '/') return fail("expected \"/\" after month");
  if (!ReadDigits(dateStr, 3, 2, day)) return fail("expected two-digit day");
  if (dateStr.size() < 6 || dateStr[5] != '/') return fail("expected \"/\" after day");
  if (!ReadDigits(dateStr, 6, 4, year)) return fail("expected four-digit year");
  // Ten characters have matched by now, so even a trailing blank is refused.
  if (dateStr.size() > 10) return fail("extra text after year");
  // Must precede the day check, since DaysInMonth indexes its table with month - 1.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  return DaysFromCivil(year, month, day) * 86400;
}


ReleaseEpoch releaseEpoch(const PatchDetail& record) {
  auto epoch = DateToEpoch(record.ReleaseDate);
  // An empty ReleaseDate fails here too; 01/01/1970 also gives 0, so only Unreadable tells them
  // apart.
  if (!epoch) return ReleaseEpoch{0, std::move(epoch.error())};
  return ReleaseEpoch{*epoch, std::nullopt};
}

}  // namespace pelko
