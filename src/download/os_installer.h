#pragma once

// Download of one operating-system patch installer, verified by SHA-1, with its metadata.json.

#include <string>
#include <string_view>

#include "catalogue/records.h"
#include "download/folder_claims.h"
#include "download/scheduler.h"
#include "io/clock.h"
#include "net/http.h"

namespace pelko {

// `ext`: the text from the last full stop of `link` (without its query and fragment) to its
// end when no slash or backslash follows it, else ".cab".
std::string linkExtension(std::string_view link);

// `baseName`: the last element of `link` without its query and fragment, slash and backslash
// both separating, trailing separators ignored; "installer" + linkExtension(link) when that is
// empty, "." or "..".
std::string linkBaseName(std::string_view link);

// The system flow's per-record download function: fetches patch.DownloadLink.Link into
// outputDir/<ID>/<baseName> through `client` (whose time limit is the download timeout),
// checks its SHA-1 and writes metadata.json beside it (its "last_updated" read from clocks.wall,
// the reported duration from clocks.monotonic); on success the outcome names the folder (the ID)
// and the installer (baseName). The bytes arrive through the installer's resume state and take
// its name only once their SHA-1 matched; a broken transfer keeps them, and the next call for
// the record asks for the rest. A continued copy that does not verify is fetched again whole,
// once. A valid installer already there is not fetched again. The record's folder
// (systemPatchFolder) is claimed in `claims` first: an ID that is no plain name, or whose folder
// another record of the run holds, fails without touching disk.
DownloadOutcome downloadOSPatchInstaller(const std::string& outputDir, const OSPatchDetail& patch,
                                         net::HttpClient& client, const io::Clocks& clocks, FolderClaims& claims);

}  // namespace pelko
