/*
 * Walks a folder tree through error codes, adding up entries and bytes, and logs the totals as an
 * aligned block under a label.
 */
#include "driver/dir_stats.h"

#include "console/logger.h"

namespace pelko {

namespace fs = std::filesystem;

DirStats getDirStats(const fs::path& dir) {
  DirStats stats;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // A failed open or step sets `ec` and ends the walk; the totals gathered so far are still
  // returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so one unreadable entry is skipped without ending the walk.
    std::error_code entryError;
    // Links are counted as themselves, never followed.
    auto status = it->symlink_status(entryError);
    if (entryError || fs::is_directory(status)) continue;
    // A link's size is the length of its target path; `file_size` would follow the link.
    std::uintmax_t size = fs::is_symlink(status)
                              ? fs::read_symlink(it->path(), entryError).native().size()
                              : it->file_size(entryError);
    // Must precede the sums: a failed `file_size` returns the largest `uintmax_t`.
    if (entryError) continue;
    stats.files += 1;
    stats.bytes += static_cast<std::int64_t>(size);
  }
  return stats;
}

void printDirStats(std::string_view label, const fs::path& dir) {
  DirStats stats = getDirStats(dir);
  console::Info("{:<24}: {}", label, dir.string());
  console::Info("  {:<22}: {}", "Total files", stats.files);
  // 1048576 is 1024 * 1024, so 1572864 bytes print as 1.50 MB.
  console::Info("  {:<22}: {:.2f} MB", "Total size", static_cast<double>(stats.bytes) / 1048576.0);
}

}  // namespace pelko
