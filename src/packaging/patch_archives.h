#pragma once

// Packing after the downloads (--package): one archive per downloaded patch, with its
// manifest entry, then the packages of package_groups.h.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/downloaded_patch.h"
#include "catalogue/records.h"
#include "console/progress.h"
#include "packaging/package_groups.h"

namespace pelko {

// Packs the folder each download left below outputPatchesPath into kb<KBID>_<ID>.zip in
// packagesDirPath/system/temp, makes the system packages in packagesDirPath/system, and
// removes the temp folder. A folder that would lie outside outputPatchesPath, or be that
// folder itself, is refused. An archive holds the file the download reported, which the
// folder's metadata.json must name, and metadata.json, each a regular file read without
// following links; every other entry of the folder is left out with a warning naming it (the
// unfinished files of a download silently), and two names that differ only in letter case
// fail the patch. Per-patch failures are logged and skip the patch; a temp folder
// that cannot be made fails the run (the Fault's text is its error line). `progress` is told
// of each patch packed. Returns the packages made. Once the run is interrupted (io/interrupt.h)
// packing stops between archives and between packages, removes the temp folder and returns the
// packages it finished; nothing half-made stays under a final name.
Result<std::vector<PackageMade>> packSystemPatches(
    const std::vector<DownloadedPatch<OSPatchDetail>>& successPatches, const std::filesystem::path& outputPatchesPath,
    const std::filesystem::path& packagesDirPath, const std::filesystem::path& signingKeyPath,
    const PackingClock& clock = {}, console::ProgressObserver& progress = console::NoProgress());

// The product part of an application archive name: blanks and every character other than an
// ASCII letter, digit, '_', '-' or '.' become one '_' each (a byte that is not UTF-8 counts as
// one character), capitals are lowered; "patch" when nothing is left.
std::string appProductZipPart(std::string_view productName);

// "<product part>_<LatestVersion>_<Architecture>_<Language>_<ID>.zip"; only the product part is cleaned.
std::string appPatchZipName(const ThirdPartyPatchDetail& patch);

// The archive name of an application patch whose appPatchZipName another patch of the same
// packing step already took: the product signature (cleaned like the product) before ".zip".
std::string appPatchSpareZipName(const ThirdPartyPatchDetail& patch);

// The application flow's packing: like packSystemPatches, with the folders below outputDirPath
// (windows) that the downloads reported, appPatchZipName archives, and the application packages
// in packagesDirPath/app.
Result<std::vector<PackageMade>> packAppPatches(
    const std::vector<DownloadedPatch<ThirdPartyPatchDetail>>& successPatches,
    const std::filesystem::path& outputDirPath, const std::filesystem::path& packagesDirPath,
    const std::filesystem::path& signingKeyPath, const PackingClock& clock = {},
    console::ProgressObserver& progress = console::NoProgress());

}  // namespace pelko
