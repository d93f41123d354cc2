#pragma once

// The two layouts of a filter file, chosen by --mode.

#include <cstdint>

namespace pelko {

// Manual: rows written by an operator (names, KB numbers, OS ids). Exported: rows exported
// from the patch-management server (analog ids).
enum class FilterLayout { Manual, Exported };

// --mode 1 is the exported layout; every other value the manual one.
constexpr FilterLayout filterLayoutFromMode(std::int64_t mode) {
  return mode == 1 ? FilterLayout::Exported : FilterLayout::Manual;
}

}  // namespace pelko
