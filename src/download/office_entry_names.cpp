/*
 * Keeps the paths claimed inside one package in a single map, keyed by lowered path and marked as
 * file or folder. Claim walks the folders from the outermost inwards, then checks the file's full
 * path, and changes the map only when nothing clashes.
 */
#include "download/office_entry_names.h"

#include <utility>
#include <vector>

#include "text/ascii.h"

namespace pelko {

OfficeEntryNames::OfficeEntryNames() {
  for (std::string_view own : {"config.xml", "setup.exe"}) {
    taken_.emplace(std::string(own), Taken{std::string(own), false});
  }
}

Status OfficeEntryNames::Claim(std::span<const std::string> folders, std::string_view name) {
  std::string path;
  std::vector<std::pair<std::string, std::string>> newFolders;  // lowered, as written
  for (const std::string& folder : folders) {
    if (!path.empty()) path += '/';
    path += folder;
    std::string key = text::AsciiLowered(path);
    const auto it = taken_.find(key);
    if (it == taken_.end()) {
      // New folders wait here until the file's path has passed too; entering them at once would
      // leave them claimed after a failure. For folders "a", "b" the keys are "a" and "a/b".
      newFolders.emplace_back(std::move(key), path);
      continue;
    }
    // A folder met again in another case is the same folder where it is extracted: no clash.
    if (!it->second.folder) return Fail("its folder {} is already the file {}", path, it->second.path);
  }
  if (!path.empty()) path += '/';
  path += name;
  std::string key = text::AsciiLowered(path);
  if (const auto it = taken_.find(key); it != taken_.end()) {
    if (it->second.folder) return Fail("its path {} is already the folder {}", path, it->second.path);
    return Fail("its path {} is already taken by {}", path, it->second.path);
  }
  for (auto& [folderKey, folderPath] : newFolders) {
    taken_.emplace(std::move(folderKey), Taken{std::move(folderPath), true});
  }
  taken_.emplace(std::move(key), Taken{std::move(path), false});
  return {};
}

}  // namespace pelko
