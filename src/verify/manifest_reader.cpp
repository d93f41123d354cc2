/*
 * Turns manifest text into a Manifest record, and separately cuts a manifest file into signed
 * bytes and signature. ParseManifest checks the text as a whole, cuts it into lines and walks
 * them: SplitKeyValue takes a line apart, and SetField finds the key in a table of setters that
 * write straight into the record. ReadList does the same for the items under a list key and
 * returns the index where the top level goes on. The first error ends the parse. CRLF text must go
 * through NormalizeLineEnds first, since the parser refuses a carriage return.
 */
#include "verify/manifest_reader.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "text/utf8.h"

namespace pelko::verify {
namespace {

// Both prefixes are six characters long, so ReadList can strip either one by the length of
// kItemFirst.
constexpr std::string_view kItemFirst = "    - ";
constexpr std::string_view kItemMore = "      ";

// The views point into the line that was split, so a KeyValue is valid only as long as that text.
struct KeyValue {
  std::string_view Key;
  // Empty with HasValue false for "key:" alone.
  std::string_view Value;
  bool HasValue = false;
};

bool IsKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The key runs to the first character IsKeyChar refuses, which must be the colon. "size: 12" gives
// "size" and "12", "size:" gives HasValue false, and "size: " or "size:  12" is refused.
Result<KeyValue> SplitKeyValue(std::string_view line) {
  std::size_t colon = 0;
  while (colon < line.size() && IsKeyChar(line[colon])) ++colon;
  if (colon == 0 || colon == line.size() || line[colon] != ':') return Fail("expected \"key: value\"");
  KeyValue kv{line.substr(0, colon), {}, false};
  std::string_view rest = line.substr(colon + 1);
  if (rest.empty()) return kv;
  if (rest.size() < 2 || rest[0] != ' ') return Fail("expected one blank after the colon of {}", kv.Key);
  kv.Value = rest.substr(1);
  kv.HasValue = true;
  if (kv.Value.front() == ' ' || kv.Value.back() == ' ') return Fail("blank around the value of {}", kv.Key);
  return kv;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The double-quoted scalar `text` (quotes included) with its escapes resolved.
Result<std::string> Unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return Fail("unterminated quoted text");
  std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return Fail("text after the closing quote");
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the character after the backslash. A body that ends in a backslash means the
    // closing quote was itself escaped.
    if (++i == body.size()) return Fail("unterminated quoted text");
    int digits = 0;
    // Each continue belongs to the for loop, so a simple escape is finished here; only x, u and U
    // break out to the digits below.
    switch (body[i]) {
      case '0': out += '\0'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 't': case '\t': out += '\t'; continue;
      case 'n': out += '\n'; continue;
      case 'v': out += '\v'; continue;
      case 'f': out += '\f'; continue;
      case 'r': out += '\r'; continue;
      case 'e': out += '\x1B'; continue;
      case ' ': out += ' '; continue;
      case '"': out += '"'; continue;
      case '/': out += '/'; continue;
      case '\\': out += '\\'; continue;
      case 'N': text::AppendUtf8(out, U'\u0085'); continue;
      case '_': text::AppendUtf8(out, U'\u00A0'); continue;
      case 'L': text::AppendUtf8(out, U'\u2028'); continue;
      case 'P': text::AppendUtf8(out, U'\u2029'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return Fail("unknown escape \\{}", body[i]);
    }
    // The last digit sits at i + digits and must lie inside the body. For the body \x4, i is 1 and
    // the size 3, so 1 + 2 >= 3 refuses it.
    if (i + static_cast<std::size_t>(digits) >= body.size()) {
      return Fail("short \\{} escape", body[i]);
    }
    char32_t cp = 0;
    for (int d = 1; d <= digits; ++d) {
      int v = HexValue(body[i + d]);
      if (v < 0) return Fail("bad hexadecimal digit in \\{} escape", body[i]);
      cp = cp * 16 + static_cast<char32_t>(v);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail("escape of no character");
    text::AppendUtf8(out, cp);
    // Moves to the last digit; the loop's own ++i then steps past it.
    i += static_cast<std::size_t>(digits);
  }
  return out;
}

// A text value: quoted, or plain and taken as written.
Result<std::string> Text(std::string_view value) {
  if (!value.empty() && value.front() == '"') return Unquote(value);
  // These characters have a meaning of their own at the start of a YAML value, so taking them
  // literally would differ from what a YAML reader sees.
  if (!value.empty() && std::string_view("'!&*|>{[%@`#").find(value.front()) != std::string_view::npos) {
    return Fail("unsupported YAML value {}", value);
  }
  return std::string(value);
}

// The whole value must be used up, so "12a" and "1 " fail; a number outside 64 bits fails through
// ec.
Result<std::int64_t> Integer(std::string_view value) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || value.front() == '+' || ec != std::errc() || end != value.data() + value.size()) {
    return Fail("not an integer: {}", value);
  }
  return n;
}

// The fields of one record kind: each key with how it stores its value.
using Setter = std::function<Status(std::string_view value)>;
// Set refers to a member of the record being filled, so a Field must not be used once that record
// has moved or gone.
struct Field {
  std::string_view Key;
  Setter Set;
};

// The target is written only after the whole value has parsed, so a refused value leaves it as it
// was.
Setter IntInto(std::int64_t& target) {
  return [&target](std::string_view v) -> Status {
    auto n = Integer(v);
    if (!n) return std::unexpected(n.error());
    target = *n;
    return {};
  };
}

// Entry texts are always quoted by the writer; a plain one means someone else wrote this.
Setter QuotedInto(QuotedText& target) {
  return [&target](std::string_view v) -> Status {
    if (v.empty() || v.front() != '"') return Fail("expected a quoted text");
    auto t = Unquote(v);
    if (!t) return std::unexpected(t.error());
    target = makeNode(*t);
    return {};
  };
}

Setter TextInto(std::string& target) {
  return [&target](std::string_view v) -> Status {
    auto t = Text(v);
    if (!t) return std::unexpected(t.error());
    target = std::move(*t);
    return {};
  };
}

// Here analog_id is a quoted text, while in AppPatchEntry it is an integer, so the tables differ
// in more than their keys.
std::vector<Field> FieldsOf(OSPatchEntry& e) {
  return {{"size", IntInto(e.Size)},         {"hash_sha256", QuotedInto(e.HashSHA256)},
          {"name", QuotedInto(e.Name)},      {"location", QuotedInto(e.Location)},
          {"kb_id", IntInto(e.KBID)},        {"analog_id", QuotedInto(e.AnalogID)},
          {"release_date", IntInto(e.ReleaseDate)}, {"title", QuotedInto(e.Title)},
          {"tag", QuotedInto(e.Tag)}};
}

std::vector<Field> FieldsOf(AppPatchEntry& e) {
  return {{"size", IntInto(e.Size)},
          {"hash_sha256", QuotedInto(e.HashSHA256)},
          {"name", QuotedInto(e.Name)},
          {"location", QuotedInto(e.Location)},
          {"signature", IntInto(e.Signature)},
          {"analog_id", IntInto(e.AnalogID)},
          {"release_date", IntInto(e.ReleaseDate)},
          {"title", QuotedInto(e.Title)},
          {"product_name", QuotedInto(e.ProductName)},
          {"version", QuotedInto(e.Version)},
          {"architecture", QuotedInto(e.Architecture)},
          {"language", QuotedInto(e.Language)}};
}

// Marks the key as seen before its value is stored. The set receives the table's own key, not the
// view into the line.
Status SetField(std::vector<Field>& fields, std::set<std::string_view>& seen, const KeyValue& kv) {
  for (auto& f : fields) {
    if (f.Key != kv.Key) continue;
    if (!seen.insert(f.Key).second) return Fail("repeated key {}", kv.Key);
    if (!kv.HasValue) return Fail("key {} has no value", kv.Key);
    if (auto set = f.Set(kv.Value); !set) return Wrap(set.error(), "{}", kv.Key);
    return {};
  }
  return Fail("unknown key {}", kv.Key);
}

// Other keys may be absent; their members then keep what the new entry was built with.
Status RequireEntryKeys(const std::set<std::string_view>& seen) {
  for (std::string_view key : {"size", "hash_sha256", "name"}) {
    if (!seen.contains(key)) return Fail("entry without {}", key);
  }
  return {};
}

// Reads the items of one list, starting at lines[at]; returns the index after the list.
template <class Entry>
Result<std::size_t> ReadList(const std::vector<std::string_view>& lines, std::size_t at,
                                    std::vector<Entry>& entries) {
  std::vector<Field> fields;
  std::set<std::string_view> seen;
  // An entry has no end mark, so this runs at the next hyphen and again after the loop. Before the
  // first entry there is nothing to check.
  auto finishEntry = [&]() -> Status {
    if (entries.empty()) return {};
    return RequireEntryKeys(seen);
  };
  std::size_t i = at;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool first = line.starts_with(kItemFirst);
    // Any other line ends the list and goes back to ParseManifest as a top-level line; one with
    // the wrong indent fails there, since a blank cannot start a key.
    if (!first && !line.starts_with(kItemMore)) break;
    auto fail = [&](const Fault& f) { return Wrap(f, "line {}", i + 1); };
    if (first) {
      // Since i counts from zero, it is also the one-based number of the line before, the last of
      // the finished entry.
      if (auto done = finishEntry(); !done) return Wrap(done.error(), "line {}", i);
      entries.emplace_back();
      // The setters must be built anew for each entry: emplace_back may move the earlier entries,
      // and the old references would then dangle.
      fields = FieldsOf(entries.back());
      seen.clear();
    } else if (entries.empty()) {
      return Fail("line {}: list item without its hyphen", i + 1);
    }
    auto kv = SplitKeyValue(line.substr(kItemFirst.size()));
    if (!kv) return fail(kv.error());
    if (auto set = SetField(fields, seen, *kv); !set) return fail(set.error());
  }
  // The zero-based index of the line after the key equals the one-based number of the key's own
  // line.
  if (entries.empty()) return Fail("line {}: empty list", at);
  if (auto done = finishEntry(); !done) return Wrap(done.error(), "line {}", i);
  return i;
}

}  // namespace

// Makes a single pass: "a\r\r\n" becomes "a\r\n", and a lone carriage return stays.
std::string NormalizeLineEnds(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

SignedParts SplitSignature(std::string_view fileBytes) {
  std::string text = NormalizeLineEnds(fileBytes);
  std::string_view view = text;
  // The last line starts after the line feed before the final one (or at the start).
  std::string_view body = view.ends_with('\n') ? view.substr(0, view.size() - 1) : view;
  // For "a: 1\nsignature: x\n" the line feed is found at 4, so start is 5 and Canonical is "a:
  // 1\n".
  std::size_t start = body.rfind('\n');
  start = start == std::string_view::npos ? 0 : start + 1;
  SignedParts parts;
  parts.Canonical = std::string(view.substr(0, start));
  std::string_view last = body.substr(start);
  constexpr std::string_view kKey = "signature: ";
  // A missing final line feed, an empty value and a value Text refuses all leave Signature unset,
  // just like a different last line.
  if (view.ends_with('\n') && last.starts_with(kKey)) {
    if (auto value = Text(last.substr(kKey.size())); value && !value->empty()) parts.Signature = std::move(*value);
  }
  return parts;
}

Result<Manifest> ParseManifest(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return Fail("line 1: byte-order mark");
  if (text.empty()) return Fail("line 1: empty manifest");
  // The cutting loop below relies on this: with a final line feed, each find succeeds.
  if (!text.ends_with('\n')) return Fail("the last line has no line feed");
  if (!text::IsValidUtf8(text)) return Fail("not UTF-8 text");
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (char c : lines[i]) {
      // Line feeds are already cut off, so this catches tabs and stray carriage returns, inside
      // quoted texts too.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("line {}: control character", i + 1);
    }
  }

  Manifest manifest;
  manifest.SchemaVersion = 0;
  std::set<std::string_view> seen;
  std::vector<Field> top = {{"schema_version", IntInto(manifest.SchemaVersion)},
                            {"hash_sha256", TextInto(manifest.SHA256)},
                            {"signature", TextInto(manifest.Signature)}};
  for (std::size_t i = 0; i < lines.size();) {
    auto kv = SplitKeyValue(lines[i]);
    if (!kv) return Wrap(kv.error(), "line {}", i + 1);
    // List keys bypass SetField because their content is on the following lines, but they share
    // the same set to catch repeats.
    if (kv->Key == "windows_os_installer" || kv->Key == "windows_app_installer") {
      if (kv->HasValue) return Fail("line {}: {} must be a list", i + 1, kv->Key);
      if (!seen.insert(kv->Key).second) return Fail("line {}: repeated key {}", i + 1, kv->Key);
      auto next = kv->Key == "windows_os_installer" ? ReadList(lines, i + 1, manifest.WindowsOSInstaller)
                                                    : ReadList(lines, i + 1, manifest.WindowsAppInstaller);
      // ReadList has already put the line number into its errors.
      if (!next) return std::unexpected(next.error());
      i = *next;
      continue;
    }
    if (auto set = SetField(top, seen, *kv); !set) return Wrap(set.error(), "line {}", i + 1);
    ++i;
  }
  // The lists, hash_sha256 and signature may be absent without an error here.
  if (!seen.contains("schema_version")) return Fail("no schema_version");
  return manifest;
}

}  // namespace pelko::verify
