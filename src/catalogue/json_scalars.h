#pragma once

// The scalar and string level of the catalogue's JSON: number grammar, string decoding, key
// comparison and the short forms of keys that fault messages show.

#include <string>
#include <string_view>

namespace pelko::json {

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A raw token runs up to the next structural character, so it may carry trailing blanks.
inline std::string_view TrimToken(std::string_view token) {
  while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
  return token;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumber(std::string_view t);

// "a string", "an object", ... for the value whose text starts with `first`.
const char* KindOf(char first);

// Decodes the JSON string whose text starts at `p` (just after the opening quote),
// appending it to `out`; `after` is set past the closing quote. Returns nullptr on
// success, else the fault. The input is already known to be valid UTF-8 without raw
// control characters (simdjson's first stage checks the whole file for both).
// A surrogate escape without its partner becomes U+FFFD.
const char* DecodeString(const char* p, const char* limit, std::string& out, const char*& after);

// Compares a key of the file with a field name (lower-case ASCII) without regard to letter
// case, as Unicode case folding would.
bool FoldEquals(std::string_view key, std::string_view name);

// A map key or field name for a fault's path, kept short and printable.
std::string PathKey(std::string_view key);

}  // namespace pelko::json
