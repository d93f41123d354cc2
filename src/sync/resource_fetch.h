#pragma once

// Addresses of the daily resource store, what the resource phases reach the outside through,
// and the fetch that replaces a local file only with a complete, verified body.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "io/clock.h"
#include "net/http.h"
#include "net/retry.h"

namespace pelko {

// The daily resource set a run works from: the store's base address (scheme and host, no
// trailing slash) and the date folder ("" for the latest set, else "yyyymmdd/").
struct ResourceLocation {
  std::string baseUrl;
  std::string dbDate;
};

// The side effects of the resource phases, handed in by the driver.
struct ResourceIo {
  // The shared client without a time limit.
  net::HttpClient& client;
  // Dates a database file whose metadata lists no time.
  io::Clock clock;
  // The pause after a failed fetch attempt.
  net::RetryWait wait;
};

// Address of `fileName` in the resource set: base, the resource folder, date folder, name.
std::string resourceUrl(const ResourceLocation& location, std::string_view fileName);

// What a replacing fetch ended with: the transfer's status and error, and whether the error is
// a body whose digest differs from the one expected.
struct FetchResult {
  int statusCode = 0;  // 0 when no response arrived
  std::optional<Fault> error;
  bool digestMismatch = false;
};

// Streams `url` through `client` into a temporary file beside `destPath` and renames it over
// `destPath` only when the whole body arrived and, with `expectedSha256` set, its SHA-256 (taken
// while it streams) equals that digest regardless of letter case. On any failure the temporary
// file is removed and `destPath` is left byte for byte as it was. Error texts name `destPath`.
FetchResult fetchReplacing(net::HttpClient& client, const std::string& url, const std::filesystem::path& destPath,
                           std::optional<std::string_view> expectedSha256 = std::nullopt);

}  // namespace pelko
