#include "download/existing_installer.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "console/logger.h"
#include "io/atomic_file.h"
#include "io/paths.h"
#include "io/platform.h"
#include "io/resumable_file.h"

namespace pelko {

namespace fs = std::filesystem;

std::optional<Fault> removeInstallerFile(const std::string& path) {
  // A path that was already gone is reported too, as the C library's remove does.
  const std::error_code ec = io::RemoveFile(path);
  if (!ec) return std::nullopt;
  return Fault(fmt::format("remove {}: {}", path, io::HeldFileReason(ec, {path})));
}

std::optional<std::int64_t> keepExistingInstaller(const std::string& outputPath, const std::string& expectedDigest,
                                                  FileDigest digest) {
  std::error_code ec;
  const fs::file_status st = fs::status(outputPath, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  std::uintmax_t bytes = 1;  // what is not a regular file is never a valid installer: it is dropped as invalid
  if (fs::is_regular_file(st)) {
    bytes = fs::file_size(outputPath, ec);
    if (ec) return std::nullopt;
  }
  if (bytes == 0) {
    if (auto err = removeInstallerFile(outputPath)) {
      console::Warning("Failed to remove empty file {}: {}", outputPath, *err);
    }
    return std::nullopt;
  }
  auto computed = digest(outputPath);
  if (computed && *computed == expectedDigest) return static_cast<std::int64_t>(bytes);
  if (auto err = removeInstallerFile(outputPath)) {
    console::Warning("Failed to remove invalid file {}: {}", outputPath, *err);
  }
  return std::nullopt;
}

std::optional<std::int64_t> reuseExistingInstaller(const std::string& outputPath, const std::string& expectedDigest,
                                                   FileDigest digest) {
  if (auto size = keepExistingInstaller(outputPath, expectedDigest, digest)) {
    io::RemoveResumeState(outputPath);
    return size;
  }
  io::RemoveStaleTemporaries(outputPath);
  return std::nullopt;
}

Status restoreMissingMetadata(const std::string& folder, const std::function<std::string()>& render) {
  const std::string metaPath = io::JoinPath({folder, "metadata.json"});
  std::error_code ec;
  // A link or anything else under the name is not the tool's metadata; packing refuses it.
  if (fs::exists(fs::symlink_status(metaPath, ec))) return {};
  if (auto written = io::WriteFileAtomic(metaPath, render()); !written) {
    return Wrap(written.error(), "failed to write metadata to {}", metaPath);
  }
  return {};
}

}  // namespace pelko
