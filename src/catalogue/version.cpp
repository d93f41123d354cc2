#include "catalogue/version.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "text/conversions.h"

namespace pelko {
namespace {

// A version part read strictly: the whole part must be sign and digits. Catalogue versions
// such as "1.2-beta" must still order sensibly, so a bad part is 0, not a failure, and a
// huge part saturates rather than wrapping.
std::int64_t ReadComponent(std::string_view part) {
  std::size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  if (i == part.size()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Accumulated on the negative side, whose range is one larger.
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < part.size(); ++i) {
    const char c = part[i];
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : kMax;
  if (negative) return value;
  return value == kMin ? kMax : -value;
}

}  // namespace

Version NewVersion(std::string_view s) {
  const std::string_view text = text::TrimSpace(s);
  Version version;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    version.Components.push_back(ReadComponent(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

int Compare(const Version& v, const Version& other) {
  const std::size_t n = std::max(v.Components.size(), other.Components.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = i < v.Components.size() ? v.Components[i] : 0;
    const std::int64_t b = i < other.Components.size() ? other.Components[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

}  // namespace pelko
