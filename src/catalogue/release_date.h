#pragma once

// A patch's release date as metadata.json and the manifests record it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "catalogue/records.h"

namespace pelko {

// Unix seconds of midnight UTC of a strict mm/dd/yyyy date; the error names the input
// and the part that does not fit.
Result<std::int64_t> DateToEpoch(std::string_view dateStr);

// Seconds is 0 when the date could not be read, and Unreadable then says why.
struct ReleaseEpoch {
  std::int64_t Seconds = 0;
  std::optional<Fault> Unreadable;
};

// The record's mm/dd/yyyy ReleaseDate as Unix seconds of midnight UTC. A date that cannot be
// read never fails a patch: it is recorded as 0, and whether to tell the operator is the
// caller's choice.
ReleaseEpoch releaseEpoch(const PatchDetail& record);

}  // namespace pelko
