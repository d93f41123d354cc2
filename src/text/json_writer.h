#pragma once

// The small JSON writer behind the metadata.json files: objects whose members are sorted by
// name, two blanks of indentation per level, string and integer values.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace pelko::text {

class JsonObject;

// A member value: text, a 64-bit integer or a nested object.
using JsonValue = std::variant<std::string, std::int64_t, std::shared_ptr<const JsonObject>>;

// A JSON object under construction; members are rendered sorted by name (byte order).
class JsonObject {
 public:
  // Sets member `name` to a string, replacing an earlier value of that name.
  JsonObject& Set(std::string_view name, std::string_view value);
  // Sets member `name` to an integer.
  JsonObject& Set(std::string_view name, std::int64_t value);
  // Sets member `name` to a nested object (copied).
  JsonObject& Set(std::string_view name, const JsonObject& value);

  bool Empty() const { return members_.empty(); }

  // The indented form: "{", one member per line as `"name": value` indented two blanks per
  // level, "}"; "{}" when empty; no line break after the closing brace.
  std::string Render() const;

 private:
  void RenderTo(std::string& out, int depth) const;
  std::map<std::string, JsonValue, std::less<>> members_;
};

// `s` as a JSON string literal with its quotes: <, > and & as \u003c, \u003e and \u0026,
// U+2028 and U+2029 escaped, control characters as \b \f \n \r \t or \u00xx, and every byte
// that is not part of valid UTF-8 replaced by \ufffd.
std::string QuoteJsonString(std::string_view s);

}  // namespace pelko::text
