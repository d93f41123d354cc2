#pragma once

// Finding the application patches that the application filters name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "catalogue/records.h"
#include "filters/app_patch_filter.h"
#include "filters/filter_layout.h"

namespace re2 {
class RE2;
}

namespace pelko {

// A manual filter's product name made comparable: trimmed, lower case, without the
// architecture marks "(x64)", "(x86)", "x64", "x86", "64-bit" and "32-bit", trimmed again.
std::string normalizeName(std::string_view name);

// Does a download link suit the wanted architecture word (32-bit, 64-bit, arm, arm64)?
// By the link's own architecture when it has one, else by the record's architectures.
bool archMatch(std::string_view linkArchitecture, std::string_view wantedArchitecture,
               const std::vector<std::string>& recordArchitectures);

// A language tag made comparable: "_" read as "-", lower case, "en" read as "en-us".
std::string normalizeLang(std::string_view language);

// Does a link's language (the record's default when empty) suit the wanted one? Equal
// tags, or equal primary languages ("en-gb" suits "en-us").
bool languageMatch(std::string_view linkLanguage, std::string_view wantedLanguage, std::string_view defaultLanguage);

// The language tag a returned record carries: "en-US" for none or n/a, a tag of the
// language table by whole tag or by primary language, else the region upper-cased.
std::string normalizeLanguage(std::string_view language);

// The associations' channel patterns of one lookup, each compiled once. A pattern that
// does not compile matches nothing.
class ChannelPatterns {
 public:
  ChannelPatterns();
  ~ChannelPatterns();
  ChannelPatterns(const ChannelPatterns&) = delete;
  ChannelPatterns& operator=(const ChannelPatterns&) = delete;

  // True when `pattern` (trimmed; empty or "0" is none) matches somewhere in `channel`
  // (trimmed, not empty).
  bool Matches(std::string_view pattern, std::string_view channel);

 private:
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> compiled_;
};

// Does `association` belong to the record `tested`? On the way it gives `e` (the list
// element being tested) the association's title and signature, and appends to
// `newPatches` a copy of `e` for each further signature; those changes stay even when
// the answer is false.
bool matchAssociation(const PatchAssociationDetail& association, const ThirdPartyPatchDetail& tested,
                      ThirdPartyPatchDetail& e, std::vector<ThirdPartyPatchDetail>& newPatches,
                      ChannelPatterns& patterns);

// Looks every filter up in the aggregation at `jsonPath` and the associations at
// `patchAssociationPath`: by analog id in the exported layout, by product name with the
// association filter and the latest-version choice in the manual layout. Prints a block
// per filter, the total and the filters that found nothing; returns the records prepared
// for their filters, each ID, signature, architecture and language once (the first found).
// Fails only when either file cannot be read.
Result<std::vector<ThirdPartyPatchDetail>> lookUpAppPatches(const std::filesystem::path& jsonPath,
                                                                   const std::filesystem::path& patchAssociationPath,
                                                                   const std::vector<AppPatchFilter>& filters,
                                                                   FilterLayout layout);

}  // namespace pelko
