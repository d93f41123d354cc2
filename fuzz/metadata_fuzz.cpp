// The daily resource metadata decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/sdk_metadata.h"

// Decodes the raw input into a fresh metadata object each time, so no state carries over between
// inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelko::SDKMetadata metadata;
  auto decoded = pelko::decodeSdkMetadata(std::string_view(reinterpret_cast<const char*>(data), size), metadata);
  (void)decoded;
  return 0;
}
