#pragma once

// ASCII letter case, for names and keys that formats define as case-insensitive ASCII
// (header names, JSON keys, file extensions). Bytes outside A-Z are never changed.

#include <string>
#include <string_view>

namespace pelko::text {

// `c` with A-Z made a-z.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z made a-z.
std::string AsciiLowered(std::string_view text);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace pelko::text
