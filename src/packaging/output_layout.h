#pragma once

// Where a run puts its files below --output-path. Defined once so that the folders the
// downloads fill, the folders packing reads and writes, and the locations the manifests name
// cannot drift apart.

#include <string>
#include <string_view>

namespace pelko {

// Folder names, each below the one noted.
inline constexpr std::string_view kDownloadFolderName = "windows";       // below the output folder
inline constexpr std::string_view kDatabaseFolderName = "databases";     // below windows
inline constexpr std::string_view kSystemPatchFolderName = "1103";       // below windows
inline constexpr std::string_view kPackagesFolderName = "packages";      // below the output folder
inline constexpr std::string_view kSystemPackagesFolderName = "system";  // below packages
inline constexpr std::string_view kAppPackagesFolderName = "app";        // below packages
inline constexpr std::string_view kPackingTempFolderName = "temp";       // below packages/system or packages/app

// Whether a run packs what it downloads (--package), which is when it has a packages folder.
enum class Packing { Off, On };

// The folders of one run, all derived from the output folder.
struct RunFolders {
  std::string outputDirPath;      // <output>/windows: application patches lie below it
  std::string dbDir;              // <output>/windows/databases
  std::string outputPatchesPath;  // <output>/windows/1103
  std::string packagesDirPath;    // <output>/packages, empty for a run that does not pack
};

// The folders below `outputDir`, joined with the platform separator.
RunFolders runFolders(std::string_view outputDir, Packing packing);

// The manifest location of a system patch folder `folder` (relative to windows/1103,
// '/'-separated): the folder seen from the output folder, with forward slashes.
std::string systemPatchLocation(std::string_view folder);

// The manifest location of an application patch folder `folder` (relative to windows,
// '/'-separated): the folder seen from the output folder, with forward slashes.
std::string appPatchLocation(std::string_view folder);

}  // namespace pelko
