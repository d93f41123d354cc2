// The catalogue decoder, with every map kept so every field table runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalogue/catalogue_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelko::CatalogueParts parts;
  parts.System = true;
  parts.App = true;
  parts.Associations = true;
  auto file = pelko::decodeCatalogue(std::string_view(reinterpret_cast<const char*>(data), size), parts);
  (void)file;
  return 0;
}
