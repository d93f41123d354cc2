#include "packaging/manifest.h"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "text/utf8.h"

namespace pelko {
namespace {


// Plain forms that a YAML 1.1 reader (the language-independent types, and PyYAML's variants
// of them) or a YAML 1.2 core-schema reader resolves to something other than a string.
const RE2& NonStringPlain() {
  static const RE2 pattern(
      // null and booleans, 1.1 and 1.2
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // 1.1 integers: binary, octal, decimal, hexadecimal, sexagesimal; underscores allowed
      "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"
      // 1.2 integers
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      // 1.1 floats as the type repository writes them and as PyYAML reads them
      "|[-+]?(?:[0-9][0-9_]*)?\\.[0-9.]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      // 1.2 floats: the exponent needs neither a dot nor a sign
      "|[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?"
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
      // 1.1 timestamps
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(?:(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)?"
      // 1.1 merge key and value indicator
      "|<<|=");
  return pattern;
}

// True when `text` is a plain scalar a block-context reader takes as written: printable
// ASCII, no indicator in front, nothing that starts a comment, a mapping or a flow
// collection, no blanks at either end. Stricter than YAML needs; the values that go out
// plain (hexadecimal digests, Base64, "ERROR") all pass.
bool PlainSyntaxSafe(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
    if (std::string_view(",[]{}").find(c) != std::string_view::npos) return false;
  }
  return text.find(": ") == std::string_view::npos && text.find(" #") == std::string_view::npos;
}

void Line(std::string& out, std::string_view indent, std::string_view key, std::string_view value) {
  out += indent;
  out += key;
  out += ": ";
  out += value;
  out += '\n';
}

// Writes the items of a list under its key: the first key of an item follows the hyphen at
// column 5, the others line up under it at column 7.
template <class Entry, class Fields>
void List(std::string& out, std::string_view key, const std::vector<Entry>& entries, Fields fields) {
  if (entries.empty()) return;
  out += key;
  out += ":\n";
  for (const auto& entry : entries) {
    bool first = true;
    fields(entry, [&](std::string_view name, std::string_view value) {
      Line(out, first ? "    - " : "      ", name, value);
      first = false;
    });
  }
}

std::string Int(std::int64_t v) { return fmt::format("{}", v); }

}  // namespace

QuotedText makeNode(std::string_view text) { return QuotedText{std::string(text)}; }

std::string quoteYaml(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    text::CodePoint cp = text::DecodeUtf8Front(text);
    text.remove_prefix(cp.Length);
    // YAML text must be UTF-8; a stray byte becomes the replacement character.
    char32_t c = cp.Valid ? cp.Value : U'\uFFFD';
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\v': out += "\\v"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\x1B': out += "\\e"; continue;
      case U'\u0085': out += "\\N"; continue;
      case U'\u2028': out += "\\L"; continue;
      case U'\u2029': out += "\\P"; continue;
      case U'\uFEFF':
      case U'\uFFFE':
      case U'\uFFFF': out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c)); continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\x{:02X}", static_cast<std::uint32_t>(c));
    } else if (c > 0xFFFF) {
      out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(c));
    } else {
      text::AppendUtf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string plainOrQuotedYaml(std::string_view text) {
  if (PlainSyntaxSafe(text) && !RE2::FullMatch(text, NonStringPlain())) return std::string(text);
  return quoteYaml(text);
}

Result<std::string> renderManifest(const Manifest& manifest) {
  std::string out;
  Line(out, "", "schema_version", Int(manifest.SchemaVersion));
  List(out, "windows_os_installer", manifest.WindowsOSInstaller, [](const OSPatchEntry& e, auto field) {
    field("size", Int(e.Size));
    field("hash_sha256", quoteYaml(e.HashSHA256.Value));
    field("name", quoteYaml(e.Name.Value));
    field("location", quoteYaml(e.Location.Value));
    field("kb_id", Int(e.KBID));
    field("analog_id", quoteYaml(e.AnalogID.Value));
    field("release_date", Int(e.ReleaseDate));
    field("title", quoteYaml(e.Title.Value));
    field("tag", quoteYaml(e.Tag.Value));
  });
  List(out, "windows_app_installer", manifest.WindowsAppInstaller, [](const AppPatchEntry& e, auto field) {
    field("size", Int(e.Size));
    field("hash_sha256", quoteYaml(e.HashSHA256.Value));
    field("name", quoteYaml(e.Name.Value));
    field("location", quoteYaml(e.Location.Value));
    if (e.Signature != 0) field("signature", Int(e.Signature));
    field("analog_id", Int(e.AnalogID));
    field("release_date", Int(e.ReleaseDate));
    field("title", quoteYaml(e.Title.Value));
    field("product_name", quoteYaml(e.ProductName.Value));
    field("version", quoteYaml(e.Version.Value));
    field("architecture", quoteYaml(e.Architecture.Value));
    field("language", quoteYaml(e.Language.Value));
  });
  if (!manifest.SHA256.empty()) Line(out, "", "hash_sha256", plainOrQuotedYaml(manifest.SHA256));
  return appendSignatureLine(std::move(out), manifest.Signature);
}

std::string canonicalForm(std::string_view unsignedBytes) {
  std::string bytes;
  bytes.reserve(unsignedBytes.size());
  for (std::size_t i = 0; i < unsignedBytes.size(); ++i) {
    if (unsignedBytes[i] == '\r' && i + 1 < unsignedBytes.size() && unsignedBytes[i + 1] == '\n') continue;
    bytes += unsignedBytes[i];
  }
  return bytes;
}

std::string appendSignatureLine(std::string unsignedBytes, std::string_view signature) {
  if (!signature.empty()) Line(unsignedBytes, "", "signature", plainOrQuotedYaml(signature));
  return unsignedBytes;
}

}  // namespace pelko
