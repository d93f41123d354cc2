#include "catalogue/app_lookup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "catalogue/catalogue_reader.h"
#include "catalogue/name_containment.h"
#include "catalogue/office_products.h"
#include "catalogue/version.h"
#include "console/logger.h"
#include "io/platform.h"
#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {
namespace {

constexpr std::string_view kDefaultLanguage = "en-US";

struct LangTag {
  std::string_view key;
  std::string_view tag;
};

constexpr std::array<LangTag, 39> langMap{{
    {"en", "en-US"}, {"zh", "zh-CN"}, {"zh-cn", "zh-CN"}, {"zh-tw", "zh-TW"}, {"es", "es-ES"},
    {"fr", "fr-FR"}, {"de", "de-DE"}, {"ja", "ja-JP"},    {"ko", "ko-KR"},    {"pt", "pt-PT"},
    {"pt-br", "pt-BR"}, {"it", "it-IT"}, {"ru", "ru-RU"}, {"ar", "ar-SA"},    {"vi", "vi-VN"},
    {"th", "th-TH"}, {"id", "id-ID"}, {"tr", "tr-TR"},    {"pl", "pl-PL"},    {"nl", "nl-NL"},
    {"sv", "sv-SE"}, {"da", "da-DK"}, {"fi", "fi-FI"},    {"mn", "mn-MN"},    {"sr", "sr-RS"},
    {"sl", "sl-SI"}, {"hy", "hy-AM"}, {"az", "az-AZ"},    {"bg", "bg-BG"},    {"ca", "ca-ES"},
    {"hr", "hr-HR"}, {"cs", "cs-CZ"}, {"gl", "gl-ES"},    {"el", "el-GR"},    {"hu", "hu-HU"},
    {"lt", "lt-LT"}, {"ro", "ro-RO"}, {"sk", "sk-SK"},    {"uk", "uk-UA"},
}};

const std::string_view* LangTagOf(std::string_view key) {
  for (const auto& row : langMap) {
    if (row.key == key) return &row.tag;
  }
  return nullptr;
}

// The text before the first '-', or all of it.
std::string_view PrimaryLanguage(std::string_view tag) { return tag.substr(0, tag.find('-')); }

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsNoLanguage(std::string_view language) { return language.empty() || text::EqualsIgnoreCase(language, "n/a"); }

// The pieces of an exported list cell, split at ',' and ';', empty pieces dropped, the
// others untrimmed.
std::vector<std::string_view> SplitList(std::string_view cell) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= cell.size()) {
    std::size_t end = cell.find_first_of(",;", start);
    if (end == std::string_view::npos) end = cell.size();
    if (end > start) pieces.push_back(cell.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

const re2::RE2& ExtensionPattern() {
  static const re2::RE2 pattern(R"(\.([a-zA-Z0-9]{2,8})(\?|$))");
  return pattern;
}

// Links of macOS installers, which the tool never deploys.
const re2::RE2& PkgDmgOrOsxPattern() {
  static const re2::RE2 pattern(R"(\.(pkg|dmg)(\?|$)|[?&]os=osx([&#]|$))");
  return pattern;
}

// Opens and closes `path`, so that a missing second file is reported before the first
// file's content is judged. The reader opens each file again to decode it.
Status CheckOpens(const std::filesystem::path& path, std::string_view message) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return Wrap(Fault(fmt::format("open {}: {}", path.string(), io::SystemErrorText(EISDIR))),
                       "{}", message);
  }
  errno = 0;
  std::FILE* file = io::OpenFile(path, "rb");
  if (file == nullptr) {
    const int code = errno;
    return Wrap(
        Fault(fmt::format("open {}: {}", path.string(),
                                 code != 0 ? io::SystemErrorText(code) : std::string("cannot be opened"))),
        "{}", message);
  }
  std::fclose(file);
  return {};
}

// Where an association sits in the walk: entries in order, and in each its three maps.
constexpr std::size_t kAssociationMaps = 3;

struct AssociationRef {
  std::size_t slot;  // entry index * kAssociationMaps + map index
  const PatchAssociationDetail* association;
};

// The associations of the wanted patch ids, each id's in walk order. An association of
// another id never matches and changes nothing, so leaving those out keeps every result.
class AssociationIndex {
 public:
  AssociationIndex(const CatalogueFile& associations, const std::unordered_set<std::int64_t>& wanted) {
    for (std::size_t e = 0; e < associations.Tarvin.size(); ++e) {
      const auto& entry = associations.Tarvin[e];
      const std::array<const CatalogueMap<PatchAssociationDetail>*, kAssociationMaps> maps{
          &entry.PatchAssociation, &entry.PatchAssociationV1_1, &entry.PatchAssociationV1_2};
      for (std::size_t m = 0; m < maps.size(); ++m) {
        for (const auto& [key, association] : *maps[m]) {
          if (wanted.contains(association.PatchID)) {
            byPatchID_[association.PatchID].push_back({e * kAssociationMaps + m, &association});
          }
        }
      }
    }
  }

  const std::vector<AssociationRef>& Of(std::int64_t patchID) const {
    static const std::vector<AssociationRef> kNone;
    const auto found = byPatchID_.find(patchID);
    return found == byPatchID_.end() ? kNone : found->second;
  }

 private:
  std::unordered_map<std::int64_t, std::vector<AssociationRef>> byPatchID_;
};

// The exported layout's title search: in each map the first association of `patchID`
// gives its title; the walk ends after the first map that leaves a title. Maps without
// an association of the id change nothing, so only the end test runs for them.
void SearchTitle(const AssociationIndex& index, std::int64_t patchID, std::string& title) {
  std::size_t next = 0;  // the first map not walked yet
  for (const auto& ref : index.Of(patchID)) {
    if (ref.slot < next) continue;  // not the first of its map
    if (ref.slot > next && !title.empty()) return;
    title = ref.association->Title;
    next = ref.slot + 1;
    if (!title.empty()) return;
  }
}

// The aggregation's records in walk order (entries in order, each map in file order).
struct RecordRef {
  const ThirdPartyPatchDetail* record;
  std::string productName;  // trimmed, lower case
  bool office;              // rule O3
};

std::vector<RecordRef> FlattenRecords(const CatalogueFile& aggregation) {
  std::vector<RecordRef> records;
  for (const auto& entry : aggregation.Tarvin) {
    for (const auto& [key, record] : entry.PatchAggregation) {
      records.push_back({&record, text::AsciiLowered(text::TrimSpace(record.ProductName)),
                         isOfficeCatalogueProduct(record.ProductName)});
    }
  }
  return records;
}

// Answers "which records does this manual filter name?" without comparing the filter
// with every record: a record matches when its product name is part of the filter name,
// and the product names are found in the filter name in one pass over it.
class NameIndex {
 public:
  explicit NameIndex(const std::vector<RecordRef>& records) : finder_(ProductNames(records)) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].office) officeRecords_.push_back(i);
    }
  }

  // Positions in walk order of the records that the filter named `filterName`
  // (normalised) matches.
  std::vector<std::size_t> Matches(std::string_view filterName, bool isOffice) const {
    if (isOffice) return officeRecords_;
    return finder_.FoundIn(filterName);
  }

 private:
  static std::vector<std::string_view> ProductNames(const std::vector<RecordRef>& records) {
    std::vector<std::string_view> names;
    names.reserve(records.size());
    for (const auto& record : records) names.push_back(record.productName);
    return names;
  }

  std::vector<std::size_t> officeRecords_;
  NameFinder finder_;
};

// The non-Office names among the manual filter names (none in the exported layout).
std::vector<std::string_view> OrdinaryNames(const std::vector<std::string>& filterNames) {
  std::vector<std::string_view> names;
  for (const auto& name : filterNames) {
    if (!isOfficeFilterName(name)) names.push_back(name);
  }
  return names;
}

// Which aggregation records some filter can reach, decided while the file is read: in the
// exported layout those under one of the filters' analog ids; in the manual layout the
// click-to-run records when an Office filter asks for them, and those whose product name
// is part of a non-Office filter's name, which is what NameIndex will look for.
class ReachableRecords {
 public:
  ReachableRecords(const std::vector<AppPatchFilter>& filters, const std::vector<std::string>& filterNames,
                   bool exported)
      : exported_(exported),
        office_(std::ranges::any_of(filterNames, [](const std::string& name) { return isOfficeFilterName(name); })),
        names_(OrdinaryNames(filterNames)) {
    if (exported) {
      for (const auto& filter : filters) {
        for (std::string_view id : SplitList(filter.AnalogID)) ids_.insert(text::TrimSpace(id));
      }
    }
  }

  bool operator()(std::string_view key, const ThirdPartyPatchDetail& record) const {
    if (exported_) return ids_.contains(key);
    if (office_ && isOfficeCatalogueProduct(record.ProductName)) return true;
    return names_.ContainedInAny(text::AsciiLowered(text::TrimSpace(record.ProductName)));
  }

 private:
  bool exported_;
  bool office_;                               // manual: an Office filter asks for click-to-run records
  std::unordered_set<std::string_view> ids_;  // exported: the analog ids (views into the filters)
  SubstringIndex names_;                      // manual: the non-Office filter names
};

// The filter as every step sees it: no language, or n/a, reads as en-US.
AppPatchFilter WithDefaultLanguage(const AppPatchFilter& filter) {
  AppPatchFilter copy = filter;
  if (IsNoLanguage(copy.Language)) copy.Language = kDefaultLanguage;
  return copy;
}

std::int64_t RowOf(const AppPatchFilter& filter, std::size_t index) {
  return filter.Row > 0 ? filter.Row : static_cast<std::int64_t>(index) + 2;
}

// The first link that suits the architecture and language, or nullptr.
const DownloadLink* ChooseLink(const ThirdPartyPatchDetail& record, std::string_view architecture,
                               std::string_view language) {
  for (const auto& link : record.DownloadLinks) {
    if (archMatch(link.Architecture, architecture, record.Architectures) &&
        languageMatch(link.Language, language, record.LanguageDefault)) {
      return &link;
    }
  }
  return nullptr;
}

void CollectExported(const CatalogueFile& aggregation, const AssociationIndex& associations,
                     const AppPatchFilter& filter, std::int64_t row, std::vector<ThirdPartyPatchDetail>& matched) {
  const auto ids = SplitList(filter.AnalogID);
  const auto architectures = SplitList(filter.Architecture);
  const auto languages = SplitList(filter.Language);
  for (const auto& entry : aggregation.Tarvin) {
    for (std::size_t j = 0; j < ids.size(); ++j) {
      const std::string_view analogID = text::TrimSpace(ids[j]);
      const ThirdPartyPatchDetail* record = entry.PatchAggregation.Find(analogID);
      if (record == nullptr) continue;
      ThirdPartyPatchDetail candidate = *record;
      candidate.Signature = filter.Signature;
      candidate.Architecture = filter.Architecture;
      candidate.Language = filter.Language;
      SearchTitle(associations, text::ParseInt(analogID).value_or(0), candidate.Title);
      if (!architectures.empty()) candidate.Architecture = architectures[j % architectures.size()];
      if (!languages.empty()) candidate.Language = languages[j % languages.size()];
      if (IsNoLanguage(candidate.Language)) candidate.Language = kDefaultLanguage;
      candidate.Channel = filter.Channel;
      candidate.ProductReleaseID = filter.ProductReleaseID;
      candidate.ExcludeApps = filter.ExcludeApps;
      // Office packages are built from the Office service, not from a catalogue link.
      if (const auto officeName = officeNameOfID(candidate.Signature)) {
        candidate.ProductName = *officeName;
        matched.push_back(std::move(candidate));
        continue;
      }
      if (record->DownloadLinks.empty()) {
        console::Debug("Row {}, no download links found for AnalogID: {}\n", row, analogID);
        continue;
      }
      if (const auto* link = ChooseLink(*record, candidate.Architecture, candidate.Language)) {
        candidate.DownloadLink = link->Link;
        candidate.SHA256 = link->SHA256;
        matched.push_back(std::move(candidate));
      }
    }
  }
}

void CollectManual(const std::vector<RecordRef>& records, const std::vector<std::size_t>& named,
                   const AppPatchFilter& filter, std::string_view filterName, bool isOffice,
                   std::vector<ThirdPartyPatchDetail>& matched) {
  for (std::size_t position : named) {
    const ThirdPartyPatchDetail& record = *records[position].record;
    ThirdPartyPatchDetail candidate = record;
    candidate.Architecture = filter.Architecture;
    candidate.Language = filter.Language;
    candidate.Channel = filter.Channel;
    candidate.ProductReleaseID = filter.ProductReleaseID;
    candidate.ExcludeApps = filter.ExcludeApps;
    if (isOffice) candidate.ProductName = filterName;
    if (record.DownloadLinks.empty()) {
      matched.push_back(std::move(candidate));
      continue;
    }
    const DownloadLink* link = ChooseLink(record, filter.Architecture, filter.Language);
    if (link == nullptr) continue;
    candidate.DownloadLink = link->Link;
    std::string extension;
    candidate.Extension = re2::RE2::PartialMatch(link->Link, ExtensionPattern(), &extension) ? extension : "";
    // The first suitable link decides: a macOS installer drops the record, even when a
    // later link would suit as well.
    if (re2::RE2::PartialMatch(link->Link, PkgDmgOrOsxPattern())) continue;
    candidate.SHA256 = link->SHA256;
    matched.push_back(std::move(candidate));
  }
}

void FilterByAssociation(const AssociationIndex& associations, ChannelPatterns& patterns,
                         std::vector<ThirdPartyPatchDetail>& matched) {
  std::vector<ThirdPartyPatchDetail> newPatches;
  std::size_t position = 0;
  while (position < matched.size()) {
    const ThirdPartyPatchDetail tested = matched[position];
    bool kept = false;
    for (const auto& ref : associations.Of(tested.ID)) {
      if (matchAssociation(*ref.association, tested, matched[position], newPatches, patterns)) {
        kept = true;
        break;
      }
    }
    if (kept) {
      ++position;
      continue;
    }
    console::Debug("No Patch Association found for Patch ID={}\n", tested.ID);
    matched.erase(matched.begin() + static_cast<std::ptrdiff_t>(position));
  }
  for (auto& patch : newPatches) matched.push_back(std::move(patch));
  console::Debug("number of matched patches: {}", matched.size());
}

// Several records of one patch (one per signature, say) leave only the highest version;
// records of different patches all stay.
void KeepLatestVersion(std::vector<ThirdPartyPatchDetail>& matched) {
  if (matched.size() < 2) return;
  const std::int64_t id = matched.front().ID;
  if (!std::all_of(matched.begin(), matched.end(), [id](const auto& r) { return r.ID == id; })) return;
  std::size_t best = 0;
  Version bestVersion = NewVersion(matched[0].LatestVersion);
  for (std::size_t k = 0; k < matched.size(); ++k) {
    Version version = NewVersion(matched[k].LatestVersion);
    if (Compare(version, bestVersion) == 1) {
      best = k;
      bestVersion = std::move(version);
    }
  }
  ThirdPartyPatchDetail kept = std::move(matched[best]);
  matched.clear();
  matched.push_back(std::move(kept));
}

void PrintRecord(const ThirdPartyPatchDetail& r) {
  console::Info("  Patch ID           : {}\n", r.ID);
  console::Info("  Signature          : {}\n", r.Signature);
  console::Info("  Product Name       : {}\n", r.ProductName);
  console::Info("  Title              : {}\n", r.Title);
  console::Info("  Language           : {}\n", r.Language);
  console::Info("  Architecture       : {}\n", r.Architecture);
  console::Info("  Download Link      : {}\n", r.DownloadLink);
  console::Info("  SHA256             : {}\n", r.SHA256);
  console::Info("  Latest Version     : {}\n", r.LatestVersion);
  console::Info("  Release Date       : {}\n", r.ReleaseDate);
  console::Info("  Channel            : {}\n", r.Channel);
  console::Info("  Product Release ID : {}\n", r.ProductReleaseID);
  console::Info("  Exclude Apps       : {}\n", r.ExcludeApps);
}

void PrintBlock(std::int64_t row, const AppPatchFilter& filter, const std::vector<ThirdPartyPatchDetail>& matched) {
  const console::LogBatch batch;
  const std::string rule(80, '=');
  console::Info("{}", rule);
  console::Info("Row {} (name={}, architecture={}, language={}): found {} patch(es)\n", row, filter.Name,
              filter.Architecture, filter.Language, matched.size());
  console::Info("{}", rule);
  for (std::size_t i = 0; i < matched.size(); ++i) {
    if (i > 0) console::Info("{}", std::string(60, '-'));
    PrintRecord(matched[i]);
  }
}

struct Missing {
  std::int64_t row;
  AppPatchFilter filter;  // with its default language
};

void PrintMissing(const std::vector<Missing>& missing) {
  const console::LogBatch batch;
  std::vector<std::int64_t> rows;
  for (const auto& m : missing) rows.push_back(m.row);
  const std::string rule(80, '!');
  console::Warning("{}", rule);
  console::Warning("No patch found for the following CSV row(s): [{}]", fmt::join(rows, " "));
  for (const auto& m : missing) {
    console::Warning("  Row {} (name={}, architecture={}, language={})\n", m.row, m.filter.Name, m.filter.Architecture,
                   m.filter.Language);
  }
  console::Warning("{}", rule);
}

}  // namespace

std::string normalizeName(std::string_view name) {
  std::string out = text::AsciiLowered(text::TrimSpace(name));
  for (std::string_view mark : {"(x64)", "(x86)", "x64", "x86", "64-bit", "32-bit"}) {
    out = text::ReplaceAll(out, mark, "");
  }
  return std::string(text::TrimSpace(out));
}

bool archMatch(std::string_view linkArchitecture, std::string_view wantedArchitecture,
               const std::vector<std::string>& recordArchitectures) {
  if (!linkArchitecture.empty()) return text::EqualsIgnoreCase(linkArchitecture, wantedArchitecture);
  auto wanted = [&](std::string_view word) { return text::EqualsIgnoreCase(wantedArchitecture, word); };
  for (const auto& entry : recordArchitectures) {
    const std::string arch = text::AsciiLowered(entry);
    if ((arch == "arm" && wanted("arm")) || (arch == "arm64" && wanted("arm64")) ||
        (arch == "x86_32" && wanted("32-bit")) || (arch == "x86_64" && wanted("64-bit")) ||
        (arch == "arm_all" && (wanted("arm") || wanted("arm64"))) ||
        (arch == "x86_all" && (wanted("32-bit") || wanted("64-bit")))) {
      return true;
    }
  }
  return false;
}

std::string normalizeLang(std::string_view language) {
  std::string out = text::AsciiLowered(text::ReplaceAll(language, "_", "-"));
  if (out == "en") out = "en-us";
  return out;
}

bool languageMatch(std::string_view linkLanguage, std::string_view wantedLanguage, std::string_view defaultLanguage) {
  const std::string wanted = normalizeLang(wantedLanguage);
  const std::string offered = normalizeLang(linkLanguage.empty() ? defaultLanguage : linkLanguage);
  return offered == wanted || PrimaryLanguage(offered) == PrimaryLanguage(wanted);
}

std::string normalizeLanguage(std::string_view language) {
  const std::string_view trimmed = text::TrimSpace(language);
  if (IsNoLanguage(trimmed)) return std::string(kDefaultLanguage);
  const std::string l = text::AsciiLowered(text::ReplaceAll(trimmed, "_", "-"));
  if (const auto* tag = LangTagOf(l)) return std::string(*tag);
  if (const auto* tag = LangTagOf(PrimaryLanguage(l))) return std::string(*tag);
  const std::size_t dash = l.find('-');
  if (dash != std::string::npos && dash > 0 && dash + 1 < l.size()) {
    return l.substr(0, dash) + "-" + AsciiUpper(std::string_view(l).substr(dash + 1));
  }
  return l;
}

ChannelPatterns::ChannelPatterns() = default;
ChannelPatterns::~ChannelPatterns() = default;

bool ChannelPatterns::Matches(std::string_view pattern, std::string_view channel) {
  const std::string_view p = text::TrimSpace(pattern);
  const std::string_view c = text::TrimSpace(channel);
  if (p.empty() || p == "0" || c.empty()) return false;
  auto found = compiled_.find(std::string(p));
  if (found == compiled_.end()) {
    // Patterns come from the catalogue: RE2 keeps matching linear whatever they hold.
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_unique<re2::RE2>(re2::StringPiece(p.data(), p.size()), options);
    found = compiled_.emplace(std::string(p), std::move(compiled)).first;
  }
  const re2::RE2& re = *found->second;
  return re.ok() && re2::RE2::PartialMatch(re2::StringPiece(c.data(), c.size()), re);
}

bool matchAssociation(const PatchAssociationDetail& association, const ThirdPartyPatchDetail& tested,
                      ThirdPartyPatchDetail& e, std::vector<ThirdPartyPatchDetail>& newPatches,
                      ChannelPatterns& patterns) {
  if (association.PatchID != tested.ID) return false;
  e.Title = association.Title;
  // An Office release accepts only its own product id among the signatures.
  const auto officeID = officeIDOfName(tested.ProductName);
  const auto& signatures = association.V4Signatures;
  if (signatures.size() > 1) {
    for (std::size_t k = 0; k < signatures.size(); ++k) {
      std::string s = std::to_string(signatures[k]);
      if (officeID && *officeID != s) continue;
      if (k == 0) {
        e.Signature = std::move(s);
      } else {
        ThirdPartyPatchDetail copy = e;
        copy.Signature = std::move(s);
        newPatches.push_back(std::move(copy));
      }
    }
  } else if (signatures.size() == 1) {
    std::string s = std::to_string(signatures.front());
    if (officeID && *officeID != s) return false;
    e.Signature = std::move(s);
  }
  // The channel pattern has no side effect, so it is only evaluated where it decides.
  if (e.Signature == kOffice365ID && !patterns.Matches(association.ChannelPattern, tested.Channel)) return false;
  const std::string_view arch = association.Arch;
  if (!arch.empty() && arch != "x86_32" && arch != "x86_64" && arch != "arm" && arch != "arm64") {
    return text::EqualsIgnoreCase(arch, tested.Architecture);
  }
  return true;
}

Result<std::vector<ThirdPartyPatchDetail>> lookUpAppPatches(const std::filesystem::path& jsonPath,
                                                                   const std::filesystem::path& patchAssociationPath,
                                                                   const std::vector<AppPatchFilter>& filters,
                                                                   FilterLayout layout) {
  const bool exported = layout == FilterLayout::Exported;
  if (auto opened = CheckOpens(jsonPath, "cannot open JSON file"); !opened) return std::unexpected(opened.error());
  if (auto opened = CheckOpens(patchAssociationPath, "cannot open patch association JSON file"); !opened) {
    return std::unexpected(opened.error());
  }
  // The filter copies and, per manual filter, its normalised name. The reads keep only what
  // a filter can reach, so memory follows the matches rather than the catalogue's size.
  std::vector<AppPatchFilter> copies;
  copies.reserve(filters.size());
  for (const auto& filter : filters) copies.push_back(WithDefaultLanguage(filter));
  std::vector<std::string> filterNames;
  if (!exported) {
    for (const auto& filter : copies) filterNames.push_back(normalizeName(filter.Name));
  }
  const ReachableRecords reachable(copies, filterNames, exported);
  CatalogueParser parser;
  auto aggregation = readAppCatalogue(
      jsonPath, [&reachable](std::string_view key, const ThirdPartyPatchDetail& r) { return reachable(key, r); },
      &parser);
  if (!aggregation) return std::unexpected(aggregation.error());

  // Per manual filter the records it names; with the exported ids they tell which patch
  // ids the associations are needed for.
  std::vector<RecordRef> records;
  std::vector<std::vector<std::size_t>> named;
  std::unordered_set<std::int64_t> wantedIDs;
  if (exported) {
    for (const auto& filter : copies) {
      for (std::string_view id : SplitList(filter.AnalogID)) {
        wantedIDs.insert(text::ParseInt(text::TrimSpace(id)).value_or(0));
      }
    }
  } else {
    records = FlattenRecords(*aggregation);
    const NameIndex names(records);
    for (const auto& name : filterNames) {
      named.push_back(names.Matches(name, isOfficeFilterName(name)));
      for (std::size_t position : named.back()) wantedIDs.insert(records[position].record->ID);
    }
  }

  auto associationFile = readAssociationCatalogue(
      patchAssociationPath,
      [&wantedIDs](std::string_view, const PatchAssociationDetail& a) { return wantedIDs.contains(a.PatchID); },
      &parser);
  if (!associationFile) return std::unexpected(associationFile.error());
  const AssociationIndex associations(*associationFile, wantedIDs);
  ChannelPatterns patterns;

  std::vector<ThirdPartyPatchDetail> unique;
  std::unordered_set<std::string> seenKeys;
  std::vector<Missing> missing;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const AppPatchFilter& filter = copies[i];
    const std::int64_t row = RowOf(filter, i);
    std::vector<ThirdPartyPatchDetail> matched;
    if (exported) {
      CollectExported(*aggregation, associations, filter, row, matched);
    } else {
      CollectManual(records, named[i], filter, filterNames[i], isOfficeFilterName(filterNames[i]), matched);
      FilterByAssociation(associations, patterns, matched);
      KeepLatestVersion(matched);
    }
    for (auto& record : matched) record.Language = normalizeLanguage(record.Language);
    PrintBlock(row, filter, matched);
    if (matched.empty()) missing.push_back({row, filter});
    // Keeping the first of each key while appending gives what merging all findings and
    // then removing repeats would.
    for (auto& record : matched) {
      if (!seenKeys.insert(fmt::format("{}|{}|{}|{}", record.ID, record.Signature, record.Architecture,
                                       record.Language)).second) {
        continue;
      }
      unique.push_back(std::move(record));
    }
  }

  console::Info("{}", std::string(80, '='));
  console::Info("Deduplicated patches. Total unique patch(es) found: {}\n", unique.size());
  if (!missing.empty()) PrintMissing(missing);
  return unique;
}

}  // namespace pelko
