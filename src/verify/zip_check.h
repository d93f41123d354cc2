#pragma once

// Reading ZIP archives through to the last byte to prove them whole, against their central
// directory read first (zip_directory.h): every entry found where the directory puts it,
// inflated no further than its listed size, and its CRC-32 and sizes compared, with memory
// that does not grow with the archive.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "verify/zip_directory.h"

namespace pelko::verify {

// Receives the entries of an archive as they are inflated, in the order of their bytes.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  // A new entry begins; `size` is its uncompressed size as the central directory lists it.
  virtual void Begin(const std::string& name, std::uint64_t size) = 0;
  // The next inflated bytes of the current entry; never more than its listed size and one byte.
  virtual void Data(std::string_view bytes) = 0;
  // The entry ended: success when it inflated to its listed size and its CRC-32 matched, else
  // what is wrong with it (the text names no entry).
  virtual void End(const Status& integrity) = 0;
};

// Checks a ZIP archive that arrives as a stream of bytes (an archive inside an archive, or a
// file) against `directory`, read from the same bytes before: each entry's local header where
// the directory puts it and agreeing with it (name, method, flags, sizes), its data inflated
// to at most its listed size and one byte more from at most its listed compressed bytes, its
// data descriptor, CRC-32 and sizes compared; nothing between entries; and the stream ending
// with the directory it was read with. Stops at the first fault.
class ZipStreamCheck {
 public:
  // The whole archive, from its first byte. `directory` must outlive the check.
  ZipStreamCheck(const ZipDirectory& directory, MemberSink* entries);
  // Entry `index` of `directory` only: the stream is the bytes of its range (ZipEntry::Offset
  // to ZipEntry::End).
  ZipStreamCheck(const ZipDirectory& directory, MemberSink* entries, std::size_t index);
  ~ZipStreamCheck();
  ZipStreamCheck(const ZipStreamCheck&) = delete;
  ZipStreamCheck& operator=(const ZipStreamCheck&) = delete;

  // Feeds the next bytes; after the first fault the rest is ignored.
  void Feed(std::string_view bytes);
  // True once a fault was found: feeding more changes nothing.
  bool Failed() const;
  // After the last byte: the number of entries read, or the first fault ("entry <name>: ...").
  // An entry the stream ended inside is given its End with the fault.
  Result<std::size_t> Finish();

 private:
  friend class ArchiveFile;
  struct State;
  std::unique_ptr<State> state_;
};

// An archive file read by its directory: the directory from its end, then any entry from its
// range, as often as needed.
class ArchiveFile {
 public:
  static Result<ArchiveFile> Open(const std::filesystem::path& path);
  ArchiveFile(ArchiveFile&&) noexcept;
  ArchiveFile& operator=(ArchiveFile&&) noexcept;
  ~ArchiveFile();

  std::uint64_t Size() const { return size_; }
  // The file's directory (ReadZipDirectory).
  Result<ZipDirectory> Directory(NameForm form);
  // Reads entry `index` of `directory` (this file's) into `sink`, stopping at its first fault,
  // which is given without the entry's name.
  Status ReadEntry(const ZipDirectory& directory, std::size_t index, MemberSink& sink);
  // Gives `tail` the last bytes of entry `index` of `directory` (this file's), for the directory
  // of the archive the entry is. A stored entry's data are its bytes, so they are read straight
  // from the file without reading the rest; any other is inflated through ReadEntry. Nothing
  // here proves the entry whole: that is ReadEntry's.
  Status ReadEntryTail(const ZipDirectory& directory, std::size_t index, ArchiveTail& tail);

 private:
  ArchiveFile(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace pelko::verify
