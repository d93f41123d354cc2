#pragma once

// The patch and vulnerability database packages, fetched from the object store when the
// run packs patches.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http.h"

namespace pelko {

// One database package: its file name and its path below the object store's base address.
struct DatabasePackage {
  std::string_view fileName;
  std::string_view storePath;
};

inline constexpr std::array<DatabasePackage, 4> databasePackages = {{
    {"patch.zip", "production/patch/patch.zip"},
    {"patch.yml", "production/patch/patch.yml"},
    {"vulnerability.zip", "production/vulnerability/vulnerability.zip"},
    {"vulnerability.yml", "production/vulnerability/vulnerability.yml"},
}};

// Creates `packagesDirPath` and fetches the four packages from `packageStoreUrl` (scheme, host
// and bucket, no trailing slash) through `client` into it, one thread each, returning once all
// have finished. A failed fetch removes whatever is at its target and is logged; nothing here
// ends the run.
void downloadDatabasePackages(const std::string& packageStoreUrl, const std::filesystem::path& packagesDirPath,
                              net::HttpClient& client);

}  // namespace pelko
