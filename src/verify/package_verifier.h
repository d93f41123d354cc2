#pragma once

// Checks one package as it arrives on the far side: the manifest's signature first (the
// archive of a manifest that is not signed with the key is not opened: only the signed sizes
// bound its reading), then the package archive against the manifest's digest, its directory
// and every inner one before anything they hold is inflated (zip_directory.h), every member
// against its entry, every archive and inner archive through a full CRC-32 read that inflates
// nothing past its listed size, and what each patch archive holds (see patch_content.h).
// Reads only; writes nothing.

#include <filesystem>
#include <string>
#include <vector>

#include "verify/check_line.h"
#include "verify/public_key.h"

namespace pelko::verify {

// All checks of one package, in the order they ran, and their sum.
struct PackageReport {
  std::filesystem::path manifestPath;
  std::vector<CheckLine> checks;
  // Failed when any check failed, else Unsigned when the signature is "ERROR", else Ok.
  Outcome verdict = Outcome::Ok;
};

// Checks the package whose manifest is `manifestPath`; its archive is the file beside it
// with the same name ending in .zip.
PackageReport VerifyPackage(const std::filesystem::path& manifestPath, const PublicKey& key);

// The manifests a path names: the path itself when it is a file, else every *.yml file
// below the folder, in path order. Errors: the path does not exist, a folder cannot be read.
Result<std::vector<std::filesystem::path>> FindManifests(const std::filesystem::path& path);

}  // namespace pelko::verify
