#pragma once

// ZIP archives of downloaded files: every entry a regular file, read without following links,
// Deflate (method 8), UTC times, Unix permissions, streamed data with data descriptors, ZIP64
// where sizes need it. Nothing here logs; every failure comes back as an error value.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelko::archive {

// Packs every file below `folderPath` into a new archive at `zipPath` (replacing any file
// there), named by its path relative to the folder with forward slashes, in depth-first
// byte-wise name order; directories get no entry, and anything else that is not a regular file
// (a symbolic link included) fails the archive. When `sha256Hex` is given it receives the
// lower-case hexadecimal SHA-256 of the finished archive, computed while writing; it stays
// empty when the archive failed or, on a successful archive, when the hash could not be made.
Status ZipFolder(const std::filesystem::path& folderPath, const std::filesystem::path& zipPath,
                 std::string* sha256Hex = nullptr);

// Packs the files `fileNames` of `folderPath` (plain names, each a regular file directly in the
// folder, read without following links), each once, into a new archive at `zipPath`, in the
// byte-wise name order ZipFolder gives: a folder that holds just these files packs the same
// bytes either way. A name that is not one plain name, or names something other than a
// regular file, fails the archive. `sha256Hex` as for ZipFolder.
Status ZipFolderFiles(const std::filesystem::path& folderPath, std::vector<std::string> fileNames,
                      const std::filesystem::path& zipPath, std::string* sha256Hex = nullptr);

// Packs the files of `filePaths`, in order and under their base names, into a new archive at
// `zipPath`; directories in the list are skipped. `sha256Hex` as for ZipFolder.
//
// All three stop between entries once the run is interrupted (io/interrupt.h), failing with
// io::kInterruptedText; as on any failure, nothing is left under `zipPath` or beside it.
Status ZipFiles(const std::vector<std::filesystem::path>& filePaths,
                const std::filesystem::path& zipPath, std::string* sha256Hex = nullptr);

}  // namespace pelko::archive
