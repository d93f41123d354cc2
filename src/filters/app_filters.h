#pragma once

#include <filesystem>
#include <vector>

#include "base/error.h"
#include "filters/app_patch_filter.h"
#include "filters/filter_layout.h"
#include "filters/skipped_row.h"

namespace pelko {

// Reads the application filter file in `layout`. Unusable rows are skipped with a warning
// or passed over silently (both listed in `skipped` when it is given); the exported layout
// ends with one Info line giving the count. Only whole-file problems (open, read, no record,
// a required column missing) are errors.
Result<std::vector<AppPatchFilter>> readAppPatchFilters(const std::filesystem::path& csvPath,
                                                               FilterLayout layout,
                                                               std::vector<SkippedRow>* skipped = nullptr);

}  // namespace pelko
