/*
 * Checks and decodes the scalar pieces of JSON text: numbers, strings, and keys compared with
 * field names or shortened for messages. The functions share no state and work on character ranges
 * that the caller owns. Faults come back as constant message texts, with nullptr for success, so
 * decoding a string needs no exception or error object. Decoded text is appended, so whatever the
 * output string already held stays in front.
 */
#include "catalogue/json_scalars.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "text/ascii.h"
#include "text/utf8.h"

namespace pelko::json {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hexadecimal digits at p (p + 4 <= limit checked by the caller).
int Hex4(const char* p) {
  // Four digits give at most 0xFFFF, so -1 can't be mistaken for a value.
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

}  // namespace

bool IsNumber(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero must stand alone: for "01" the index stops at 1, no later branch takes the '1',
  // and the final length check rejects it.
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    const std::size_t start = ++i;
    while (i < n && IsDigit(t[i])) ++i;
    if (i == start) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < n && IsDigit(t[i])) ++i;
    if (i == start) return false;
  }
  return i == n;
}

// Judges by one character and validates nothing: whatever matches no other case, digits and '-'
// included, is called a number.
const char* KindOf(char first) {
  switch (first) {
    case '"': return "a string";
    case '{': return "an object";
    case '[': return "an array";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

// A lone surrogate escape becomes U+FFFD: the grammar allows it, and one odd character must
// not make the whole catalogue unreadable.
const char* DecodeString(const char* p, const char* limit, std::string& out, const char*& after) {
  // This quote may be an escaped one, so it only bounds the search for a backslash. With none
  // before it, it is the real end and the text is copied in one piece. On a fault `after` is left
  // unset, and `out` may already hold the part decoded so far.
  const char* quote = static_cast<const char*>(std::memchr(p, '"', limit - p));
  if (quote == nullptr) return "unterminated string";
  const char* slash = static_cast<const char*>(std::memchr(p, '\\', quote - p));
  if (slash == nullptr) {
    out.append(p, quote);
    after = quote + 1;
    return nullptr;
  }
  out.append(p, slash);
  p = slash;
  while (true) {
    if (p >= limit) return "unterminated string";
    if (*p == '"') {
      after = p + 1;
      return nullptr;
    }
    if (*p != '\\') {
      const char* run = p;
      while (run < limit && *run != '"' && *run != '\\') ++run;
      out.append(p, run);
      p = run;
      continue;
    }
    if (limit - p < 2) return "unterminated string";
    switch (p[1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (limit - p < 6) return "invalid \\u escape in string";
        int unit = Hex4(p + 2);
        if (unit < 0) return "invalid \\u escape in string";
        p += 6;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only peeks at the next escape: unless it is a low surrogate, p stays before it and the
          // loop decodes it on its own.
          int low = (limit - p >= 6 && p[0] == '\\' && p[1] == 'u') ? Hex4(p + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            p += 6;
          } else {
            cp = kReplacementCharacter;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacementCharacter;
        }
        text::AppendUtf8(out, static_cast<char32_t>(cp));
        // p is already past the escape, so the two-character step below must be skipped.
        continue;
      }
      default: return "invalid escape in string";
    }
    p += 2;
  }
}

// Besides ASCII letters, the Kelvin sign and the long s are the only characters whose case
// folding reaches an ASCII letter.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (text::AsciiLower(static_cast<char>(c)) != name[j]) return false;
      ++i;
    } else if (name[j] == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      // Three bytes of the key match one letter of the name, hence the separate indexes.
      i += 3;
    } else if (name[j] == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == key.size() && j == name.size();
}

std::string PathKey(std::string_view key) {
  std::string out;
  // The limit counts bytes of the key before escaping, so the result can be longer than 80.
  for (char c : key.substr(0, 80)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  if (key.size() > 80) out += "...";
  return out;
}

void ClearValue(std::string& v) { v.clear(); }
void ClearValue(std::int64_t& v) { v = 0; }
}  // namespace pelko::json
