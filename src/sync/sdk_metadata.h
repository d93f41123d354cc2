#pragma once

// The daily resource metadata: which files a resource set holds, with their digests and
// publication times.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/resource_fetch.h"

namespace pelko {

// File name of the metadata of a resource set, in the store and in the working directory.
inline constexpr std::string_view sdkMetadataFile = "daily_sdk_resource_metadata.json";

// What the metadata lists for one resource file; a key missing from the file leaves zero/empty.
struct SDKFileMeta {
  std::string SHA256;              // "sha256", hexadecimal as published
  std::int64_t PublishedTime = 0;  // "published_time", Unix seconds
  std::int64_t Timestamp = 0;      // "timestamp", Unix seconds
  std::string Version;             // "version"

  friend bool operator==(const SDKFileMeta&, const SDKFileMeta&) = default;
};

// File name to its metadata.
using SDKMetadata = std::map<std::string, SDKFileMeta>;

// Decodes metadata JSON into `out`. Keys match regardless of letter case, unknown keys are
// ignored, time values must be JSON integers. Text that is not JSON adds nothing; a value of
// the wrong type is skipped and reported in the error while every other value is still
// decoded, so `out` holds all that could be read.
Status decodeSdkMetadata(std::string_view json, SDKMetadata& out);

// Reads and decodes a saved metadata file. Each failure is logged as an error line and the
// entries decoded so far are returned; an unreadable file also counts as undecodable.
SDKMetadata loadSdkMetadata(const std::filesystem::path& file);

// Fetches the metadata of `location` through `client` into `workDir` (empty: the working
// directory), after removing the temporaries an interrupted earlier run left for it, and
// decodes it. A failed fetch fails the run: the Fault's text is its error line, with the advice
// to try another date when a dated set could not be fetched. A file that cannot be read or
// decoded is reported and the entries decoded so far are returned.
Result<SDKMetadata> fetchSdkMetadata(const ResourceLocation& location, net::HttpClient& client,
                                     const std::filesystem::path& workDir = {});

}  // namespace pelko
