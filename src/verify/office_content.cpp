/*
 * Examines the entries of an Office archive as they stream past and turns what they held into
 * report lines. OfficeArchiveCheck passes the bytes to ZipStreamCheck, which reports to State:
 * Begin sorts an entry by name, Data counts its bytes and collects config.xml, and End records the
 * findings of an intact entry. ReadOfficeConfig parses the collected config.xml with a small tag
 * reader. Feed the whole archive first and then call Finish once, as it moves the findings out.
 * OfficeLines needs only those findings, and holds the data files against the version, edition and
 * languages the config names.
 */
#include "verify/office_content.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "console/display_text.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "verify/zip_check.h"

namespace pelko::verify {
namespace {

// The writer's config.xml runs to a few hundred bytes; the cap keeps a hostile one from
// growing memory.
constexpr std::size_t kMaxConfigSize = std::size_t{1} << 20;
// Lower case, to match the lower-cased entry names. The final slash keeps a name such as
// "office/data.txt" out.
constexpr std::string_view kDataFolder = "office/data/";

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Covers only ASCII name characters. Any other letter ends the name early, and TakeTag then
// refuses the tag.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

// Returns the number skipped, because TakeTag must know whether a blank came before an attribute.
std::size_t SkipSpaces(std::string_view& rest) {
  std::size_t skipped = 0;
  while (skipped < rest.size() && IsXmlSpace(rest[skipped])) ++skipped;
  rest.remove_prefix(skipped);
  return skipped;
}

// An empty result means that rest does not start with a name character; rest is then unchanged.
std::string_view TakeName(std::string_view& rest) {
  std::size_t length = 0;
  while (length < rest.size() && IsNameChar(rest[length])) ++length;
  std::string_view name = rest.substr(0, length);
  rest.remove_prefix(length);
  return name;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An attribute value with XML's entities decoded.
Result<std::string> DecodeValue(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    // Without an ampersand amp is npos, and substr takes all that remains.
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
    const std::size_t semi = raw.find(';');
    // Keeps a stray & from pairing with a semicolon far behind it. The longest reference without
    // leading zeros, #x10FFFF, has 8 characters.
    if (semi == std::string_view::npos || semi > 12) return Fail("an & that starts no entity");
    std::string_view name = raw.substr(0, semi);
    raw.remove_prefix(semi + 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool named = false;
    for (const auto& [entity, c] : kNamed) {
      if (name == entity) {
        out += c;
        named = true;
      }
    }
    if (named) continue;
    if (!name.starts_with('#')) return Fail("unknown entity &{};", name);
    name.remove_prefix(1);
    // "&#65;" is read in base 10 and "&#x41;" in base 16, and both give "A". A capital X is not a
    // base mark and fails as a bad digit.
    const int base = name.starts_with('x') ? 16 : 10;
    if (base == 16) name.remove_prefix(1);
    if (name.empty()) return Fail("a character reference without digits");
    char32_t cp = 0;
    for (char c : name) {
      const int digit = HexValue(c);
      // HexValue also accepts a to f, so the comparison with base is what refuses them in a
      // decimal reference.
      if (digit < 0 || digit >= base) return Fail("a character reference with a bad digit");
      cp = cp * static_cast<char32_t>(base) + static_cast<char32_t>(digit);
      // Tested after each digit, so cp is at most 0x10FFFF when it is next multiplied and cannot
      // wrap round to a valid value.
      if (cp > 0x10FFFF) return Fail("a character reference beyond Unicode");
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail("a character reference to no character");
    text::AppendUtf8(out, cp);
  }
  return out;
}

// TakeTag refuses a repeated attribute, so the first match in Attribute is the only one.
struct Tag {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;
  bool Closing = false;
  bool SelfClosing = false;

  // The pointer leads into this Tag and is valid only while the Tag lives and its Attributes are
  // unchanged. Null means absent, which differs from an empty value.
  const std::string* Attribute(std::string_view name) const {
    for (const auto& [key, value] : Attributes) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// One start, end or empty-element tag; `rest` starts at its "<".
Result<Tag> TakeTag(std::string_view& rest) {
  Tag tag;
  rest.remove_prefix(1);
  if (rest.starts_with('/')) {
    tag.Closing = true;
    rest.remove_prefix(1);
  }
  tag.Name = TakeName(rest);
  if (tag.Name.empty()) return Fail("a tag without a name");
  for (;;) {
    // For a="1"b="2" the count is 0 at b, and the tag is refused as malformed.
    const std::size_t spaces = SkipSpaces(rest);
    if (rest.empty()) return Fail("the tag {} is not closed", tag.Name);
    if (rest.starts_with('>')) {
      rest.remove_prefix(1);
      return tag;
    }
    if (!tag.Closing && rest.starts_with("/>")) {
      rest.remove_prefix(2);
      tag.SelfClosing = true;
      return tag;
    }
    std::string attribute(TakeName(rest));
    // A closing tag may have blanks before its ">" but nothing else, so "</Add/>" ends up here as
    // well.
    if (tag.Closing || spaces == 0 || attribute.empty()) return Fail("the tag {} is malformed", tag.Name);
    SkipSpaces(rest);
    if (!rest.starts_with('=')) return Fail("attribute {} of {} has no value", attribute, tag.Name);
    rest.remove_prefix(1);
    SkipSpaces(rest);
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) {
      return Fail("attribute {} of {} has no quoted value", attribute, tag.Name);
    }
    // Looks for the same quote that opened the value, so the other kind may stand inside. For "64"
    // in its quotes end is 3, and raw takes 2 bytes from index 1.
    const std::size_t end = rest.find(rest[0], 1);
    if (end == std::string_view::npos) return Fail("attribute {} of {} is not closed", attribute, tag.Name);
    const std::string_view raw = rest.substr(1, end - 1);
    rest.remove_prefix(end + 1);
    // Must look at the raw text: a bare < is refused, while &lt; is allowed and becomes one in
    // DecodeValue.
    if (raw.find('<') != std::string_view::npos) {
      return Fail("attribute {} of {} holds a <", attribute, tag.Name);
    }
    auto value = DecodeValue(raw);
    if (!value) return Wrap(value.error(), "attribute {} of {}", attribute, tag.Name);
    if (tag.Attribute(attribute) != nullptr) return Fail("attribute {} of {} given twice", attribute, tag.Name);
    tag.Attributes.emplace_back(std::move(attribute), std::move(*value));
  }
}

// "16.0.1" passes; "16" has no dot, and ".1", "1..2" and "1." lack a digit beside a dot.
// OfficeLines builds paths from the accepted version, so no slash can get into them.
bool IsDottedNumbers(std::string_view text) {
  bool digitBefore = false;
  bool dotSeen = false;
  for (char c : text) {
    if (c == '.') {
      if (!digitBefore) return false;
      dotSeen = true;
      digitBefore = false;
    } else if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return dotSeen && digitBefore;
}

// A language ID becomes part of a file name: a tag of letters, digits and hyphens only.
bool IsLanguageTag(std::string_view text) {
  if (text.empty() || text.size() > 35) return false;
  for (char c : text) {
    // Capitals are refused too; ReadOfficeConfig lowers each ID before it gets here.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A decoded attribute value can hold control characters, for example from "&#27;", so it is
// escaped before it goes into a message.
std::string Shown(std::string_view text) { return console::EscapeControlCharacters(text); }

}  // namespace

// Follows the nesting with a stack of element names. Other elements and attributes are passed over
// as long as they are well formed, but the top must be Configuration, with exactly one Add
// directly inside it.
Result<OfficeConfig> ReadOfficeConfig(std::string_view xml) {
  std::string_view rest = xml;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (rest.starts_with("<?xml")) {
    const std::size_t end = rest.find("?>");
    if (end == std::string_view::npos) return Fail("the XML declaration is not closed");
    rest.remove_prefix(end + 2);
  }
  OfficeConfig config;
  // Names of the elements entered and not yet closed, outermost first; its size is the depth of
  // the next tag.
  std::vector<std::string> open;
  bool topSeen = false;
  bool topClosed = false;
  int adds = 0;
  const std::string* edition = nullptr;
  const std::string* version = nullptr;
  Tag add;
  for (;;) {
    SkipSpaces(rest);
    if (rest.empty()) break;
    // What remains is a tail of xml, so the difference in size is the byte offset, byte-order mark
    // included.
    const std::size_t at = xml.size() - rest.size();
    if (rest[0] != '<') return Fail("text where only elements belong, at byte {}", at);
    if (rest.starts_with("<!--")) {
      // The search starts behind "<!--", so the dashes of "<!-->" cannot both open and close the
      // comment.
      const std::size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos) return Fail("a comment is not closed");
      rest.remove_prefix(end + 3);
      continue;
    }
    // This refuses DOCTYPE as well, so a document cannot define entities and DecodeValue needs
    // only the five named ones.
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      return Fail("markup other than elements and comments, at byte {}", at);
    }
    auto tag = TakeTag(rest);
    if (!tag) return std::unexpected(tag.error());
    if (tag->Closing) {
      if (open.empty() || open.back() != tag->Name) return Fail("</{}> closes no open element", tag->Name);
      open.pop_back();
      // Once the top element is closed, only blanks and comments may follow; another start tag
      // fails below.
      topClosed = open.empty();
      continue;
    }
    if (topClosed) return Fail("a second top element {}", tag->Name);
    if (open.empty() && tag->Name != "Configuration") {
      return Fail("the top element is {}, not Configuration", tag->Name);
    }
    topSeen = true;
    if (open.size() == 1 && tag->Name == "Add") {
      ++adds;
      // Copied because tag ends with this turn of the loop, while the attributes are read after
      // it.
      add = *tag;
    } else if (open.size() == 3 && open[1] == "Add" && open[2] == "Product" && tag->Name == "Language") {
      // Reached only on the path Configuration, Add, Product, Language; a Language anywhere else
      // is ignored.
      const std::string* id = tag->Attribute("ID");
      if (id == nullptr) return Fail("a Language element without ID");
      config.Languages.push_back(text::AsciiLowered(*id));
    }
    if (tag->SelfClosing) {
      // An empty element is not pushed, so the stack is empty here only if it was the top element
      // itself.
      topClosed = open.empty();
    } else {
      open.push_back(tag->Name);
    }
  }
  if (!open.empty()) return Fail("element {} is not closed", open.back());
  if (!topSeen) return Fail("no Configuration element");
  // Languages are collected from each Add but attributes kept from the last one, so a second Add
  // would mix two configurations.
  if (adds != 1) return adds == 0 ? Fail("no Add element") : Fail("{} Add elements, one expected", adds);
  edition = add.Attribute("OfficeClientEdition");
  version = add.Attribute("Version");
  if (edition == nullptr) return Fail("the Add element names no OfficeClientEdition");
  if (*edition != "32" && *edition != "64") {
    return Fail("OfficeClientEdition \"{}\" is neither 32 nor 64", Shown(*edition));
  }
  if (version == nullptr) return Fail("the Add element names no Version");
  if (!IsDottedNumbers(*version)) return Fail("Version \"{}\" is not dotted numbers", Shown(*version));
  if (config.Languages.empty()) return Fail("no Language in the Add element's products");
  for (const auto& language : config.Languages) {
    if (!IsLanguageTag(language)) return Fail("Language ID \"{}\" is not a language tag", Shown(language));
  }
  config.Edition = *edition;
  config.Version = *version;
  return config;
}

// The findings gather over the whole archive, while kind, name, bytes, config and configTooLarge
// describe the current entry and are reset by Begin. The zip member reports to this object by
// pointer, so a State must stay where it was built.
struct OfficeArchiveCheck::State : MemberSink {
  enum class Kind { Other, Setup, Config, Data };

  explicit State(const ZipDirectory& directory) : zip(directory, this) {}

  ZipStreamCheck zip;
  OfficeFindings findings;
  Kind kind = Kind::Other;
  std::string name;
  std::uint64_t bytes = 0;
  std::string config;
  bool configTooLarge = false;

  void Begin(const std::string& entryName, std::uint64_t) override {
    name = text::AsciiLowered(entryName);
    bytes = 0;
    config.clear();
    configTooLarge = false;
    // The full name is compared, so setup.exe and config.xml count only at the top of the archive.
    // A name ending in a slash is a folder, not a data file.
    kind = name == "setup.exe"                                      ? Kind::Setup
           : name == "config.xml"                                   ? Kind::Config
           : name.starts_with(kDataFolder) && !name.ends_with('/') ? Kind::Data
                                                                    : Kind::Other;
  }

  void Data(std::string_view piece) override {
    // Counted before the early return, because setup.exe and the data files are judged by their
    // size alone.
    bytes += piece.size();
    if (kind != Kind::Config || configTooLarge) return;
    // Tested before appending, so the buffer stays within the cap. After that the entry's bytes
    // are counted but no longer kept.
    if (config.size() + piece.size() > kMaxConfigSize) {
      configTooLarge = true;
      config.clear();
      return;
    }
    config.append(piece);
  }

  void End(const Status& integrity) override {
    // A damaged entry fails the archive line; what it held is not taken as found.
    if (!integrity) return;
    switch (kind) {
      case Kind::Setup:
        ++findings.SetupCount;
        // With several setup.exe entries this is the size of the last; OfficeLines uses it only
        // when the count is 1.
        findings.SetupSize = bytes;
        break;
      case Kind::Config:
        // An oversized config.xml is counted too, so it is reported as too large and not as
        // absent.
        ++findings.ConfigCount;
        findings.Config =
            configTooLarge ? Fail("larger than {} bytes", kMaxConfigSize) : ReadOfficeConfig(config);
        config = std::string();
        break;
      case Kind::Data: findings.DataFiles[name] = bytes; break;
      case Kind::Other: break;
    }
  }
};

OfficeArchiveCheck::OfficeArchiveCheck(const ZipDirectory& directory) : state_(std::make_unique<State>(directory)) {}
OfficeArchiveCheck::~OfficeArchiveCheck() = default;

void OfficeArchiveCheck::Feed(std::string_view bytes) { state_->zip.Feed(bytes); }

OfficeFindings OfficeArchiveCheck::Finish() {
  state_->findings.Archive = state_->zip.Finish();
  return std::move(state_->findings);
}

// Gives one line when the archive itself failed, and otherwise four: archive, setup, config and
// data. A null latestVersion skips the comparison of versions.
std::vector<CheckLine> OfficeLines(const OfficeFindings& findings, std::string_view shown,
                                   const std::string* latestVersion) {
  std::vector<CheckLine> lines;
  auto add = [&lines]<class... Args>(Outcome outcome, fmt::format_string<Args...> format, Args&&... args) {
    lines.push_back({outcome, fmt::format(format, std::forward<Args>(args)...)});
  };
  if (!findings.Archive) {
    add(Outcome::Failed, "Office archive {}: {}", shown, findings.Archive.error());
    return lines;
  }
  add(Outcome::Ok, "Office archive {}: {} entries, CRC-32 of each read", shown, *findings.Archive);

  if (findings.SetupCount == 0) {
    add(Outcome::Failed, "Office setup {}/setup.exe: not at the top of the Office archive", shown);
  } else if (findings.SetupCount > 1) {
    add(Outcome::Failed, "Office setup {}/setup.exe: appears {} times in the Office archive", shown,
        findings.SetupCount);
  } else if (findings.SetupSize == 0) {
    add(Outcome::Failed, "Office setup {}/setup.exe: empty", shown);
  } else {
    add(Outcome::Ok, "Office setup {}/setup.exe: {} bytes", shown, findings.SetupSize);
  }

  // Stays null unless exactly one config.xml was found and could be read; the data check depends
  // on it.
  const OfficeConfig* config = nullptr;
  if (findings.ConfigCount == 0) {
    add(Outcome::Failed, "Office config {}/config.xml: not at the top of the Office archive", shown);
  } else if (findings.ConfigCount > 1) {
    add(Outcome::Failed, "Office config {}/config.xml: appears {} times in the Office archive", shown,
        findings.ConfigCount);
  } else if (!findings.Config) {
    add(Outcome::Failed, "Office config {}/config.xml: not a configuration as PelkoPatchingTool writes it: {}", shown,
        findings.Config.error());
  } else {
    // Set before the versions are compared, so the data files are still checked against the
    // config's own version when metadata.json lists another.
    config = &*findings.Config;
    if (latestVersion != nullptr && *latestVersion != config->Version) {
      add(Outcome::Failed, "Office config {}/config.xml: Version {}, metadata.json lists latest_version {}", shown,
          config->Version, Shown(*latestVersion));
    } else {
      add(Outcome::Ok, "Office config {}/config.xml: OfficeClientEdition {}, Version {}, languages {}", shown,
          config->Edition, config->Version, fmt::join(config->Languages, ", "));
    }
  }

  if (config == nullptr) {
    add(Outcome::Failed, "Office data {}/Office/Data: not checked, config.xml is missing or unreadable", shown);
    return lines;
  }
  // What the deployment tool reads for an offline install of this version and edition: the
  // version's cabinet (with or without the version in its name) and the streams of the
  // language-neutral part and of each language.
  const std::string arch = config->Edition == "64" ? "x64" : "x86";
  const std::string folder = fmt::format("{}{}/", kDataFolder, config->Version);
  // Each inner list is one need, met by any of its names. Edition 64, Version 16.0.1 and language
  // en-us ask for office/data/v64_16.0.1.cab or office/data/v64.cab, and for stream.x64.x-none.dat
  // and stream.x64.en-us.dat in office/data/16.0.1/.
  std::vector<std::vector<std::string>> wanted = {
      {fmt::format("{}v{}_{}.cab", kDataFolder, config->Edition, config->Version),
       fmt::format("{}v{}.cab", kDataFolder, config->Edition)},
      {fmt::format("{}stream.{}.x-none.dat", folder, arch)}};
  for (const auto& language : config->Languages) {
    wanted.push_back({fmt::format("{}stream.{}.{}.dat", folder, arch, language)});
  }
  std::vector<std::string> missing;
  for (const auto& choices : wanted) {
    bool found = false;
    for (const auto& choice : choices) {
      // The keys are lower-cased entry names and the choices are built in lower case, so the
      // archive's capitals do not matter. An empty file counts as missing.
      auto file = findings.DataFiles.find(choice);
      if (file != findings.DataFiles.end() && file->second > 0) found = true;
    }
    // Shown as the package lays it out: the folders capitalised, the file names as listed.
    if (!found) missing.push_back("Office/Data/" + choices.front().substr(kDataFolder.size()));
  }
  // Adds up each file found under the data folder, needed or not; the sum serves only the report
  // line.
  std::uint64_t dataBytes = 0;
  for (const auto& [file, size] : findings.DataFiles) dataBytes += size;
  if (!missing.empty()) {
    add(Outcome::Failed, "Office data {}/Office/Data: {} missing or empty ({}-bit Version {} cannot install offline)",
        shown, fmt::join(missing, ", "), config->Edition, config->Version);
  } else {
    add(Outcome::Ok, "Office data {}/Office/Data: {} files, {} bytes, with the {}-bit Version {} cabinet and streams",
        shown, findings.DataFiles.size(), dataBytes, config->Edition, config->Version);
  }
  return lines;
}

}  // namespace pelko::verify
