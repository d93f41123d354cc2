#pragma once

// Dotted numeric product versions, compared component by component.

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelko {

// One signed 64-bit integer per dotted component, in order.
struct Version {
  std::vector<std::int64_t> Components;
};

// Reads `s`, trimmed, split at every ".": each part a decimal integer with an optional
// sign; a part that is not one counts 0, one beyond the 64-bit range the nearest limit.
Version NewVersion(std::string_view s);

// -1, 0 or 1 as `v` is below, equal to or above `other`; missing components count 0.
int Compare(const Version& v, const Version& other);

}  // namespace pelko
