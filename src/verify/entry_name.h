#pragma once

// The names a package's archives may hold: names that a Windows or a Linux extraction places
// inside its folder exactly as written, and that no other entry of the same archive can be
// taken for.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko::verify {

// How an archive's entries are laid out: the package archive and the patch archives hold
// files at their top only; the Office archive also holds them in folders ("Office/Data/...").
enum class NameForm { Flat, Folders };

// Longer names serve no file the tool packs, and a name of kilobytes is a way to hide what
// follows it on a terminal.
inline constexpr std::size_t kMaxEntryNameBytes = 1024;

// Succeeds when `name`, an entry name from an archive, is safe to extract: well-formed UTF-8
// of at most kMaxEntryNameBytes bytes without bidirectional controls (which make a name read
// as another), and each part between "/" a plain name (io::CheckPlainName: not empty, not "."
// or "..", no backslash, drive colon or other character Windows refuses, no control character,
// no trailing dot or blank, no device name, at most 255 bytes); a Flat name has one part.
// The error says what is wrong.
Status CheckEntryName(std::string_view name, NameForm form);

// `name` as messages show it: a name of kilobytes cut to its start, with its length.
std::string ShownName(std::string_view name);

}  // namespace pelko::verify
