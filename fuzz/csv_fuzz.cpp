// The strict CSV reader behind both filter files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filters/csv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = pelko::ReadCsv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (records) {
    // Every record of an accepted file has the header's width.
    for (const auto& record : *records) {
      if (record.Fields.size() != records->front().Fields.size()) __builtin_trap();
    }
  }
  return 0;
}
