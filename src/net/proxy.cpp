/*
 * Turns a request URL into a proxy choice and words that choice for display. A resolver reduces
 * the URL to scheme, host and port, looks that key up in its cache, and on a miss asks the
 * environment variables first and the system's settings second, going direct when neither answers.
 * Proxy addresses are split apart from request URLs by their own routine, so that credentials are
 * cut off before host and port are read. The cache is shared state under a mutex, which is
 * released while a proxy is being looked up. The remaining functions parse exemption lists, check
 * an operator's proxy address and strip credentials from messages.
 */
#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko::net {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The variable's value, or empty when it is unset or empty (curl treats both alike).
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The lower-case variable, else the upper-case one; `used` names the one that was set.
std::string EitherCase(const char* lower, const char* upper, std::string& used) {
  if (std::string value = Variable(lower); !value.empty()) {
    used = lower;
    return value;
  }
  // Set even when neither variable has a value, so advice can still name a variable to fill in.
  used = upper;
  return Variable(upper);
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // IPv6 without its brackets
  bool ipv6 = false;
  std::string port;    // as written; empty when none is
};

// The scheme, host and port of "scheme://user@host:port/path" (scheme and user part optional).
UrlParts SplitUrl(std::string_view url, std::string_view defaultScheme) {
  UrlParts parts;
  if (const auto mark = url.find("://"); mark != std::string_view::npos) {
    parts.scheme = text::AsciiLowered(url.substr(0, mark));
    url.remove_prefix(mark + 3);
  } else {
    parts.scheme = std::string(defaultScheme);
  }
  // The authority is cut off before '@' is looked for, so an '@' in a path or query is not taken
  // for the end of a user part.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    parts.ipv6 = true;
    // In "[::1]:80" the closing bracket is at 4, so 3 characters from position 1 give "::1".
    // Without a closing bracket everything after '[' becomes the host and no port is read.
    parts.host = std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
    authority = close == std::string_view::npos ? std::string_view{} : authority.substr(close + 1);
    if (authority.starts_with(':')) parts.port = std::string(authority.substr(1));
    return parts;
  }
  const auto colon = authority.rfind(':');
  // Without a colon the search gives npos, and the substring is then the whole authority.
  parts.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
  return parts;
}

// A proxy address in its three parts: "scheme://", the user part, and the rest.
struct ProxyText {
  std::string_view scheme;  // with its "://"; empty when none is written
  bool hasUser = false;     // an '@' ends a user part, perhaps an empty one
  std::string_view user;    // everything before the last '@', without it
  std::string_view rest;    // host, port and whatever follows them
};

// Keeps a "://" inside a password from being read as the end of a scheme, unless the text before
// it looks like a scheme itself.
bool IsSchemeText(std::string_view text) {
  return !text.empty() && text::IsAsciiLetter(text.front()) && std::ranges::all_of(text, text::IsSchemeChar);
}

// The parts are views into `proxy` and must not outlive its text. Joined again, with the '@' if
// there was one, they give the whole address.
ProxyText SplitProxyText(std::string_view proxy) {
  ProxyText parts;
  if (const auto mark = proxy.find("://"); mark != std::string_view::npos && IsSchemeText(proxy.substr(0, mark))) {
    parts.scheme = proxy.substr(0, mark + 3);
    proxy.remove_prefix(mark + 3);
  }
  // The last '@', not the first: a password is more likely to hold an unencoded '@' than a host.
  if (const auto at = proxy.rfind('@'); at != std::string_view::npos) {
    parts.hasUser = true;
    parts.user = proxy.substr(0, at);
    proxy.remove_prefix(at + 1);
  }
  parts.rest = proxy;
  return parts;
}

// The proxy address without its user part, for the parts that may be shown.
UrlParts SplitProxy(std::string_view proxy) {
  const ProxyText parts = SplitProxyText(proxy);
  // Removing the user part first matters: SplitUrl alone would cut "a:b/c@proxy:3128" at the '/'
  // and report "a" as the host, which is really part of the credentials. The result owns its
  // strings, so the joined temporary may go.
  return SplitUrl(std::string(parts.scheme) + std::string(parts.rest), "http");
}

// The non-empty pieces of `list` between any of `separators`.
std::vector<std::string_view> Entries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    const auto end = list.find_first_of(separators);
    // A separator at position 0 means an empty piece, which is dropped: "a;;b" gives "a" and "b".
    // When no separator is left, npos takes the whole remainder and the loop ends below.
    if (end != 0) entries.push_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return entries;
}

// `pattern`, in which '*' stands for any run of characters, matches all of `subject` (any case).
bool GlobMatches(std::string_view pattern, std::string_view subject) {
  // Walks both texts and goes back only to the latest '*'. `star` is its place in the pattern and
  // `resume` the place in the subject up to which it has swallowed characters. No recursion is
  // needed, since an earlier '*' never has to be tried again once a later one is reached.
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; each later mismatch makes it take one character more.
      star = p++;
      resume = s;
    } else if (p < pattern.size() && text::AsciiLower(pattern[p]) == text::AsciiLower(subject[s])) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // With "*.corp" against "a.b.corp", the '.' after "a" matches but 'b' is not 'c', so the
      // star grows to "a." and matching starts again at 'b'. It succeeds once the star covers
      // "a.b".
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The subject is used up, so whatever is left of the pattern may only be stars, which match
  // nothing here.
  return p == pattern.size();
}

std::string HostPort(const UrlParts& parts, std::string_view port) {
  // SplitUrl took the brackets off an IPv6 host; without them the port could not be told from the
  // address.
  return parts.ipv6 ? fmt::format("[{}]:{}", parts.host, port) : fmt::format("{}:{}", parts.host, port);
}

// Takes exactly four decimal numbers with dots between them and nothing after. This also decides
// whether NoProxyMatches treats a host as an address or as a name.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Three digits at most keep `value` small. A fourth digit stays in `text` and fails the test
    // for the next dot or for the end.
    while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text.front() - '0');
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  if (!text.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  // The number of groups read before "::", which may appear once; unset when there is none.
  std::optional<std::size_t> gap;
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    if (count == 8) return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char may
    // hold.
    while (!text.empty() && digits < 4 && std::isxdigit(static_cast<unsigned char>(text.front())) != 0) {
      const char c = text::AsciiLower(text.front());
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (text.empty()) break;
    if (text.starts_with("::")) {
      if (gap) return std::nullopt;
      gap = count;
      text.remove_prefix(2);
    } else if (text.front() == ':') {
      text.remove_prefix(1);
      // A single ':' must be followed by another group, so "1:2:" is refused.
      if (text.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Without "::" there is nothing to fill up with zeros, so all eight groups must be written.
  if (!gap && count != 8) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  const std::size_t head = gap.value_or(count);
  for (std::size_t i = 0; i < head; ++i) full[i] = groups[i];
  // Groups after the gap are moved to the end. "2001:db8::1" has count 3 and gap 2, so group 2
  // goes to full[8 - (3 - 2)], which is full[7], and full[2] to full[6] stay zero.
  for (std::size_t i = head; i < count; ++i) full[8 - (count - i)] = groups[i];
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The high byte goes first, so that PrefixMatches can count bits from the front of the
    // address.
    bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
  }
  return bytes;
}

// The first `bits` bits of both addresses agree; zero bits asks for the whole address.
template <std::size_t N>
bool PrefixMatches(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b, unsigned bits) {
  if (bits == 0) bits = N * 8;
  // A prefix longer than the address matches nothing, rather than being cut down to the full
  // length.
  if (bits > N * 8) return false;
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if (((a[i] ^ b[i]) & mask) != 0) return false;
    bits -= take;
  }
  return true;
}

// An entry "address[/bits]" of NO_PROXY against an address host.
bool AddressMatches(std::string_view host, bool ipv6, std::string_view entry) {
  unsigned bits = 0;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    // atoi's reading: the leading digits, none meaning zero.
    for (char c : entry.substr(slash + 1)) {
      // Stopping above 1000 keeps `bits` from overflowing on a long run of digits; such a value is
      // already beyond 128 and PrefixMatches refuses it.
      if (c < '0' || c > '9' || bits > 1000) break;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    entry = entry.substr(0, slash);
  }
  // The host's family picks the parser for both sides, so an entry of the other family, or a name,
  // fails to parse and does not match.
  if (ipv6) {
    const auto a = ParseIpv6(host);
    const auto b = ParseIpv6(entry);
    return a && b && PrefixMatches(*a, *b, bits);
  }
  const auto a = ParseIpv4(host);
  const auto b = ParseIpv4(entry);
  return a && b && PrefixMatches(*a, *b, bits);
}

}  // namespace

std::string_view ProxySourceText(ProxySource source) {
  switch (source) {
    case ProxySource::Environment: return "the environment";
    case ProxySource::WindowsSettings: return "the Windows settings";
    case ProxySource::AutoConfiguration: return "automatic configuration";
    case ProxySource::MachineWide: return "the machine-wide WinHTTP setting";
    case ProxySource::None: break;
  }
  return "no setting";
}

ProxyEnvironment ReadProxyEnvironment() {
  ProxyEnvironment env;
  // Read by its lower-case name alone, with no fallback, unlike the others.
  env.httpProxy = Variable("http_proxy");
  env.httpsProxy = EitherCase("https_proxy", "HTTPS_PROXY", env.httpsName);
  env.allProxy = EitherCase("all_proxy", "ALL_PROXY", env.allName);
  std::string unused;
  env.noProxy = EitherCase("no_proxy", "NO_PROXY", unused);
#ifdef _WIN32
  // Windows knows one variable whatever the case of its name; advice names it the usual way.
  env.httpsName = "HTTPS_PROXY";
  env.httpName = "HTTP_PROXY";
  env.allName = "ALL_PROXY";
#endif
  return env;
}

bool NoProxyMatches(std::string_view host, std::string_view noProxy) {
  if (noProxy.empty()) return false;
  // Holds only when the star is the whole list; inside a longer list it is compared as an ordinary
  // name.
  if (noProxy == "*") return true;
  bool ipv6 = false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are what marks the host as IPv6, so callers have to pass them.
    host = host.substr(1, close - 1);
    ipv6 = true;
  }
  const bool ipv4 = !ipv6 && ParseIpv4(host).has_value();
  // A final dot only marks a name as fully qualified; it is dropped here and from entries, so
  // "example.com." and "example.com" compare equal.
  if (!ipv4 && !ipv6 && !host.empty() && host.back() == '.') host.remove_suffix(1);

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    // Stays zero at a leading comma. The empty entry is then skipped and the comma removed at the
    // end of the pass, so each pass shortens `rest`.
    std::size_t length = 0;
    while (length < rest.size() && !IsBlank(rest[length]) && rest[length] != ',') ++length;
    std::string_view entry = rest.substr(0, length);
    rest.remove_prefix(length);
    if (!entry.empty()) {
      if (ipv4 || ipv6) {
        // Addresses are compared by their bits only; the subdomain rule for names would let
        // "0.0.1" cover 127.0.0.1.
        if (AddressMatches(host, ipv6, entry)) return true;
      } else {
        if (entry.back() == '.') entry.remove_suffix(1);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        // The name itself, or a name below it: "example.com" covers "www.example.com", not
        // "nonexample.com".
        if (entry.size() == host.size()) {
          if (text::EqualsIgnoreCase(entry, host)) return true;
        } else if (entry.size() < host.size()) {
          if (host[host.size() - entry.size() - 1] == '.' &&
              text::EqualsIgnoreCase(entry, host.substr(host.size() - entry.size()))) {
            return true;
          }
        }
      }
    }
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  }
  return false;
}

std::string ProxyHostPort(std::string_view proxy) {
  const UrlParts parts = SplitProxy(proxy);
  if (!parts.port.empty()) return HostPort(parts, parts.port);
  // The default depends on the proxy's own scheme, not on that of the request: "proxy.corp"
  // becomes "proxy.corp:1080".
  return HostPort(parts, parts.scheme == "https" ? "443" : "1080");
}

bool ProxyHasCredentials(std::string_view proxy) {
  const ProxyText parts = SplitProxyText(proxy);
  return parts.hasUser && !parts.user.empty();
}

std::string RedactProxyAddress(std::string_view proxy) {
  const ProxyText parts = SplitProxyText(proxy);
  if (!parts.hasUser) return std::string(proxy);
  return fmt::format("{}***@{}", parts.scheme, parts.rest);
}

std::string HideProxyCredentials(std::string_view text, std::string_view proxy) {
  const ProxyText parts = SplitProxyText(proxy);
  // Also keeps an empty user part from being used as a search text.
  if (!parts.hasUser || parts.user.empty()) return std::string(text);
  // Replacing the full address hides a user name without a password too, which the next step
  // leaves alone.
  std::string hidden = text::ReplaceAll(text, proxy, RedactProxyAddress(proxy));
  // The user part on its own, as a message may quote it; a user name alone is no secret, and
  // hiding a short one would garble every word that holds it.
  if (parts.user.find(':') != std::string_view::npos) hidden = text::ReplaceAll(hidden, parts.user, "***");
  return hidden;
}

std::optional<std::string> ProxyAddressProblem(std::string_view proxy) {
  const ProxyText text = SplitProxyText(proxy);
  // The characters that end a user part early in every URL reader, curl's included: '@' ends it,
  // '/', '?' and '#' end the whole authority, and blanks and controls end the address.
  for (char c : text.user) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '?' || c == '#' || c == '@') {
      // An '@' can turn up here because the user part runs to the last one: in "u:p@ss@host" it is
      // "u:p@ss". Only the offending character is named, never the text around it.
      return fmt::format("its user name or password holds an unencoded '{}', to be written %{:02X}", c, byte);
    }
    if (c == ' ') return std::string("its user name or password holds an unencoded blank, to be written %20");
    if (byte < 0x20 || byte == 0x7F) {
      return fmt::format("its user name or password holds a control character, to be written %{:02X}", byte);
    }
  }
  const UrlParts parts = SplitProxy(proxy);
  if (parts.host.empty()) return std::string("it names no host");
  // True for an empty port as well, so an address without one passes.
  const bool numeric = std::ranges::all_of(parts.port, [](char c) { return c >= '0' && c <= '9'; });
  // The order matters: std::stoul throws on empty or non-numeric text and on values too large for
  // it, and the tests before it let only one to five digits through.
  if (!numeric || parts.port.size() > 5 || (!parts.port.empty() && std::stoul(parts.port) > 65535)) {
    return std::string("its port is not a number up to 65535");
  }
  return std::nullopt;
}

std::string ProxyVariableFor(std::string_view url, const ProxyEnvironment& env) {
  const UrlParts parts = SplitUrl(url, "");
  // Follows the precedence of EnvironmentProxy: the "all" variable is named only when it is the
  // one in effect. With neither set, the scheme's own variable is named.
  if (parts.scheme == "https") return env.httpsProxy.empty() && !env.allProxy.empty() ? env.allName : env.httpsName;
  return env.httpProxy.empty() && !env.allProxy.empty() ? env.allName : env.httpName;
}

std::optional<ProxyChoice> EnvironmentProxy(std::string_view url, const ProxyEnvironment& env) {
  const UrlParts parts = SplitUrl(url, "");
  const std::string host = parts.ipv6 ? "[" + parts.host + "]" : parts.host;
  // Tested before any proxy variable, so an exempt host gets a direct choice even when no proxy is
  // set. As that is a choice and not nullopt, ProxyResolver::For does not go on to the system's
  // settings.
  if (NoProxyMatches(host, env.noProxy)) {
    ProxyChoice direct;
    direct.source = ProxySource::Environment;
    direct.noProxy = env.noProxy;
    return direct;
  }
  // A scheme other than http and https has no variable of its own and can only get the "all"
  // proxy.
  std::string proxy = parts.scheme == "https" ? env.httpsProxy : parts.scheme == "http" ? env.httpProxy : "";
  if (proxy.empty()) proxy = env.allProxy;
  if (proxy.empty()) return std::nullopt;
  return ProxyChoice{.proxy = proxy,
                     .shown = ProxyHostPort(proxy),
                     .source = ProxySource::Environment,
                     .credentials = ProxyHasCredentials(proxy),
                     .noProxy = env.noProxy};
}

std::string WindowsProxyFor(std::string_view list, std::string_view scheme) {
  std::string generic;
  std::string socks;
  for (std::string_view entry : Entries(list, ";, \t")) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // Kept, not returned, because an entry for the scheme itself may still follow.
      if (generic.empty()) generic = "http://" + std::string(entry);
      continue;
    }
    const std::string name = text::AsciiLowered(entry.substr(0, equals));
    const std::string_view address = entry.substr(equals + 1);
    if (address.empty()) continue;
    // A scheme's own entry is what the settings dialog writes for "use a different proxy per
    // protocol"; it wins over a generic one.
    if (name == scheme) return "http://" + std::string(address);
    if (name == "socks" && socks.empty()) socks = "socks4://" + std::string(address);
  }
  // A generic entry beats a SOCKS one wherever they stand in the list.
  return !generic.empty() ? generic : socks;
}

bool WindowsBypassMatches(std::string_view url, std::string_view bypass) {
  const UrlParts parts = SplitUrl(url, "");
  // Filled in so that an entry such as "host:443" also fits an https URL that writes no port.
  const std::string port = !parts.port.empty() ? parts.port : parts.scheme == "https" ? "443" : "80";
  for (std::string_view entry : Entries(bypass, ";, \t")) {
    if (entry == "<local>") {
      if (!parts.ipv6 && parts.host.find('.') == std::string::npos) return true;
      continue;
    }
    if (const auto mark = entry.find("://"); mark != std::string_view::npos) {
      // An entry with a scheme applies to that scheme only; for the others the scheme is cut off
      // and the rest is matched.
      if (!text::EqualsIgnoreCase(entry.substr(0, mark), parts.scheme)) continue;
      entry.remove_prefix(mark + 3);
    }
    // The colons of an IPv6 address would look like a port, so such a host is matched on its own,
    // without brackets or port.
    const bool withPort = !parts.ipv6 && entry.find(':') != std::string_view::npos;
    const std::string subject = withPort ? parts.host + ":" + port : parts.host;
    if (GlobMatches(entry, subject)) return true;
  }
  return false;
}

std::string ProxyKey(std::string_view url) {
  const UrlParts parts = SplitUrl(url, "");
  const std::string_view port = !parts.port.empty() ? std::string_view(parts.port)
                                : parts.scheme == "https" ? std::string_view("443") : std::string_view("80");
  return parts.scheme + "://" + HostPort(parts, port);
}

std::string ProxyChoiceText(std::string_view key, const ProxyChoice& choice) {
  if (!choice.proxy.empty()) return fmt::format("Proxy for {}: {}, from {}", key, choice.shown, ProxySourceText(choice.source));
  // Tells a host for which nothing was configured from one that a setting sends direct, which the
  // last line words with its source.
  if (choice.source == ProxySource::None) return fmt::format("Proxy for {}: none, direct", key);
  return fmt::format("Proxy for {}: none, direct by {}", key, ProxySourceText(choice.source));
}

ProxyResolver::ProxyResolver() : ProxyResolver(ReadProxyEnvironment(), true) {}

// `env_` is not changed after this, which lets For read it without the lock.
ProxyResolver::ProxyResolver(ProxyEnvironment env, bool systemSettings)
    : env_(std::move(env)), systemSettings_(systemSettings) {}

ProxyChoice ProxyResolver::For(const std::string& url) { return For(url, url); }

ProxyChoice ProxyResolver::For(const std::string& url, std::string_view shownUrl) {
  const std::string key = ProxyKey(url);
  {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller holds nothing that needs the lock.
    if (auto known = chosen_.find(key); known != chosen_.end()) return known->second;
  }
  // Discovery may fetch a configuration script: not under the lock. Two threads that ask for a
  // new host at once both look; the first answer stays.
  std::optional<ProxyChoice> choice = EnvironmentProxy(url, env_);
  if (!choice && systemSettings_) {
    choice = SystemProxy(url);
    // The system's settings know nothing of NO_PROXY, yet the transfer applies it to redirects, so
    // it is added here.
    if (choice) choice->noProxy = env_.noProxy;
  }
  if (!choice) {
    // "No proxy" is stored like any other answer, so the settings are not searched again for this
    // key while the resolver lives.
    choice.emplace();
    choice->noProxy = env_.noProxy;
  }
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry as it is, so a thread that comes second returns the stored
  // choice, not its own.
  auto [at, added] = chosen_.emplace(key, std::move(*choice));
  // The sink runs while the mutex is held, so lines come one at a time, but it must not call For
  // on this resolver: the mutex is not recursive. The text is built from the `shownUrl` of the
  // call that added the entry.
  if (added && announce_) announce_(ProxyChoiceText(ProxyKey(shownUrl), at->second));
  return at->second;
}

#ifndef _WIN32
// Lets For fall through to a direct choice on platforms without such settings.
std::optional<ProxyChoice> SystemProxy(const std::string&) { return std::nullopt; }
#endif

}  // namespace pelko::net
