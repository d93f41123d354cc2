#pragma once

// The existing-file rule both installer downloads share: a valid installer from an earlier run
// is kept, an empty or invalid one is deleted before the download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelko {

// Computes a file's lower-case hexadecimal digest (crypto::GenerateSHA1 or GenerateSHA256).
using FileDigest = Result<std::string> (*)(const std::filesystem::path&);

// Deletes one file, failing also when there is nothing to delete: the operator is told that the
// deletion did not happen, whatever the reason.
std::optional<Fault> removeInstallerFile(const std::string& path);

// The size of the installer at `outputPath` when it is there and `digest` of it equals
// `expectedDigest` (lower case). Otherwise nullopt, after deleting an empty file (warning "Failed
// to remove empty file %s: %v" when that fails) or an invalid one ("Failed to remove invalid
// file %s: %v"); what is not a regular file counts as invalid. An unreadable state: nullopt.
std::optional<std::int64_t> keepExistingInstaller(const std::string& outputPath, const std::string& expectedDigest,
                                                  FileDigest digest);

// What both flows do before fetching into a folder an earlier run may have written: the size of
// a valid installer already at `outputPath` (keepExistingInstaller), whose kept bytes of a broken
// fetch then go, as they would be packed with the folder. Otherwise nullopt, once temporaries of a
// run killed mid-download are removed too; kept bytes stay, to be continued.
std::optional<std::int64_t> reuseExistingInstaller(const std::string& outputPath, const std::string& expectedDigest,
                                                   FileDigest digest);

// Writes metadata.json into `folder` (text from `render`) when the folder has none, as after a
// run killed between keeping an installer and writing its metadata: packing takes only what
// metadata.json names. One already there is left as it is, so its bytes stay those of the
// download that wrote it.
Status restoreMissingMetadata(const std::string& folder, const std::function<std::string()>& render);

}  // namespace pelko
