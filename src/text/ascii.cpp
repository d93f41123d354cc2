/*
 * Lowers and compares text byte by byte through AsciiLower, whatever the locale.
 */
#include "text/ascii.h"

namespace pelko::text {

std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = AsciiLower(c);
  return lowered;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Lowering never changes the byte count, so unequal lengths cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace pelko::text
