#pragma once

// Reading ZIP archives through to the last byte to prove them whole: every entry inflated
// and its CRC-32 and sizes compared, with memory that does not grow with the archive.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelko::verify {

// Receives the entries of an archive as ReadArchive inflates them, in directory order.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  // A new entry begins; `size` is its uncompressed size as the archive records it: from the
  // central directory for ReadArchive, from the local header for ZipStreamCheck (0 there when
  // a data descriptor after the data carries it).
  virtual void Begin(const std::string& name, std::uint64_t size) = 0;
  // The next inflated bytes of the current entry.
  virtual void Data(std::string_view bytes) = 0;
  // The entry ended: success when it inflated completely and its CRC-32 matched.
  virtual void End(const Status& integrity) = 0;
};

// Reads every entry of the archive file at `path` (minizip, central directory order),
// inflating it and checking its CRC-32. Fails when the archive cannot be opened or its
// directory cannot be walked ("not a ZIP archive, or cut short", ...); a damaged entry is
// reported to the sink and reading goes on with the next.
Status ReadArchive(const std::filesystem::path& path, MemberSink& sink);

// Checks a ZIP archive that arrives as a stream of bytes (an archive inside an archive),
// from its first local header to the end of its central directory: each entry inflated
// (Deflate, or stored with known size) with CRC-32 and sizes compared against its data
// descriptor or local header, and the central directory compared with the entries seen.
class ZipStreamCheck {
 public:
  // `entries`, when given, receives every entry's inflated bytes as they are read; its End
  // comes once the entry's CRC-32 and sizes were compared, or with the fault that stopped the
  // check inside the entry (the archive cut short there included, reported by Finish).
  explicit ZipStreamCheck(MemberSink* entries = nullptr);
  ~ZipStreamCheck();
  ZipStreamCheck(const ZipStreamCheck&) = delete;
  ZipStreamCheck& operator=(const ZipStreamCheck&) = delete;

  // Feeds the next bytes; after the first fault the rest is ignored.
  void Feed(std::string_view bytes);
  // After the last byte: the number of entries, or the first fault ("entry <name>: ...").
  Result<std::size_t> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelko::verify
