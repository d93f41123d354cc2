#pragma once

// Reading the ZIP format's fields and extra fields, shared by the directory reader and the
// entry check; its numbers are the writer's (archive/zip_format.h).

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/zip_format.h"

namespace pelko::verify::zip {

using namespace archive::zip;

inline std::uint32_t Get16(std::string_view in, std::size_t at) {
  return static_cast<std::uint8_t>(in[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[at + 1])) << 8);
}
inline std::uint32_t Get32(std::string_view in, std::size_t at) { return Get16(in, at) | (Get16(in, at + 2) << 16); }
inline std::uint64_t Get64(std::string_view in, std::size_t at) {
  return Get32(in, at) | (static_cast<std::uint64_t>(Get32(in, at + 4)) << 32);
}

// What the extra field block of a header holds that matters here.
struct Extras {
  bool WellFormed = true;
  bool UnicodePath = false;
  std::optional<std::string_view> Zip64;
};

inline Extras ReadExtras(std::string_view extra) {
  Extras found;
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint32_t id = Get16(extra, at);
    const std::size_t length = Get16(extra, at + 2);
    if (at + 4 + length > extra.size()) break;
    if (id == kZip64ExtraId && !found.Zip64) found.Zip64 = extra.substr(at + 4, length);
    if (id == kUnicodePathExtraId) found.UnicodePath = true;
    at += 4 + length;
  }
  found.WellFormed = at == extra.size();
  return found;
}

}  // namespace pelko::verify::zip
