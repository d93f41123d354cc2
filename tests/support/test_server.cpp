/*
 * Runs an HTTP or HTTPS server on loopback inside the test process and records the requests it
 * gets. A request first passes the pre-routing handler, which logs it, then Dispatch, which finds
 * its route or mount and runs it. The methods that add answers store closures under a mutex, so a
 * test can add them while the server runs. For HTTPS, a certificate signed by a throw-away
 * authority is made in memory, and the authority's PEM goes to a file for clients. Waits inside
 * answers end early once the destructor sets the stop flag.
 */
#include "support/test_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "support/temp_dir.h"

namespace pelko::test {

namespace {

// Ranges of different length compare unequal. The casts matter because tolower is undefined for
// negative char values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                              std::tolower(static_cast<unsigned char>(y)); });
}

// ---- certificates ----------------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Turns a failed OpenSSL step into an exception; the owning pointers above free what was made
// until then.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names subject and issuer, from which values such as "hash" and "keyid:always" are
// computed. Both certificates must therefore already hold the keys and extensions those values
// read.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // Adds a copy at the end (-1), so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: it names itself as issuer and is signed with
// its own key.
CertPtr MakeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 long serial, bool isAuthority) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a clock that runs slightly behind; the end lies 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Hashes the public key, so it must come after X509_set_pubkey. The authority key identifier of
  // a certificate signed later is read from this extension of its issuer.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (isAuthority) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // The address as a DNS name too: Windows' TLS as curl drives it with a bundle of its own
    // (SSL_CERT_FILE) matches the host against DNS names only.
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  return BioText(bio.get());
}

// With no cipher given the key is written unencrypted, so the server constructor can read it back
// without a passphrase.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  return BioText(bio.get());
}

// ---- routes ----------------------------------------------------------------------------

using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

// Copies what tests look at, so the record outlives the request. The query is cut from the raw
// target: "/a?x=1" gives "x=1", and a target without '?' gives an empty one.
RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  r.remotePort = req.remote_port;
  return r;
}

// Sets the status and fields; returns the content type to use.
std::string ApplyHead(httplib::Response& res, int status, const HeaderList& headers,
                      std::string contentType) {
  res.status = status;
  for (const auto& [name, value] : headers) {
    // The library's content calls take the type as an argument and set the field themselves, so it
    // is handed back rather than set here.
    if (EqualsIgnoreCase(name, "Content-Type")) {
      contentType = value;
    } else {
      res.set_header(name, value);
    }
  }
  return contentType;
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("not found", "text/plain");
}

// Streams `file` as the body; false (and nothing set) when it is not a regular file.
bool StreamFile(const std::filesystem::path& file, const std::string& contentType, httplib::Response& res) {
  // The error_code overloads make a missing or unreadable file a false result instead of an
  // exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return false;
  // The provider runs after this function has returned and must be copyable, so the stream is
  // shared with it.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  res.set_content_provider(static_cast<std::size_t>(size), contentType,
                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // Each call sends at most 64 KiB from `offset`, and the library calls
                             // again for the rest. If the file has become shorter meanwhile,
                             // nothing is read and false ends the transfer.
                             char buffer[64 * 1024];
                             in->seekg(static_cast<std::streamoff>(offset));
                             std::size_t want = std::min(length, sizeof buffer);
                             in->read(buffer, static_cast<std::streamsize>(want));
                             auto got = static_cast<std::size_t>(in->gcount());
                             return got > 0 && sink.write(buffer, got);
                           });
  return true;
}

// A file, when named, takes precedence over the body.
void Answer(httplib::Response& res, const TestResponse& response) {
  std::string type = ApplyHead(res, response.status, response.headers, response.contentType);
  if (response.file.empty()) {
    res.set_content(response.body, type);
  } else if (!StreamFile(response.file, type, res)) {
    // ApplyHead has already set the fields meant for the file; the 404 must not carry them.
    res.headers.clear();
    NotFound(res);
  }
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case lets one deflate call with Z_FINISH complete the stream; any result
  // but Z_STREAM_END is an error.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is the size really written, which is usually far below the bound.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// True when `relative` has no part that climbs out of the served folder.
bool StaysInside(const std::filesystem::path& relative) {
  // Joining a folder with an absolute path would drop the folder.
  if (relative.is_absolute()) return false;
  for (const auto& part : relative) {
    // Refuses every "..", even in "a/../b", which would end up inside again.
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

// Returns the first match; an absent field and an empty one both give an empty string.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

// Makes a self-signed authority and a server certificate signed by it. The authority's key is not
// returned, so nothing else can be signed with it afterwards.
TestCertificate GenerateTestCertificate() {
  // Shared by all calls, so no two certificates of a process have the same number: the first call
  // uses 1 for the authority and 2 for the server. The number in the authority's name keeps
  // different authorities apart by name too.
  static std::atomic<long> serial{1};
  const long caSerial = serial++;
  // RSA, not ECDSA: Wine's certificate-chain check joins an ECDSA signature's r and s without
  // padding them to the curve's size, so about one P-256 signature in 128 (r or s below 2^248)
  // fails there as "signature not valid" and the Windows build's runs under Wine fail at random.
  KeyPtr caKey(EVP_RSA_gen(2048));
  KeyPtr serverKey(EVP_RSA_gen(2048));
  Check(caKey && serverKey, "key generation");
  CertPtr ca = MakeCert("Loopback Test Authority " + std::to_string(caSerial), caKey.get(), nullptr,
                        nullptr, caSerial, true);
  CertPtr server = MakeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), serial++, false);
  return {CertPem(ca.get()), CertPem(server.get()), KeyPem(serverKey.get())};
}

// Made on first use and then shared, since generating two RSA keys is slow. The static's
// initialization is thread-safe.
const TestCertificate& LoopbackCertificate() {
  static const TestCertificate certificate = GenerateTestCertificate();
  return certificate;
}

// State used by the test's thread, the listening thread and the library's worker threads. The two
// mutexes are never held together: an answer waiting in Sleep does not block logging or new
// routes.
struct TestServer::Impl {
  Scheme scheme = Scheme::Http;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  TempDir folder;  // holds the authority's PEM file
  std::filesystem::path caFile;

  mutable std::mutex mutex;  // guards routes, folders and log
  // Shared pointers let Dispatch keep a route alive while it runs, even if the test replaces it
  // meanwhile.
  std::map<std::string, std::shared_ptr<Route>> routes;
  // A folder served below a prefix, or a handler for every path below it.
  struct Mount {
    std::string prefix;
    std::filesystem::path folder;
    std::shared_ptr<Route> handler;
  };
  std::vector<Mount> mounts;
  std::vector<RecordedRequest> log;

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;

  // Waits `d`; false when the server is stopping and the caller should give up.
  bool Sleep(std::chrono::milliseconds d) {
    // No delay means no check for stopping either: the answer just goes on.
    if (d.count() <= 0) return true;
    std::unique_lock lock(stopMutex);
    // wait_for returns the predicate's value, so true means stopping. The predicate also covers a
    // stop signalled before the wait began, and spurious wake-ups.
    return !stopSignal.wait_for(lock, d, [this] { return stopping; });
  }

  // A second route for the same path replaces the first.
  void SetRoute(const std::string& path, Route route) {
    std::lock_guard lock(mutex);
    routes[path] = std::make_shared<Route>(std::move(route));
  }

  // An exact path wins over any prefix, and a path that matches neither gets a 404.
  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Route> route;
    std::optional<Mount> chosen;
    {
      // Held only for the lookup. The route runs unlocked, so a slow answer does not hold up
      // others and a handler may itself call the server's methods.
      std::lock_guard lock(mutex);
      if (auto it = routes.find(req.path); it != routes.end()) {
        route = it->second;
      } else {
        for (const Mount& entry : mounts) {
          // The longest prefix wins: with "/a/" and "/a/b/", the path "/a/b/c" goes to "/a/b/".
          // Among equal prefixes the one added first stays.
          if (req.path.starts_with(entry.prefix) && (!chosen || entry.prefix.size() > chosen->prefix.size())) {
            chosen = entry;
          }
        }
      }
    }
    if (route) return (*route)(req, res);
    if (chosen && chosen->handler) return (*chosen->handler)(req, res);
    if (chosen) return ServeFile(req.path.substr(chosen->prefix.size()), chosen->folder, res);
    NotFound(res);
  }

  // Leading slashes are stripped first, because "/x" would count as an absolute path and be
  // refused.
  static void ServeFile(std::string relative, const std::filesystem::path& folder, httplib::Response& res) {
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    std::filesystem::path rel(relative);
    // The order matters: StreamFile touches the disk only after the path has passed the checks.
    // The mount's root and subfolders give 404, as there are no listings.
    if (relative.empty() || !StaysInside(rel) || !StreamFile(folder / rel, "application/octet-stream", res)) {
      return NotFound(res);
    }
    res.status = 200;
  }
};

// The shared certificate is asked for only with HTTPS, so plain HTTP servers do not wait for key
// generation.
TestServer::TestServer(Scheme scheme, int port, KeepAlive keepAlive)
    : TestServer(scheme, port, keepAlive, scheme == Scheme::Https ? &LoopbackCertificate() : nullptr) {}

TestServer::TestServer(const TestCertificate& certificate)
    : TestServer(Scheme::Https, 0, KeepAlive::No, &certificate) {}

// Both public constructors end here. `tls` is read only for HTTPS and is null otherwise.
TestServer::TestServer(Scheme scheme, int port, KeepAlive keepAlive, const TestCertificate* tls)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.scheme = scheme;
  if (scheme == Scheme::Https) {
    const TestCertificate& certificate = *tls;
    // Stays unset for plain HTTP, where CaFile() returns an empty path.
    impl.caFile = impl.folder / "ca.pem";
    WriteFile(impl.caFile, certificate.caCertPem);
    // These BIOs read the strings in place without copying, so `certificate` must live until both
    // PEM reads are done.
    BioPtr certBio(BIO_new_mem_buf(certificate.certPem.data(), static_cast<int>(certificate.certPem.size())));
    BioPtr keyBio(BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size())));
    CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    Check(cert && key, "reading PEM");
    // The TLS context takes its own references to both.
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    Check(server->is_valid(), "TLS server context");
    impl.server = std::move(server);
  } else {
    impl.server = std::make_unique<httplib::Server>();
  }

  // An idle kept-alive connection holds its server thread until it times out, and stopping
  // joins those threads.
  if (keepAlive == KeepAlive::Yes) {
    // One second bounds how long an idle connection can delay the destructor.
    impl.server->set_keep_alive_timeout(1);
  } else {
    // One request per connection, so the server closes it after each answer and no idle ones
    // remain.
    impl.server->set_keep_alive_max_count(1);
  }

  // The reference stays valid because Impl lives on the heap and is destroyed only after the
  // destructor has joined the server's thread.
  impl.server->set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response&) {
    // Logged before any answer is written, so a client that has its answer sees its request here.
    std::lock_guard lock(impl.mutex);
    impl.log.push_back(Record(req));
    // The library would cut every answer to the range asked for, even a 200 or a 206 a route
    // already cut: ranges are answered only by routes that say so (ServeRanged).
    const_cast<httplib::Request&>(req).ranges.clear();
    // Unhandled lets the request go on to the handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The patterns match any path, which leaves the choice of route to Dispatch.
  auto dispatch = [&impl](const httplib::Request& req, httplib::Response& res) { impl.Dispatch(req, res); };
  impl.server->Get(".*", dispatch);
  impl.server->Post(".*", dispatch);
  impl.server->Put(".*", dispatch);
  impl.server->Delete(".*", dispatch);

  // Port 0 takes a free port chosen by the system. A failed bind gives a negative port there and
  // leaves 0 for a fixed port, so the check below catches both.
  if (port == 0) {
    impl.port = impl.server->bind_to_any_port("127.0.0.1");
  } else if (impl.server->bind_to_port("127.0.0.1", port)) {
    impl.port = port;
  }
  if (impl.port <= 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1 port " + std::to_string(port));
  }
  // Binding came first, so the port is known by now and a failed bind threw with no thread to
  // join.
  impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so the destructor must not race ahead of it.
  for (int i = 0; i < 10000 && !impl.server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl.server->is_running()) {
    // listen_after_bind has returned already, so the join cannot hang.
    impl.thread.join();
    throw std::runtime_error("test server: accept loop did not start");
  }
}

// The flag is set and signalled before stop(), because a worker still waiting in Sleep would
// otherwise hold up the join for its whole delay. After the join no answer runs any more, so the
// plain Impl pointers in the closures never outlive their target.
TestServer::~TestServer() {
  {
    // Changing the flag under the lock keeps a waiter from missing the signal between its check
    // and its wait.
    std::lock_guard lock(impl_->stopMutex);
    impl_->stopping = true;
  }
  impl_->stopSignal.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestServer::BaseUrl() const {
  return std::string(impl_->scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

// `path` must bring its own leading '/', as BaseUrl() ends with the port.
std::string TestServer::Url(std::string_view path) const { return BaseUrl() + std::string(path); }

int TestServer::Port() const { return impl_->port; }

std::filesystem::path TestServer::CaFile() const { return impl_->caFile; }

void TestServer::Serve(const std::string& path, TestResponse response) {
  impl_->SetRoute(path, [response = std::move(response)](const httplib::Request&, httplib::Response& res) {
    Answer(res, response);
  });
}

// The handler runs on a worker thread, possibly for several requests at once, so state it shares
// with the test needs its own guard.
void TestServer::Handle(const std::string& path, std::function<TestResponse(const RecordedRequest&)> handler) {
  impl_->SetRoute(path, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Answer(res, handler(Record(req)));
  });
}

void TestServer::ServeStream(const std::string& path, StreamedResponse response) {
  Impl* impl = impl_.get();
  // The providers run after the route has returned; sharing one constant response keeps it alive
  // and spares a copy of the body per request.
  auto shared = std::make_shared<const StreamedResponse>(std::move(response));
  impl->SetRoute(path, [impl, shared](const httplib::Request&, httplib::Response& res) {
    const StreamedResponse& r = *shared;
    // Reached only when the server stops during the wait.
    if (!impl->Sleep(r.delayBeforeHead)) {
      res.status = 503;
      return;
    }
    std::string type = ApplyHead(res, r.status, r.headers, r.contentType);
    // At least one byte per piece, since a size of 0 would never advance the offset.
    const std::size_t chunk = std::max<std::size_t>(1, r.chunkSize);
    if (r.declaredLength) {
      // With a body of 10 bytes, chunks of 4 and a declared length of 12, pieces of 4, 4 and 2 go
      // out; the call at offset 10 then ends the connection two bytes short.
      res.set_content_provider(*r.declaredLength, type,
                               [impl, shared, chunk](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::string& body = shared->body;
                                 // Past the real body: give up, so the connection closes short of the
                                 // announced length.
                                 if (offset >= body.size()) return false;
                                 // The first piece goes out at once; the delay falls between
                                 // pieces.
                                 if (offset > 0 && !impl->Sleep(shared->delayBetweenChunks)) return false;
                                 std::size_t n = std::min({chunk, body.size() - offset, length});
                                 return sink.write(body.data() + offset, n);
                               });
    } else {
      // Without a declared length the body is sent chunked, and done() writes the closing chunk
      // that tells the client it is complete.
      res.set_chunked_content_provider(type, [impl, shared, chunk](std::size_t offset, httplib::DataSink& sink) {
        const std::string& body = shared->body;
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        if (offset > 0 && !impl->Sleep(shared->delayBetweenChunks)) return false;
        std::size_t n = std::min(chunk, body.size() - offset);
        return sink.write(body.data() + offset, n);
      });
    }
  });
}

// Honours only the open form "bytes=N-"; other forms, such as "bytes=0-99", get the whole body
// with status 200.
void TestServer::ServeRanged(const std::string& path, RangedResponse response) {
  Impl* impl = impl_.get();
  auto shared = std::make_shared<const RangedResponse>(std::move(response));
  // Counts answers over all requests to this route; atomic because they may run on several
  // threads.
  auto answered = std::make_shared<std::atomic<int>>(0);
  impl->SetRoute(path, [impl, shared, answered](const httplib::Request& req, httplib::Response& res) {
    const RangedResponse& r = *shared;
    std::size_t from = 0;
    const std::string range = req.get_header_value("Range");
    const std::string ifRange = req.get_header_value("If-Range");
    // A range counts only if the client's validator still matches or it sent none. Otherwise it
    // gets the whole body with 200 and must start over; ignoreIfRange skips this check.
    const bool current = ifRange.empty() || ifRange == r.etag || ifRange == r.lastModified || r.ignoreIfRange;
    if (range.starts_with("bytes=") && range.ends_with("-") && current) {
      // Drops the 6 characters of "bytes=" and the final '-': "bytes=500-" has 10 characters, so 3
      // are kept, "500".
      from = std::stoul(range.substr(6, range.size() - 7));
      // Starts somewhere other than asked; Content-Range and the body both follow this value.
      if (r.rangeFrom) from = *r.rangeFrom;
      if (from >= r.body.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(r.body.size()));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(r.body.size() - 1) + "/" +
                                          std::to_string(r.body.size()));
    } else {
      res.status = 200;
    }
    if (!r.etag.empty()) res.set_header("ETag", r.etag);
    if (!r.lastModified.empty()) res.set_header("Last-Modified", r.lastModified);
    // With breaks = 2 the first two answers are cut and the third is whole.
    const bool broken = (*answered)++ < r.breaks;
    // A position in the whole body, not in the answer: from 100 with breakAfter 50 the cut is at
    // 150.
    const std::size_t end = broken ? std::min(r.body.size(), from + r.breakAfter) : r.body.size();
    // Even a cut answer announces the full remainder, which is how the client can notice the loss.
    const std::size_t length = r.declaredLength.value_or(r.body.size() - from);
    res.set_content_provider(length, "application/octet-stream",
                             [impl, shared, from, end, length, broken](std::size_t offset, std::size_t,
                                                                       httplib::DataSink& sink) {
                               // `offset` counts from the start of the answer, `at` from the start
                               // of the body.
                               const std::size_t at = from + offset;
                               // Past the cut: give up, so the connection closes short of the length.
                               if (at >= end) {
                                 // Keeps the connection open but silent before the cut. The result
                                 // does not matter, as the transfer ends either way.
                                 if (broken) impl->Sleep(shared->holdAtBreak);
                                 return false;
                               }
                               // A body of 200000 bytes announced as 100000 goes out as 65536
                               // bytes and then all 134464 that remain, because a second 64 KiB
                               // piece would pass the announced length.
                               std::size_t n = std::min<std::size_t>(64 * 1024, end - at);
                               // A short announced length still gets every byte: the excess rides along
                               // with the last piece it allows.
                               if (offset + n >= length) n = end - at;
                               return sink.write(shared->body.data() + at, n);
                             });
  });
}

// The position travels in the query, so the route keeps no state. With hops = 3 the client is sent
// to "?hop=1", "?hop=2" and then `target`, three redirects in all; 0 and 1 both lead straight to
// `target`.
void TestServer::RedirectChain(const std::string& path, int hops, std::string target, int status) {
  impl_->SetRoute(path, [path, hops, target = std::move(target), status](const httplib::Request& req,
                                                                         httplib::Response& res) {
    int hop = req.has_param("hop") ? std::stoi(req.get_param_value("hop")) : 0;
    res.status = status;
    res.set_header("Location", hop + 1 < hops ? path + "?hop=" + std::to_string(hop + 1) : target);
  });
}

// The count belongs to the route, not to a client: with failures = 2 the first two requests fail,
// whoever sends them, and all later ones succeed.
void TestServer::FailFirst(const std::string& path, int failures, TestResponse failure, TestResponse success) {
  auto count = std::make_shared<std::atomic<int>>(0);
  impl_->SetRoute(path, [count, failures, failure = std::move(failure), success = std::move(success)](
                            const httplib::Request&, httplib::Response& res) {
    Answer(res, (*count)++ < failures ? failure : success);
  });
}

// Compresses once, when the route is added, and sends gzip whether or not the client asked for it.
void TestServer::ServeGzip(const std::string& path, const std::string& body, HeaderList headers) {
  headers.emplace_back("Content-Encoding", "gzip");
  Serve(path, TestResponse{.status = 200, .body = Gzip(body), .headers = std::move(headers)});
}

// The prefix is matched as plain text with no slash added, so "/a" also takes "/ab". Mounts are
// appended, not replaced: an earlier one with the same prefix keeps winning.
void TestServer::HandlePrefix(const std::string& prefix,
                              std::function<TestResponse(const RecordedRequest&)> handler) {
  auto route = std::make_shared<Route>([handler = std::move(handler)](const httplib::Request& req,
                                                                      httplib::Response& res) {
    Answer(res, handler(Record(req)));
  });
  std::lock_guard lock(impl_->mutex);
  impl_->mounts.push_back({prefix, {}, std::move(route)});
}

void TestServer::ServeFolder(const std::string& prefix, std::filesystem::path folder) {
  std::lock_guard lock(impl_->mutex);
  // The closing slash keeps "/files" from also matching "/filesystem".
  std::string normalized = prefix.ends_with('/') ? prefix : prefix + "/";
  impl_->mounts.push_back({std::move(normalized), std::move(folder), nullptr});
}

// Returns a copy, so the caller can go through it while new requests are logged.
std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Compares the path without its query, so each hop of a RedirectChain counts.
std::size_t TestServer::RequestCount(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(impl_->log, [path](const RecordedRequest& r) { return r.path == path; }));
}

// One entry per request in the order logged, empty where no Range was sent.
std::vector<std::string> TestServer::RangesAsked(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> ranges;
  for (const RecordedRequest& r : impl_->log) {
    if (r.path == path) ranges.push_back(r.Header("Range"));
  }
  return ranges;
}

// Clears only the log; routes and the counters of FailFirst and ServeRanged go on as they were.
void TestServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace pelko::test
