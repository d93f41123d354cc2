#pragma once

// Gathers a flow's per-patch archives into packages of at most 1 GiB, each a stamped folder
// with the package archive and its signed manifest.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packaging/manifest.h"

namespace pelko {

// Largest total size of one package's archives; a single larger archive is a package alone.
inline constexpr std::int64_t kPackageSizeLimit = 1073741824;

// The two flows that pack: they differ in folder, names and manifest list.
enum class PackageFlow { System, App };

// Where packing reads the current time (tests fix it); empty means the system clock.
using PackingClock = std::function<std::chrono::system_clock::time_point()>;

// The grouping rule: walks `allPatchZips` smallest first and calls `makePackage` with the
// archives of each package. When it returns false (the package could not be made) its
// archives stay gathered and are offered again, with those added meanwhile, at the next call.
void groupPatchZips(const std::vector<PatchZip>& allPatchZips,
                    const std::function<bool(const std::vector<PatchZip>&)>& makePackage);

// The compact UTC stamp yyyymmddThhmmssZ of `time`.
std::string packageStamp(std::chrono::system_clock::time_point time);

// One package as it was made: what an operator or a pipeline needs to find and check it.
struct PackageMade {
  std::string Archive;    // path of the package archive
  std::string Manifest;   // path of its manifest; empty when the manifest could not be written
  std::int64_t Size = 0;  // archive size in bytes
  std::string SHA256;     // archive digest; empty when it could not be taken
  bool Signed = false;    // false: the manifest's signature reads "ERROR"
};

// Makes the packages of `allPatchZips` under `packagesPath` (the flow's packages folder):
// per package, folder <stamp>, archive and manifest named after the flow, the package number
// and the stamp; the manifest signed with the key read from `signingKeyPath` at that moment,
// or "ERROR" when signing fails. Failures are logged; none ends the run. Returns the packages
// whose archive was written, in the order they were made. Once the run is interrupted
// (io/interrupt.h) no further package is begun, and one whose archive it stopped leaves nothing.
std::vector<PackageMade> makePackages(const std::vector<PatchZip>& allPatchZips, const std::filesystem::path& packagesPath,
                  PackageFlow flow, const std::filesystem::path& signingKeyPath, const PackingClock& clock = {});

}  // namespace pelko
