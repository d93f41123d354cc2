#include "packaging/output_layout.h"

#include <fmt/format.h>

#include "utils/paths.h"

namespace pelko {

OutputLayout outputLayout(std::string_view outputDir) {
  OutputLayout layout;
  layout.downloadDir = utils::JoinPath({outputDir, kDownloadFolderName});
  layout.databaseDir = utils::JoinPath({layout.downloadDir, kDatabaseFolderName});
  layout.systemPatchesDir = utils::JoinPath({layout.downloadDir, kSystemPatchFolderName});
  layout.packagesDir = utils::JoinPath({outputDir, kPackagesFolderName});
  return layout;
}

std::string systemPatchLocation(std::string_view folder) {
  // Manifests are read on every platform, so the location never takes the local separator.
  return fmt::format("{}/{}/{}", kDownloadFolderName, kSystemPatchFolderName, folder);
}

std::string appPatchLocation(std::string_view folder) { return fmt::format("{}/{}", kDownloadFolderName, folder); }

}  // namespace pelko
