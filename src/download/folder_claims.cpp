#include "download/folder_claims.h"

#include "text/ascii.h"

namespace pelko {

Status FolderClaims::Claim(std::string_view folder, std::string_view owner) {
  std::string key = text::AsciiLowered(folder);
  std::lock_guard lock(mutex_);
  auto [it, added] = owners_.try_emplace(std::move(key), owner);
  if (!added) return Fail("folder {} is already used by {}", folder, it->second);
  return {};
}

}  // namespace pelko
