#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "filters/os_patch_filter.h"
#include "utils/error.h"

namespace pelko {

// Reads the system filter file: the exported layout for mode 1, the manual layout for any
// other mode. Unusable rows are skipped with a warning; only whole-file problems are errors.
utils::Result<std::vector<OSPatchFilter>> readOSPatchFilters(const std::filesystem::path& csvPath,
                                                             std::int64_t mode);

}  // namespace pelko
