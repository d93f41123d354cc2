#include "download/content_disposition.h"

#include <optional>
#include <utility>

#include "text/ascii.h"
#include "text/utf8.h"

namespace pelko {
namespace {

constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";

bool IsSpecial(char c) { return kSpecials.find(c) != std::string_view::npos; }

bool IsTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && !IsSpecial(c);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return text_[pos_]; }
  void Skip() { ++pos_; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }

  std::string_view Token() {
    const std::size_t start = pos_;
    while (!AtEnd() && IsTokenChar(Peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // A quoted string without its quotes, or nullopt when it is not terminated or breaks a line.
  std::optional<std::string> Quoted() {
    std::string out;
    for (++pos_; !AtEnd(); ++pos_) {
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\r' || c == '\n') return std::nullopt;
      // Browsers send whole Windows paths in quotes without escaping their backslashes; a
      // backslash before an ordinary character is taken as one of those, not as an escape.
      if (c == '\\' && pos_ + 1 < text_.size() && IsSpecial(text_[pos_ + 1])) ++pos_;
      out += Peek();
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Bytes of `charset` as UTF-8, or nullopt for a charset we do not know or bytes that do not fit it.
std::optional<std::string> ToUtf8(std::string bytes, std::string_view charset) {
  if (text::EqualsIgnoreCase(charset, "utf-8")) {
    if (!text::IsValidUtf8(bytes)) return std::nullopt;
    return bytes;
  }
  if (text::EqualsIgnoreCase(charset, "us-ascii")) {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return bytes;
  }
  if (text::EqualsIgnoreCase(charset, "iso-8859-1")) {
    std::string out;
    for (char c : bytes) text::AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
  }
  return std::nullopt;
}

// `charset'language'escaped-text`: the charset and the unescaped bytes, or nullopt.
std::optional<std::pair<std::string, std::string>> SplitExtended(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto bytes = PercentDecode(value.substr(second + 1));
  if (!bytes) return std::nullopt;
  return std::pair(std::string(value.substr(0, first)), std::move(*bytes));
}

// The section number of a continued parameter ("0", "1", ...; no leading zeros), or -1.
int SectionNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The value of extended parameter `base` from its raw pieces ("base*", "base*0", "base*1*", ...),
// or nullopt when they are malformed or incomplete.
std::optional<std::string> JoinExtended(const std::string& base, const std::map<std::string, std::string>& pieces) {
  if (auto whole = pieces.find(base + "*"); whole != pieces.end()) {
    auto split = SplitExtended(whole->second);
    if (!split) return std::nullopt;
    return ToUtf8(std::move(split->second), split->first);
  }
  // Only the first section names the charset, and a character may be split between sections,
  // so the bytes are joined first and converted once.
  std::string bytes;
  std::string charset = "utf-8";
  bool any = false;
  for (int n = 0;; ++n) {
    const std::string plainKey = base + "*" + std::to_string(n);
    if (auto plain = pieces.find(plainKey); plain != pieces.end()) {
      bytes += plain->second;
      any = true;
      continue;
    }
    auto encoded = pieces.find(plainKey + "*");
    if (encoded == pieces.end()) break;
    any = true;
    if (n == 0) {
      auto split = SplitExtended(encoded->second);
      if (!split) return std::nullopt;
      charset = std::move(split->first);
      bytes += split->second;
    } else {
      auto decoded = PercentDecode(encoded->second);
      if (!decoded) return std::nullopt;
      bytes += *decoded;
    }
  }
  if (!any) return std::nullopt;
  return ToUtf8(std::move(bytes), charset);
}

bool IsExtendedKeyWellFormed(std::string_view key, std::string_view base) {
  std::string_view rest = key.substr(base.size() + 1);  // after "base*"
  if (rest.empty()) return true;
  if (rest.ends_with('*')) rest.remove_suffix(1);
  return SectionNumber(rest) >= 0;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  Scanner in(value);
  in.SkipBlanks();
  MediaType result;
  std::string type(in.Token());
  if (type.empty()) return Fail("no media type");
  if (!in.AtEnd() && in.Peek() == '/') {
    in.Skip();
    const std::string_view subtype = in.Token();
    if (subtype.empty()) return Fail("expected a subtype after the slash");
    type += '/';
    type += subtype;
  }
  result.Type = text::AsciiLowered(type);

  // Extended parameters by their base name, each with its raw pieces by full name.
  std::map<std::string, std::map<std::string, std::string>> extended;
  for (;;) {
    in.SkipBlanks();
    if (in.AtEnd()) break;
    if (in.Peek() != ';') return Fail("expected a semicolon before a parameter");
    in.Skip();
    in.SkipBlanks();
    if (in.AtEnd()) break;  // a trailing semicolon is common and harmless
    const std::string key = text::AsciiLowered(in.Token());
    if (key.empty()) return Fail("expected a parameter name");
    in.SkipBlanks();
    if (in.AtEnd() || in.Peek() != '=') return Fail("expected \"=\" after parameter {}", key);
    in.Skip();
    in.SkipBlanks();
    std::string parameterValue;
    if (!in.AtEnd() && in.Peek() == '"') {
      auto quoted = in.Quoted();
      if (!quoted) return Fail("unterminated quoted value of parameter {}", key);
      parameterValue = std::move(*quoted);
    } else {
      parameterValue = std::string(in.Token());
      if (parameterValue.empty()) return Fail("expected a value for parameter {}", key);
    }

    const std::size_t star = key.find('*');
    if (star == std::string::npos) {
      if (!result.Params.emplace(key, std::move(parameterValue)).second) {
        return Fail("parameter {} given twice", key);
      }
      continue;
    }
    const std::string base = key.substr(0, star);
    if (!IsExtendedKeyWellFormed(key, base)) continue;  // not a form we know: ignored like an unknown name
    if (!extended[base].emplace(key, std::move(parameterValue)).second) {
      return Fail("parameter {} given twice", key);
    }
  }

  // The extended form carries the real name; the plain one is a fallback for older readers.
  for (const auto& [base, pieces] : extended) {
    if (auto joined = JoinExtended(base, pieces)) result.Params[base] = std::move(*joined);
  }
  return result;
}

std::string ContentDispositionFileName(std::string_view value) {
  auto parsed = ParseMediaType(value);
  if (!parsed) return {};
  auto found = parsed->Params.find("filename");
  if (found == parsed->Params.end()) return {};
  const std::string& name = found->second;
  const std::size_t cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return {};
  return last;
}

}  // namespace pelko
