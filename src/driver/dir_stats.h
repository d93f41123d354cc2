#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pelko {

struct DirStats {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Counts every non-folder entry below `dir` that can be reached; errors are skipped and a
// missing folder counts as empty.
DirStats getDirStats(const std::filesystem::path& dir);

// Logs the label, the folder, its file count and its size in megabytes.
void printDirStats(std::string_view label, const std::filesystem::path& dir);

}  // namespace pelko
