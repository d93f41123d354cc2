#include "console/display_text.h"

#include <fmt/format.h>

#include "text/ascii.h"
#include "text/utf8.h"

namespace pelko::console {
namespace {

// Where a URL ends in running text: at whatever cannot be part of a URL as printed (blanks,
// quotes, control characters).
bool EndsUrl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || byte < 0x20 || byte == 0x7F;
}

// Where the authority of a URL ends in running text: at its path, query or fragment, or where
// the URL ends.
bool EndsAuthority(char c) { return c == '/' || c == '?' || c == '#' || EndsUrl(c); }

// Whether `authority` ("host", "host:port", "[v6]:port") reads as a host and a port: after its
// last ':' outside brackets, digits only.
bool IsHostAndPort(std::string_view authority) {
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return true;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where the user part of the URL whose authority starts at `start` ends: its last '@' within
// the authority, or, when the authority cannot be a host and port ("user:pa" of "user:pa/ss@host",
// a password with an unencoded '/', '?' or '#'), the last '@' before the URL ends. npos: none.
std::size_t UserPartEnd(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && !EndsAuthority(text[end])) ++end;
  const std::string_view authority = text.substr(start, end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) return start + at;
  if (IsHostAndPort(authority)) return std::string_view::npos;
  std::size_t urlEnd = end;
  while (urlEnd < text.size() && !EndsUrl(text[urlEnd])) ++urlEnd;
  const std::size_t at = text.substr(start, urlEnd - start).rfind('@');
  return at == std::string_view::npos ? at : start + at;
}

}  // namespace

std::string RedactUrl(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    std::size_t scheme = mark;
    while (scheme > 0 && text::IsSchemeChar(text[scheme - 1])) --scheme;
    // A scheme starts with a letter; "://" with nothing usable before it is no URL.
    while (scheme < mark && !text::IsAsciiLetter(text[scheme])) ++scheme;
    // Inside the user part of the URL before: already redacted.
    if (scheme == mark || scheme < copied) continue;
    const std::size_t start = mark + 3;
    // The last "@" ends the user part: a password may hold an unencoded "@".
    const std::size_t at = UserPartEnd(text, start);
    if (at == std::string_view::npos) continue;
    const std::string_view user = text.substr(start, at - start);
    const std::size_t colon = user.find(':');
    if (colon == std::string_view::npos || colon + 1 == user.size()) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out += "***";
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += '\t'; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const text::CodePoint cp = text::DecodeUtf8Front(text);
    if (cp.Valid && ((cp.Value >= 0x80 && cp.Value <= 0x9F) || text::IsBidiControl(cp.Value))) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp.Value));
    } else if (!cp.Valid && byte <= 0x9F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.append(text.substr(0, cp.Length));
    }
    text.remove_prefix(cp.Length);
  }
  return out;
}

std::string DisplayText(std::string_view text) { return EscapeControlCharacters(RedactUrl(text)); }

}  // namespace pelko::console
