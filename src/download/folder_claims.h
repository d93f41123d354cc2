#pragma once

// The folder each record of a run writes into, and which record holds which folder, so that two
// records never share one.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalogue/records.h"

namespace pelko {

// Where the files of one record lie.
struct PatchFolder {
  // Relative to the flow's download folder, parts joined by '/': what DownloadOutcome and
  // DownloadedPatch carry on to packing.
  std::string Relative;
  // The flow's download folder joined with the same parts.
  std::string Path;
};

// A system patch's folder, "<ID>". Fails with "patch id cannot be used as a folder name: ..." when
// the ID is not one plain name as it stands.
Result<PatchFolder> systemPatchFolder(const std::string& outputDir, const OSPatchDetail& patch);

// An application patch's folder (an Office package's too),
// "<Signature>/<ID>/<LatestVersion>/<Architecture>/<Language>". Fails with "invalid <part> for
// the folder of patch <ID>: ..." when a part is not one plain name.
Result<PatchFolder> appPatchFolder(const std::string& outputDir, const ThirdPartyPatchDetail& patch);

// The folders claimed during one run. Folder names are compared with ASCII letter case ignored:
// two folders that differ only in case are one folder on the file systems the packages are
// extracted on. Safe to use from several threads.
class FolderClaims {
 public:
  // Claims `folder` for `owner` (how messages name the record, e.g. "patch 17"). Fails with
  // "folder <folder> is already used by <first owner>" when another record claimed it first.
  Status Claim(std::string_view folder, std::string_view owner);
  // `folder` (a record's folder, or why it has none) once its Path is claimed for `owner`.
  Result<PatchFolder> ClaimFolder(Result<PatchFolder> folder, std::string_view owner);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> owners_;  // lowered folder -> owner
};

}  // namespace pelko
