#pragma once

// Letter case as file systems that ignore it see names: two names that fold alike are one file
// there (Windows, a default macOS volume), so neither a package nor an extraction may hold both.

#include <string>
#include <string_view>

namespace pelko::text {

// `name` with the capitals of the common scripts (ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic) made lower case by their simple mapping; every other code point, and every byte
// that is not UTF-8, stays as it is.
std::string FoldedCase(std::string_view name);

}  // namespace pelko::text
