#include "driver/preflight.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "console/logger.h"
#include "crypto/signing.h"
#include "io/platform.h"
#include "packaging/output_layout.h"
#include "sync/file_sync.h"
#include "sync/sdk_metadata.h"

namespace pelko {

namespace {

namespace fs = std::filesystem;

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

Status ReportRefused(const std::string& path, std::string_view what) {
  return Fail("The report cannot be written to {}: it is {}. Give --report a file of its own.", path, what);
}

// A file the run reads or keeps, and how the refusal names it.
struct OwnedFile {
  fs::path path;
  std::string_view what;
};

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

Status checkReportTarget(const std::string& path) {
  std::error_code ec;
  // The link itself, not what it points to: the report replaces what stands under its name.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (fs::is_symlink(status)) return ReportRefused(path, "a symbolic link");
  if (fs::is_directory(status)) return ReportRefused(path, "a folder");
  if (fs::exists(status) && !fs::is_regular_file(status)) return ReportRefused(path, "not a regular file");
  return {};
}

Status checkReportPath(const Options& options) {
  const std::string& report = options.reportPath;
  if (report.empty()) return {};
  if (auto target = checkReportTarget(report); !target) return target;

  const console::Logger& logger = console::ActiveLogger();
  std::vector<OwnedFile> owned{
      {options.inputFile, "the filter file (--input-file)"},
      {logger.LogFilePath(0), "the tool's log file"},
      {logger.LogFilePath(1), "the tool's log file"},
      {logger.LogFilePath(2), "the tool's log file"},
      {fs::path(".") / kRunLockFileName, "the run's lock file"},
      {fs::path(options.outputDir) / kRunLockFileName, "the run's lock file"},
  };
  if (!options.signingKeyPath.empty()) owned.push_back({options.signingKeyPath, "the signing key (--signing-key)"});
  for (std::string_view name : {sdkMetadataFile, systemCatalogueFile, appCatalogueFile, appAssociationsFile}) {
    owned.push_back({fs::path(name), "a catalogue file the tool keeps in the working directory"});
  }
  for (const OwnedFile& file : owned) {
    if (io::SameFile(report, file.path)) return ReportRefused(report, file.what);
  }

  // The downloads, their metadata and the packages: a report there would be taken for one of
  // them, or packed with them.
  const RunFolders folders = runFolders(options.outputDir, Packing::On);
  if (io::LiesWithin(report, folders.outputDirPath)) {
    return ReportRefused(report, fmt::format("in the download folder {}, which the tool owns", folders.outputDirPath));
  }
  if (io::LiesWithin(report, folders.packagesDirPath)) {
    return ReportRefused(report, fmt::format("in the packages folder {}, which the tool owns", folders.packagesDirPath));
  }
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
