#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "io/clock.h"
#include "net/proxy.h"

namespace pelko::net {

// Response header fields in arrival order; names are matched without regard to case.
class HttpHeaders {
 public:
  // Appends one field.
  void Add(std::string name, std::string value);
  // The value of the first field called `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Every field as received (name as the server spelled it, value trimmed).
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The head of the final response of an exchange, after redirects.
struct HttpResponseInfo {
  int statusCode = 0;       // 0 when no response arrived
  std::string statusText;   // code, blank, reason phrase: "404 Not Found"
  HttpHeaders headers;
  std::string finalUrl;     // the address that gave this response
};

// Called once with the final response's head, before any body byte; an error ends the exchange.
using HttpHeadCallback = std::function<Status(const HttpResponseInfo&)>;
// Called with each piece of the decoded body in order; an error ends the exchange.
using HttpBodyCallback = std::function<Status(std::span<const char>)>;

// What a Get ended with. `response.statusCode` is 0 when no response arrived.
struct HttpGetResult {
  HttpResponseInfo response;
  // None on success; otherwise the client's error text, or the error a callback returned.
  std::optional<Fault> error;
};

// Certificates that TLS peers are checked against instead of the TLS library's defaults.
struct TrustAnchors {
  std::string caFile;  // a PEM bundle; empty: the default
  std::string caDir;   // a folder of hashed certificates; empty: the default; see below
};

// Whether the TLS library reads a folder of hashed certificates. Windows' own TLS does not: there
// `caDir` is left unused, and requests are made as without it.
bool CertificateFolderSupported();

// The slowest a transfer may run: one that moves fewer than `bytesPerSecond` times `window`
// bytes (received and sent) within `window` is ended as stalled. A rate of zero sets no floor.
struct TransferFloor {
  std::uint64_t bytesPerSecond = 1024;
  std::chrono::milliseconds window = std::chrono::seconds(60);
  io::MonotonicClock clock = io::SteadyClock();  // what the window is measured with
};

// The error text of a transfer ended by `floor`: "transfer stalled: less than 1 KiB/s for 60 s".
std::string StalledText(const TransferFloor& floor);

// An HTTP(S) client. Requests made through one client reuse its idle connections; a client may
// be used from several threads at once.
class HttpClient {
 public:
  // `timeout` covers one whole exchange (connect, redirects, headers, body); zero or less means none.
  // Certificates are always verified, against `anchors` where they are set. Every exchange,
  // with or without a timeout, ends once it runs below `floor`.
  explicit HttpClient(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero(),
                      TrustAnchors anchors = {}, TransferFloor floor = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  // The certificates this client verifies against, for a sibling client with another limit.
  const TrustAnchors& anchors() const { return anchors_; }
  // The speed floor of every exchange, for a sibling client with another limit.
  const TransferFloor& transferFloor() const { return floor_; }
  // Sees the size of every body piece this client receives, from any thread (progress display).
  // Set before the first request.
  void ObserveReceived(std::function<void(std::size_t)> observer) { received_ = std::move(observer); }
  // Picks each request's proxy; a sibling client shares it, so a host's proxy is looked up and
  // announced once. A new client reads this process's environment and system settings.
  const std::shared_ptr<ProxyResolver>& proxies() const { return proxies_; }
  // Set before the first request.
  void UseProxies(std::shared_ptr<ProxyResolver> proxies) { proxies_ = std::move(proxies); }

  // GETs `url` (http or https only, also for redirects; at most 10 redirects followed),
  // hands the final head to `onHead` and streams the decoded body to `onBody`. Through a proxy,
  // its authentication is answered with the scheme it asks for; a proxy that refuses or cannot
  // be reached ends the exchange without a response, with an error that names it, and so does
  // an address of a proxy that no request can go through. Every other failure of an exchange
  // through a proxy names the proxy too; none shows its user part.
  HttpGetResult Get(const std::string& url, const HttpHeadCallback& onHead,
                    const HttpBodyCallback& onBody);
  // As Get, with `timeout` (zero or less: none) in place of the client's limit for this one exchange.
  HttpGetResult Get(const std::string& url, const HttpHeadCallback& onHead, const HttpBodyCallback& onBody,
                    std::chrono::nanoseconds timeout);
  // As Get, with `fields` ("Range: bytes=100-") added to the request. `shownUrl` is `url` as it
  // may be shown (a catalogue's link, with the placeholder where `url` holds the download
  // token): the proxy choice is announced for it. Empty: `url` is shown as it is.
  HttpGetResult Get(const std::string& url, const HttpHeadCallback& onHead, const HttpBodyCallback& onBody,
                    std::chrono::nanoseconds timeout, const std::vector<std::string>& fields,
                    std::string_view shownUrl = {});

 private:
  std::chrono::nanoseconds timeout_;
  TrustAnchors anchors_;
  TransferFloor floor_;
  std::function<void(std::size_t)> received_;
  std::shared_ptr<ProxyResolver> proxies_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct HttpClientAccess;
};

// The standard reason phrase of `statusCode` ("Not Found" for 404), or empty when unknown.
std::string_view HttpReasonPhrase(int statusCode);

struct DownloadResult {
  int statusCode = 0;  // 0 when no response arrived
  std::optional<Fault> error;
};

// GETs `url` through `client` into `destPath` (written only on status 200).
DownloadResult DownloadFile(const std::string& url, const std::filesystem::path& destPath, HttpClient& client);

}  // namespace pelko::net
