/*
 * Turns the last bytes of a ZIP archive into its list of entries, refusing the archive at the
 * first rule it breaks. ReadZipDirectory works from the end: the end record gives the directory's
 * place, ZIP64 records replace its numbers where they are saturated, and the directory is then
 * walked header by header. CheckListedEntry judges each entry by itself; once the list is
 * complete, CheckNamesApart compares the names and LayOut sorts the entries and sets their ranges.
 * ArchiveTail gathers the last bytes of a stream and passes them on with its full length.
 */
#include "verify/zip_directory.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "text/case_fold.h"
#include "verify/zip_format.h"

namespace pelko::verify {
namespace {

using namespace zip;

// The cast matters where char is signed: byte 0xC3 would compare as -61 and pass for ASCII.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Why an entry as the directory lists it cannot be extracted safely, or nothing.
Status CheckListedEntry(const ZipEntry& e, std::uint32_t madeBy, std::uint32_t external, const Extras& extras,
                        NameForm form) {
  if (auto name = CheckEntryName(e.Name, form); !name) return name;
  if (!IsAscii(e.Name) && (e.Flags & kFlagUtf8) == 0) {
    return Fail("its name is not marked as UTF-8, and extractors would read it in another code page");
  }
  if (!extras.WellFormed) return Fail("its extra field is damaged");
  if (extras.UnicodePath) return Fail("it carries a second name in an extra field, which extractors may take instead");
  if ((e.Flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedDirectory)) != 0) return Fail("it is encrypted");
  if (e.Method != kMethodStored && e.Method != kMethodDeflate) {
    return Fail("compression method {}, where only stored (0) and Deflate (8) are read", e.Method);
  }
  // The upper 16 bits are a Unix mode when the creator, the high byte of madeBy, is Unix:
  // 0x81A40000 gives 0x81A4, octal 100644, a regular file. A mode without type bits is let
  // through.
  const std::uint32_t mode = external >> 16;
  if ((madeBy >> 8) == kCreatorUnix && (mode & kUnixTypeMask) == kUnixSymlink) return Fail("it is a symbolic link");
  if ((madeBy >> 8) == kCreatorUnix && (mode & kUnixTypeMask) != 0 && (mode & kUnixTypeMask) != kUnixRegular) {
    return Fail("it is not a regular file (mode {:o})", mode);
  }
  if ((external & kDosReparsePoint) != 0) return Fail("it is a link (a reparse point)");
  if ((external & kDosFolder) != 0) return Fail("it is a folder");
  if (e.Method == kMethodStored && e.Compressed != e.Size) {
    return Fail("stored, yet {} bytes of data are listed for {} bytes", e.Compressed, e.Size);
  }
  return {};
}

// No two names one file on a file system that ignores letter case, and no file that another
// entry takes as a folder.
Status CheckNamesApart(const std::vector<ZipEntry>& entries) {
  std::map<std::string, const std::string*> files;
  std::map<std::string, const std::string*> folders;
  for (const auto& e : entries) {
    std::string folded = text::FoldedCase(e.Name);
    auto [it, added] = files.try_emplace(folded, &e.Name);
    if (!added) {
      if (*it->second == e.Name) return Fail("entry {} appears more than once", ShownName(e.Name));
      return Fail("entries {} and {} have names equal but for letter case", ShownName(*it->second), ShownName(e.Name));
    }
    // Notes each folder on the way: "a/b/c.txt" adds "a" and "a/b". The first entry to use a
    // folder is the one the message names.
    for (std::size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
      folders.try_emplace(folded.substr(0, slash), &e.Name);
    }
  }
  for (const auto& [folded, name] : files) {
    if (auto folder = folders.find(folded); folder != folders.end()) {
      return Fail("entry {} is a file, and entry {} takes it for a folder", ShownName(*name), ShownName(*folder->second));
    }
  }
  return {};
}

// Entries in the order of their bytes, each from its offset to the next one's, the first at
// the archive's start and the last ending where the directory begins.
Status LayOut(std::vector<ZipEntry>& entries, std::uint64_t directoryOffset) {
  std::stable_sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) { return a.Offset < b.Offset; });
  std::uint64_t expected = 0;
  const ZipEntry* previous = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ZipEntry& e = entries[i];
    // `previous` is set whenever this holds: in the first round `expected` is 0, and no unsigned
    // offset is below that.
    if (e.Offset < expected) {
      return Fail("entry {}: its bytes overlap entry {}", ShownName(e.Name), ShownName(previous->Name));
    }
    if (previous == nullptr && e.Offset != 0) return Fail("{} bytes before its first entry belong to no entry", e.Offset);
    const std::uint64_t next = i + 1 < entries.size() ? entries[i + 1].Offset : directoryOffset;
    // Bounding both numbers by the directory's offset keeps the sum below from wrapping around on
    // a huge listed size.
    if (e.Offset > directoryOffset || e.Compressed > directoryOffset) {
      return Fail("entry {}: it lies past the start of the central directory", ShownName(e.Name));
    }
    // A lower bound, as the directory does not tell the length of the local header's extra field,
    // and a descriptor may be longer than 12 bytes (CRC-32 and two 32-bit sizes). A 5-byte name,
    // 10 data bytes and a descriptor at offset 0 give kLocalHeaderSize + 27.
    const std::uint64_t least = e.Offset + kLocalHeaderSize + e.Name.size() + e.Compressed +
                                ((e.Flags & kFlagDescriptor) != 0 ? 12 : 0);
    if (least > directoryOffset) return Fail("entry {}: its data runs into the central directory", ShownName(e.Name));
    e.End = next;
    expected = least;
    previous = &e;
  }
  if (entries.empty() && directoryOffset != 0) {
    return Fail("{} bytes before its central directory belong to no entry", directoryOffset);
  }
  return {};
}

}  // namespace

Result<ZipDirectory> ReadZipDirectory(std::string_view tail, std::uint64_t archiveSize, NameForm form) {
  if (archiveSize == 0) return Fail("empty, not a ZIP archive");
  if (tail.size() > archiveSize) tail = tail.substr(tail.size() - archiveSize);
  const std::uint64_t tailOffset = archiveSize - tail.size();
  // Positions below are the archive's; `At` finds them in the tail.
  auto within = [&](std::uint64_t at, std::uint64_t length) { return at >= tailOffset && at + length <= archiveSize; };
  // With an archive of 5,000,000 bytes and a tail of 2,097,152, tailOffset is 2,902,848 and
  // position 3,000,000 is index 97,152.
  auto at = [&](std::uint64_t pos) { return static_cast<std::size_t>(pos - tailOffset); };

  // The record is looked for in one place only, the last kEndSize bytes, so an archive with a
  // comment after it is refused.
  if (archiveSize < kEndSize || tail.size() < kEndSize || Get32(tail, tail.size() - kEndSize) != kEnd) {
    return Fail("not a ZIP archive, or cut short (it does not end with an end of central directory record)");
  }
  const std::string_view end = tail.substr(tail.size() - kEndSize);
  if (Get16(end, 20) != 0) return Fail("its end record is damaged");
  std::uint64_t count = Get16(end, 10);
  std::uint64_t directorySize = Get32(end, 12);
  std::uint64_t directoryOffset = Get32(end, 16);
  if (Get16(end, 4) != 0 || Get16(end, 6) != 0 || Get16(end, 8) != count) {
    return Fail("its end record is damaged, or it spans several disks");
  }
  std::uint64_t recordsStart = archiveSize - kEndSize;
  // A saturated field means that its value did not fit: 70,000 entries cannot be written in 16
  // bits. One such field is enough to take all three numbers from the ZIP64 record.
  if (count == 0xFFFF || directorySize == kMax32 || directoryOffset == kMax32) {
    const std::uint64_t locatorAt = archiveSize - kEndSize - kZip64LocatorSize;
    const std::uint64_t recordAt = locatorAt - kZip64EndSize;
    // The two positions above wrap around in a very short archive, so its size is tested before
    // they are used.
    if (archiveSize < kEndSize + kZip64LocatorSize + kZip64EndSize || !within(recordAt, kZip64EndSize)) {
      return Fail("its ZIP64 end records are missing");
    }
    const std::string_view locator = tail.substr(at(locatorAt), kZip64LocatorSize);
    const std::string_view record = tail.substr(at(recordAt), kZip64EndSize);
    // The record's size field leaves out its first 12 bytes (the signature and the field itself),
    // so this equality also rules out extra data at the record's end.
    if (Get32(locator, 0) != kZip64Locator || Get32(locator, 4) != 0 || Get64(locator, 8) != recordAt ||
        Get32(locator, 16) != 1 || Get32(record, 0) != kZip64End || Get64(record, 4) != kZip64EndSize - 12 ||
        Get32(record, 16) != 0 || Get32(record, 20) != 0 || Get64(record, 24) != Get64(record, 32)) {
      return Fail("its ZIP64 end records are damaged");
    }
    count = Get64(record, 32);
    directorySize = Get64(record, 40);
    directoryOffset = Get64(record, 48);
    recordsStart = recordAt;
  }
  // Subtracting once the order is known avoids the overflow that adding two listed numbers could
  // cause. With the records at 1,000 and the directory at 900, only a size of 100 passes.
  if (directoryOffset > recordsStart || directorySize != recordsStart - directoryOffset) {
    return Fail("its central directory is not where its end record puts it (bytes between, or cut short)");
  }
  if (!within(directoryOffset, archiveSize - directoryOffset)) {
    return Fail("its central directory and end records run to more than {} bytes", kMaxTrailerBytes);
  }

  ZipDirectory directory;
  directory.ArchiveSize = archiveSize;
  directory.TrailerOffset = directoryOffset;
  directory.Trailer = std::string(tail.substr(at(directoryOffset)));
  const std::string_view listing = std::string_view(directory.Trailer).substr(0, directorySize);
  std::size_t pos = 0;
  // `count` may be any 64-bit number, so nothing is reserved by it; each round uses up at least
  // kCentralHeaderSize bytes, and the first header that does not fit ends the loop.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + kCentralHeaderSize > listing.size() || Get32(listing, pos) != kCentralHeader) {
      return Fail("its central directory is damaged at entry {}", i + 1);
    }
    const std::string_view header = listing.substr(pos);
    const std::size_t nameLength = Get16(header, 28);
    const std::size_t extraLength = Get16(header, 30);
    const std::size_t commentLength = Get16(header, 32);
    if (kCentralHeaderSize + nameLength + extraLength + commentLength > header.size()) {
      return Fail("its central directory is damaged at entry {}", i + 1);
    }
    ZipEntry e;
    e.Name = std::string(header.substr(kCentralHeaderSize, nameLength));
    e.Flags = Get16(header, 8);
    e.Method = Get16(header, 10);
    e.Crc = Get32(header, 16);
    e.Compressed = Get32(header, 20);
    e.Size = Get32(header, 24);
    e.Offset = Get32(header, 42);
    const Extras extras = ReadExtras(header.substr(kCentralHeaderSize + nameLength, extraLength));
    const std::string_view zip64 = extras.Zip64.value_or("");
    std::size_t zip64At = 0;
    // The ZIP64 field holds values for the saturated fields only, in this fixed order, so the read
    // position moves just for those: if Offset alone is saturated, its value is at 0, not at 16.
    for (std::uint64_t* field : {&e.Size, &e.Compressed, &e.Offset}) {
      if (*field != kMax32) continue;
      if (zip64At + 8 > zip64.size()) return Fail("entry {}: its ZIP64 sizes are missing", ShownName(e.Name));
      *field = Get64(zip64, zip64At);
      zip64At += 8;
    }
    if (Get16(header, 34) != 0) {
      return Fail("entry {}: it lies on another disk", ShownName(e.Name));
    }
    if (auto listed = CheckListedEntry(e, Get16(header, 4), Get32(header, 38), extras, form); !listed) {
      return Wrap(listed.error(), "entry {}", ShownName(e.Name));
    }
    directory.Entries.push_back(std::move(e));
    pos += kCentralHeaderSize + nameLength + extraLength + commentLength;
  }
  if (pos != listing.size()) return Fail("its central directory holds {} bytes past its {} entries", listing.size() - pos, count);
  if (auto apart = CheckNamesApart(directory.Entries); !apart) return std::unexpected(apart.error());
  if (auto laid = LayOut(directory.Entries, directoryOffset); !laid) return std::unexpected(laid.error());
  return directory;
}

void ArchiveTail::Feed(std::string_view bytes) {
  size_ += bytes.size();
  if (bytes.size() >= kMaxTrailerBytes) {
    bytes_.assign(bytes.substr(bytes.size() - kMaxTrailerBytes));
    return;
  }
  bytes_.append(bytes);
  // Trimming only past twice the limit spares moving the bytes for every small piece: the buffer
  // grows to about 4 MiB, falls back to 2, and stays below 6 at its peak.
  if (bytes_.size() > 2 * kMaxTrailerBytes) bytes_.erase(0, bytes_.size() - kMaxTrailerBytes);
}

Result<ZipDirectory> ArchiveTail::Directory(NameForm form) const {
  std::string_view tail = bytes_;
  // Feed may leave up to twice the limit, so the rest is cut off here, on a view that leaves the
  // buffer as it is.
  if (tail.size() > kMaxTrailerBytes) tail = tail.substr(tail.size() - kMaxTrailerBytes);
  return ReadZipDirectory(tail, size_, form);
}

}  // namespace pelko::verify
