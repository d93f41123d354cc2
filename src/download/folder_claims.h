#pragma once

// Which record of a run writes into which folder, so that two records never share one.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko {

// The folders claimed during one run. Folder names are compared with ASCII letter case ignored:
// two folders that differ only in case are one folder on the file systems the packages are
// extracted on. Safe to use from several threads.
class FolderClaims {
 public:
  // Claims `folder` for `owner` (how messages name the record, e.g. "patch 17"). Fails with
  // "folder <folder> is already used by <first owner>" when another record claimed it first.
  Status Claim(std::string_view folder, std::string_view owner);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> owners_;  // lowered folder -> owner
};

}  // namespace pelko
