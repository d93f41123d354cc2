#pragma once

// A loopback HTTP(S) server for tests, with fault injection and a request log.
//
//   pelko::test::TestServer server;                       // or TestServer(Scheme::Https)
//   server.Serve("/a.bin", {.body = "hello"});
//   server.Serve("/gone", {.status = 404});
//   server.RedirectChain("/r", 3, "/a.bin");             // /r -> /r?hop=1 -> /r?hop=2 -> /a.bin
//   server.FailFirst("/flaky", 2, {.status = 503}, {.body = "ok"});
//   server.ServeStream("/slow", {.body = big, .chunkSize = 1024,
//                                .delayBetweenChunks = std::chrono::milliseconds(50)});
//   DownloadFile(server.Url("/a.bin"), dest);
//   EXPECT_EQ(server.RequestCount("/a.bin"), 1u);
//
// Routes may be added while the server runs. Paths without a route answer 404.
// For HTTPS, point SSL_CERT_FILE at CaFile(): the certificate is made for 127.0.0.1.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Answers below are meant to be written with designated initializers ({.status = 404});
// g++ 12 warns for every member left to its default there, which is the point of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelko::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw text after '?', empty when there is none
  HeaderList headers;
  // The client's port: requests over one reused connection share it.
  int remotePort = 0;
  // The first value of header `name` (any letter case), or empty.
  std::string Header(std::string_view name) const;
};

// A whole answer sent at once.
struct TestResponse {
  int status = 200;
  std::string body;
  // Extra fields, e.g. {"Content-Disposition", "attachment; filename=\"setup.exe\""}.
  // A "Content-Type" field here replaces `contentType`.
  HeaderList headers;
  // Text types are compressed by the server when the client offers it; this one never is.
  std::string contentType = "application/octet-stream";
  // When set, the body is this file, streamed as it is on disk (`body` is ignored); a path that
  // is not a regular file answers 404.
  std::filesystem::path file;
};

// An answer sent in pieces: slowly, or broken off.
struct StreamedResponse {
  int status = 200;
  std::string body;
  HeaderList headers;
  std::string contentType = "application/octet-stream";
  std::size_t chunkSize = 1024;
  // Wait before the status line is sent (a server that is slow to answer).
  std::chrono::milliseconds delayBeforeHead{0};
  // Wait before every piece after the first.
  std::chrono::milliseconds delayBetweenChunks{0};
  // The Content-Length to announce. When larger than the body, the connection is closed after
  // the body: a transfer that breaks off. Unset means chunked transfer encoding.
  std::optional<std::size_t> declaredLength;
};

// A file served the way a download host that supports resuming serves it. A request with
// "Range: bytes=<n>-" whose If-Range (if any) equals the ETag or Last-Modified gets 206 and the
// bytes from n on; any other request gets 200 and the whole body. Every request without a route
// of this kind is answered as if it had no Range field.
struct RangedResponse {
  std::string body;
  std::string etag;          // sent as ETag when not empty
  std::string lastModified;  // sent as Last-Modified when not empty
  // The first `breaks` answers send `breakAfter` bytes of their body and close the connection.
  int breaks = 0;
  std::size_t breakAfter = 0;
  // How long a broken answer holds its connection open at the cut before closing it: a transfer
  // that is still under way while a test kills its client. Stopping the server ends the wait.
  std::chrono::milliseconds holdAtBreak{0};
  // Faults of hosts that get ranges wrong:
  bool ignoreIfRange = false;                 // 206 even when the validator no longer matches
  std::optional<std::size_t> rangeFrom;       // a 206 starts here, whatever was asked
  std::optional<std::size_t> declaredLength;  // announced in place of the true length; the body is sent whole
};

// A certificate authority and a server certificate for 127.0.0.1 and localhost, all PEM text.
struct TestCertificate {
  std::string caCertPem;
  std::string certPem;
  std::string keyPem;
};

// A new authority and certificate, unrelated to any other (for "unknown authority" tests).
TestCertificate GenerateTestCertificate();
// The one set per process that every HTTPS TestServer uses.
const TestCertificate& LoopbackCertificate();

class TestServer {
 public:
  enum class Scheme { Http, Https };
  // Without keep-alive every answer closes its connection, so the server stops at once.
  // With it, idle connections stay open for up to a second, and stopping waits that long.
  enum class KeepAlive { No, Yes };

  // Starts listening on 127.0.0.1 at `port`, or at a free port when `port` is 0.
  explicit TestServer(Scheme scheme = Scheme::Http, int port = 0, KeepAlive keepAlive = KeepAlive::No);
  // An HTTPS server on a free port that presents `certificate` (CaFile() holds its authority).
  explicit TestServer(const TestCertificate& certificate);
  // Stops accepting, wakes delayed responses and joins the server threads.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://...", without a trailing slash.
  std::string BaseUrl() const;
  // BaseUrl() followed by `path` (which starts with '/', and may carry a query).
  std::string Url(std::string_view path) const;
  int Port() const;
  // PEM file of the authority that signed the server certificate; empty for plain HTTP.
  std::filesystem::path CaFile() const;

  // Each route replaces any earlier route for the same path; `path` never includes a query.
  // The same answer to every request.
  void Serve(const std::string& path, TestResponse response);
  // An answer computed per request (for answers that depend on the query or on the count).
  void Handle(const std::string& path, std::function<TestResponse(const RecordedRequest&)> handler);
  // A slow or broken answer.
  void ServeStream(const std::string& path, StreamedResponse response);
  // A file that can be fetched in ranges, broken off or answered wrongly as `response` says.
  void ServeRanged(const std::string& path, RangedResponse response);
  // `hops` redirects with `status`: path -> path?hop=1 -> ... -> path?hop=<hops-1> -> `target`.
  // `target` is a path of this server or a whole URL (any scheme).
  void RedirectChain(const std::string& path, int hops, std::string target, int status = 302);
  // `failure` to the first `failures` requests, `success` to all later ones.
  void FailFirst(const std::string& path, int failures, TestResponse failure, TestResponse success);
  // `body` gzip-compressed on the wire with "Content-Encoding: gzip", whatever the client offers.
  void ServeGzip(const std::string& path, const std::string& body, HeaderList headers = {});
  // Every path that starts with `prefix` and has no route of its own (the longest prefix of
  // these and of the folders wins): for servers whose answers follow rules rather than a list.
  void HandlePrefix(const std::string& prefix, std::function<TestResponse(const RecordedRequest&)> handler);
  // Files below `folder` at `prefix` + their relative path (prefix "/files" serves
  // folder/a/b.bin as /files/a/b.bin). Paths leaving the folder answer 404.
  void ServeFolder(const std::string& prefix, std::filesystem::path folder);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // How many requests asked for exactly `path` (any query).
  std::size_t RequestCount(std::string_view path) const;
  // The Range field of each request for exactly `path`, in arrival order ("" for none).
  std::vector<std::string> RangesAsked(std::string_view path) const;
  void ClearRequests();

 private:
  TestServer(Scheme scheme, int port, KeepAlive keepAlive, const TestCertificate* tls);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko::test
