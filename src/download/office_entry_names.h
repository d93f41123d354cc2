#pragma once

// The paths the entries of one Office package take inside its archive, so that no two of them
// fall on one name where the package is extracted: on Windows, names that differ only in
// letter case are one file or folder.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace pelko {

// The files and folders claimed so far for one package. Paths are compared with ASCII letter
// case ignored; every other byte, UTF-8 included, must be equal: Windows also folds non-ASCII
// letters, but by its own table, which is not reproduced here.
class OfficeEntryNames {
 public:
  // The package's own files at the top (config.xml, setup.exe) are claimed from the start, so
  // no entry's folder can take their names.
  OfficeEntryNames();

  // Claims the file `name` in the folder made of `folders` (outermost first, each one plain
  // name) together with each of those folders. Fails, claiming nothing, when the file's path
  // was claimed before as a file ("its path <path> is already taken by <earlier path>") or as a
  // folder ("its path <path> is already the folder <earlier path>"), or when one of its folders
  // was claimed as a file ("its folder <path> is already the file <earlier path>"); paths with
  // '/' between the pieces, as the archive names them.
  Status Claim(std::span<const std::string> folders, std::string_view name);

 private:
  struct Taken {
    std::string path;  // as first claimed
    bool folder = false;
  };
  std::unordered_map<std::string, Taken> taken_;  // by path with ASCII letters lowered
};

}  // namespace pelko
