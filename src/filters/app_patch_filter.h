#pragma once

#include <cstdint>
#include <string>

namespace pelko {

// One accepted row of the application filter file. "Exactly as written" cells keep the
// blanks around their text; the others are trimmed.
struct AppPatchFilter {
  std::string Signature;         // exported: "Signature", trimmed; manual: empty
  std::string AnalogID;          // exported: "Analog ID" as written, ids split by ',' or ';'; manual: empty
  std::string Name;              // manual: "name" as written; exported: "Name", trimmed
  std::string Architecture;      // as written; exported: a list split by ',' or ';'
  std::string Language;          // as written; exported: a list split by ',' or ';'
  std::string ProductReleaseID;  // manual: Office rows only, as written; exported: trimmed
  std::string Channel;           // manual: Office rows only, as written; exported: trimmed
  std::string ExcludeApps;       // manual: as written; exported: trimmed
  // The row's number in the CSV file, the header being row 1; messages name this row.
  std::int64_t Row = 0;
};

}  // namespace pelko
