#pragma once

// Finding the operating-system patches that the system filters name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/records.h"
#include "filters/filter_layout.h"
#include "filters/os_patch_filter.h"

namespace pelko {

// Makes OS names comparable: lower case, without edition words ("datacenter",
// "standard", "enterprise", "edition", "operating system", "microsoft"), double blanks
// halved, trimmed, and "2022" and "21h2" both read as "2022".
std::string normalize(std::string_view osName);

// KB test: the record's KBID equals the filter's, or the filter's KBID in decimal occurs
// anywhere in the record's download link.
bool kbMatch(const OSPatchFilter& filter, const OSPatchDetail& record);

// Architecture test: an exact entry of the record's Architectures when it has any,
// otherwise the architecture words of its title.
bool archMatch(const OSPatchDetail& record, std::string_view filterArchitecture);

// OS test: no OS id, no OSInfo, an OSInfo entry naming the filter's OS, or a title that
// speaks of the server operating system in general.
bool osMatch(const OSPatchFilter& filter, const OSPatchDetail& record);

// Looks every filter up in the catalogue at `cataloguePath`: by analog id for the exported
// layout, by the KB, architecture and OS tests for the manual one. Prints a block per filter,
// the total and the filters that found nothing; returns the matches with the filter's Tag,
// each ID once (the first found). Fails only when the catalogue cannot be read.
Result<std::vector<OSPatchDetail>> lookUpOSPatches(const std::filesystem::path& cataloguePath,
                                                          const std::vector<OSPatchFilter>& filters,
                                                          FilterLayout layout);

}  // namespace pelko
