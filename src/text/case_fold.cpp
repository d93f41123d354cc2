/*
 * Folds a UTF-8 name by decoding each code point, mapping it through LowerLetter and encoding it
 * again.
 */
#include "text/case_fold.h"

#include "text/utf8.h"

namespace pelko::text {
namespace {

// The simple lower-case mapping of the capitals FoldedCase folds; other code points map to
// themselves.
char32_t LowerLetter(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // U+00D7 is the multiplication sign and U+03A2 is unassigned, so both are left out of their
  // ranges.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x178) return 0xFF;
  // Capitals are even here (U+0100 to U+0101) but odd in the ranges below (U+0139 to U+013A). The
  // lower case of U+0130 is not its neighbour.
  if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && c % 2 == 0 && c != 0x130) return c + 1;
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
  return c;
}

}  // namespace

std::string FoldedCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const CodePoint cp = DecodeUtf8Front(name);
    if (cp.Valid) {
      AppendUtf8(out, LowerLetter(cp.Value));
    } else {
      // An undecodable byte has length 1, so exactly this byte is copied and skipped.
      out += name.front();
    }
    name.remove_prefix(cp.Length);
  }
  return out;
}

}  // namespace pelko::text
