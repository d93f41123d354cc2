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

// True for the code points that reorder the text shown around them: the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) and the direction
// marks (U+200E, U+200F, U+061C). A name holding one can read as something else than it is
// ("setup" U+202E "exe.msi" shows as "setupism.exe").
bool IsBidiControl(char32_t cp);

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace pelko::text
