#pragma once

// The generic decoder of catalogue records: walks a simdjson on-demand document and fills a
// record type through its field table (Fields<R>, specialised per record in
// catalogue_fields.cpp). Also checks every value it does not keep, so that a fault anywhere
// in the file fails the read whatever the caller keeps.
//
// The on-demand API is used so that a file of hundreds of megabytes costs little more
// than its own size in memory: no tape is built, and strings are decoded by us into
// reused buffers instead of simdjson's document-long string buffer. The on-demand API
// checks only what is visited, so every value, including those of unknown keys, is
// walked and its tokens checked here.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/error.h"
#include "catalogue/catalogue_reader.h"
#include "catalogue/json_scalars.h"
#include "catalogue/records.h"

namespace pelko::decoding {

namespace od = simdjson::ondemand;

// Deeper documents are refused instead of risking the stack; catalogue records nest
// about six levels.
inline constexpr int kMaxDepth = 1024;

inline void ClearValue(std::string& v) { v.clear(); }
inline void ClearValue(std::int64_t& v) { v = 0; }
inline void ClearValue(bool& v) { v = false; }
template <class T>
void ClearValue(std::vector<T>& v) { v.clear(); }
template <class V>
void ClearValue(CatalogueMap<V>& v) { v.clear(); }

class Decoder;

// One key of a record: how to read its value into the record and how to empty it.
template <class R>
struct FieldEntry {
  std::string_view key;
  bool (*read)(Decoder&, od::value&, R&);
  void (*clear)(R&);
};

// The field table of record type R; specialised in catalogue_fields.cpp for every record.
template <class R>
struct Fields;

template <class R>
concept Record = requires { Fields<R>::table; };

template <Record R>
void ClearValue(R& record) {
  for (const auto& field : Fields<R>::table) field.clear(record);
}

class Decoder {
 public:
  Decoder(const char* limit, const CatalogueParts& parts) : limit_(limit), parts_(parts) {}

  // Which maps the read keeps.
  const CatalogueParts& Parts() const { return parts_; }

  // For a read of part of a document: the nesting depth the part has within the whole.
  void StartAtDepth(int depth) { depth_ = depth; }

  // The fault and where it was found, once a read returned false.
  std::string Message() const {
    std::string where;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) where += *it;
    if (!where.empty() && where.front() == '.') where.erase(0, 1);
    if (where.empty()) return fault_;
    constexpr std::size_t kKeep = 120;  // deeply nested garbage must not make a huge message
    if (where.size() > 2 * kKeep) where = where.substr(0, kKeep) + "..." + where.substr(where.size() - kKeep);
    return fmt::format("at {}: {}", where, fault_);
  }

  bool Fail(std::string fault) {
    fault_ = std::move(fault);
    return false;
  }
  bool Fail(simdjson::error_code code) { return Fail(simdjson::error_message(code)); }
  // Records one step of the path while a fault travels up; always false.
  bool At(std::string step) {
    path_.push_back(std::move(step));
    return false;
  }

  // Reads the members of `object` into `record`, starting from an empty record.
  template <Record R>
  bool ReadFields(od::object& object, R& record) {
    ClearValue(record);
    std::string escapedKey;
    for (auto result : object) {
      od::field field;
      if (auto error = std::move(result).get(field)) return Fail(error);
      std::string_view key;
      if (!Key(field, escapedKey, key)) return false;
      const FieldEntry<R>* entry = Find<R>(key);
      od::value& value = field.value();
      const bool ok = entry != nullptr ? entry->read(*this, value, record) : Skip(value);
      if (!ok) return At("." + json::PathKey(key));
    }
    return true;
  }

  // A record field: null leaves it as it is.
  template <class T>
  bool ReadField(od::value& v, T& out) {
    std::string_view token;
    if (!TokenOf(v, token)) return false;
    if (token.front() == 'n') return Literal(token, "null");
    return ReadValue(v, token, out);
  }

  // A list element or map member: null makes it empty.
  template <class T>
  bool ReadElement(od::value& v, T& out) {
    std::string_view token;
    if (!TokenOf(v, token)) return false;
    if (token.front() == 'n') {
      ClearValue(out);
      return Literal(token, "null");
    }
    return ReadValue(v, token, out);
  }

  bool ReadValue(od::value&, std::string_view token, std::string& out) {
    if (token.front() != '"') return WrongType(token, "a string");
    out.clear();
    const char* after = nullptr;
    if (const char* fault = json::DecodeString(token.data() + 1, limit_, out, after)) return Fail(fault);
    return true;
  }

  bool ReadValue(od::value&, std::string_view token, std::int64_t& out) {
    const char first = token.front();
    if (first != '-' && !json::IsDigit(first)) return WrongType(token, "an integer");
    token = json::TrimToken(token);
    if (!json::IsNumber(token)) return Fail(fmt::format("invalid number {}", json::PathKey(token)));
    if (token.find_first_of(".eE") != std::string_view::npos) {
      return Fail(fmt::format("expected an integer, found the number {} with a fraction or exponent",
                              json::PathKey(token)));
    }
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    if (error != std::errc() || end != token.data() + token.size()) {
      return Fail(fmt::format("expected an integer, found the number {} outside the 64-bit range",
                              json::PathKey(token)));
    }
    return true;
  }

  bool ReadValue(od::value&, std::string_view token, bool& out) {
    const char first = token.front();
    if (first != 't' && first != 'f') return WrongType(token, "a boolean");
    out = first == 't';
    return Literal(token, out ? "true" : "false");
  }

  template <class T>
  bool ReadValue(od::value& v, std::string_view token, std::vector<T>& out) {
    if (token.front() != '[') return WrongType(token, "an array");
    Descend descend(*this);
    if (depth_ > kMaxDepth) return Fail("nesting too deep");
    od::array array;
    if (auto error = v.get_array().get(array)) return Fail(error);
    std::size_t n = 0;
    for (auto result : array) {
      od::value element;
      if (auto error = std::move(result).get(element)) return Fail(error);
      if (n == out.size()) out.emplace_back();
      if (!ReadElement(element, out[n])) return At(fmt::format("[{}]", n));
      ++n;
    }
    out.resize(n);
    return true;
  }

  template <Record R>
  bool ReadValue(od::value& v, std::string_view token, R& out) {
    if (token.front() != '{') return WrongType(token, "an object");
    Descend descend(*this);
    if (depth_ > kMaxDepth) return Fail("nesting too deep");
    od::object object;
    if (auto error = v.get_object().get(object)) return Fail(error);
    return ReadFields(object, out);
  }

  // A map of records; the later of two members with one key replaces the earlier, and
  // members `keep` refuses are dropped (replacing an earlier kept one all the same).
  template <class V, class Keep>
  bool ReadMap(od::value& v, CatalogueMap<V>& out, const Keep& keep) {
    std::string_view token;
    if (!TokenOf(v, token)) return false;
    if (token.front() == 'n') return Literal(token, "null");
    if (token.front() != '{') return WrongType(token, "an object");
    Descend descend(*this);
    od::object object;
    if (auto error = v.get_object().get(object)) return Fail(error);
    out.clear();
    return ReadMapMembers(object, out, keep);
  }

  // The members of a map object added to `out` by the rules of ReadMap, without emptying it
  // first: a map read in pieces goes on where the last piece ended.
  template <class V, class Keep>
  bool ReadMapMembers(od::object& object, CatalogueMap<V>& out, const Keep& keep) {
    std::string escapedKey;
    // Reused for every member, so a refused member's texts leave their buffers to the next.
    V scratch;
    for (auto result : object) {
      od::field field;
      if (auto error = std::move(result).get(field)) return Fail(error);
      std::string_view key;
      if (!Key(field, escapedKey, key)) return false;
      if (!ReadElement(field.value(), scratch)) return At("[\"" + json::PathKey(key) + "\"]");
      if (keep(key, scratch)) {
        out.Set(std::string(key), std::move(scratch));
      } else {
        out.Erase(key);
      }
    }
    return true;
  }

  // Walks a value of no interest, checking that it is well-formed.
  bool Skip(od::value& v) {
    std::string_view token;
    if (!TokenOf(v, token)) return false;
    switch (token.front()) {
      case '{': {
        Descend descend(*this);
        if (depth_ > kMaxDepth) return Fail("nesting too deep");
        od::object object;
        if (auto error = v.get_object().get(object)) return Fail(error);
        std::string escapedKey;
        for (auto result : object) {
          od::field field;
          if (auto error = std::move(result).get(field)) return Fail(error);
          std::string_view key;
          if (!Key(field, escapedKey, key)) return false;
          if (!Skip(field.value())) return At("." + json::PathKey(key));
        }
        return true;
      }
      case '[': {
        Descend descend(*this);
        if (depth_ > kMaxDepth) return Fail("nesting too deep");
        od::array array;
        if (auto error = v.get_array().get(array)) return Fail(error);
        std::size_t n = 0;
        for (auto result : array) {
          od::value element;
          if (auto error = std::move(result).get(element)) return Fail(error);
          if (!Skip(element)) return At(fmt::format("[{}]", n));
          ++n;
        }
        return true;
      }
      case '"': {
        scratch_.clear();
        const char* after = nullptr;
        if (const char* fault = json::DecodeString(token.data() + 1, limit_, scratch_, after)) return Fail(fault);
        return true;
      }
      case 't': return Literal(token, "true");
      case 'f': return Literal(token, "false");
      case 'n': return Literal(token, "null");
      default:
        if (!json::IsNumber(json::TrimToken(token))) return Fail(fmt::format("invalid number {}", json::PathKey(json::TrimToken(token))));
        return true;
    }
  }

 private:
  // Counts one level of nesting for its lifetime.
  struct Descend {
    explicit Descend(Decoder& d) : decoder(d) { ++decoder.depth_; }
    ~Descend() { --decoder.depth_; }
    Decoder& decoder;
  };

  // The raw text of the value `v` starts with; a structural character there means the
  // value is missing.
  bool TokenOf(od::value& v, std::string_view& token) {
    token = v.raw_json_token();
    if (token.empty()) return Fail("expected a value, found the end of the document");
    if (std::string_view("}],:").find(token.front()) != std::string_view::npos) {
      return Fail(fmt::format("expected a value, found '{}'", token.front()));
    }
    return true;
  }

  bool Literal(std::string_view token, std::string_view literal) {
    if (json::TrimToken(token) != literal) {
      return Fail(fmt::format("invalid literal {}", json::PathKey(json::TrimToken(token).substr(0, 16))));
    }
    return true;
  }

  bool WrongType(std::string_view token, std::string_view expected) {
    return Fail(fmt::format("expected {}, found {}", expected, json::KindOf(token.front())));
  }

  // The key of `field`, decoded into `escaped` only when it holds escapes.
  bool Key(od::field& field, std::string& escaped, std::string_view& key) {
    const char* start = field.key().raw();
    const char* quote = static_cast<const char*>(std::memchr(start, '"', limit_ - start));
    if (quote != nullptr && std::memchr(start, '\\', quote - start) == nullptr) {
      key = std::string_view(start, quote - start);
      return true;
    }
    escaped.clear();
    const char* after = nullptr;
    if (const char* fault = json::DecodeString(start, limit_, escaped, after)) return Fail(fault);
    key = escaped;
    return true;
  }

  template <class R>
  static const FieldEntry<R>* Find(std::string_view key) {
    for (const auto& entry : Fields<R>::table) {
      if (entry.key == key) return &entry;
    }
    for (const auto& entry : Fields<R>::table) {
      if (json::FoldEquals(key, entry.key)) return &entry;
    }
    return nullptr;
  }

  const char* limit_;
  const CatalogueParts& parts_;
  std::string fault_;
  std::vector<std::string> path_;
  int depth_ = 0;
  std::string scratch_;
};

// The table entry of a field read by the common rules: key `key`, member Member of R.
template <class R, auto Member>
constexpr FieldEntry<R> F(std::string_view key) {
  return {key, [](Decoder& d, od::value& v, R& r) { return d.ReadField(v, r.*Member); },
          [](R& r) { ClearValue(r.*Member); }};
}

// Index just past the end of the JSON object starting at `start`, or npos when the text
// ends first.
std::size_t FirstValueEnd(std::string_view text, std::size_t start);

// Why the first value of `text` cannot be a record (none, or not an object), or its start.
Result<std::size_t> TopLevelObjectStart(std::string_view text);

}  // namespace pelko::decoding

namespace pelko {

struct CatalogueParser::State {
  simdjson::ondemand::parser parser;
};

}  // namespace pelko

namespace pelko::decoding {

// One decode of the first `length` bytes of `data`, whose allocation reaches at least
// SIMDJSON_PADDING bytes further, with `parser`.
template <Record R>
Result<R> DecodePrefix(od::parser& parser, const char* data, std::size_t length, std::size_t capacity,
                              const CatalogueParts& parts) {
  od::document document;
  if (auto error = parser.iterate(data, length, capacity).get(document)) {
    return Fail("{}", simdjson::error_message(error));
  }
  od::object object;
  if (auto error = document.get_object().get(object)) {
    return Fail("{}", simdjson::error_message(error));
  }
  Decoder decoder(data + length, parts);
  R record;
  if (!decoder.ReadFields(object, record)) return Fail("{}", decoder.Message());
  return record;
}

// Decodes the first JSON value of the `length` bytes at `data` (padded up to `capacity`) as
// an R; whatever follows that value is not read.
template <Record R>
Result<R> DecodeDocument(const char* data, std::size_t length, std::size_t capacity,
                                const CatalogueParts& parts) {
  const std::string_view text(data, length);
  auto start = TopLevelObjectStart(text);
  if (!start) return std::unexpected(start.error());
  od::parser local;
  od::parser& parser = parts.Parser != nullptr ? parts.Parser->state().parser : local;
  auto whole = DecodePrefix<R>(parser, data, length, capacity, parts);
  if (whole) return whole;
  // Anything after the first value must not affect the read; the whole text is parsed
  // first only because such trailing data is rare and finding the value's end costs a
  // second pass over the file.
  const std::size_t end = FirstValueEnd(text, *start);
  if (end == std::string_view::npos) return whole;
  std::size_t rest = end;
  while (rest < length && json::IsJsonSpace(text[rest])) ++rest;
  if (rest == length) return whole;
  return DecodePrefix<R>(parser, data, end, capacity, parts);
}

}  // namespace pelko::decoding
