#pragma once

// Keeps local copies of resource files current by their SHA-256 digests: the database files
// in the databases folder and the catalogue files in the working directory.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/resource_fetch.h"
#include "sync/sdk_metadata.h"

namespace pelko {

// The database files, in the order they are brought up to date.
inline constexpr std::array<std::string_view, 3> dbFiles = {"patch.dat", "wuo.dat", "vmod-zq.dat"};

// Catalogue files kept in the working directory: the system flow's, then the application flow's two.
inline constexpr std::string_view systemCatalogueFile = "patch_system_aggregation.json";
inline constexpr std::string_view appCatalogueFile = "patch_aggregation.json";
inline constexpr std::string_view appAssociationsFile = "patch_associations.json";

// What a caller that worked ahead on a local file gives to and learns from its check.
struct LocalFileCheck {
  // The local file's SHA-256, taken ahead; when empty the check takes it itself.
  std::function<Result<std::string>()> digest;
  // Set when a fetched body replaced the local file.
  bool replaced = false;
};

// How a refresh that lets the run go on ended.
struct FileRefresh {
  // Why the local file was kept as it was (no digest listed, or the store's body has another
  // digest), for the caller to report; empty when the file is current.
  std::optional<Fault> kept;
};

// Makes `localFile` match the digest `sdkMetadata` lists for its file name, fetching
// `remoteURL` through io.client (up to 3 attempts, io.wait of 2, 4 and 6 seconds after each
// failure) when it is missing, unhashable or different. A fetched body replaces the file only
// when it is complete and its SHA-256 is the listed one. The file is kept as it was when no
// digest is listed (nothing is fetched then) or when the last attempt brought a body with
// another digest. An unreadable file state or three failed transfers fail the run, the Fault's
// text being its error line. `check`, when given, is used as LocalFileCheck says.
Result<FileRefresh> downloadAndUpdateFile(const std::string& remoteURL, const std::filesystem::path& localFile,
                                          const SDKMetadata& sdkMetadata, const ResourceIo& io,
                                          LocalFileCheck* check = nullptr);

// The database step: creates `dbDir` (failing the run when it cannot), removes what an
// interrupted earlier run left there, brings the database files up to date in table order
// (reporting each one kept as it was), writes `dbDir`/metadata.json for those that are current
// and listed (dated by io.clock when the metadata lists no time), and reports the folder.
Status updateDatabaseFiles(const ResourceLocation& location, const std::filesystem::path& dbDir,
                           const SDKMetadata& sdkMetadata, const ResourceIo& io);

// Brings one catalogue file, `workDir`/`fileName` (empty `workDir`: the bare name in the
// working directory), up to date after removing the temporaries an interrupted earlier run
// left for it, as downloadAndUpdateFile does; a file kept as it was is for the caller to
// report, and the flow goes on with whatever local copy exists.
Result<FileRefresh> updateCatalogueFile(const ResourceLocation& location, std::string_view fileName,
                                        const SDKMetadata& sdkMetadata, const ResourceIo& io,
                                        const std::filesystem::path& workDir = {}, LocalFileCheck* check = nullptr);

}  // namespace pelko
