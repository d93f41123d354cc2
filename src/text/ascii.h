#pragma once

// ASCII letter case, for names and keys that formats define as case-insensitive ASCII
// (header names, JSON keys, file extensions). Bytes outside A-Z are never changed.

#include <string>
#include <string_view>

namespace pelko::text {

// `c` with A-Z made a-z.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `c` is an ASCII letter.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `c` may stand in a URL's scheme after its first letter (RFC 3986: letters, digits,
// '+', '-', '.').
constexpr bool IsSchemeChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// `text` with A-Z made a-z.
std::string AsciiLowered(std::string_view text);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace pelko::text
