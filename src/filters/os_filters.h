#pragma once

#include <filesystem>
#include <vector>

#include "base/error.h"
#include "filters/filter_layout.h"
#include "filters/os_patch_filter.h"
#include "filters/skipped_row.h"

namespace pelko {

// Reads the system filter file in `layout`. Unusable rows are skipped with a warning (and
// listed in `skipped` when it is given); only whole-file problems are errors.
Result<std::vector<OSPatchFilter>> readOSPatchFilters(const std::filesystem::path& csvPath,
                                                             FilterLayout layout,
                                                             std::vector<SkippedRow>* skipped = nullptr);

}  // namespace pelko
