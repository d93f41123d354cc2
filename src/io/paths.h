#pragma once

// Lexical path handling for folders built from outside text (catalogue identifiers, links).
// Nothing here touches the file system.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko::io {

// The longest file name the common file systems store, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// Normalises `path` lexically: repeated separators collapse, "." parts vanish, a ".." part
// removes the part before it (kept at the start of a relative path, dropped after the root),
// and a trailing separator goes. An empty result is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty `parts` with the platform separator and cleans the result; "" when
// every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// True when `path` names `folder` itself or something below it, judged lexically after both
// are cleaned. A relative path is never inside an absolute folder, nor the reverse.
bool IsInside(std::string_view folder, std::string_view path);

// True when the relative text `part` would lead out of the folder it is joined to: it is
// absolute, drive-qualified ("C:..."), or one of its ".." parts climbs above its start.
// Slash and backslash both separate here, whatever the platform.
bool LeadsOut(std::string_view part);

// JoinPath(folder, parts...) for parts that come from outside: fails with
// "path <parts> leads outside <folder>" when the parts, taken together, would leave `folder`.
Result<std::string> JoinInside(std::string_view folder, std::initializer_list<std::string_view> parts);

// Succeeds when `name`, taken from outside text, can be used as one folder or file name as it
// stands: not empty, not "." or "..", no "/" or "\\", no control character (C0, DEL, C1), no
// bidirectional control (text::IsBidiControl), at most 255 bytes; and, on every platform, one
// Windows can store: none of <>:"|?*, no trailing dot or blank, not a device name (CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM0-COM9 and LPT0-LPT9, the ports also with the digits ¹²³; with any
// extension).
// The error says which rule failed: "name \"<name>\" is not a plain name: <why>".
Status CheckPlainName(std::string_view name);

}  // namespace pelko::io
