#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.h"

namespace pelko::utils {

// An HTTP(S) client. Copies of requests made through one client share its connection pool,
// DNS cache and TLS sessions; a client may be used from several threads at once.
class HttpClient {
 public:
  // `timeout` covers one whole exchange (connect, redirects, headers, body); zero means none.
  explicit HttpClient(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct HttpClientAccess;
};

// The process-wide client without a time limit.
HttpClient& DefaultHttpClient();

struct DownloadResult {
  int statusCode = 0;  // 0 when no response arrived
  std::optional<Error> error;
};

// GETs `url` into `destPath` (written only on status 200). `client` nullptr means the
// process-wide client.
DownloadResult DownloadFile(const std::string& url, const std::filesystem::path& destPath,
                            HttpClient* client = nullptr);

}  // namespace pelko::utils
