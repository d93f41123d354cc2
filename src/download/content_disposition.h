#pragma once

// Header values of the form `type *(";" name "=" value)` (Content-Disposition, Content-Type), with
// extended and continued parameters (`name*=charset'lang'%xx`, `name*0=`, `name*1*=`) decoded.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko {

// A parsed header value: the type in lower case and its parameters by lower-case name, extended
// and continued parameters already joined and decoded into UTF-8.
struct MediaType {
  std::string Type;
  std::map<std::string, std::string, std::less<>> Params;
};

// Parses `value`. Fails on broken syntax (a missing type, a parameter without "=" or value, an
// unterminated quoted string, a name given twice). An extended parameter whose charset is not
// UTF-8, US-ASCII or ISO-8859-1, or whose escapes or bytes are malformed, is dropped, and the
// plain parameter of the same name, if any, is kept.
Result<MediaType> ParseMediaType(std::string_view value);

// The file name a Content-Disposition value offers: its "filename" parameter (the extended form
// preferred), reduced to the text after its last slash or backslash. Empty when the value does
// not parse, has no such parameter, or the reduced name is empty, "." or "..".
std::string ContentDispositionFileName(std::string_view value);

}  // namespace pelko
