#pragma once

// How text that came from outside (the network, a file, the command line) is shown on the
// console and in the log: it cannot start lines of its own or drive the terminal, and the
// password of a URL inside it is never shown.

#include <string>
#include <string_view>

namespace pelko::console {

// `text` with the password of every URL in it ("scheme://user:password@host...") replaced by
// "***". The user name, host, path and query stay as they are; the real URL is not touched. A
// URL whose authority cannot be a host and port ("user:pa" of "http://user:pa/ss@host") has a
// password with an unencoded '/', '?' or '#': its user part runs to the last '@' of the URL.
std::string RedactUrl(std::string_view text);

// `text` with its control characters written as escapes: "\r", "\n", "\x1b" and the like for
// C0 (except tab) and DEL, "\u0085" and the like for C1 characters and bidirectional controls
// ("\u202e", text::IsBidiControl) in UTF-8, "\x9b" and the like for single bytes of the C1 range
// that are not UTF-8. Everything else is kept.
std::string EscapeControlCharacters(std::string_view text);

// RedactUrl, then EscapeControlCharacters: outside text as the logger shows it.
std::string DisplayText(std::string_view text);

}  // namespace pelko::console
