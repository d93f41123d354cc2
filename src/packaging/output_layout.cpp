#include "packaging/output_layout.h"

#include <fmt/format.h>

#include "io/paths.h"

namespace pelko {

OutputLayout outputLayout(std::string_view outputDir) {
  OutputLayout layout;
  layout.downloadDir = io::JoinPath({outputDir, kDownloadFolderName});
  layout.databaseDir = io::JoinPath({layout.downloadDir, kDatabaseFolderName});
  layout.systemPatchesDir = io::JoinPath({layout.downloadDir, kSystemPatchFolderName});
  layout.packagesDir = io::JoinPath({outputDir, kPackagesFolderName});
  return layout;
}

std::string systemPatchLocation(std::string_view folder) {
  // Manifests are read on every platform, so the location never takes the local separator.
  return fmt::format("{}/{}/{}", kDownloadFolderName, kSystemPatchFolderName, folder);
}

std::string appPatchLocation(std::string_view folder) { return fmt::format("{}/{}", kDownloadFolderName, folder); }

}  // namespace pelko
