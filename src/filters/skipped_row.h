#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelko {

// A filter row that was read but not used, with why (the run report lists them).
struct SkippedRow {
  std::int64_t Row = 0;  // the header is row 1
  std::string Reason;
};

// Notes a skipped row when someone asked for the list.
inline void noteSkippedRow(std::vector<SkippedRow>* skipped, std::int64_t row, std::string reason) {
  if (skipped != nullptr) skipped->push_back(SkippedRow{row, std::move(reason)});
}

}  // namespace pelko
