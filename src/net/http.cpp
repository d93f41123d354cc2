#include "net/http.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "io/atomic_file.h"
#include "io/interrupt.h"
#include "io/platform.h"
#include "net/proxy.h"
#include "text/ascii.h"

namespace pelko::net {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferSize = 1 << 18;
// The handshake that reads a refused certificate chain.
constexpr long kChainProbeMillis = 30000;
// The most a response head may take, all its lines together; real heads take a few KiB. libcurl
// refuses a single line over CURL_MAX_HTTP_HEADER, and the whole head over a limit of its own
// only from some version on.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the TLS handshake of an exchange showed of the server's certificate chain.
struct PeerCertificate {
  std::string subject;  // of the certificate the server presented for itself
  std::string issuer;
  // Set once verification refused the chain: the issuer no trusted certificate stood for, and why.
  bool refused = false;
  std::string missingIssuer;
  std::string reason;
};

// The handshake runs inside curl_easy_perform on the thread that called Get, so the verify
// callback finds the exchange's record here without a pointer kept in the TLS context, which
// may outlive the exchange.
thread_local PeerCertificate* currentPeer = nullptr;

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // "CN=host,O=Org", with UTF-8 left as it is rather than escaped.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data != nullptr && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string());
  BIO_free(bio);
  return text;
}

// Records the presented certificate and the first refusal; the verdict stays OpenSSL's own.
[[maybe_unused]] int RecordPeer(int preverifyOk, X509_STORE_CTX* store) {
  PeerCertificate* peer = currentPeer;
  // A refusal ends the exchange, so the names it was given stay those of the refused chain.
  if (peer == nullptr || peer->refused) return preverifyOk;
  // Redirects may lead to other hosts: the names are those of the latest handshake.
  if (const X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr) {
    peer->subject = NameText(X509_get_subject_name(leaf));
    peer->issuer = NameText(X509_get_issuer_name(leaf));
  }
  if (preverifyOk == 0) {
    peer->refused = true;
    const X509* at = X509_STORE_CTX_get_current_cert(store);
    peer->missingIssuer = at != nullptr ? NameText(X509_get_issuer_name(at)) : peer->issuer;
    peer->reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return preverifyOk;
}

#ifdef _WIN32
// The Windows build's TLS is the system's own and links no OpenSSL TLS library: a refusal
// there is told without the certificate's names.
CURLcode OnTlsContext(CURL*, void*, void*) { return CURLE_OK; }
bool CurlUsesOpenSsl() { return false; }
#else
// Adds the recording callback to a new TLS context; peer verification stays on.
CURLcode OnTlsContext(CURL*, void* context, void*) {
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(context), SSL_VERIFY_PEER, &RecordPeer);
  return CURLE_OK;
}

// The context curl hands over is an OpenSSL one only when curl runs on OpenSSL.
bool CurlUsesOpenSsl() {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL/");
  }();
  return openssl;
}
#endif

// What the operator can do about an authority that is not trusted.
std::string TrustAdvice(std::string_view authority) {
#ifdef _WIN32
  return fmt::format("SSL_CERT_FILE must point to a PEM bundle that holds {}, or the Windows certificate store must "
                     "hold it",
                     authority);
#else
  return fmt::format("SSL_CERT_FILE must point to a PEM bundle that holds {}", authority);
#endif
}

// An operator behind an inspecting proxy needs to know which authority to trust, which libcurl's
// "SSL certificate problem" does not say.
Fault CertificateFault(const PeerCertificate& peer, std::string curlText) {
  if (peer.subject.empty()) {
    return Fault(fmt::format("server certificate not trusted: {}; {}", curlText,
                             TrustAdvice("the authority that issued it")));
  }
  if (!peer.refused) {
    // The chain was trusted; the name it was made out to is not the host's.
    return Fault(fmt::format("server certificate \"{}\" issued by \"{}\" is not valid for this host", peer.subject,
                             peer.issuer),
                 Fault(std::move(curlText)));
  }
  return Fault(fmt::format("server certificate \"{}\" issued by \"{}\" not trusted ({}); {}", peer.subject,
                           peer.issuer, peer.reason, TrustAdvice("\"" + peer.missingIssuer + "\"")));
}

// State of one exchange, shared with curl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  const HttpHeadCallback* onHead = nullptr;
  const HttpBodyCallback* onBody = nullptr;
  HttpResponseInfo head;  // the head being received, then the final one
  std::vector<std::pair<std::string, std::string>> fields;  // of the head being received
  bool inHead = false;
  bool headDelivered = false;
  std::optional<Fault> callbackError;
  // The speed floor: the time and byte count from which the next floor's worth of bytes is awaited.
  const TransferFloor* floor = nullptr;
  std::uint64_t floorBytes = 0;
  std::chrono::steady_clock::time_point floorMark;
  // Whether the exchange goes through a proxy, whose 407 answers are never handed to the caller.
  bool viaProxy = false;
  // callbackError is the client's own (the speed floor, the head's size), not a caller's.
  bool clientError = false;
  // The bytes of the head being received.
  std::size_t headBytes = 0;
};

void ParseStatusLine(std::string_view line, HttpResponseInfo& head) {
  // "HTTP/1.1 404 Not Found" or, from HTTP/2 and later, "HTTP/2 404" with no reason on the wire.
  auto space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? std::string_view{} : Trim(line.substr(space + 1));
  int code = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    code = code * 10 + (rest[digits] - '0');
    ++digits;
  }
  std::string_view reason = Trim(rest.substr(digits));
  if (reason.empty()) reason = HttpReasonPhrase(code);
  head.statusCode = code;
  head.statusText = std::to_string(code);
  if (!reason.empty()) {
    head.statusText += ' ';
    head.statusText += reason;
  }
}

std::string EffectiveUrl(CURL* curl) {
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) return url;
  return {};
}

// Hands the head to the caller once; false when the caller's callback refused it.
bool DeliverHead(Exchange& ex) {
  ex.headDelivered = true;
  for (auto& [name, value] : ex.fields) ex.head.headers.Add(std::move(name), std::move(value));
  ex.fields.clear();
  ex.head.finalUrl = EffectiveUrl(ex.curl);
  try {
    if (Status s = (*ex.onHead)(ex.head); !s) {
      ex.callbackError = s.error();
      return false;
    }
  } catch (const std::exception& e) {
    ex.callbackError = Fault(std::string("response head handler failed: ") + e.what());
    return false;
  }
  return true;
}

// A head that curl follows (redirect) or that precedes the real one (1xx) is not final.
bool IsFinalHead(const Exchange& ex) {
  const int code = ex.head.statusCode;
  if (code < 200) return false;
  // curl answers it with credentials, or ends the exchange with it: the caller gets an error
  // that names the proxy instead.
  if (code == 407 && ex.viaProxy) return false;
  if (code >= 300 && code < 400) {
    for (const auto& [name, value] : ex.fields) {
      if (text::EqualsIgnoreCase(name, "Location") && !value.empty()) return false;
    }
  }
  return true;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  // Trailer fields after a chunked body also come here; the head is settled by then.
  if (ex.headDelivered) return length;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) ex.headBytes = 0;
  ex.headBytes += length;
  if (ex.headBytes > kMaxHeadBytes) {
    ex.callbackError = Fault(fmt::format("response header too large: over {} KiB in all", kMaxHeadBytes / 1024));
    ex.clientError = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    ex.head = HttpResponseInfo{};
    ex.fields.clear();
    ParseStatusLine(line, ex.head);
    ex.inHead = true;
    return length;
  }
  if (!ex.inHead) return length;
  if (line.empty()) {
    ex.inHead = false;
    if (IsFinalHead(ex) && !DeliverHead(ex)) return 0;
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!ex.fields.empty()) {
      ex.fields.back().second += ' ';
      ex.fields.back().second += Trim(line);
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  ex.fields.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return length;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (!ex.headDelivered) {
    long code = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &code);
    // The page of a proxy that refused.
    if (code == 407 && ex.viaProxy) return length;
    // Not expected (every response has a head), but the body must never reach the sink unannounced.
    ParseStatusLine("HTTP/ " + std::to_string(code), ex.head);
    if (!DeliverHead(ex)) return CURL_WRITEFUNC_ERROR;
  }
  if (length == 0) return 0;
  try {
    if (Status s = (*ex.onBody)(std::span<const char>(data, length)); !s) {
      ex.callbackError = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (const std::exception& e) {
    ex.callbackError = Fault(std::string("response body handler failed: ") + e.what());
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::uint64_t FloorBytes(const TransferFloor& floor) {
  return std::max<std::uint64_t>(1, floor.bytesPerSecond * static_cast<std::uint64_t>(floor.window.count()) / 1000);
}

// curl calls this about once a second even while nothing arrives, so a silent server is seen too.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& ex = *static_cast<Exchange*>(user);
  // An interrupted run stops its transfers; what arrived stays with the body's sink.
  if (io::InterruptRequested()) {
    ex.callbackError = Fault(std::string(io::kInterruptedText));
    return 1;
  }
  if (ex.floor == nullptr) return 0;
  const auto now = ex.floor->clock();
  const auto moved = static_cast<std::uint64_t>(std::max<curl_off_t>(0, received) + std::max<curl_off_t>(0, sent));
  // Counts start again after a redirect.
  if (moved < ex.floorBytes) ex.floorBytes = moved;
  if (moved - ex.floorBytes >= FloorBytes(*ex.floor)) {
    ex.floorBytes = moved;
    ex.floorMark = now;
    return 0;
  }
  if (now - ex.floorMark < ex.floor->window) return 0;
  ex.callbackError = Fault(StalledText(*ex.floor));
  ex.clientError = true;
  return 1;
}

// libcurl's words for how an exchange ended. Some of them quote the proxy's address as it was
// given, credentials and all ("Unsupported proxy syntax in 'http://user:pw@...'"): never shown.
std::string CurlErrorText(CURLcode code, const char* errorBuffer, const ProxyChoice& proxy) {
  std::string_view text = Trim(errorBuffer);
  if (text.empty()) text = curl_easy_strerror(code);
  return HideProxyCredentials(text, proxy.proxy);
}

long TimeoutMillis(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  // Round up: a limit below one millisecond must not turn into "no limit".
  auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return millis > LONG_MAX ? LONG_MAX : static_cast<long>(millis);
}

// What one exchange is set up with besides its own state.
struct RequestSetup {
  const std::string& url;
  std::chrono::nanoseconds timeout;
  const TrustAnchors& anchors;
  const TransferFloor& floor;
  const ProxyChoice& proxy;
};

// Every scheme a proxy may ask for, when its address carries a user and password.
constexpr unsigned long kProxyAuthWithCredentials = CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM | CURLAUTH_NEGOTIATE;
#ifdef _WIN32
// Without credentials, the schemes in which the system's security support signs on as the
// logged-on user.
constexpr unsigned long kProxyAuthSignOn = CURLAUTH_NTLM | CURLAUTH_NEGOTIATE;
#else
// Without credentials, only the user's Kerberos ticket can answer.
constexpr unsigned long kProxyAuthSignOn = CURLAUTH_NEGOTIATE;
#endif

// Sets every option of one exchange on a clean handle; `ex` receives curl's callbacks.
Status Configure(CURL* curl, const RequestSetup& request, Exchange& ex, char* errorBuffer) {
  curl_easy_reset(curl);
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  // Only plain and secure web addresses, for the first request and for every redirect.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // Offer every encoding libcurl can undo; the sink always sees the decoded body.
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's CONNECT answer is not the server's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &OnBodyData);
  set(CURLOPT_WRITEDATA, &ex);
  // One receive per socket read instead of 16 KiB pieces, each with its own poll. Only a
  // hint: libcurl refuses it on a pooled handle that still holds the buffer of an exchange
  // that ended early, and that buffer already has this size.
  (void)curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  if (long millis = TimeoutMillis(request.timeout); millis > 0) set(CURLOPT_TIMEOUT_MS, millis);
  if (!request.anchors.caFile.empty()) set(CURLOPT_CAINFO, request.anchors.caFile.c_str());
  // Asked of a TLS library that has no such option, curl refuses every request, plain ones too.
  if (!request.anchors.caDir.empty() && CertificateFolderSupported()) set(CURLOPT_CAPATH, request.anchors.caDir.c_str());
  // The proxy is chosen per request (ProxyResolver) and never left to curl's own reading of the
  // environment: the choice may come from the system's settings, and errors name it. An empty
  // proxy turns curl's reading off; NO_PROXY is given again because curl applies it to each
  // host a redirect leads to.
  set(CURLOPT_PROXY, request.proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, request.proxy.noProxy.c_str());
  if (!request.proxy.proxy.empty()) {
    ex.viaProxy = true;
    if (request.proxy.credentials) {
      set(CURLOPT_PROXYAUTH, kProxyAuthWithCredentials);
    } else {
      // An empty user name is what makes curl try a sign-on at all.
      set(CURLOPT_PROXYUSERPWD, ":");
      set(CURLOPT_PROXYAUTH, kProxyAuthSignOn);
    }
  }
  if (request.floor.bytesPerSecond > 0) {
    ex.floor = &request.floor;
    ex.floorMark = request.floor.clock();
  }
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, &ex);
  set(CURLOPT_NOPROGRESS, 0L);
  if (setup != CURLE_OK) return Fail("setting up request: {}", curl_easy_strerror(setup));
  return {};
}

// The request's own header fields, owned for the length of one exchange.
class RequestFields {
 public:
  RequestFields() = default;
  RequestFields(const RequestFields&) = delete;
  RequestFields& operator=(const RequestFields&) = delete;
  ~RequestFields() { curl_slist_free_all(list_); }

  Status Set(CURL* curl, const std::vector<std::string>& fields) {
    for (const std::string& field : fields) {
      curl_slist* grown = curl_slist_append(list_, field.c_str());
      if (grown == nullptr) return Fail("setting up request: out of memory");
      list_ = grown;
    }
    if (list_ == nullptr) return {};
    if (CURLcode set = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list_); set != CURLE_OK) {
      return Fail("setting up request: {}", curl_easy_strerror(set));
    }
    return {};
  }

 private:
  curl_slist* list_ = nullptr;
};

// The value of the field `name` ("Subject", "Issuer") in one certificate's description, as curl
// lists it: "Subject:CN=host".
std::string CertificateField(const curl_slist* fields, std::string_view name) {
  for (; fields != nullptr; fields = fields->next) {
    const std::string_view field(fields->data);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return std::string(Trim(field.substr(name.size() + 1)));
    }
  }
  return {};
}

// TLS libraries other than OpenSSL (Windows' own) say nothing of a certificate they refused.
// A second handshake with `url`'s server, which does not verify and sends no request, reads the
// chain the server presents: its first certificate's names, and the issuer at its top as the
// authority to trust.
void ReadRefusedChain(const std::string& url, const ProxyChoice& proxy, std::string_view reason,
                      PeerCertificate& peer) {
  if (url.empty()) return;
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return;
  curl_easy_setopt(probe, CURLOPT_URL, url.c_str());
  // The way the exchange went: behind an inspecting proxy, the chain to read is the proxy's.
  curl_easy_setopt(probe, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(probe, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(probe, CURLOPT_PROXYAUTH, proxy.credentials ? kProxyAuthWithCredentials : kProxyAuthSignOn);
  if (!proxy.credentials) curl_easy_setopt(probe, CURLOPT_PROXYUSERPWD, ":");
  curl_easy_setopt(probe, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(probe, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(probe, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(probe, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(probe, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, kChainProbeMillis);
  curl_certinfo* chain = nullptr;
  if (curl_easy_perform(probe) == CURLE_OK && curl_easy_getinfo(probe, CURLINFO_CERTINFO, &chain) == CURLE_OK &&
      chain != nullptr && chain->num_of_certs > 0) {
    peer.subject = CertificateField(chain->certinfo[0], "Subject");
    peer.issuer = CertificateField(chain->certinfo[0], "Issuer");
    peer.missingIssuer = CertificateField(chain->certinfo[chain->num_of_certs - 1], "Issuer");
    peer.refused = !peer.subject.empty();
    peer.reason = std::string(reason);
  }
  curl_easy_cleanup(probe);
}

// The schemes a proxy offered in its last 407, as its Proxy-Authenticate fields name them.
std::string SchemeNames(unsigned long offered) {
  std::string names;
  for (const auto& [bit, name] : {std::pair{CURLAUTH_NEGOTIATE, "Negotiate"}, std::pair{CURLAUTH_NTLM, "NTLM"},
                                  std::pair{CURLAUTH_DIGEST, "Digest"}, std::pair{CURLAUTH_BASIC, "Basic"},
                                  std::pair{CURLAUTH_BEARER, "Bearer"}}) {
    if ((offered & bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? "no scheme the tool knows" : names;
}

std::string ProxyName(const ProxyChoice& proxy) {
  return fmt::format("proxy {} (from {})", proxy.shown, ProxySourceText(proxy.source));
}

// A proxy that answered 407 to the end: whom it refused, what it would take, and what to do.
Fault ProxyRefusedFault(CURL* curl, const ProxyChoice& proxy, std::string_view variable) {
  long available = 0;
  curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &available);
  const auto offered = static_cast<unsigned long>(available);
  const std::string schemes = SchemeNames(offered);
  // The placeholders in angle brackets keep the console's URL-password redaction off the example.
  const std::string advice = fmt::format(
      "put the user into {} as http://<user>:<password>@{}, or run as a user the proxy accepts", variable, proxy.shown);
  if (proxy.credentials) {
    return Fault(fmt::format("{} refused the credentials given for it (it offers: {}); {}", ProxyName(proxy), schemes,
                             advice));
  }
  if ((offered & kProxyAuthSignOn) != 0) {
#ifdef _WIN32
    return Fault(fmt::format("{} did not accept the logged-on user (it offers: {}); {}", ProxyName(proxy), schemes,
                             advice));
#else
    return Fault(fmt::format("{} did not accept the user's Kerberos ticket, or there is none (it offers: {}); {}",
                             ProxyName(proxy), schemes, advice));
#endif
  }
  return Fault(fmt::format("{} asks for authentication (it offers: {}) and no credentials were given; {}",
                           ProxyName(proxy), schemes, advice));
}

// What an exchange through a proxy that failed there, and not at the server, ended with; nullopt
// when the proxy played no part in the failure.
std::optional<Fault> ProxyFault(CURL* curl, CURLcode code, const Exchange& ex, const ProxyChoice& proxy,
                                std::string_view variable, const char* errorBuffer) {
  if (!ex.viaProxy || ex.callbackError) return std::nullopt;
  long tunnel = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (tunnel == 407 || (!ex.headDelivered && ex.head.statusCode == 407)) {
    return ProxyRefusedFault(curl, proxy, variable);
  }
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY) {
    return Fault(fmt::format("{} cannot be reached", ProxyName(proxy)),
                 Fault(CurlErrorText(code, errorBuffer, proxy)));
  }
  if (code != CURLE_OK && tunnel >= 300) {
    return Fault(fmt::format("{} opened no tunnel to the server", ProxyName(proxy)),
                 Fault(CurlErrorText(code, errorBuffer, proxy)));
  }
  return std::nullopt;
}

// What libcurl's failure of an exchange says to the operator.
Fault CurlFault(CURL* curl, CURLcode code, const Exchange& ex, const PeerCertificate& peer, const ProxyChoice& proxy,
                const char* errorBuffer) {
  std::string curlText = CurlErrorText(code, errorBuffer, proxy);
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    if (peer.subject.empty() && !CurlUsesOpenSsl()) {
      PeerCertificate presented;
      ReadRefusedChain(EffectiveUrl(curl), proxy, curlText, presented);
      return CertificateFault(presented, std::move(curlText));
    }
    return CertificateFault(peer, std::move(curlText));
  }
  // libcurl says no more than "Out of memory" when one line of a head outgrows its buffer.
  if (code == CURLE_OUT_OF_MEMORY && !ex.headDelivered && Trim(errorBuffer).empty()) {
    return Fault(fmt::format("response header too large: over {} KiB in one line", CURL_MAX_HTTP_HEADER / 1024));
  }
  return Fault(std::move(curlText));
}

// The failure of an exchange through a proxy names it: the proxy may be where it failed even
// where the words do not say so ("Empty reply from server", "wrong version number").
Fault ThroughProxy(Fault fault, const ProxyChoice& proxy) {
  return Fault(fmt::format("through {}", ProxyName(proxy)), std::move(fault));
}

// What an exchange that curl has ended gives its caller: the final head and the first error,
// the callbacks' own before curl's.
HttpGetResult Outcome(CURL* curl, CURLcode code, Exchange& ex, const PeerCertificate& peer, const ProxyChoice& proxy,
                      std::string_view proxyVariable, const char* errorBuffer) {
  if (std::optional<Fault> failed = ProxyFault(curl, code, ex, proxy, proxyVariable, errorBuffer)) {
    // No response of the server's arrived.
    return HttpGetResult{{}, std::move(failed)};
  }
  if (code == CURLE_OK && !ex.headDelivered && !ex.callbackError) {
    // A response without body bytes whose head did not end the usual way.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    ex.head = HttpResponseInfo{};
    ex.fields.clear();
    ParseStatusLine("HTTP/ " + std::to_string(status), ex.head);
    DeliverHead(ex);
  }
  HttpGetResult result;
  if (ex.headDelivered) result.response = std::move(ex.head);
  // A caller's own error is returned as it was given.
  if (ex.callbackError && !ex.clientError) {
    result.error = std::move(ex.callbackError);
    return result;
  }
  if (ex.callbackError) {
    result.error = std::move(ex.callbackError);
  } else if (code != CURLE_OK) {
    result.error = CurlFault(curl, code, ex, peer, proxy, errorBuffer);
  }
  if (result.error && ex.viaProxy) result.error = ThroughProxy(std::move(*result.error), proxy);
  return result;
}

// Runs a configured exchange to its end. The certificate the server showed is noted on the
// way, so that a refusal can name it.
HttpGetResult Perform(CURL* curl, Exchange& ex, const ProxyChoice& proxy, std::string_view proxyVariable,
                      const char* errorBuffer) {
  PeerCertificate peer;
  if (CurlUsesOpenSsl()) {
    // Not fatal when refused: the error then lacks the certificate's names, nothing else.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnTlsContext);
  }
  struct PeerScope {
    explicit PeerScope(PeerCertificate* peer) { currentPeer = peer; }
    ~PeerScope() { currentPeer = nullptr; }
  } peerScope(&peer);
  const CURLcode code = curl_easy_perform(curl);
  return Outcome(curl, code, ex, peer, proxy, proxyVariable, errorBuffer);
}

}  // namespace

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (text::EqualsIgnoreCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  // No curl share (DNS cache, TLS sessions) between the handles: each keeps its own caches, at
  // the cost of a lookup and a TLS handshake per handle and host. With a share, about one run in
  // 250 of the Windows build spun for ever in curl_share_cleanup over a corrupted list of the
  // shared DNS cache. The heap damage found later (objects with destructors in thread-local
  // storage, see logger.cpp) may well have been its cause; the share stays out until a loop
  // of runs under Wine shows it safe.
  std::mutex poolMutex;
  // Idle easy handles; each keeps its live connections, so a handle taken from here
  // reuses a connection an earlier request (from any thread) left open.
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  CURL* Acquire() {
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* handle) {
    std::lock_guard lock(poolMutex);
    idle.push_back(handle);
  }

  // A pooled handle for the length of one exchange.
  struct Lease {
    Impl& impl;
    CURL* handle;
    Lease(Impl& owner, CURL* leased) : impl(owner), handle(leased) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      // The handle goes back to the pool without pointers into the exchange's frame.
      curl_easy_reset(handle);
      impl.Release(handle);
    }
  };

  // Nothing when no handle can be made.
  void Borrow(std::optional<Lease>& lease) {
    CURL* handle = Acquire();
    if (handle == nullptr) return;
    lease.emplace(*this, handle);
  }
};

bool CertificateFolderSupported() { return CurlUsesOpenSsl(); }

std::string StalledText(const TransferFloor& floor) {
  const std::uint64_t rate = floor.bytesPerSecond;
  const std::string speed = rate % 1024 == 0 ? fmt::format("{} KiB/s", rate / 1024) : fmt::format("{} B/s", rate);
  const auto millis = floor.window.count();
  const std::string span = millis % 1000 == 0 ? fmt::format("{} s", millis / 1000) : fmt::format("{} ms", millis);
  return fmt::format("transfer stalled: less than {} for {}", speed, span);
}

HttpClient::HttpClient(std::chrono::nanoseconds timeout, TrustAnchors anchors, TransferFloor floor)
    : timeout_(timeout), anchors_(std::move(anchors)), floor_(floor) {
  InitCurlOnce();
  impl_ = std::make_unique<Impl>();
  proxies_ = std::make_shared<ProxyResolver>();
}

HttpClient::~HttpClient() = default;

HttpGetResult HttpClient::Get(const std::string& url, const HttpHeadCallback& onHead,
                              const HttpBodyCallback& onBody) {
  return Get(url, onHead, onBody, timeout_);
}

HttpGetResult HttpClient::Get(const std::string& url, const HttpHeadCallback& onHead, const HttpBodyCallback& onBody,
                              std::chrono::nanoseconds timeout) {
  return Get(url, onHead, onBody, timeout, {});
}

HttpGetResult HttpClient::Get(const std::string& url, const HttpHeadCallback& onHead, const HttpBodyCallback& onBody,
                              std::chrono::nanoseconds timeout, const std::vector<std::string>& fields,
                              std::string_view shownUrl) {
  std::optional<Impl::Lease> lease;
  impl_->Borrow(lease);
  if (!lease) return HttpGetResult{{}, Fault("cannot create HTTP request handle")};

  const HttpBodyCallback counted = [&](std::span<const char> piece) {
    received_(piece.size());
    return onBody(piece);
  };
  Exchange ex;
  ex.curl = lease->handle;
  ex.onHead = &onHead;
  ex.onBody = received_ ? &counted : &onBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  RequestFields requestFields;
  const ProxyChoice proxy = proxies_->For(url, shownUrl.empty() ? std::string_view(url) : shownUrl);
  if (std::optional<std::string> problem = proxy.proxy.empty() ? std::nullopt : ProxyAddressProblem(proxy.proxy)) {
    const std::string where = proxy.source == ProxySource::Environment
                                  ? fmt::format(" in {}", ProxyVariableFor(url, proxies_->Environment()))
                                  : std::string();
    return HttpGetResult{{}, Fault(fmt::format("the address of {} cannot be used", ProxyName(proxy)),
                                   Fault(fmt::format("{}{}", *problem, where)))};
  }
  Status ready =
      Configure(lease->handle, RequestSetup{url, timeout, anchors_, floor_, proxy}, ex, errorBuffer);
  if (ready) ready = requestFields.Set(lease->handle, fields);
  if (!ready) return HttpGetResult{{}, ready.error()};
  return Perform(lease->handle, ex, proxy, ProxyVariableFor(url, proxies_->Environment()), errorBuffer);
}

std::string_view HttpReasonPhrase(int statusCode) {
  switch (statusCode) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

DownloadResult DownloadFile(const std::string& url, const std::filesystem::path& destPath,
                            HttpClient& http) {
  // Written under a temporary name beside the destination and renamed over it only once whole:
  // a transfer that breaks off, or a run killed in between, leaves no half file under the final
  // name. Errors name the destination, whose folder is where the temporary lies.
  std::optional<io::AtomicFile> file;
  std::optional<Fault> createError;
  std::optional<Fault> badStatus;
  const std::string dest = destPath.string();

  HttpGetResult got = http.Get(
      url,
      [&](const HttpResponseInfo& head) -> Status {
        if (head.statusCode != 200) {
          badStatus = Fault(fmt::format("bad status downloading {}: {}", url, head.statusText));
          return std::unexpected(*badStatus);
        }
        // Created as soon as the head says 200, so an empty body still yields an empty file.
        auto created = io::AtomicFile::Create(destPath);
        if (!created) {
          createError = Fault(fmt::format("open {}: {}", dest, io::SystemReason(created.error())));
          return std::unexpected(*createError);
        }
        file = std::move(*created);
        return {};
      },
      [&](std::span<const char> data) -> Status {
        if (auto wrote = file->Write(std::string_view(data.data(), data.size())); !wrote) {
          return Fail("write {}: {}", dest, io::SystemReason(wrote.error()));
        }
        return {};
      });

  const int status = got.response.statusCode;
  if (status == 0) {
    return {0, Fault(fmt::format("failed to download from {}", url),
                     got.error.value_or(Fault("no response")))};
  }
  if (badStatus) return {status, *badStatus};
  if (createError) return {status, Fault(fmt::format("failed to create file {}", dest), *createError)};
  if (got.error) return {status, Fault(fmt::format("failed to write to file {}", dest), *got.error)};
  if (!file) return {status, Fault(fmt::format("failed to download from {}", url), Fault("no response"))};
  // Buffered bytes that cannot reach the disk are a failed copy, not an error of closing.
  if (std::fflush(file->Handle()) != 0) {
    return {status, Fault(fmt::format("failed to write to file {}", dest),
                          Fault(fmt::format("write {}: {}", dest, io::SystemErrorText(errno))))};
  }
  if (auto committed = file->Commit(); !committed) {
    return {status, Fault(fmt::format("failed to write to file {}", dest), committed.error())};
  }
  return {status, std::nullopt};
}

}  // namespace pelko::net
