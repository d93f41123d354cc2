#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace pelko::utils {

// Writes `content` to a temporary file beside `path` and renames it over `path`, so readers
// see the old file or the whole new one. On failure the temporary is removed and an earlier
// `path` stays as it was. New files get permissions 0644 (less the creation mask).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content);

}  // namespace pelko::utils
