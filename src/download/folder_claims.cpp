/*
 * Builds the output folder of a system or application patch from its catalogue fields and records
 * which owner holds which folder. Both builders pass the parts through io::CheckPlainName before
 * joining them, so a bad part fails before a path exists. ClaimFolder takes a builder's result,
 * hands a failure on unchanged and otherwise claims the Path in the map guarded by the mutex.
 */
#include "download/folder_claims.h"

#include <utility>

#include <fmt/format.h>

#include "io/paths.h"
#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {

Result<PatchFolder> systemPatchFolder(const std::string& outputDir, const OSPatchDetail& patch) {
  // The identifier comes from the catalogue and must be one folder name as it stands: other
  // spellings of one folder ("dup/.", "./dup") or nested ids ("p", "p/q") would mix patches.
  if (auto plain = io::CheckPlainName(patch.ID); !plain) {
    return std::unexpected(Fault("patch id cannot be used as a folder name", plain.error()));
  }
  return PatchFolder{patch.ID, io::JoinPath({outputDir, patch.ID})};
}

Result<PatchFolder> appPatchFolder(const std::string& outputDir, const ThirdPartyPatchDetail& patch) {
  const std::string id = text::ParseString(patch.ID);
  const std::pair<const char*, std::string_view> parts[] = {
      {"signature", patch.Signature},       {"id", id},
      {"version", patch.LatestVersion},     {"architecture", patch.Architecture},
      {"language", patch.Language},
  };
  for (const auto& [what, part] : parts) {
    if (auto plain = io::CheckPlainName(part); !plain) {
      return Wrap(plain.error(), "invalid {} for the folder of patch {}", what, id);
    }
  }
  return PatchFolder{
      fmt::format("{}/{}/{}/{}/{}", patch.Signature, id, patch.LatestVersion, patch.Architecture, patch.Language),
      io::JoinPath({outputDir, patch.Signature, id, patch.LatestVersion, patch.Architecture, patch.Language})};
}

Status FolderClaims::Claim(std::string_view folder, std::string_view owner) {
  std::string key = text::AsciiLowered(folder);
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry alone, so the first owner stays on record: after "patch
  // 17" claims "out/A", a claim of "OUT/a" fails naming patch 17, even when the same owner repeats
  // it.
  auto [it, added] = owners_.try_emplace(std::move(key), owner);
  if (!added) return Fail("folder {} is already used by {}", folder, it->second);
  return {};
}

Result<PatchFolder> FolderClaims::ClaimFolder(Result<PatchFolder> folder, std::string_view owner) {
  if (!folder) return folder;
  // The full Path is claimed, so equal Relative folders under different output folders do not
  // clash.
  if (auto claimed = Claim(folder->Path, owner); !claimed) return std::unexpected(std::move(claimed.error()));
  return folder;
}

}  // namespace pelko
