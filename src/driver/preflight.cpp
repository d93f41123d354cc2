#include "driver/preflight.h"

#include <filesystem>
#include <vector>

#include "console/logger.h"
#include "crypto/signing.h"
#include "io/platform.h"

namespace pelko {

namespace {

// Another run holding the folder fails this one; a lock file that cannot be used (a read-only
// folder) leaves the run unguarded.
Status LockFailure(const io::RunLockFailure& failure) {
  if (!failure.busy) {
    console::Debug("Run lock not taken: {}", failure.fault);
    return {};
  }
  return Fail("Another run (process {}) is using the folder {}. Only one run at a time may use a folder; "
              "try again when it has ended.",
              failure.holder ? std::to_string(*failure.holder) : std::string("id unknown"), failure.folder);
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

Result<io::RunLock> lockRunFolders(const Options& options) {
  // The working directory holds the catalogue files and the log; the output folder everything
  // else. An output folder that is not there yet is made and locked by lockOutputFolder, so a
  // run that ends before its first write there leaves no empty folder behind.
  std::vector<std::filesystem::path> folders{"."};
  if (!options.outputDir.empty() && IsFolder(options.outputDir)) folders.emplace_back(options.outputDir);
  auto lock = io::RunLock::Acquire(folders, kRunLockFileName);
  if (lock) return std::move(*lock);
  if (auto unguarded = LockFailure(lock.error()); !unguarded) return std::unexpected(unguarded.error());
  return io::RunLock{};
}

Status lockOutputFolder(const Options& options, io::RunLock& lock) {
  // A folder that cannot be made is left to the phase that writes there, which reports it in its own words.
  if (options.outputDir.empty() || !io::CreateDirectories(options.outputDir, 0755)) return {};
  if (auto added = lock.Add(options.outputDir); !added) return LockFailure(added.error());
  return {};
}

void checkSigningKey(const Options& options) {
  if (!options.packPatches) return;
  // Packing reads the key again for every manifest and reports failures there as before; this
  // only brings the news forward, before hours of downloads.
  constexpr int kMinimumBits = 2048;
  if (options.signingKeyPath.empty()) {
    console::Warning("No signing key given (--signing-key): package manifests will be unsigned (signature: ERROR).");
    return;
  }
  auto bits = crypto::CheckSigningKey(options.signingKeyPath);
  if (!bits) {
    console::Warning("The signing key cannot sign: {}. Package manifests will be unsigned (signature: ERROR).\n",
                   bits.error());
  } else if (*bits < kMinimumBits) {
    console::Warning("The signing key {} is a {}-bit RSA key, too weak to protect the manifests: use at least {} bits.\n",
                   options.signingKeyPath, *bits, kMinimumBits);
  }
}

}  // namespace pelko
