#pragma once

// Which proxy a request goes through. The environment decides first, as curl reads it, on every
// platform; on Windows, when it names none, the user's Internet settings, their automatic
// configuration and then the machine-wide WinHTTP setting do.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::net {

// Where a proxy setting came from.
enum class ProxySource {
  None,               // nothing names a proxy: direct
  Environment,        // the *_proxy / NO_PROXY variables
  WindowsSettings,    // the user's Internet settings: a fixed proxy and its bypass list
  AutoConfiguration,  // the user's automatic-configuration script or automatic discovery
  MachineWide,        // the machine-wide WinHTTP proxy
};

// "the environment", "the Windows settings", "automatic configuration", "the machine-wide WinHTTP
// setting", "no setting".
std::string_view ProxySourceText(ProxySource source);

// The proxy of one request URL.
struct ProxyChoice {
  // The proxy as the transfer takes it, credentials included; empty: direct.
  std::string proxy;
  // "host:port" of the proxy, never with credentials; empty: direct.
  std::string shown;
  ProxySource source = ProxySource::None;
  // Whether `proxy` carries a user name (and so a password) of its own.
  bool credentials = false;
  // NO_PROXY as the environment sets it: the transfer applies it again to every redirect.
  std::string noProxy;
};

// The proxy variables as curl reads them: the lower-case name first, the upper-case one when it is
// unset or empty; plain http reads only `http_proxy` (an upper-case HTTP_PROXY may be set by a web
// server for its CGI programs).
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string allProxy;
  std::string noProxy;
  // The variable `httpsProxy` (or the others) was read from, for advice that names it.
  std::string httpsName = "HTTPS_PROXY";
  std::string httpName = "http_proxy";
  std::string allName = "ALL_PROXY";
};

// The proxy variables of this process.
ProxyEnvironment ReadProxyEnvironment();

// Whether `host` (a name, an IPv4 address or a bracketed IPv6 address) is exempt from the proxy by
// `noProxy`, by curl's rules: "*" alone exempts every host; otherwise a comma- or blank-separated
// list of names, each matching itself and its subdomains (a leading dot ignored), and of IP
// addresses with an optional "/bits" prefix length.
bool NoProxyMatches(std::string_view host, std::string_view noProxy);

// In a proxy address, everything before its last '@' (after the scheme, if one is written) is
// taken as its user part, whatever it holds: a proxy address has no use for a path, and a
// password with an unencoded '/', '?' or '#' must not be mistaken for a host, a port or a path
// and shown.

// "host:port" of a proxy address as curl takes it ("http://user:pw@host:port/", "host:port",
// "socks5://host"), with curl's default port for its scheme when none is written; never any of
// its user part.
std::string ProxyHostPort(std::string_view proxy);

// Whether a proxy address carries a user name.
bool ProxyHasCredentials(std::string_view proxy);

// `proxy` with its whole user part written as "***": "http://***@proxy.corp:3128".
std::string RedactProxyAddress(std::string_view proxy);

// `text` (an error of the HTTP library, say) with every appearance of `proxy` and of its user
// part redacted as RedactProxyAddress does.
std::string HideProxyCredentials(std::string_view text, std::string_view proxy);

// What makes `proxy` an address no request can go through, in words that never repeat its user
// part ("its user name or password holds an unencoded '/', to be written %2F"); nullopt when
// nothing does.
std::optional<std::string> ProxyAddressProblem(std::string_view proxy);

// The variable in which an operator gives the proxy for `url`'s scheme.
std::string ProxyVariableFor(std::string_view url, const ProxyEnvironment& env);

// The proxy the environment gives `url`: nullopt when the environment names none for its scheme
// (and NO_PROXY does not exempt the host), a direct choice when NO_PROXY exempts it.
std::optional<ProxyChoice> EnvironmentProxy(std::string_view url, const ProxyEnvironment& env);

// The proxy that a proxy list in Windows' form ("host:port", "http=host:port;https=host:port",
// "p1:8080;p2:8080" from a PAC file) names for `scheme` ("http", "https"), as an address the
// transfer takes ("http://host:port", "socks4://host:port"); empty when it names none. The first
// of several fitting entries wins.
std::string WindowsProxyFor(std::string_view list, std::string_view scheme);

// Whether a bypass list in Windows' form ("<local>;*.corp.example;10.*;https://host:8443")
// exempts `url`: entries separated by ';' (or blanks, commas), '*' standing for any run of
// characters, matched without regard to case against the host, or against "host:port" when the
// entry names a port; "<local>" stands for every host name without a dot.
bool WindowsBypassMatches(std::string_view url, std::string_view bypass);

// The proxy the system's own settings give `url`, or nullopt when they give none or there are
// none to read (every platform but Windows).
std::optional<ProxyChoice> SystemProxy(const std::string& url);

// "scheme://host:port" of `url`, the unit for which a choice is made and announced.
std::string ProxyKey(std::string_view url);

// The line that says which proxy serves `key` and where the setting came from.
std::string ProxyChoiceText(std::string_view key, const ProxyChoice& choice);

// Picks the proxy for each request URL, once per scheme, host and port, and announces each pick
// once. Safe to use from several threads.
class ProxyResolver {
 public:
  // Over this process's environment and, where there are any, the system's settings.
  ProxyResolver();
  // Over `env`; the system's settings are consulted when `systemSettings` says so.
  ProxyResolver(ProxyEnvironment env, bool systemSettings);

  ProxyChoice For(const std::string& url);
  // As For(url), announced for `shownUrl`: the same address as a catalogue gives it, without the
  // secret (a download token) that `url` carries, so the announcement never shows it.
  ProxyChoice For(const std::string& url, std::string_view shownUrl);
  const ProxyEnvironment& Environment() const { return env_; }
  // Receives ProxyChoiceText once per scheme, host and port. Set before the first request.
  void Announce(std::function<void(const std::string&)> sink) { announce_ = std::move(sink); }

 private:
  ProxyEnvironment env_;
  bool systemSettings_;
  std::function<void(const std::string&)> announce_;
  std::mutex mutex_;
  std::map<std::string, ProxyChoice> chosen_;
};

}  // namespace pelko::net
