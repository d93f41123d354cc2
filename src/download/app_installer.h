#pragma once

// Download of one application installer, verified by SHA-256, with its metadata.json; Office
// records are handed to the Office package download.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "catalogue/records.h"
#include "download/folder_claims.h"
#include "download/scheduler.h"
#include "io/clock.h"
#include "net/http.h"
#include "net/retry.h"

namespace pelko {

// Where download links expect the access token. Every text the tool shows keeps it in place of the token.
inline constexpr std::string_view kTokenPlaceholder = "<marvek_token>";

// The Office package download: (the record's folder, checked and claimed, record) -> outcome.
using OfficeDownload = std::function<DownloadOutcome(const PatchFolder& folder, const ThirdPartyPatchDetail& patch)>;

// What all application downloads of one run share; set before the workers start and never changed.
struct AppDownloadContext {
  // Fetches the installers; its time limit is the download timeout. The request that resolves a
  // file name goes through it too, with a limit of its own.
  net::HttpClient& client;
  // The access token, empty when none was given. It travels only inside requests.
  std::string token;
  net::RetryWait wait;
  io::Clock clock;
  FolderClaims& claims;
  // Downloads an Office record; when empty, Office records fail with an error naming their product.
  OfficeDownload office;
};

// True for the product signatures whose records are Office click-to-run packages.
bool isOfficeSignature(std::int64_t sigInt);

// The installer name a link shows: the first match of the file-name pattern ("name.ext" of 2 to
// 8 letters or digits, ended by "&", "?", "$" or the end, optionally after "file="), and the
// shortest such name at that place. Empty when there is none.
std::string linkFileName(std::string_view link);

// The application flow's per-record download function. The record's folder (appPatchFolder) is
// claimed in ctx.claims first; Office records then go to ctx.office with it. Others: the
// installer is fetched (token put into the link, three attempts) into
// outputDir/<Signature>/<ID>/<LatestVersion>/<Architecture>/<Language>/<file name>, its SHA-256
// checked before it takes its final name, and metadata.json written beside it. A valid installer
// already there is not fetched again. The token never appears in the outcome or in a log line.
DownloadOutcome downloadAppPatchInstaller(const std::string& outputDir, const ThirdPartyPatchDetail& patch,
                                          const AppDownloadContext& ctx);

}  // namespace pelko
