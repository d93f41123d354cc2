/*
 * Collects named values in memory and renders them as indented JSON. Set stores into an ordered
 * map and returns the object itself, so calls can be chained. Render walks that map through
 * RenderTo, which calls itself one level deeper for each nested object. Member names and string
 * values both go through QuoteJsonString, so callers pass raw, unescaped text.
 */
#include "text/json_writer.h"
#include "text/utf8.h"

#include <fmt/format.h>

namespace pelko::text {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there does
// not begin one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  CodePoint cp = DecodeUtf8Front(s.substr(i));
  return cp.Valid ? cp.Length : 0;
}

void AppendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

}  // namespace

JsonObject& JsonObject::Set(std::string_view name, std::string_view value) {
  // The variant is replaced whole, so a later Set may also change the kind of a member.
  members_.insert_or_assign(std::string(name), JsonValue(std::string(value)));
  return *this;
}

JsonObject& JsonObject::Set(std::string_view name, std::int64_t value) {
  members_.insert_or_assign(std::string(name), JsonValue(value));
  return *this;
}

JsonObject& JsonObject::Set(std::string_view name, const JsonObject& value) {
  // Stores a snapshot: later changes to `value` do not show here, and an object set into itself
  // forms no cycle. Copies of this object share the nested one, which is const.
  members_.insert_or_assign(std::string(name), JsonValue(std::make_shared<const JsonObject>(value)));
  return *this;
}

std::string JsonObject::Render() const {
  std::string out;
  RenderTo(out, 0);
  return out;
}

// `depth` is the level of the closing brace, and members stand one deeper. The opening brace gets
// no indentation because a nested object starts right after its name and colon.
void JsonObject::RenderTo(std::string& out, int depth) const {
  if (members_.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [name, value] : members_) {
    // Written before each member but the first, so no comma trails the last one.
    if (!first) out += ",\n";
    first = false;
    AppendIndent(out, depth + 1);
    out += QuoteJsonString(name);
    out += ": ";
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += QuoteJsonString(*text);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out += fmt::format("{}", *number);
    } else {
      std::get<std::shared_ptr<const JsonObject>>(value)->RenderTo(out, depth + 1);
    }
  }
  out += '\n';
  AppendIndent(out, depth);
  out += '}';
}

std::string QuoteJsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // <, > and & are escaped so the text can be embedded in HTML unchanged.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      // Moves on by a single byte, so a cut-off sequence such as E2 80 at the end yields two
      // replacements.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped as well.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE lets both A8 and A9 through, so the last byte still decides which escape is
      // written.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace pelko::text
