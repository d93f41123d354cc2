#pragma once

// The fetch of one large file (an application installer, an Office file) that continues where an
// earlier, broken attempt at the same file stopped, in this run or in one that was killed.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "io/resumable_file.h"
#include "net/http.h"

namespace pelko {

// Whether a fetch hashes the whole file as it goes, and with which digest.
enum class FetchDigest { None, Sha1, Sha256 };

// A file fetched whole into its resume state, not yet under its final name.
struct ResumableFetched {
  io::ResumableFile file;
  // The digest of the whole file, kept bytes included, in lower-case hexadecimal; empty with
  // FetchDigest::None.
  std::string digest;
  // True when bytes of an earlier attempt make up the start of the file.
  bool resumed = false;
};

// GETs `url` into the resume state of `target`. With bytes kept from an earlier attempt the
// request asks for the rest (Range, with If-Range naming the response they came from): a 206 that
// continues at exactly that byte appends, a 200 starts from zero, anything else drops the kept
// bytes (a 416 is asked again from zero at once). A transfer that breaks keeps what arrived for
// the next attempt. Only responses without a content coding and with a strong ETag or a
// Last-Modified can be continued. Errors name `shownUrl` and the file being written:
// "failed to download from <url>: <cause>", "bad status downloading <url>: <status>",
// "unusable partial content downloading <url>: <why>", "failed to create file <path>: <cause>",
// "failed to write to file <path>: <cause>". `inNewFolder`: no earlier attempt at this target
// can have left bytes there (its folder was made by this run, which fetches each name once). A validator that holds
// `secret` (a host that echoes the download token in its ETag) is never stored: the response
// counts as one that cannot be continued.
Result<ResumableFetched> fetchResumable(net::HttpClient& client, const std::string& url,
                                               const std::string& shownUrl, const std::filesystem::path& target,
                                               FetchDigest digest, std::string_view secret = {},
                                               bool inNewFolder = false);

}  // namespace pelko
