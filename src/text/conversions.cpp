/*
 * Trims, parses, checks and rewrites short pieces of text. TrimSpace cuts white space by asking
 * two helpers how many bytes to drop at either end, and ParseInt runs its input through it before
 * looking for a sign. TrimSpace returns a view into the caller's text, which must outlive the
 * result.
 */
#include "text/conversions.h"

#include <limits>

#include <fmt/format.h>

#include "text/ascii.h"

namespace pelko::text {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Byte length of the white-space character that starts `s`, or 0. Covers the Unicode
// White_Space set: spreadsheets put no-break spaces around cells as readily as blanks.
std::size_t LeadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the white-space character that ends `s`, or 0.
std::size_t TrailingSpaceLength(std::string_view s) {
  // Tries suffixes of one to three bytes and accepts one only if the space fills it. In " a" the
  // two-byte suffix starts with a blank of length 1, so it does not count as trailing space.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (LeadingSpaceLength(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return Fail("empty value");
  std::size_t pos = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') ++pos;
  if (pos == s.size()) return Fail("EOF");
  if (!IsDigit(s[pos])) return Fail("expected integer");

  // Accumulate the magnitude unsigned so that the most negative value still fits.
  const std::uint64_t limit = negative
      ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
      : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::size_t end = pos;
  for (; end < s.size() && IsDigit(s[end]); ++end) {
    const auto digit = static_cast<std::uint64_t>(s[end] - '0');
    // Tests magnitude * 10 + digit > limit without computing a product that could wrap. For a
    // positive number with last digit 8 the bound is 922337203685477579, so 922337203685477580 is
    // refused; with last digit 7 the bound is 922337203685477580 and it passes.
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      // Goes on through the remaining digits so that the error shows the whole number, sign
      // included.
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) return Fail("value out of range: {}", s.substr(0, end));
  if (negative) {
    // The magnitude of the minimum, 2^63, does not fit a signed 64-bit integer, so it cannot be
    // cast and negated like the others.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

std::string ParseString(std::int64_t i) { return fmt::format("{}", i); }

bool IsUUID(std::string_view s) {
  // Checks characters only; each caller must pass exactly 36 of them, since a shorter text would
  // pass without all its hyphens.
  const auto canonical = [](std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphenAt ? t[i] != '-' : !IsHex(t[i])) return false;
    }
    return true;
  };
  switch (s.size()) {
    case 36:
      return canonical(s);
    case 38:
      // The first and last characters are not examined, so braces pass and so does any other pair.
      return canonical(s.substr(1, 36));
    case 45: {
      // The 9 characters of the prefix and the 36 of the UUID make up the 45 of this case.
      constexpr std::string_view kPrefix = "urn:uuid:";
      if (!EqualsIgnoreCase(s.substr(0, kPrefix.size()), kPrefix)) return false;
      return canonical(s.substr(kPrefix.size()));
    }
    case 32:
      for (char c : s) {
        if (!IsHex(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpaceLength(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpaceLength(s)) s.remove_suffix(n);
  return s;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `pos` again and again, and the loop below would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Searching resumes after the match in the original text: replacing "aa" by "b" in "aaa" gives
  // "ba".
  for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, pos)) {
    out.append(text, pos, found - pos);
    out.append(to);
    pos = found + from.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace pelko::text
