#pragma once

// The central directory of a ZIP archive, read before any entry is: what each entry's bytes
// must be (name, method, sizes, where they lie), so that no entry is inflated past its listed
// size and an archive that a safe extraction could not take as it stands is refused before
// anything of it is inflated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "verify/entry_name.h"

namespace pelko::verify {

// One entry as the central directory lists it.
struct ZipEntry {
  std::string Name;
  unsigned Flags = 0;
  unsigned Method = 0;
  std::uint32_t Crc = 0;
  std::uint64_t Compressed = 0;
  std::uint64_t Size = 0;
  // Where its local header starts, and where the next entry (or the central directory)
  // starts: its local header, data and data descriptor fill exactly this range.
  std::uint64_t Offset = 0;
  std::uint64_t End = 0;
};

struct ZipDirectory {
  // In the order of their bytes in the archive.
  std::vector<ZipEntry> Entries;
  std::uint64_t ArchiveSize = 0;
  // The bytes from the central directory's start to the end of the archive.
  std::uint64_t TrailerOffset = 0;
  std::string Trailer;
};

// The most bytes the central directory and end records of an archive may take: far more than
// the tool writes (its packages and archives hold at most a few thousand entries), and what a
// reader of a stream keeps of it.
inline constexpr std::size_t kMaxTrailerBytes = std::size_t{2} << 20;

// Reads the directory of an archive of `archiveSize` bytes from `tail`, the last bytes of the
// archive (all of them, or at least the last kMaxTrailerBytes). Refuses, naming the entry: an
// archive that is not one piece (bytes before the first entry, between entries, or between the
// directory and its end records; an end comment), entries that overlap or run into the
// directory, a name that CheckEntryName refuses in `form`, a non-ASCII name not marked as UTF-8
// or a second name in an extra field, names equal but for letter case (or a file that is also
// another entry's folder), encryption, a method other than stored or Deflate, an entry that is
// a symbolic link, a folder or anything but a regular file.
Result<ZipDirectory> ReadZipDirectory(std::string_view tail, std::uint64_t archiveSize, NameForm form);

// Keeps the last kMaxTrailerBytes bytes of a stream fed in pieces, for ReadZipDirectory.
class ArchiveTail {
 public:
  void Feed(std::string_view bytes);
  // Counts `count` bytes of the stream that come before the last ones and need not be kept.
  void Skip(std::uint64_t count) { size_ += count; }
  std::uint64_t Size() const { return size_; }
  Result<ZipDirectory> Directory(NameForm form) const;

 private:
  std::string bytes_;
  std::uint64_t size_ = 0;
};

}  // namespace pelko::verify
