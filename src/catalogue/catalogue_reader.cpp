#include "catalogue/catalogue_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "utils/ascii.h"
#include "utils/platform.h"
#include "utils/utf8.h"

// The on-demand API is used so that a file of hundreds of megabytes costs little more
// than its own size in memory: no tape is built, and strings are decoded by us into
// reused buffers instead of simdjson's document-long string buffer. The on-demand API
// checks only what is visited, so every value, including those of unknown keys, is
// walked and its tokens checked here.

namespace pelko {
namespace {

namespace od = simdjson::ondemand;

// Deeper documents are refused instead of risking the stack; catalogue records nest
// about six levels.
constexpr int kMaxDepth = 1024;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A raw token runs up to the next structural character, so it may carry trailing blanks.
std::string_view TrimToken(std::string_view token) {
  while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
  return token;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumber(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    const std::size_t start = ++i;
    while (i < n && IsDigit(t[i])) ++i;
    if (i == start) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < n && IsDigit(t[i])) ++i;
    if (i == start) return false;
  }
  return i == n;
}

const char* KindOf(char first) {
  switch (first) {
    case '"': return "a string";
    case '{': return "an object";
    case '[': return "an array";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hexadecimal digits at p (p + 4 <= limit checked by the caller).
int Hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}


constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Decodes the JSON string whose text starts at `p` (just after the opening quote),
// appending it to `out`; `after` is set past the closing quote. Returns nullptr on
// success, else the fault. The input is already known to be valid UTF-8 without raw
// control characters (simdjson's first stage checks the whole file for both).
// A surrogate escape without its partner becomes U+FFFD: the grammar allows it, and
// one odd character must not make the whole catalogue unreadable.
const char* DecodeString(const char* p, const char* limit, std::string& out, const char*& after) {
  const char* quote = static_cast<const char*>(std::memchr(p, '"', limit - p));
  if (quote == nullptr) return "unterminated string";
  const char* slash = static_cast<const char*>(std::memchr(p, '\\', quote - p));
  if (slash == nullptr) {
    out.append(p, quote);
    after = quote + 1;
    return nullptr;
  }
  out.append(p, slash);
  p = slash;
  while (true) {
    if (p >= limit) return "unterminated string";
    if (*p == '"') {
      after = p + 1;
      return nullptr;
    }
    if (*p != '\\') {
      const char* run = p;
      while (run < limit && *run != '"' && *run != '\\') ++run;
      out.append(p, run);
      p = run;
      continue;
    }
    if (limit - p < 2) return "unterminated string";
    switch (p[1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (limit - p < 6) return "invalid \\u escape in string";
        int unit = Hex4(p + 2);
        if (unit < 0) return "invalid \\u escape in string";
        p += 6;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int low = (limit - p >= 6 && p[0] == '\\' && p[1] == 'u') ? Hex4(p + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            p += 6;
          } else {
            cp = kReplacementCharacter;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacementCharacter;
        }
        utils::AppendUtf8(out, static_cast<char32_t>(cp));
        continue;
      }
      default: return "invalid escape in string";
    }
    p += 2;
  }
}

// Compares a key of the file with a field name (lower-case ASCII) without regard to
// letter case. Besides ASCII letters, the Kelvin sign and the long s are the only
// characters whose case folding reaches an ASCII letter.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (utils::AsciiLower(static_cast<char>(c)) != name[j]) return false;
      ++i;
    } else if (name[j] == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (name[j] == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

// A map key or field name for a fault's path, kept short and printable.
std::string PathKey(std::string_view key) {
  std::string out;
  for (char c : key.substr(0, 80)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  if (key.size() > 80) out += "...";
  return out;
}

void ClearValue(std::string& v) { v.clear(); }
void ClearValue(std::int64_t& v) { v = 0; }
void ClearValue(bool& v) { v = false; }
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

// The field table of record type R; specialised below for every record.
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
      if (!ok) return At("." + PathKey(key));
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
    if (const char* fault = DecodeString(token.data() + 1, limit_, out, after)) return Fail(fault);
    return true;
  }

  bool ReadValue(od::value&, std::string_view token, std::int64_t& out) {
    const char first = token.front();
    if (first != '-' && !IsDigit(first)) return WrongType(token, "an integer");
    token = TrimToken(token);
    if (!IsNumber(token)) return Fail(fmt::format("invalid number {}", PathKey(token)));
    if (token.find_first_of(".eE") != std::string_view::npos) {
      return Fail(fmt::format("expected an integer, found the number {} with a fraction or exponent",
                              PathKey(token)));
    }
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    if (error != std::errc() || end != token.data() + token.size()) {
      return Fail(fmt::format("expected an integer, found the number {} outside the 64-bit range",
                              PathKey(token)));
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
  bool ReadMap(od::value& v, CatalogueMap<V>& out, V& scratch, const Keep& keep) {
    std::string_view token;
    if (!TokenOf(v, token)) return false;
    if (token.front() == 'n') return Literal(token, "null");
    if (token.front() != '{') return WrongType(token, "an object");
    Descend descend(*this);
    od::object object;
    if (auto error = v.get_object().get(object)) return Fail(error);
    out.clear();
    std::string escapedKey;
    for (auto result : object) {
      od::field field;
      if (auto error = std::move(result).get(field)) return Fail(error);
      std::string_view key;
      if (!Key(field, escapedKey, key)) return false;
      if (!ReadElement(field.value(), scratch)) return At("[\"" + PathKey(key) + "\"]");
      if (keep(key, scratch)) {
        out.Set(std::string(key), std::move(scratch));
      } else {
        out.Erase(key);
      }
    }
    return true;
  }

  bool ReadSystemMap(od::value& v, CatalogueMap<OSPatchDetail>& out) {
    return ReadMap(v, out, system_, [this](std::string_view key, const OSPatchDetail& record) {
      return parts_.System && (!parts_.KeepSystem || parts_.KeepSystem(key, record));
    });
  }
  bool ReadAppMap(od::value& v, CatalogueMap<ThirdPartyPatchDetail>& out) {
    return ReadMap(v, out, app_,
                   [this](std::string_view, const ThirdPartyPatchDetail&) { return parts_.App; });
  }
  bool ReadAssociationMap(od::value& v, CatalogueMap<PatchAssociationDetail>& out) {
    return ReadMap(v, out, association_, [this](std::string_view, const PatchAssociationDetail&) {
      return parts_.Associations;
    });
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
          if (!Skip(field.value())) return At("." + PathKey(key));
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
        if (const char* fault = DecodeString(token.data() + 1, limit_, scratch_, after)) return Fail(fault);
        return true;
      }
      case 't': return Literal(token, "true");
      case 'f': return Literal(token, "false");
      case 'n': return Literal(token, "null");
      default:
        if (!IsNumber(TrimToken(token))) return Fail(fmt::format("invalid number {}", PathKey(TrimToken(token))));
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
    if (TrimToken(token) != literal) {
      return Fail(fmt::format("invalid literal {}", PathKey(TrimToken(token).substr(0, 16))));
    }
    return true;
  }

  bool WrongType(std::string_view token, std::string_view expected) {
    return Fail(fmt::format("expected {}, found {}", expected, KindOf(token.front())));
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
    if (const char* fault = DecodeString(start, limit_, escaped, after)) return Fail(fault);
    key = escaped;
    return true;
  }

  template <class R>
  static const FieldEntry<R>* Find(std::string_view key) {
    for (const auto& entry : Fields<R>::table) {
      if (entry.key == key) return &entry;
    }
    for (const auto& entry : Fields<R>::table) {
      if (FoldEquals(key, entry.key)) return &entry;
    }
    return nullptr;
  }

  const char* limit_;
  const CatalogueParts& parts_;
  std::string fault_;
  std::vector<std::string> path_;
  int depth_ = 0;
  std::string scratch_;
  OSPatchDetail system_;
  ThirdPartyPatchDetail app_;
  PatchAssociationDetail association_;
};

template <class R, auto Member>
constexpr FieldEntry<R> F(std::string_view key) {
  return {key, [](Decoder& d, od::value& v, R& r) { return d.ReadField(v, r.*Member); },
          [](R& r) { ClearValue(r.*Member); }};
}

template <>
struct Fields<Header> {
  static constexpr std::array<FieldEntry<Header>, 7> table{{
      F<Header, &Header::Name>("name"),
      F<Header, &Header::Timestamp>("timestamp"),
      F<Header, &Header::Time>("time"),
      F<Header, &Header::Copyright>("copyright"),
      F<Header, &Header::Version>("version"),
      F<Header, &Header::SchemaVersion>("schema_version"),
      F<Header, &Header::Description>("description"),
  }};
};

template <>
struct Fields<DownloadLink> {
  static constexpr std::array<FieldEntry<DownloadLink>, 5> table{{
      F<DownloadLink, &DownloadLink::Link>("link"),
      F<DownloadLink, &DownloadLink::Architecture>("architecture"),
      F<DownloadLink, &DownloadLink::Language>("language"),
      F<DownloadLink, &DownloadLink::SHA1>("sha1"),
      F<DownloadLink, &DownloadLink::SHA256>("sha256"),
  }};
};

// The PatchDetail keys stand in the same object as the record's own keys.
#define PELKO_PATCH_DETAIL_FIELDS(R)                                  \
  F<R, &PatchDetail::SchemaVersion>("schema_version"),                \
      F<R, &PatchDetail::ProductName>("product_name"),                \
      F<R, &PatchDetail::ReleaseNoteLink>("release_note_link"),       \
      F<R, &PatchDetail::ReleaseDate>("release_date"),                \
      F<R, &PatchDetail::Title>("title"),                             \
      F<R, &PatchDetail::Description>("description"),                 \
      F<R, &PatchDetail::RequiresReboot>("requires_reboot"),          \
      F<R, &PatchDetail::Vulnerabilities>("vulnerabilities"),         \
      F<R, &PatchDetail::Architectures>("architectures")

template <>
struct Fields<OSPatchDetail> {
  static constexpr std::array<FieldEntry<OSPatchDetail>, 17> table{{
      F<OSPatchDetail, &OSPatchDetail::ID>("_id"),
      F<OSPatchDetail, &OSPatchDetail::KBID>("kb_id"),
      F<OSPatchDetail, &OSPatchDetail::Severity>("severity"),
      F<OSPatchDetail, &OSPatchDetail::DownloadLink>("download_link"),
      F<OSPatchDetail, &OSPatchDetail::OSInfo>("os_info"),
      F<OSPatchDetail, &OSPatchDetail::Vendor>("vendor"),
      F<OSPatchDetail, &OSPatchDetail::Category>("category"),
      F<OSPatchDetail, &OSPatchDetail::Tag>("tag"),
      PELKO_PATCH_DETAIL_FIELDS(OSPatchDetail),
  }};
};

template <>
struct Fields<ThirdPartyPatchDetail> {
  using T = ThirdPartyPatchDetail;
  static constexpr std::array<FieldEntry<T>, 25> table{{
      F<T, &T::Signature>("signature"),
      F<T, &T::Language>("language"),
      F<T, &T::Architecture>("architecture"),
      F<T, &T::DownloadLink>("download_link"),
      F<T, &T::SHA256>("sha256"),
      F<T, &T::ID>("_id"),
      F<T, &T::EULALink>("eula_link"),
      F<T, &T::DownloadLinks>("download_links"),
      F<T, &T::LanguageDefault>("language_default"),
      F<T, &T::LatestVersion>("latest_version"),
      F<T, &T::RequiresUninstallFirst>("requires_uninstall_first"),
      F<T, &T::FreshInstallable>("fresh_installable"),
      F<T, &T::Channel>("channel"),
      F<T, &T::ProductReleaseID>("product_release_id"),
      F<T, &T::ExcludeApps>("exclude_apps"),
      F<T, &T::Extension>("extension"),
      PELKO_PATCH_DETAIL_FIELDS(T),
  }};
};

#undef PELKO_PATCH_DETAIL_FIELDS

template <>
struct Fields<PatchAssociationDetail> {
  using T = PatchAssociationDetail;
  static constexpr std::array<FieldEntry<T>, 10> table{{
      F<T, &T::ID>("_id"),
      F<T, &T::IsLatest>("is_latest"),
      F<T, &T::V4PID>("v4_pid"),
      F<T, &T::V4Signatures>("v4_signatures"),
      F<T, &T::PatchID>("patch_id"),
      F<T, &T::Title>("title"),
      F<T, &T::SchemaVersion>("schema_version"),
      F<T, &T::OSDeny>("os_deny"),
      F<T, &T::ChannelPattern>("channel_pattern"),
      F<T, &T::Arch>("arch"),
  }};
};

template <>
struct Fields<TarvinEntryPatchSystem> {
  using T = TarvinEntryPatchSystem;
  static constexpr std::array<FieldEntry<T>, 6> table{{
      F<T, &T::Header>("header"),
      {"patch_system_aggregation",
       [](Decoder& d, od::value& v, T& r) { return d.ReadSystemMap(v, r.PatchSystemAggregation); },
       [](T& r) { r.PatchSystemAggregation.clear(); }},
      {"patch_aggregations",
       [](Decoder& d, od::value& v, T& r) { return d.ReadAppMap(v, r.PatchAggregation); },
       [](T& r) { r.PatchAggregation.clear(); }},
      {"patch_associations",
       [](Decoder& d, od::value& v, T& r) { return d.ReadAssociationMap(v, r.PatchAssociation); },
       [](T& r) { r.PatchAssociation.clear(); }},
      {"patch_associations_1.1",
       [](Decoder& d, od::value& v, T& r) { return d.ReadAssociationMap(v, r.PatchAssociationV1_1); },
       [](T& r) { r.PatchAssociationV1_1.clear(); }},
      {"patch_associations_1.2",
       [](Decoder& d, od::value& v, T& r) { return d.ReadAssociationMap(v, r.PatchAssociationV1_2); },
       [](T& r) { r.PatchAssociationV1_2.clear(); }},
  }};
};

template <>
struct Fields<CatalogueFile> {
  static constexpr std::array<FieldEntry<CatalogueFile>, 1> table{{
      F<CatalogueFile, &CatalogueFile::Tarvin>("tarvin"),
  }};
};

// Index just past the end of the JSON object starting at `start`, or npos when the
// text ends first. Brackets are only counted; the parse that follows judges them.
std::size_t FirstValueEnd(std::string_view text, std::size_t start) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// One decode of the first `length` bytes of `data`, whose allocation reaches at least
// SIMDJSON_PADDING bytes further.
utils::Result<CatalogueFile> DecodePrefix(const char* data, std::size_t length, std::size_t capacity,
                                          const CatalogueParts& parts) {
  od::parser parser;
  od::document document;
  if (auto error = parser.iterate(data, length, capacity).get(document)) {
    return utils::Fail("{}", simdjson::error_message(error));
  }
  od::object object;
  if (auto error = document.get_object().get(object)) {
    return utils::Fail("{}", simdjson::error_message(error));
  }
  Decoder decoder(data + length, parts);
  CatalogueFile file;
  if (!decoder.ReadFields(object, file)) return utils::Fail("{}", decoder.Message());
  return file;
}

utils::Result<CatalogueFile> DecodePadded(const char* data, std::size_t length, std::size_t capacity,
                                          const CatalogueParts& parts) {
  const std::string_view text(data, length);
  std::size_t start = 0;
  while (start < length && IsJsonSpace(text[start])) ++start;
  if (start == length) return utils::Fail("no JSON value found");
  if (text[start] != '{') {
    const char first = text[start];
    if (std::string_view("[\"tfn-0123456789").find(first) == std::string_view::npos) {
      return utils::Fail("the top-level value is not an object");
    }
    return utils::Fail("the top-level value is not an object but {}", KindOf(first));
  }
  auto whole = DecodePrefix(data, length, capacity, parts);
  if (whole) return whole;
  // Anything after the first value must not affect the read; the whole text is parsed
  // first only because such trailing data is rare and finding the value's end costs a
  // second pass over the file.
  const std::size_t end = FirstValueEnd(text, start);
  if (end == std::string_view::npos) return whole;
  std::size_t rest = end;
  while (rest < length && IsJsonSpace(text[rest])) ++rest;
  if (rest == length) return whole;
  return DecodePrefix(data, end, capacity, parts);
}

// A file that cannot be mapped (a pipe, say) read whole into a buffer with simdjson's
// padding after it.
struct LoadedFile {
  simdjson::padded_string buffer;
  std::size_t length = 0;
};

struct LoadFault {
  bool open;  // false: a read failure after the file was opened
  utils::Fault error;
};

std::expected<LoadedFile, LoadFault> LoadFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    return std::unexpected(LoadFault{
        true, utils::Fault(fmt::format("open {}: {}", name,
                                       code != 0 ? utils::SystemErrorText(code) : "cannot be opened"))});
  }
  std::error_code ec;
  const auto expected = std::filesystem::file_size(path, ec);
  std::size_t capacity = ec ? 1 << 16 : static_cast<std::size_t>(expected) + 1;
  LoadedFile loaded{simdjson::padded_string(capacity), 0};
  while (true) {
    if (loaded.buffer.data() == nullptr) {
      return std::unexpected(LoadFault{false, utils::Fault(fmt::format("read {}: out of memory", name))});
    }
    in.read(loaded.buffer.data() + loaded.length, static_cast<std::streamsize>(capacity - loaded.length));
    loaded.length += static_cast<std::size_t>(in.gcount());
    if (in.bad()) {
      return std::unexpected(LoadFault{false, utils::Fault(fmt::format("read {}: {}", name, utils::SystemErrorText(errno)))});
    }
    if (in.eof()) break;
    // The file grew while being read, or its size was unknown: make room and go on.
    capacity *= 2;
    simdjson::padded_string larger(capacity);
    if (larger.data() != nullptr) std::memcpy(larger.data(), loaded.buffer.data(), loaded.length);
    loaded.buffer = std::move(larger);
  }
  // Bytes between the data and the allocation's end are read by the parser as padding.
  std::memset(loaded.buffer.data() + loaded.length, 0, capacity - loaded.length);
  return loaded;
}

struct Messages {
  const char* open;
  const char* parse;
};
constexpr Messages kCatalogueMessages{"cannot open JSON file", "cannot parse JSON"};
constexpr Messages kAssociationMessages{"cannot open patch association JSON file",
                                        "cannot parse patch association JSON"};

utils::Result<CatalogueFile> ReadCatalogue(const std::filesystem::path& path, const CatalogueParts& parts,
                                           const Messages& messages) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    return utils::Wrap(utils::Fault(fmt::format("open {}: {}", path.string(), utils::SystemErrorText(EISDIR))),
                       "{}", messages.open);
  }
  // Mapping spares copying the whole file into a fresh buffer, which on a catalogue of
  // hundreds of megabytes costs more than parsing it.
  if (std::filesystem::is_regular_file(status)) {
    auto mapped = utils::MappedFile::Open(path, simdjson::SIMDJSON_PADDING);
    if (mapped) {
      auto file = DecodePadded(mapped->data(), mapped->size(), mapped->size() + simdjson::SIMDJSON_PADDING, parts);
      if (!file) return utils::Wrap(file.error(), "{}", messages.parse);
      return file;
    }
    if (mapped.error().message() == "open") {
      const utils::Fault* cause = mapped.error().cause();
      return utils::Wrap(utils::Fault(fmt::format("open {}: {}", path.string(), cause ? cause->text() : "")),
                         "{}", messages.open);
    }
  }
  auto loaded = LoadFile(path);
  if (!loaded) {
    if (loaded.error().open) return utils::Wrap(loaded.error().error, "{}", messages.open);
    return utils::Wrap(loaded.error().error, "{}", messages.parse);
  }
  auto file = DecodePadded(loaded->buffer.data(), loaded->length,
                           loaded->buffer.size() + simdjson::SIMDJSON_PADDING, parts);
  if (!file) return utils::Wrap(file.error(), "{}", messages.parse);
  return file;
}

}  // namespace

utils::Result<CatalogueFile> decodeCatalogue(std::string_view json, const CatalogueParts& parts) {
  simdjson::padded_string padded(json);
  return DecodePadded(padded.data(), json.size(), json.size() + simdjson::SIMDJSON_PADDING, parts);
}

utils::Result<CatalogueFile> readSystemCatalogue(const std::filesystem::path& path, const OSPatchKeep& keep) {
  CatalogueParts parts;
  parts.System = true;
  parts.KeepSystem = keep;
  return ReadCatalogue(path, parts, kCatalogueMessages);
}

utils::Result<CatalogueFile> readAppCatalogue(const std::filesystem::path& path) {
  CatalogueParts parts;
  parts.App = true;
  return ReadCatalogue(path, parts, kCatalogueMessages);
}

utils::Result<CatalogueFile> readAssociationCatalogue(const std::filesystem::path& path) {
  CatalogueParts parts;
  parts.Associations = true;
  return ReadCatalogue(path, parts, kAssociationMessages);
}

}  // namespace pelko
