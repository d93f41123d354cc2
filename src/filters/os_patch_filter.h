#pragma once

#include <cstdint>
#include <string>

namespace pelko {

// One accepted row of the system filter file.
struct OSPatchFilter {
  std::string AnalogID;      // exported layout: the "id" cell; manual layout: empty
  std::int64_t KBID = 0;
  std::int64_t OSID = 0;     // 0: no OS restriction
  std::string Architecture;  // manual layout: "x86_64" when the cell is empty
  std::string Tag;
  // The row's number in the CSV file, the header being row 1; messages name this row.
  std::int64_t Row = 0;
};

}  // namespace pelko
