#pragma once

// Numbers and small text conversions of fields read from outside. None of them logs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko::text {

// The decimal integer at the start of `s` once trimmed (optional sign, digits; whatever
// follows the digits is ignored). Errors: "empty value", "expected integer", "EOF" (a sign
// alone) and "value out of range: <digits>".
Result<std::int64_t> ParseInt(std::string_view s);

// Decimal text of `i`: "-" for negative values, no leading zeros, no plus sign, no grouping.
std::string ParseString(std::int64_t i);

// True for a UUID in its 36-character form, that form between two enclosing characters,
// with a "urn:uuid:" prefix in any letter case, or as 32 bare hexadecimal digits.
bool IsUUID(std::string_view s);

// `text` with every occurrence of a non-empty `from` replaced by `to`, scanning the original
// once from the left, so a replacement never takes part in a later match.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// `s` without Unicode white space at either end (UTF-8 text; invalid bytes are kept).
std::string_view TrimSpace(std::string_view s);

}  // namespace pelko::text
