// Randomised inputs for the catalogue decoder, with fixed seeds so a failure repeats.
// Well-formed documents must decode to the values they were built from; mangled ones
// must never crash, and whether they are accepted is checked against Python's json
// module reading the same bytes.

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "catalogue/catalogue_reader.h"
#include "catalogue/windowed_catalogue.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

// Builds random JSON text together with the values it must decode to. Record and StringList fill
// the caller's objects while Quote, Key, Space and Object vary only the spelling: escapes, letter
// case, whitespace, member order and unknown members. All draws come from one engine, so adding or
// removing a single draw changes every document after it for that seed.
class Generator {
 public:
  // The standard fixes the output of mt19937 but not how uniform_int_distribution or shuffle use
  // it, so a seed repeats the same documents only with the same standard library.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Both ends are included, and lo must not exceed hi; callers that index a container pass size -
  // 1 and so need it to be non-empty.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }

  // Text drawn from ASCII, two- to four-byte UTF-8 and the characters JSON must escape.
  std::string Text() {
    // Each piece is made of whole characters, so any concatenation is valid UTF-8. Quote depends
    // on this when it takes a character's length from its first byte.
    static const std::vector<std::string> pieces = {
        "a", "Z", "0", " ", "-", "_", "/", ".", "\"", "\\", "\n", "\t", "\x01", "\x1f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "KB5034441", "x64", "Windows"};
    std::string out;
    // Zero pieces is a possible draw, so empty strings are covered too.
    for (int n = Int(0, 8); n > 0; --n) out += pieces[Int(0, static_cast<int>(pieces.size()) - 1)];
    return out;
  }

  // `text` as a JSON string literal, escaping optional characters at random.
  std::string Quote(const std::string& text) {
    // Needs valid UTF-8 input. The loop takes one whole character per step, so an escape never
    // splits a multi-byte sequence.
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3 and 0xF0 means 4. A
      // cut-off sequence would make the view below run past the end of the text.
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      std::string_view ch(text.data() + i, len);
      const std::uint32_t cp = CodePoint(ch);
      // Quotes, backslashes and control characters are handled before the random branches because
      // JSON forbids them raw in a string. Only the form of the escape may vary for them, not
      // whether there is one.
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += Chance(50) ? "\\\\" : "\\u005c";
      } else if (c == '\n') {
        out += Chance(50) ? "\\n" : "\\u000A";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else if (Chance(20)) {
        if (cp >= 0x10000) {
          // Code points above 0xFFFF need a surrogate pair. For 0x1F600, v is 0xF600; its top bits
          // 0x3D give D83D and its low ten bits 0x200 give DE00. The two halves use different hex
          // letter case, so both spellings are exercised.
          const std::uint32_t v = cp - 0x10000;
          out += fmt::format("\\u{:04X}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
          out += fmt::format("\\u{:04x}", cp);
        }
      } else if (c == '/' && Chance(50)) {
        // JSON allows a slash to be written with or without a backslash, and both must decode to
        // the same character.
        out += "\\/";
      } else {
        out += ch;
      }
      i += len;
    }
    return out + "\"";
  }

  // A key written in random letter case.
  std::string Key(std::string_view key) {
    std::string out(key);
    // About a third of the keys get mixed case, and Quote may also escape letters in them. The
    // round-trip test therefore holds only if the decoder unescapes keys and matches them without
    // regard to case.
    if (Chance(30)) {
      for (char& c : out) {
        if (c >= 'a' && c <= 'z' && Chance(50)) c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return Quote(out);
  }

  std::string Space() {
    // The empty string is listed twice, so a third of the draws add no whitespace.
    static const char* spaces[] = {"", "", " ", "\n", "\t", "\r\n  "};
    return spaces[Int(0, 5)];
  }

  // Any JSON value, for keys nobody reads.
  std::string Junk(int depth) {
    // Past depth 3 only the scalar cases 0 to 3 can be drawn, which ends the recursion.
    switch (Int(0, depth > 3 ? 3 : 5)) {
      case 0: return Quote(Text());
      // The suffix turns an integer into a fraction with an exponent, such as 12 into 12.25e+3.
      case 1: return std::to_string(Int(-100000, 100000)) + (Chance(30) ? ".25e+3" : "");
      case 2: return Chance(50) ? "true" : (Chance(50) ? "false" : "null");
      // Too large for any 64-bit integer, so a reader that converts numbers under keys it ignores
      // would stumble here.
      case 3: return "123456789012345678901234567890";
      case 4: {
        std::string out = "[";
        // n counts down, so n > 1 means another element follows and the last one gets no comma.
        for (int n = Int(0, 3); n > 0; --n) out += Junk(depth + 1) + (n > 1 ? "," : "");
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = Int(0, 3); n > 0; --n) {
          // Keys here may be empty or repeated, which does no harm because nothing compares the
          // contents of junk.
          out += Quote(Text()) + ":" + Junk(depth + 1) + (n > 1 ? "," : "");
        }
        return out + "}";
      }
    }
  }

  // Members joined into an object, in random order, with unknown keys mixed in.
  std::string Object(std::vector<std::string> members) {
    // The zz_ prefix keeps a random key from matching a member the decoder reads, which would
    // change the expected values.
    for (int n = Int(0, 2); n > 0; --n) members.push_back(Quote("zz_" + Text()) + ":" + Junk(0));
    // Each string is already a complete key and value, so any order gives the same object.
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{" + Space();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += "," + Space();
      out += members[i];
    }
    return out + Space() + "}";
  }

  std::string StringList(std::vector<std::string>& values) {
    std::string out = "[";
    for (int n = Int(0, 3); n > 0; --n) {
      // The raw text is stored first and its quoted form written from it, so the expected list and
      // the JSON keep the same order and content.
      values.push_back(Text());
      out += Quote(values.back()) + (n > 1 ? "," : "");
    }
    return out + "]";
  }

  // A record with random values, its JSON text, and what decoding it must give.
  std::string Record(OSPatchDetail& r) {
    // The caller must pass a freshly constructed record. A member left out below leaves its field
    // untouched, and the test then expects the decoder to give that same default.
    std::vector<std::string> members;
    auto text = [&](std::string_view key, std::string& field) {
      if (Chance(15)) return;
      field = Text();
      members.push_back(Key(key) + ":" + Space() + Quote(field));
    };
    text("_id", r.ID);
    text("title", r.Title);
    text("product_name", r.ProductName);
    text("release_date", r.ReleaseDate);
    text("vendor", r.Vendor);
    text("category", r.Category);
    text("tag", r.Tag);
    if (Chance(85)) {
      // Widened before the multiplication: 2^30 times 4096 is 2^42, which overflows an int. Small
      // negative numbers are drawn as well.
      r.KBID = static_cast<std::int64_t>(Int(-5, 1 << 30)) * (Chance(10) ? 4096 : 1);
      members.push_back(Key("kb_id") + ":" + std::to_string(r.KBID));
    }
    if (Chance(85)) members.push_back(Key("os_info") + ":" + StringList(r.OSInfo));
    if (Chance(85)) members.push_back(Key("architectures") + ":" + StringList(r.Architectures));
    // The null only has to be accepted; Severity in the expected record is not set, and ExpectSame
    // does not compare it.
    if (Chance(10)) members.push_back(Key("severity") + ":null");
    if (Chance(85)) {
      // The nested object is collected separately so that Object can shuffle it and add unknown
      // keys inside it as well.
      std::vector<std::string> link;
      auto linkText = [&](std::string_view key, std::string& field) {
        if (Chance(15)) return;
        field = Text();
        link.push_back(Key(key) + ":" + Quote(field));
      };
      linkText("link", r.DownloadLink.Link);
      linkText("architecture", r.DownloadLink.Architecture);
      linkText("sha1", r.DownloadLink.SHA1);
      members.push_back(Key("download_link") + ":" + Object(link));
    }
    return Object(members);
  }

  std::mt19937& rng() { return rng_; }

 private:
  // Removes the length marker from the lead byte and appends six bits from each following byte. E2
  // 82 AC gives 0x2, 0x02 and 0x2C, which join to 0x20AC. The view must hold exactly one
  // character, as Quote passes it.
  static std::uint32_t CodePoint(std::string_view ch) {
    // The step through unsigned char stops bytes from 0x80 up being sign-extended where char is
    // signed.
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(ch[i])); };
    switch (ch.size()) {
      case 1: return b(0);
      case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
  }

  std::mt19937 rng_;
};

// Uses EXPECT rather than ASSERT so that one failing record reports all its differing fields
// together. The context is the whole document, enough to replay the case alone.
void ExpectSame(const OSPatchDetail& want, const OSPatchDetail& got, const std::string& context) {
  EXPECT_EQ(got.ID, want.ID) << context;
  EXPECT_EQ(got.KBID, want.KBID) << context;
  EXPECT_EQ(got.Title, want.Title) << context;
  EXPECT_EQ(got.ProductName, want.ProductName) << context;
  EXPECT_EQ(got.ReleaseDate, want.ReleaseDate) << context;
  EXPECT_EQ(got.Vendor, want.Vendor) << context;
  EXPECT_EQ(got.Category, want.Category) << context;
  EXPECT_EQ(got.Tag, want.Tag) << context;
  EXPECT_EQ(got.OSInfo, want.OSInfo) << context;
  EXPECT_EQ(got.Architectures, want.Architectures) << context;
  EXPECT_EQ(got.DownloadLink.Link, want.DownloadLink.Link) << context;
  EXPECT_EQ(got.DownloadLink.Architecture, want.DownloadLink.Architecture) << context;
  EXPECT_EQ(got.DownloadLink.SHA1, want.DownloadLink.SHA1) << context;
}

CatalogueParts SystemParts() {
  CatalogueParts parts;
  parts.System = true;
  return parts;
}

// Builds a catalogue of random records; `records` receives what each key must decode to.
std::string Catalogue(Generator& g, std::vector<std::pair<std::string, OSPatchDetail>>& records) {
  std::vector<std::string> entries;
  for (int e = g.Int(1, 2); e > 0; --e) {
    std::vector<std::string> members;
    for (int n = g.Int(0, 4); n > 0; --n) {
      OSPatchDetail record;
      // The running count makes every key unique across all entries of the document, even when the
      // random text repeats or is empty. The tests rely on this to count records and to find each
      // one by key.
      const std::string key = fmt::format("{}-{}", records.size(), g.Text());
      members.push_back(g.Quote(key) + ":" + g.Record(record));
      records.emplace_back(key, std::move(record));
    }
    // The map is joined by hand because Object would mix in zz_ members, and here those would be
    // read as extra records and upset the count.
    std::string map = "{";
    for (std::size_t i = 0; i < members.size(); ++i) map += (i > 0 ? "," : "") + members[i];
    entries.push_back(g.Object({g.Key("patch_system_aggregation") + ":" + map + "}"}));
  }
  std::string tarvin = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) tarvin += (i > 0 ? "," : "") + entries[i];
  return g.Space() + g.Object({g.Key("tarvin") + ":" + tarvin + "]"}) + g.Space();
}

TEST(CatalogueFuzz, WellFormedDocumentsDecodeToTheValuesTheyWereBuiltFrom) {
  Generator g(20240123);
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::pair<std::string, OSPatchDetail>> records;
    const std::string json = Catalogue(g, records);
    auto file = decodeCatalogue(json, SystemParts());
    ASSERT_TRUE(file) << file.error().text() << "\n" << json;
    std::size_t found = 0;
    // An equal total, together with finding each unique key below, shows that no record was lost
    // and none was invented.
    for (const auto& entry : file->Tarvin) found += entry.PatchSystemAggregation.size();
    ASSERT_EQ(found, records.size()) << json;
    for (const auto& [key, want] : records) {
      const OSPatchDetail* got = nullptr;
      // The list of expected records does not say which entry holds a key, so all entries are
      // searched.
      for (const auto& entry : file->Tarvin) {
        if (const auto* r = entry.PatchSystemAggregation.Find(key)) got = r;
      }
      ASSERT_NE(got, nullptr) << key << "\n" << json;
      ExpectSame(want, *got, json);
      // EXPECT failures do not stop the test, so without this return one decoder fault could print
      // thousands of documents.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Lets inputs holding newlines or invalid UTF-8 travel as one text line each.
std::string Base64(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // Zero, one or two bytes remain after the loop.
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" gives TWFu.
    const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (i + 1 == data.size()) {
    // One left-over byte fills two characters and the rest is padding: "M" gives TQ==.
    const std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    // Two left-over bytes fill three characters: "Ma" gives TWE=.
    const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Applies one to four small edits. The result may still be valid JSON, so callers must not assume
// it is broken.
std::string Mutate(Generator& g, std::string text) {
  static const std::string bytes = "{}[]\",:\\ 0123456789.eE-+tfnulx\x01\x7f\xc3\xff";
  // The empty check matters because a truncation at position 0 leaves nothing, and the next draw
  // would have the range 0 to -1.
  for (int n = g.Int(1, 4); n > 0 && !text.empty(); --n) {
    const std::size_t at = static_cast<std::size_t>(g.Int(0, static_cast<int>(text.size()) - 1));
    switch (g.Int(0, 4)) {
      case 0: text.erase(at, 1); break;
      case 1: text.insert(at, 1, bytes[g.Int(0, static_cast<int>(bytes.size()) - 1)]); break;
      case 2: text[at] = bytes[g.Int(0, static_cast<int>(bytes.size()) - 1)]; break;
      case 3: text.resize(at); break;
      default: {
        const std::size_t len = static_cast<std::size_t>(g.Int(1, 12));
        // Repeats up to 12 bytes in place: "abcd" with at 1 and len 2 becomes "abcbcd". Near the
        // end substr returns fewer bytes.
        text.insert(at, text.substr(at, len));
      }
    }
  }
  return text;
}

// Faults of our reading rules rather than of JSON syntax.
bool IsTypeFault(const std::string& message) {
  // Depends on the wording of the decoder's messages: "expected an object" counts as a type fault,
  // "expected a value" as a syntax fault. Rewording those messages moves inputs from one group to
  // the other.
  return message.find("expected a") != std::string::npos && message.find("expected a value") == std::string::npos;
}

TEST(CatalogueFuzz, MangledDocumentsNeverCrashAndAgreeWithPythonJson) {
  Generator g(77);
  test::TempDir dir;
  // Inputs and outcomes are parallel lists. They are collected first so that a single Python
  // process can judge them all, and index i must mean the same document in both lists and in
  // Python's output.
  std::vector<std::string> inputs;
  std::vector<std::string> outcomes;  // "ok", "type" or "syntax"
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::pair<std::string, OSPatchDetail>> records;
    std::string json = Mutate(g, Catalogue(g, records));
    if (g.Chance(20)) json += g.Junk(0);  // trailing data
    auto file = decodeCatalogue(json, SystemParts());
    inputs.push_back(json);
    if (file) {
      outcomes.push_back("ok");
    } else {
      ASSERT_FALSE(file.error().text().empty());
      outcomes.push_back(IsTypeFault(file.error().text()) ? "type" : "syntax");
    }
  }

#ifdef _WIN32
  GTEST_SKIP() << "every input decoded without a crash; the oracle, python3, is a program of the Linux side";
#endif
  // Python reads the first value of each input; "1" when it is an object, "0" otherwise.
  const auto listPath = dir / "inputs.txt";
  {
    std::string list;
    // Every input yields a line, even an empty one, so the verdicts stay in step with the inputs.
    for (const auto& input : inputs) list += Base64(input) + "\n";
    test::WriteFile(listPath, list);
  }
  const auto scriptPath = dir / "oracle.py";
  // Three steps align Python with JSON as tested here. parse_constant raises on NaN and Infinity,
  // which Python accepts by default. raw_decode stops after the first value, so trailing data is
  // ignored, but it does not skip leading whitespace, hence the lstrip. Invalid bytes survive
  // decoding through surrogateescape and are then refused by the strict encode, which covers only
  // the part that was read.
  test::WriteFile(scriptPath, R"(import base64, json, sys
dec = json.JSONDecoder(parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))
for line in open(sys.argv[1]):
    data = base64.b64decode(line.strip())
    text = data.decode('utf-8', 'surrogateescape')
    stripped = text.lstrip(' \t\n\r')
    try:
        value, end = dec.raw_decode(stripped)
        stripped[:end].encode('utf-8')
        print(1 if isinstance(value, dict) else 0)
    except (ValueError, UnicodeEncodeError, RecursionError):
        print(0)
)");
  FILE* pipe = popen(fmt::format("python3 '{}' '{}'", scriptPath.string(), listPath.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string verdicts;
  char buffer[4096];
  // Reads to the end of the output before pclose, so the script can finish writing whatever the
  // number of verdicts.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) verdicts.append(buffer, n);
  // A missing python3 or an exception the script does not catch gives a non-zero status and fails
  // the test here.
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream lines(verdicts);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string verdict;
    // The line is read for every outcome, including "type", which is not compared: Python knows
    // nothing of the field types the decoder expects.
    ASSERT_TRUE(std::getline(lines, verdict)) << "python gave " << i << " verdicts";
    const bool pythonAccepts = verdict == "1";
    if (outcomes[i] == "ok") {
      ++accepted;
      EXPECT_TRUE(pythonAccepts) << "accepted malformed input: " << inputs[i];
    } else if (outcomes[i] == "syntax") {
      // Only the kind of outcome was kept, so the input is decoded again to show the message, and
      // only when the check fails.
      EXPECT_FALSE(pythonAccepts) << "refused well-formed input: " << inputs[i] << "\n"
                                  << decodeCatalogue(inputs[i], SystemParts()).error().text();
    }
  }
  // The mutations must leave a fair share readable, or the agreement above proves little.
  EXPECT_GT(accepted, inputs.size() / 10);
}

// Everything a read gives, as text, so two reads compare in one assertion.
std::string Dump(const CatalogueFile& file) {
  // The text follows the iteration order of entries and maps, so two reads holding the same
  // records in a different order do not compare equal.
  std::string out;
  for (const auto& entry : file.Tarvin) {
    const Header& h = entry.Header;
    out += fmt::format("entry [{}|{}|{}|{}|{}|{}|{}]\n", h.Name, h.Timestamp, h.Time, h.Copyright, h.Version,
                       h.SchemaVersion, h.Description);
    for (const auto& [key, r] : entry.PatchSystemAggregation) {
      out += fmt::format("  os {} [{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}]\n", key, r.ID, r.KBID, r.Title,
                         r.ProductName, r.ReleaseDate, r.Vendor, r.Category, r.Tag, r.Severity,
                         fmt::join(r.OSInfo, ";"), fmt::join(r.Architectures, ";"), r.DownloadLink.Link,
                         r.DownloadLink.Architecture, r.DownloadLink.SHA1);
    }
    for (const auto& [key, r] : entry.PatchAggregation) {
      out += fmt::format("  app {} [{}|{}|{}|{}]\n", key, r.ID, r.Title, r.Signature, r.DownloadLinks.size());
    }
    // The three association maps share a type, so each gets its own label; a record that lands in
    // the wrong map then changes the text.
    const std::pair<const char*, const CatalogueMap<PatchAssociationDetail>*> associations[] = {
        {"a", &entry.PatchAssociation}, {"a1.1", &entry.PatchAssociationV1_1}, {"a1.2", &entry.PatchAssociationV1_2}};
    for (const auto& [name, map] : associations) {
      for (const auto& [key, a] : *map) out += fmt::format("  {} {} [{}|{}|{}]\n", name, key, a.ID, a.PatchID, a.Title);
    }
  }
  return out;
}

// The windowed read of `json` with pieces of about `window` bytes.
std::optional<CatalogueFile> Windowed(const std::string& json, const CatalogueParts& parts, std::size_t window) {
  return decoding::DecodeCatalogueInWindows(json, parts, {}, window);
}

Result<CatalogueFile> Whole(const std::string& json, const CatalogueParts& parts) {
  // simdjson may read past the end of the document, so the copy carries SIMDJSON_PADDING spare
  // bytes and the call is told the full capacity. The copy is gone on return, so the result must
  // not point into it.
  simdjson::padded_string padded(json);
  return decoding::DecodeWholeCatalogue(padded.data(), json.size(), json.size() + simdjson::SIMDJSON_PADDING, parts);
}

// The windowed read either declines or gives exactly what the whole-document read gives, for
// any window: cuts between every pair of members, records longer than the window, keys in
// another case, mangled text and trailing data.
TEST(CatalogueFuzz, WindowedReadsAgreeWithTheWholeDocumentRead) {
  Generator g(4242);
  const std::size_t windows[] = {1, 24, 160, decoding::kWindowBytes};
  // Counts, for each window size, the well-formed documents read in windows. Half of the 1500
  // rounds are well-formed, so each size needs more than 187. A size never taken reads as 0 and
  // fails that check.
  std::map<std::size_t, int> taken;
  int wellFormed = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::pair<std::string, OSPatchDetail>> records;
    std::string json = Catalogue(g, records);
    // Odd rounds are mangled and even ones left intact, while trailing junk may follow either
    // kind.
    const bool mangled = round % 2 == 1;
    if (mangled) json = Mutate(g, json);
    if (g.Chance(10)) json += g.Junk(0);
    if (!mangled) ++wellFormed;
    const auto whole = Whole(json, SystemParts());
    for (const std::size_t window : windows) {
      const auto windowed = Windowed(json, SystemParts(), window);
      // Declining is always allowed, whatever the whole read says; only an accepted read is held
      // to the comparison.
      if (!windowed) continue;
      if (!mangled) ++taken[window];
      // The rule runs one way: when the whole read refuses a document, every window size must have
      // declined it.
      ASSERT_TRUE(whole) << "window " << window << " accepted what the whole read refuses: "
                         << whole.error().text() << "\n" << json;
      ASSERT_EQ(Dump(*windowed), Dump(*whole)) << "window " << window << "\n" << json;
    }
  }
  // Keys in random letter case leave many documents to the whole read; the rest must be read
  // in windows, or the agreement above proves little.
  for (const std::size_t window : windows) EXPECT_GT(taken[window], wellFormed / 4) << "window " << window;
}

// Every map kind and the members around them, cut at every possible window size: repeated
// record keys across pieces, refused records, cut-like text inside strings and nested objects,
// null and empty maps, unknown members, trailing data.
TEST(CatalogueFuzz, WindowedReadsOfEveryMapKindAgreeForEveryWindowSize) {
  const std::string json = R"( {"zz":{"a":"},\"k\":{"}, "tarvin" : [
  {"header":{"name":"first","timestamp":7,"description":"x"},
   "patch_system_aggregation":{
     "k1":{"_id":"one","kb_id":1,"title":"has },\"k9\":{ inside","download_link":{"link":"L1"},"zz":{"q":1}},
     "k2" : {"_id":"two","kb_id":2,"download_link":{"link":"L2","sha1":"s"},"os_info":["a","b"]},
     "k3":{"_id":"three","kb_id":3},
     "k1":{"_id":"one again","kb_id":11},
     "k\u0034":{"_id":"four","kb_id":4},
     "k2":{"_id":"two refused","kb_id":-2}
   },
   "patch_aggregations":{"10":{"_id":10,"title":"app","signature":"S","download_links":[{"link":"a"},{"link":"b"}]},
                         "11":null},
   "patch_associations":{"1":{"_id":1,"patch_id":10,"title":"t"},"2":{"_id":2,"patch_id":11}},
   "patch_associations_1.1":null,
   "patch_associations_1.2":{},
   "other":[{"}":"},\"x\":{"}]},
  {"patch_system_aggregation":{"k5":{"_id":"five","kb_id":5}}},
  {}
 ]} trailing {"tarvin":[]} )";
  CatalogueParts parts;
  parts.System = true;
  // Refuses the second k2, whose kb_id is -2, so the filter meets a key that was already stored
  // from an earlier record.
  parts.KeepSystem = [](std::string_view, const OSPatchDetail& r) { return r.KBID >= 0; };
  parts.App = true;
  parts.Associations = true;
  // Keeps association 1, which points to patch 10, and refuses association 2, which points to
  // patch 11.
  parts.KeepAssociation = [](std::string_view, const PatchAssociationDetail& a) { return a.PatchID == 10; };
  const auto whole = Whole(json, parts);
  ASSERT_TRUE(whole) << whole.error().text();
  const std::string want = Dump(*whole);
  // What the whole read gives, spelled out once, so both reads cannot be wrong together.
  EXPECT_NE(want.find("os k3 [three|3|"), std::string::npos) << want;
  // When a key repeats, the later record replaces the earlier one, even if a window boundary falls
  // between them.
  EXPECT_NE(want.find("os k1 [one again|11|"), std::string::npos) << want;
  EXPECT_EQ(want.find("os k2 "), std::string::npos) << want;  // the later, refused k2 drops the earlier
  EXPECT_NE(want.find("os k4 [four|4|"), std::string::npos) << want;
  EXPECT_NE(want.find("app 10 [10|app|S|2]"), std::string::npos) << want;
  EXPECT_NE(want.find("a 1 [1|10|t]"), std::string::npos) << want;
  EXPECT_EQ(want.find("a 2 "), std::string::npos) << want;
  int taken = 0;
  // Starts at one byte and ends just above the document's length, so the last sizes can hold the
  // whole text in one piece.
  for (std::size_t window = 1; window <= json.size() + 1; ++window) {
    const auto windowed = Windowed(json, parts, window);
    if (!windowed) continue;
    ++taken;
    ASSERT_EQ(Dump(*windowed), want) << "window " << window;
  }
  // Windows that decline are skipped above, so without this floor the loop could pass having
  // compared nothing.
  EXPECT_GT(taken, static_cast<int>(json.size()) / 2);
}

}  // namespace
}  // namespace pelko
