// The Content-Disposition parser: header values come from any download host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/content_disposition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto parsed = pelko::ParseMediaType(value);
  (void)parsed;
  const std::string name = pelko::ContentDispositionFileName(value);
  // Whatever the header says, the name is one element: never a folder part or a climb.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..") {
    __builtin_trap();
  }
  return 0;
}
