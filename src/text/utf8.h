#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::text {

// One step through UTF-8 text: the code point at the front and its length in bytes, or
// invalid with length 1 for a byte that does not start a well-formed sequence.
struct CodePoint {
  char32_t Value = 0;
  std::size_t Length = 1;
  bool Valid = false;
};

// Decodes the sequence at the front of `s` (not empty). Overlong forms, surrogates and
// values above U+10FFFF are not well formed.
CodePoint DecodeUtf8Front(std::string_view s);

// True when all of `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace pelko::text
