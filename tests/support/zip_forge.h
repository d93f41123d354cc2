#pragma once

// ZIP archives written byte by byte, every header field as the test says: hostile structures
// that no writer makes (unsafe names, symbolic links, encryption, unknown methods, a central
// directory that disagrees with the local headers or points into another entry, bombs) for
// the tests of the readers that must refuse them. And signed packages of such archives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::test {

// Raw Deflate (no zlib header) of `data`.
std::string Deflated(std::string_view data);
// Raw Deflate of `count` zero bytes, made in pieces: the zeros are never held.
std::string DeflatedZeros(std::uint64_t count);

struct ForgedEntry {
  std::string name;
  // The content; the data written is its Deflate form for method 8, itself otherwise.
  std::string data;
  unsigned method = 8;
  // The bytes written as the entry's data instead (a bomb's stream, say).
  std::optional<std::string> rawData;
  // What the headers list instead of the content's own size and CRC-32.
  std::optional<std::uint64_t> listedSize;
  std::optional<std::uint32_t> listedCrc;
  // General purpose flags besides the data descriptor's (bit 0: encrypted; bit 11: UTF-8).
  unsigned flags = 0;
  // CRC-32 and sizes in a data descriptor after the data, as the tool's writer does.
  bool descriptor = true;
  // Version made by (high byte 3: Unix) and external attributes (a Unix mode in the high 16 bits).
  unsigned madeBy = (3u << 8) | 20u;
  std::uint32_t external = 0100644u << 16;
  // The central directory's name for it, when it differs from the local header's.
  std::optional<std::string> centralName;
  // The extra field of both headers.
  std::string extra;
};

// A further central directory record: a copy of entry `entry`'s record (pointing at its local
// header) under another name.
struct ForgedAlias {
  std::size_t entry = 0;
  std::string name;
};

// The archive of `entries`, local headers and data in order, then the central directory (each
// entry's record, then the aliases) and the end record.
std::string ForgeZip(const std::vector<ForgedEntry>& entries, const std::vector<ForgedAlias>& aliases = {});

// A package as the packer lays it out, made of any archive bytes: `<dir>/<stem>.zip` holding
// `archive`, and `<dir>/<stem>.yml`, a system manifest listing each of `members` (name and
// bytes) with its size and SHA-256 and the archive's SHA-256, signed with the private key at
// `key` (or with signature ERROR when `key` is empty). Gives the manifest's path.
struct ForgedMember {
  std::string name;
  std::string bytes;
};
std::filesystem::path ForgePackage(const std::filesystem::path& dir, const std::string& stem,
                                   const std::vector<ForgedMember>& members, const std::string& archive,
                                   const std::filesystem::path& key);

}  // namespace pelko::test
