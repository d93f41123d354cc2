/*
 * Derives the folders of a run and the locations its manifests name from the same folder-name
 * constants, so a location followed from the output folder leads to where the patch files lie.
 */
#include "packaging/output_layout.h"

#include <fmt/format.h>

#include "io/paths.h"

namespace pelko {

RunFolders runFolders(std::string_view outputDir, Packing packing) {
  RunFolders folders;
  folders.outputDirPath = io::JoinPath({outputDir, kDownloadFolderName});
  // This and the next path build on outputDirPath, which must be set first.
  folders.dbDir = io::JoinPath({folders.outputDirPath, kDatabaseFolderName});
  folders.outputPatchesPath = io::JoinPath({folders.outputDirPath, kSystemPatchFolderName});
  if (packing == Packing::On) folders.packagesDirPath = io::JoinPath({outputDir, kPackagesFolderName});
  return folders;
}

std::string systemPatchLocation(std::string_view folder) {
  // Manifests are read on every platform, so the location never takes the local separator.
  return fmt::format("{}/{}/{}", kDownloadFolderName, kSystemPatchFolderName, folder);
}

std::string appPatchLocation(std::string_view folder) { return fmt::format("{}/{}", kDownloadFolderName, folder); }

}  // namespace pelko
