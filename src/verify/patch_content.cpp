#include "verify/patch_content.h"

#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <simdjson.h>

#include "console/display_text.h"
#include "crypto/digest.h"
#include "text/ascii.h"
#include "text/conversions.h"
#include "verify/office_content.h"

namespace pelko::verify {
namespace {

constexpr std::string_view kMetadataName = "metadata.json";
// The download steps write a few hundred bytes; the cap keeps a hostile one from growing memory.
constexpr std::size_t kMaxMetadataSize = std::size_t{1} << 20;

std::string Shown(std::string_view text) { return console::EscapeControlCharacters(text); }

// What metadata.json says of the installer beside it.
struct Metadata {
  std::string Filename;
  std::uint64_t Size = 0;
  // Trimmed; empty when not listed.
  std::string Sha1;
  std::string Sha256;
  // The Office form: the installer is the Office archive.
  bool Office = false;
  std::optional<std::string> LatestVersion;
};

// Reads metadata.json as the download steps write it: an object with filename, size and the
// digests (sha1 and sha256 for a system patch, sha256 for an application installer and for
// an Office archive, whose form also has channel and product_id).
Result<Metadata> ReadMetadata(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(simdjson::padded_string(json)).get(root)) {
    return Fail("not JSON: {}", simdjson::error_message(error));
  }
  simdjson::dom::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) return Fail("not a JSON object");
  // JSON readers disagree on which of two equal keys counts: the far side's could take
  // another installer than the one checked here.
  std::set<std::string_view> keys;
  for (auto field : members) {
    if (!keys.insert(field.key).second) return Fail("the key \"{}\" appears more than once", Shown(field.key));
  }
  auto member = [&members](std::string_view key) -> std::optional<simdjson::dom::element> {
    simdjson::dom::element value;
    if (members.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
  };
  auto text = [&member](std::string_view key) -> Result<std::optional<std::string>> {
    auto value = member(key);
    if (!value) return std::nullopt;
    std::string_view content;
    if (value->get_string().get(content) != simdjson::SUCCESS) return Fail("{} is not a string", key);
    return std::string(content);
  };

  Metadata meta;
  auto filename = text("filename");
  if (!filename) return std::unexpected(filename.error());
  if (!*filename || (*filename)->empty()) return Fail("it names no installer (no filename)");
  meta.Filename = std::move(**filename);
  auto size = member("size");
  if (!size) return Fail("it gives no size");
  if (size->get_uint64().get(meta.Size) != simdjson::SUCCESS) return Fail("size is not a whole number");
  for (auto [key, digest] : {std::pair{"sha1", &meta.Sha1}, std::pair{"sha256", &meta.Sha256}}) {
    auto listed = text(key);
    if (!listed) return std::unexpected(listed.error());
    if (*listed) *digest = std::string(text::TrimSpace(**listed));
  }
  meta.Office = member("channel").has_value() || member("product_id").has_value();
  auto latest = text("latest_version");
  if (latest && *latest) meta.LatestVersion = std::move(**latest);
  return meta;
}

// A top-level entry other than metadata.json, kept once it was read.
struct TopEntry {
  std::string Name;
  std::uint64_t Size = 0;
  // The digests taken of it, when they were needed.
  std::optional<Result<std::string>> Sha1;
  std::optional<Result<std::string>> Sha256;
};

}  // namespace

struct PatchContentCheck::State {
  enum class Kind { Metadata, TopEntry };

  State(std::string name, const ZipDirectory& d) : archiveName(std::move(name)), directory(d) {
    std::vector<const std::string*> others;
    for (const auto& e : directory.Entries) {
      if (e.Name != kMetadataName) others.push_back(&e.Name);
    }
    if (others.size() == 1) other = *others.front();
  }

  std::string archiveName;
  const ZipDirectory& directory;
  // The one entry besides metadata.json, when there is just one: it may be an Office archive,
  // whose directory is read from its last bytes.
  std::optional<std::string> other;
  ArchiveTail otherTail;
  std::optional<OfficeFindings> office;
  int metadataCount = 0;
  // The first metadata.json, once it was read.
  std::optional<Result<Metadata>> metadata;
  std::vector<TopEntry> entries;

  // The entry being read.
  Kind kind = Kind::TopEntry;
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<crypto::Hasher> sha1;
  std::optional<crypto::Hasher> sha256;
  std::string metadataBytes;
  bool metadataTooLarge = false;

  // What to take of a top-level entry while it streams past. Entries may come in any order:
  // until metadata.json was read, any of them may be the installer, so each is hashed both
  // ways. Afterwards only the named installer, for what metadata.json lists.
  void Prepare() {
    bool digest1 = true;
    bool digest256 = true;
    if (metadata) {
      const Metadata* meta = *metadata ? &**metadata : nullptr;
      const bool named = meta != nullptr && meta->Filename == name;
      digest1 = named && !meta->Sha1.empty();
      digest256 = named && !meta->Sha256.empty();
    }
    if (digest1) sha1.emplace(crypto::Hasher::Sha1());
    if (digest256) sha256.emplace(crypto::Hasher::Sha256());
  }

  void Reset() {
    sha1.reset();
    sha256.reset();
    metadataBytes = std::string();
    metadataTooLarge = false;
    bytes = 0;
  }
};

PatchContentCheck::PatchContentCheck(std::string archiveName, const ZipDirectory& directory)
    : state_(std::make_unique<State>(std::move(archiveName), directory)) {}
PatchContentCheck::~PatchContentCheck() = default;

void PatchContentCheck::Begin(const std::string& name, std::uint64_t) {
  State& s = *state_;
  s.Reset();
  s.name = name;
  if (name == kMetadataName) {
    s.kind = State::Kind::Metadata;
  } else {
    s.kind = State::Kind::TopEntry;
    s.Prepare();
  }
}

void PatchContentCheck::Data(std::string_view bytes) {
  State& s = *state_;
  s.bytes += bytes.size();
  if (s.sha1) s.sha1->Update(bytes);
  if (s.sha256) s.sha256->Update(bytes);
  // Only an Office archive is read again; metadata.json read before says whether it is one.
  const bool maybeOffice = !s.metadata || (*s.metadata && (**s.metadata).Office);
  if (maybeOffice && s.other && *s.other == s.name) s.otherTail.Feed(bytes);
  if (s.kind == State::Kind::Metadata && !s.metadataTooLarge) {
    if (s.metadataBytes.size() + bytes.size() > kMaxMetadataSize) {
      s.metadataTooLarge = true;
      s.metadataBytes = std::string();
    } else {
      s.metadataBytes.append(bytes);
    }
  }
}

void PatchContentCheck::End(const Status& integrity) {
  State& s = *state_;
  // A damaged entry fails the inner archive's line, and then no content line is given.
  if (!integrity) return s.Reset();
  if (s.kind == State::Kind::Metadata) {
    if (++s.metadataCount == 1) {
      s.metadata = s.metadataTooLarge ? Fail("larger than {} bytes", kMaxMetadataSize)
                                      : ReadMetadata(s.metadataBytes);
    }
    return s.Reset();
  }
  TopEntry entry{.Name = s.name, .Size = s.bytes, .Sha1 = {}, .Sha256 = {}};
  if (s.sha1) entry.Sha1 = s.sha1->HexDigest();
  if (s.sha256) entry.Sha256 = s.sha256->HexDigest();
  s.entries.push_back(std::move(entry));
  s.Reset();
}

std::optional<std::string> PatchContentCheck::OfficeArchive() const {
  const State& s = *state_;
  if (s.metadataCount != 1 || !*s.metadata || !(*s.metadata)->Office || s.other != (*s.metadata)->Filename) {
    return std::nullopt;
  }
  for (const auto& entry : s.entries) {
    if (entry.Name == *s.other) return entry.Name;
  }
  return std::nullopt;
}

Result<ZipDirectory> PatchContentCheck::OfficeDirectory() const { return state_->otherTail.Directory(NameForm::Folders); }

void PatchContentCheck::SetOffice(OfficeFindings findings) { state_->office = std::move(findings); }

std::vector<CheckLine> PatchContentCheck::Lines() const {
  const State& s = *state_;
  std::vector<CheckLine> lines;
  auto add = [&lines]<class... Args>(Outcome outcome, fmt::format_string<Args...> format, Args&&... args) {
    lines.push_back({outcome, fmt::format(format, std::forward<Args>(args)...)});
  };
  const std::string& archive = s.archiveName;
  if (s.metadataCount != 1 || !*s.metadata) {
    add(Outcome::Failed, "metadata {}/metadata.json: missing or unreadable: {}", archive,
        s.metadataCount == 0  ? std::string("not at the top of the patch archive")
        : s.metadataCount > 1 ? fmt::format("it appears {} times in the patch archive", s.metadataCount)
                              : s.metadata->error().text());
    return lines;
  }
  const Metadata& meta = **s.metadata;
  const std::string shown = fmt::format("{}/{}", archive, Shown(meta.Filename));
  // What the far side unpacks is what was checked: metadata.json and the installer it names.
  for (const auto& e : s.directory.Entries) {
    if (e.Name != kMetadataName && e.Name != meta.Filename) {
      add(Outcome::Failed, "entry {}/{}: in the patch archive, but metadata.json does not name it", archive,
          Shown(e.Name));
    }
  }
  const TopEntry* installer = nullptr;
  int found = 0;
  for (const auto& entry : s.entries) {
    if (entry.Name != meta.Filename) continue;
    installer = &entry;
    ++found;
  }
  if (found == 0) {
    add(Outcome::Failed, "installer {}: not in the patch archive", shown);
    return lines;
  }
  if (found > 1) {
    add(Outcome::Failed, "installer {}: appears {} times in the patch archive", shown, found);
    return lines;
  }

  struct Digest {
    const char* label;
    const std::string& listed;
    const std::optional<Result<std::string>>& taken;
  };
  const Digest digests[] = {{"SHA-1", meta.Sha1, installer->Sha1}, {"SHA-256", meta.Sha256, installer->Sha256}};
  std::vector<std::string> matched;
  std::optional<CheckLine> failure;
  for (const auto& d : digests) {
    if (d.listed.empty() || failure) continue;
    if (!d.taken || !*d.taken) {
      failure = CheckLine{Outcome::Failed, fmt::format("installer {}: {} not computed: {}", shown, d.label,
                                                       d.taken ? d.taken->error().text() : "not taken")};
    } else if (!text::EqualsIgnoreCase(**d.taken, d.listed)) {
      failure = CheckLine{Outcome::Failed, fmt::format("installer {}: {} {}, metadata.json lists {}", shown, d.label,
                                                       **d.taken, Shown(d.listed))};
    } else {
      matched.emplace_back(d.label);
    }
  }
  if (installer->Size != meta.Size) {
    add(Outcome::Failed, "installer {}: {} bytes, metadata.json lists {}", shown, installer->Size, meta.Size);
  } else if (meta.Sha1.empty() && meta.Sha256.empty()) {
    add(Outcome::Failed, "installer {}: metadata.json lists neither sha1 nor sha256", shown);
  } else if (failure) {
    lines.push_back(std::move(*failure));
  } else {
    add(Outcome::Ok, "installer {}: {} bytes, {} as listed in metadata.json", shown, installer->Size,
        fmt::join(matched, " and "));
  }

  if (meta.Office) {
    if (!s.office) {
      add(Outcome::Failed, "Office archive {}: not read{}", shown,
          s.other ? "" : ", the patch archive holds more than metadata.json and the installer");
    } else {
      auto office = OfficeLines(*s.office, shown, meta.LatestVersion ? &*meta.LatestVersion : nullptr);
      lines.insert(lines.end(), std::make_move_iterator(office.begin()), std::make_move_iterator(office.end()));
    }
  }
  return lines;
}

}  // namespace pelko::verify
