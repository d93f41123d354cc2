/*
 * Replaces a file by writing a randomly named temporary beside it, closing that and renaming it
 * over the target. Staying in the same folder keeps the rename within one file system.
 */
#include "utils/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "utils/platform.h"

namespace pelko::utils {
namespace {

// A name no other writer in the same folder picks at the same time.
std::filesystem::path TemporaryBeside(const std::filesystem::path& path) {
  std::random_device random;
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp-{:08x}", random());
  return tmp;
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path tmp = TemporaryBeside(path);
  std::FILE* file = std::fopen(tmp.string().c_str(), "wb");
  if (file == nullptr) return Fail("open {}: {}", tmp.string(), SystemErrorText(errno));

  std::error_code ignored;
  // Its own error is dropped so that the caller sees the failure that led here.
  const auto discard = [&] { std::filesystem::remove(tmp, ignored); };

  const bool written = content.empty() || std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // Saved at once because fclose may overwrite errno.
  const int writeErr = errno;
  // fclose comes first in the condition so the file is closed even after a failed write; buffered
  // data may also fail only here.
  if (std::fclose(file) != 0 || !written) {
    const int err = written ? errno : writeErr;
    discard();
    return Fail("write {}: {}", tmp.string(), SystemErrorText(err));
  }

  std::error_code ec;
  // The creation mask already applied to 0666; taking away group and other write gives 0644.
  std::filesystem::permissions(tmp, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove, ec);
  // Sets `ec` afresh, so a failed permission change does not stop the replacement.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    discard();
    return Fail("rename {} to {}: {}", tmp.string(), path.string(), ec.message());
  }
  return {};
}

}  // namespace pelko::utils
