#pragma once

// Addresses of the daily resource store and the fetch that replaces a local file only with
// a complete body.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::utils {
// Declared in utils/http.h, which callers of fetchReplacing include; kept out of this header
// so that it can follow the logger's header, whose Error function hides the error type.
struct DownloadResult;
}  // namespace pelko::utils

namespace pelko {

// The daily resource set a run works from: the store's base address (scheme and host, no
// trailing slash) and the date folder ("" for the latest set, else "yyyymmdd/").
struct ResourceLocation {
  std::string baseUrl;
  std::string dbDate;
};

// Address of `fileName` in the resource set: base, the resource folder, date folder, name.
std::string resourceUrl(const ResourceLocation& location, std::string_view fileName);

// Fetches `url` with the process-wide client into a temporary file beside `destPath` and
// renames it over `destPath` only when the whole body arrived; on failure the temporary
// file is removed and `destPath` is left exactly as it was. Error texts name `destPath`.
utils::DownloadResult fetchReplacing(const std::string& url, const std::filesystem::path& destPath);

}  // namespace pelko
