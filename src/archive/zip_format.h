#pragma once

// The numbers of the ZIP format that the writer puts into archives and the verifier expects
// in them: record signatures, sizes, flags, methods, extra-field ids and file modes. One table
// for both sides, so that what is written and what is checked cannot drift apart.

#include <cstddef>
#include <cstdint>

namespace pelko::archive::zip {

// Record signatures.
inline constexpr std::uint32_t kLocalHeader = 0x04034b50;
inline constexpr std::uint32_t kDataDescriptor = 0x08074b50;
inline constexpr std::uint32_t kCentralHeader = 0x02014b50;
inline constexpr std::uint32_t kZip64End = 0x06064b50;
inline constexpr std::uint32_t kZip64Locator = 0x07064b50;
inline constexpr std::uint32_t kEnd = 0x06054b50;

// Fixed sizes of the records, before their variable parts.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EndSize = 56;
// A 32-bit field holding this says the value stands in the ZIP64 extra field.
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

// Extra-field ids.
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::uint16_t kExtendedTimestampId = 0x5455;
// Info-ZIP's Unicode path: extractors that honour it take its name over the header's.
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

// General-purpose flags.
inline constexpr unsigned kFlagEncrypted = 0x0001;
inline constexpr unsigned kFlagDescriptor = 0x0008;
inline constexpr unsigned kFlagStrongEncryption = 0x0040;
inline constexpr unsigned kFlagUtf8 = 0x0800;
inline constexpr unsigned kFlagMaskedDirectory = 0x2000;

// Compression methods, and the versions needed to extract.
inline constexpr unsigned kMethodStored = 0;
inline constexpr unsigned kMethodDeflate = 8;
inline constexpr unsigned kVersion20 = 20;
inline constexpr unsigned kVersion45 = 45;

// "Made by" Unix: the high 16 bits of the external attributes are the file's mode.
inline constexpr unsigned kCreatorUnix = 3;
inline constexpr std::uint32_t kUnixTypeMask = 0170000;
inline constexpr std::uint32_t kUnixRegular = 0100000;
inline constexpr std::uint32_t kUnixSymlink = 0120000;
// MS-DOS attributes, the low byte of the external attributes.
inline constexpr std::uint32_t kDosFolder = 0x10;
inline constexpr std::uint32_t kDosReparsePoint = 0x400;

}  // namespace pelko::archive::zip
