#pragma once

// ZIP archives of downloaded files: every entry a regular file, Deflate (method 8), UTC
// times, Unix permissions, streamed data with data descriptors, ZIP64 where sizes need it.
// Nothing here logs; every failure comes back as an error value.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelko::archive {

// Packs every file below `folderPath` into a new archive at `zipPath` (replacing any file
// there), named by its path relative to the folder with forward slashes, in depth-first
// byte-wise name order; directories get no entry. When `sha256Hex` is given it receives the
// lower-case hexadecimal SHA-256 of the finished archive, computed while writing; it stays
// empty when the archive failed or, on a successful archive, when the hash could not be made.
// Files whose name `skip` accepts are left out (folders are always walked).
using SkipFile = std::function<bool(std::string_view fileName)>;
Status ZipFolder(const std::filesystem::path& folderPath, const std::filesystem::path& zipPath,
                 std::string* sha256Hex = nullptr, const SkipFile& skip = {});

// Packs the files of `filePaths`, in order and under their base names, into a new archive at
// `zipPath`; directories in the list are skipped. `sha256Hex` as for ZipFolder.
//
// Both stop between entries once the run is interrupted (io/interrupt.h), failing with
// io::kInterruptedText; as on any failure, nothing is left under `zipPath` or beside it.
Status ZipFiles(const std::vector<std::filesystem::path>& filePaths,
                const std::filesystem::path& zipPath, std::string* sha256Hex = nullptr);

}  // namespace pelko::archive
