/*
 * Turns a list of system filters into the matching patch records of a catalogue, in two passes
 * that must agree. While the catalogue is read, a keep callback drops the records that no filter
 * takes, by analog id for the exported layout or through one combined matcher for the manual one.
 * Then each filter is run over the kept records, prints its block and adds its finds to a result
 * without repeated IDs. The manual tests of the second pass are the plain form of what the matcher
 * answers through hash tables, so a change to one has to be made in the other.
 */
#include "catalogue/os_lookup.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "catalogue/catalogue_reader.h"
#include "catalogue/os_table.h"
#include "console/logger.h"
#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The OS test with the filter's OS name already normalised.
bool OSTest(std::int64_t osID, std::string_view filterName, const OSPatchDetail& record) {
  if (osID == 0 || record.OSInfo.empty()) return true;
  // An id missing from the OS table gives an empty name, which a substring search would find in
  // every entry. Skipping the loop leaves such a filter only the title test.
  if (!filterName.empty()) {
    for (const auto& entry : record.OSInfo) {
      const std::string name = normalize(entry);
      // Either name may be the longer one: a filter for "windows server 2012 r2" takes an entry
      // "windows server 2012", and the other way round.
      if (name == filterName || Contains(name, filterName) || Contains(filterName, name)) return true;
    }
  }
  return Contains(text::AsciiLowered(record.Title), "microsoft server operating system");
}

std::string FilterOSName(std::int64_t osID) {
  const auto& names = OSIDToNameMap();
  const auto found = names.find(osID);
  return found == names.end() ? std::string() : normalize(found->second);
}

// Answers "does any filter of the manual layout take this record?" in one visit of the
// record, so that the catalogue is walked once whatever the number of filters. The KB
// test selects the candidate filters: by equal KBID, or by the filter's KB text found
// in a run of digits of the link, looked up by hash instead of searched filter by filter.
class ManualMatcher {
 public:
  explicit ManualMatcher(const std::vector<OSPatchFilter>& filters) {
    prepared_.reserve(filters.size());
    for (const auto& filter : filters) {
      prepared_.push_back({&filter, FilterOSName(filter.OSID), std::to_string(filter.KBID)});
    }
    // The maps are filled only once prepared_ is complete: their string_view keys point into its
    // kbText strings, and moving a short std::string can move its characters as well.
    for (std::size_t i = 0; i < prepared_.size(); ++i) {
      const auto& p = prepared_[i];
      byKBID_[p.filter->KBID].push_back(i);
      if (p.filter->KBID >= 0) {
        byKBText_[p.kbText].push_back(i);
        // Each length is kept once, because AnyMatch slides one window per length along every
        // digit run.
        if (std::find(textLengths_.begin(), textLengths_.end(), p.kbText.size()) == textLengths_.end()) {
          textLengths_.push_back(p.kbText.size());
        }
      } else {
        otherTexts_.push_back(i);
      }
    }
  }

  bool AnyMatch(const OSPatchDetail& record) const {
    if (const auto found = byKBID_.find(record.KBID); found != byKBID_.end()) {
      for (std::size_t i : found->second) {
        if (Passes(i, record)) return true;
      }
    }
    const std::string_view link = record.DownloadLink.Link;
    std::size_t pos = 0;
    while (pos < link.size()) {
      if (!IsDigit(link[pos])) {
        ++pos;
        continue;
      }
      std::size_t end = pos;
      while (end < link.size() && IsDigit(link[end])) ++end;
      // With a filter for KB 34123 and the run "5034123", length 5 tries 50341, 03412 and 34123,
      // and the last one finds the filter. A length greater than the run's gives no window at all.
      for (std::size_t len : textLengths_) {
        for (std::size_t start = pos; start + len <= end; ++start) {
          const auto found = byKBText_.find(link.substr(start, len));
          if (found == byKBText_.end()) continue;
          for (std::size_t i : found->second) {
            if (Passes(i, record)) return true;
          }
        }
      }
      pos = end;
    }
    // A digit run cannot hold the minus sign, so these texts are searched for in the whole link.
    for (std::size_t i : otherTexts_) {
      if (Contains(link, prepared_[i].kbText) && Passes(i, record)) return true;
    }
    return false;
  }

 private:
  struct Prepared {
    // Points into the caller's filter list, which has to stay alive and unmoved as long as the
    // matcher is used.
    const OSPatchFilter* filter;
    std::string osName;
    std::string kbText;
  };

  // Unlike std::isdigit, this is defined for negative char values, which bytes of a non-ASCII link
  // can have.
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Leaves out the KB test, so `i` must come from one of the KB lookups in AnyMatch.
  bool Passes(std::size_t i, const OSPatchDetail& record) const {
    const auto& p = prepared_[i];
    return archMatch(record, p.filter->Architecture) && OSTest(p.filter->OSID, p.osName, record);
  }

  std::vector<Prepared> prepared_;  // never resized after construction: the maps view its texts
  std::unordered_map<std::int64_t, std::vector<std::size_t>> byKBID_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> byKBText_;
  std::vector<std::size_t> textLengths_;
  std::vector<std::size_t> otherTexts_;  // negative KB ids: their text holds a '-'
};

// A filter without a positive Row is numbered by its position: index 0 becomes row 2, index 1 row
// 3.
std::int64_t RowOf(const OSPatchFilter& filter, std::size_t index) {
  return filter.Row > 0 ? filter.Row : static_cast<std::int64_t>(index) + 2;
}

// The tag comes separately because the catalogue's record does not carry the filter's; only the
// copy in the final result is given it.
void PrintRecord(const OSPatchDetail& record, const std::string& tag) {
  console::Info("  Patch ID     : {}\n", record.ID);
  console::Info("  KB ID        : {}\n", record.KBID);
  console::Info("  Arch         : {}\n", record.DownloadLink.Architecture);
  console::Info("  Product Name : {}\n", record.ProductName);
  console::Info("  Title        : {}\n", record.Title);
  console::Info("  Download Link: {}\n", record.DownloadLink.Link);
  console::Info("  SHA1         : {}\n", record.DownloadLink.SHA1);
  console::Info("  Vendor       : {}\n", record.Vendor);
  console::Info("  OS Info      : {}\n", fmt::join(record.OSInfo, ", "));
  console::Info("  Category     : {}\n", record.Category);
  console::Info("  Release Date : {}\n", record.ReleaseDate);
  console::Info("  Tag          : {}\n", tag);
}

void PrintBlock(std::int64_t row, const OSPatchFilter& filter, const std::vector<const OSPatchDetail*>& matched) {
  const console::LogBatch batch;
  const std::string rule(80, '=');
  console::Info("{}", rule);
  console::Info("Row {} (id={}, kb_id={}): found {} patch(es)\n", row, filter.AnalogID, filter.KBID,
              matched.size());
  console::Info("{}", rule);
  for (std::size_t i = 0; i < matched.size(); ++i) {
    if (i > 0) console::Info("{}", std::string(60, '-'));
    PrintRecord(*matched[i], filter.Tag);
  }
}

void PrintMissing(const std::vector<OSPatchFilter>& filters, const std::vector<std::size_t>& notFound) {
  const console::LogBatch batch;
  std::vector<std::int64_t> rows;
  // Built in step with notFound, so that rows[k] below is the row of notFound[k].
  for (std::size_t i : notFound) rows.push_back(RowOf(filters[i], i));
  const std::string rule(80, '!');
  console::Warning("{}", rule);
  console::Warning("No patch found for the following CSV row(s): [{}]", fmt::join(rows, " "));
  console::Warning("Summary of missing patches:");
  for (std::size_t k = 0; k < notFound.size(); ++k) {
    const auto& filter = filters[notFound[k]];
    console::Warning("  Row {}:", rows[k]);
    console::Warning("    AnalogID   : {}", filter.AnalogID);
    console::Warning("    KBID       : {}", filter.KBID);
    console::Warning("    OSID       : {}", filter.OSID);
    console::Warning("    Architecture: {}", filter.Architecture);
  }
  console::Warning("{}", rule);
}

}  // namespace

std::string normalize(std::string_view osName) {
  // Lower-casing comes first because the words below are matched in lower case. "Windows Server
  // 2003 Enterprise R2" loses "enterprise", which leaves two blanks before "r2"; halving them
  // gives "windows server 2003 r2".
  std::string name = text::AsciiLowered(osName);
  for (std::string_view word : {"datacenter", "standard", "enterprise", "edition", "operating system", "microsoft"}) {
    name = text::ReplaceAll(name, word, "");
  }
  name = std::string(text::TrimSpace(text::ReplaceAll(name, "  ", " ")));
  if (Contains(name, "2022")) name = text::ReplaceAll(name, "2022", "21h2");
  if (Contains(name, "21h2")) name = text::ReplaceAll(name, "21h2", "2022");
  return name;
}

bool kbMatch(const OSPatchFilter& filter, const OSPatchDetail& record) {
  // A shorter number matches inside a longer one: KBID 34123 is found in a link holding
  // "kb5034123". ManualMatcher keeps to the same rule.
  return record.KBID == filter.KBID || Contains(record.DownloadLink.Link, std::to_string(filter.KBID));
}

bool archMatch(const OSPatchDetail& record, std::string_view filterArchitecture) {
  // A record that lists architectures is decided by that list alone, with case counting; the title
  // is not consulted even when the list lacks the filter's value.
  if (!record.Architectures.empty()) {
    return std::find(record.Architectures.begin(), record.Architectures.end(), filterArchitecture) !=
           record.Architectures.end();
  }
  // Only the three architecture names below can match by title; any other value fails.
  const std::string arch = text::AsciiLowered(filterArchitecture);
  const std::string title = text::AsciiLowered(record.Title);
  if (arch == "arm64") return Contains(title, "arm64") || Contains(title, "aarch64");
  if (arch == "x86_32") return Contains(title, "32-bit") || Contains(title, "x86");
  if (arch == "x86_64") return Contains(title, "64-bit") || Contains(title, "x64");
  return false;
}

bool osMatch(const OSPatchFilter& filter, const OSPatchDetail& record) {
  // OSTest makes the same check; doing it here first spares the name lookup and its normalising.
  if (filter.OSID == 0 || record.OSInfo.empty()) return true;
  return OSTest(filter.OSID, FilterOSName(filter.OSID), record);
}

Result<std::vector<OSPatchDetail>> lookUpOSPatches(const std::filesystem::path& cataloguePath,
                                                          const std::vector<OSPatchFilter>& filters,
                                                          FilterLayout layout) {
  const bool exported = layout == FilterLayout::Exported;

  // The read keeps only records some filter will take, so memory follows the matches,
  // not the catalogue; the per-filter walk below then visits just those.
  std::unordered_set<std::string_view> analogIDs;
  std::optional<ManualMatcher> matcher;
  OSPatchKeep keep;
  if (exported) {
    // The set views the filters' own texts, which outlive the read.
    for (const auto& filter : filters) analogIDs.insert(filter.AnalogID);
    keep = [&analogIDs](std::string_view key, const OSPatchDetail&) { return analogIDs.contains(key); };
  } else {
    matcher.emplace(filters);
    keep = [&matcher](std::string_view, const OSPatchDetail& record) { return matcher->AnyMatch(record); };
  }
  // Both callbacks capture locals of this function by reference, so the set and the matcher are
  // declared outside the branches to be alive during this call.
  auto catalogue = readSystemCatalogue(cataloguePath, keep);
  if (!catalogue) return std::unexpected(catalogue.error());

  std::vector<OSPatchDetail> unique;
  std::unordered_set<std::string> seenIDs;
  std::vector<std::size_t> notFound;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const auto& filter = filters[i];
    // These pointers refer to records inside `catalogue`, which must not change while they are in
    // use.
    std::vector<const OSPatchDetail*> matched;
    if (exported) {
      for (const auto& entry : catalogue->Tarvin) {
        if (const auto* record = entry.PatchSystemAggregation.Find(filter.AnalogID)) matched.push_back(record);
      }
    } else {
      // Computed once per filter, since osMatch would normalise the same name again for every
      // record.
      const std::string osName = FilterOSName(filter.OSID);
      for (const auto& entry : catalogue->Tarvin) {
        for (const auto& [key, record] : entry.PatchSystemAggregation) {
          if (kbMatch(filter, record) && archMatch(record, filter.Architecture) &&
              OSTest(filter.OSID, osName, record)) {
            matched.push_back(&record);
          }
        }
      }
    }
    PrintBlock(RowOf(filter, i), filter, matched);
    if (matched.empty()) notFound.push_back(i);
    // Keeping the first of each ID while appending gives what merging all findings and
    // then removing repeats would.
    for (const auto* record : matched) {
      // IDs are remembered across filters: when two filters find the same record, both blocks
      // print it, but the result holds it once, with the first filter's Tag. The second filter
      // still does not count as missing, as that is judged by `matched`.
      if (!seenIDs.insert(record->ID).second) continue;
      unique.push_back(*record);
      unique.back().Tag = filter.Tag;
    }
  }

  console::Info("{}", std::string(80, '='));
  console::Info("Deduplicated patches. Total unique patch(es) found: {}\n", unique.size());
  if (!notFound.empty()) PrintMissing(filters, notFound);
  return unique;
}

}  // namespace pelko
