// The Office file-list decoder: the body comes from the file-list service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/office_filelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = pelko::decodeOfficeFileList(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)list;
  return 0;
}
