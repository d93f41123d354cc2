#pragma once

// The ZIP format's record signatures, field readers and extra fields, shared by the directory
// reader and the entry check.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelko::verify::zip {

inline constexpr std::uint32_t kLocalHeader = 0x04034b50;
inline constexpr std::uint32_t kDataDescriptor = 0x08074b50;
inline constexpr std::uint32_t kCentralHeader = 0x02014b50;
inline constexpr std::uint32_t kZip64End = 0x06064b50;
inline constexpr std::uint32_t kZip64Locator = 0x07064b50;
inline constexpr std::uint32_t kEnd = 0x06054b50;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Info-ZIP's Unicode path: extractors that honour it take its name over the header's.
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EndSize = 56;

inline constexpr unsigned kFlagEncrypted = 0x0001;
inline constexpr unsigned kFlagDescriptor = 0x0008;
inline constexpr unsigned kFlagStrongEncryption = 0x0040;
inline constexpr unsigned kFlagUtf8 = 0x0800;
inline constexpr unsigned kFlagMaskedDirectory = 0x2000;
inline constexpr unsigned kMethodStored = 0;
inline constexpr unsigned kMethodDeflate = 8;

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
