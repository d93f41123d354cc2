/*
 * Checks a ZIP archive in one forward pass against a central directory read beforehand. Fed bytes
 * drive a state machine: local header, data, optional descriptor, next entry, then the trailer;
 * the steps share one input view and one archive offset. Uncompressed bytes go into a CRC-32, a
 * size count and an optional sink. The first fault is kept and stops the pass, and Finish must
 * follow the last byte, since it is what notices a cut. The file-backed part runs the same check
 * over one entry's byte range, or fetches just the end of a stored entry.
 */
#include "verify/zip_check.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "io/platform.h"
#include "verify/zip_format.h"

namespace pelko::verify {
namespace {

using namespace zip;

constexpr std::size_t kChunkSize = std::size_t{1} << 20;
// What one inflate call is given at most, well inside zlib's 32-bit counts.
constexpr std::size_t kMaxInflateInput = std::size_t{1} << 30;

}  // namespace

struct ZipStreamCheck::State {
  enum class Step { Local, Data, Descriptor, Trailer, Done };

  // Held by reference: the directory must outlive the check.
  const ZipDirectory& directory;
  MemberSink* sink = nullptr;
  // The entry being read, and the one after the last to read.
  std::size_t index = 0;
  std::size_t stop = 0;
  // Decides what follows the last entry: the trailer for a whole archive, nothing for a single
  // entry.
  bool whole = true;
  Step step = Step::Local;
  // Header bytes gathered so far; never more than one header.
  std::string pending;
  // Once set it is not replaced, and Feed takes no more bytes.
  std::optional<Fault> fault;
  // The same fault without the entry's name, when it is inside an entry.
  std::optional<Fault> inside;
  // Position in the archive of the next byte fed.
  std::uint64_t offset = 0;
  std::size_t entriesRead = 0;

  // The entry being read.
  bool zip64 = false;
  std::uint32_t crc = 0;
  // consumed counts compressed bytes taken from the archive, produced the uncompressed bytes made
  // of them; for a stored entry the two stay equal.
  std::uint64_t consumed = 0;
  std::uint64_t produced = 0;
  z_stream z{};
  // Set once inflateInit2 succeeded. The stream is then reset for later entries, and the
  // destructor knows that it has something to release.
  bool zReady = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);
  // The sink was given Begin for the entry being read and awaits its End.
  bool sinkInEntry = false;

  State(const ZipDirectory& d, MemberSink* s) : directory(d), sink(s) {}
  ~State() {
    if (zReady) inflateEnd(&z);
  }

  const ZipEntry& Entry() const { return directory.Entries[index]; }

  template <class... Args>
  void Fail(fmt::format_string<Args...> format, Args&&... args) {
    // Later faults are mostly consequences of the first, so the first is the one reported.
    if (fault) return;
    fault = Fault(fmt::format(format, std::forward<Args>(args)...));
  }

  // A fault inside the entry being read: the sink learns it without the name, the check's
  // result with it.
  template <class... Args>
  void EntryFail(fmt::format_string<Args...> format, Args&&... args) {
    if (fault) return;
    inside = Fault(fmt::format(format, std::forward<Args>(args)...));
    fault = Fault(fmt::format("entry {}: {}", ShownName(Entry().Name), inside->text()));
    // Does nothing when the fault came before Begin: the sink then never hears of this entry.
    EndEntry(std::unexpected(*inside));
  }

  // Gives a sink that got Begin exactly one End, whether the entry passed or failed; the flag is
  // cleared before the call.
  void EndEntry(const Status& integrity) {
    if (!sinkInEntry) return;
    sinkInEntry = false;
    sink->End(integrity);
  }

  // Moves bytes from `in` into `pending` until it holds `n`; false when `in` ran dry first.
  bool Gather(std::string_view& in, std::size_t n) {
    // A header may be split over several feeds. With 10 of 30 bytes there, pending keeps the 10
    // and the step runs again from its top on the next feed; a second call with a larger n extends
    // the same header.
    if (pending.size() >= n) return true;
    std::size_t take = std::min(n - pending.size(), in.size());
    pending.append(in.data(), take);
    in.remove_prefix(take);
    offset += take;
    return pending.size() >= n;
  }

  void Feed(std::string_view in) {
    // Each step must consume input, change the step or set a fault, or this loop would not end.
    while (!fault && !in.empty()) {
      switch (step) {
        case Step::Local: Local(in); break;
        case Step::Data: Data(in); break;
        case Step::Descriptor: Descriptor(in); break;
        case Step::Trailer: Trailer(in); break;
        case Step::Done:
          Fail("{} byte(s) after the end of the {}", in.size(), whole ? "archive" : "entry");
          break;
      }
    }
  }

  // Restarts from the top until the whole header is gathered, so nothing but pending and offset
  // may change before that point.
  void Local(std::string_view& in) {
    const ZipEntry& e = Entry();
    if (!Gather(in, kLocalHeaderSize)) return;
    // Checked on the fixed part alone, before the two lengths read from it decide how much more to
    // gather.
    if (Get32(pending, 0) != kLocalHeader) {
      return EntryFail("no local header at byte {}, where the central directory puts it", e.Offset);
    }
    const std::size_t nameLength = Get16(pending, 26);
    const std::size_t extraLength = Get16(pending, 28);
    if (!Gather(in, kLocalHeaderSize + nameLength + extraLength)) return;
    // header, name and the extra field's views point into pending and are invalid after it is
    // cleared below.
    const std::string_view header = pending;
    const std::string_view name = header.substr(kLocalHeaderSize, nameLength);
    const unsigned flags = Get16(header, 6);
    const Extras extras = ReadExtras(header.substr(kLocalHeaderSize + nameLength, extraLength));
    if (name != e.Name) return EntryFail("its local header names it {}", ShownName(name));
    if (Get16(header, 8) != e.Method) {
      return EntryFail("its local header gives compression method {}, the central directory {}", Get16(header, 8),
                       e.Method);
    }
    if ((flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) return EntryFail("it is encrypted");
    // Both must agree, because the directory's flag later decides whether a descriptor is read.
    if ((flags & kFlagDescriptor) != (e.Flags & kFlagDescriptor)) {
      return EntryFail("its local header and the central directory disagree on its data descriptor");
    }
    if (!extras.WellFormed) return EntryFail("the extra field of its local header is damaged");
    if (extras.UnicodePath) {
      return EntryFail("its local header carries a second name in an extra field, which extractors may take instead");
    }
    // Kept for the descriptor, whose two sizes take 8 bytes each instead of 4 when this field is
    // present.
    zip64 = extras.Zip64.has_value();
    // With a descriptor, the CRC-32 and sizes follow the data, so they are compared there and not
    // here.
    if ((flags & kFlagDescriptor) == 0) {
      std::uint64_t compressed = Get32(header, 18);
      std::uint64_t size = Get32(header, 22);
      const std::string_view sizes = extras.Zip64.value_or("");
      // The 64-bit values, uncompressed size first, replace the 32-bit ones when both of those
      // hold the marker; otherwise the 32-bit fields are compared as they stand.
      if (size == kMax32 && compressed == kMax32 && sizes.size() >= 16) {
        size = Get64(sizes, 0);
        compressed = Get64(sizes, 8);
      }
      if (Get32(header, 14) != e.Crc || size != e.Size || compressed != e.Compressed) {
        return EntryFail("its local header and the central directory disagree on its sizes or CRC-32");
      }
    }
    // The first comparison keeps the subtraction from wrapping. With offset 140 and End 200 there
    // are 60 bytes left, so a listed size of 70 is refused.
    if (offset > e.End || e.End - offset < e.Compressed) {
      return EntryFail("its data runs past the start of the next entry");
    }
    pending.clear();
    crc = 0;
    consumed = 0;
    produced = 0;
    if (e.Method == kMethodDeflate) {
      // Negative window bits select raw Deflate, as ZIP stores it without a zlib header.
      int rc = zReady ? inflateReset(&z) : inflateInit2(&z, -MAX_WBITS);
      if (rc != Z_OK) return EntryFail("inflate could not start");
      zReady = true;
    }
    // Begin comes after the header checks, so a sink does not see an entry whose header was
    // refused.
    if (sink != nullptr) {
      sink->Begin(e.Name, e.Size);
      sinkInEntry = true;
    }
    step = Step::Data;
    // Without this an empty entry read alone would wait for bytes that do not come, and Finish
    // would call it cut short. Even an empty Deflate stream takes some bytes, so zero is complete
    // only for a stored entry.
    if (e.Compressed == 0) DataEnded(e.Method == kMethodStored);
  }

  // Common end of both methods: the CRC-32 and the size are taken over uncompressed bytes. The
  // sink gets them before the CRC-32 is known to match and must wait for End to rely on them.
  void Take(const unsigned char* bytes, std::size_t n) {
    crc = static_cast<std::uint32_t>(crc32_z(crc, bytes, n));
    produced += n;
    if (sink != nullptr && n > 0) sink->Data(std::string_view(reinterpret_cast<const char*>(bytes), n));
  }

  void Data(std::string_view& in) {
    const ZipEntry& e = Entry();
    // Stops at the listed compressed size, so what follows the entry's data stays in the view for
    // the next step.
    const std::size_t give =
        static_cast<std::size_t>(std::min<std::uint64_t>({in.size(), e.Compressed - consumed, kMaxInflateInput}));
    if (e.Method == kMethodStored) {
      Take(reinterpret_cast<const unsigned char*>(in.data()), give);
      consumed += give;
      in.remove_prefix(give);
      offset += give;
      if (consumed == e.Compressed) DataEnded(true);
      return;
    }
    // The cast only satisfies zlib's type; inflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(give);
    int rc = Z_OK;
    for (;;) {
      // One byte past the listed size shows that the data holds more, and no more is made.
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), e.Size + 1 - produced));
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      Take(out.data(), room - z.avail_out);
      // With 100 bytes listed and 100 produced, the room above is 1: one more byte makes 101 and
      // ends here, however much the data would still expand to.
      if (produced > e.Size) return EntryFail("it inflates to more than the {} bytes listed for it", e.Size);
      // Z_BUF_ERROR means that no progress was possible, usually for want of input. It is not
      // damage, as the next feed may bring more.
      if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;
      if (rc != Z_OK) return EntryFail("damaged Deflate data ({})", z.msg ? z.msg : "inflate error");
      // Output space left over means that zlib holds nothing back. A full buffer may hide more
      // output, so the loop then goes on even without input.
      if (z.avail_in == 0 && z.avail_out > 0) break;
    }
    // The stream can end before the input given to it. With 50 bytes listed and an end after 45,
    // the 5 left make DataEnded refuse the entry.
    const std::size_t used = give - z.avail_in;
    consumed += used;
    in.remove_prefix(used);
    offset += used;
    if (rc == Z_STREAM_END) return DataEnded(true);
    if (consumed == e.Compressed) return DataEnded(false);
    // Without progress Feed would call this step again and again with the same bytes.
    if (used == 0) EntryFail("damaged Deflate data (no progress)");
  }

  // The entry's data was read as far as the directory lists it; `complete` when its Deflate
  // stream ended there.
  void DataEnded(bool complete) {
    const ZipEntry& e = Entry();
    if (!complete) return EntryFail("its Deflate data does not end within the {} bytes listed for it", e.Compressed);
    if (consumed != e.Compressed) {
      return EntryFail("its Deflate data ends after {} of the {} bytes listed for it", consumed, e.Compressed);
    }
    if (crc != e.Crc) return EntryFail("CRC-32 does not match (the data is damaged)");
    // For a stored entry this also catches a directory that lists different compressed and
    // uncompressed sizes.
    if (produced != e.Size) return EntryFail("{} bytes inflated, the central directory lists {}", produced, e.Size);
    if ((e.Flags & kFlagDescriptor) != 0) {
      step = Step::Descriptor;
      return;
    }
    EntryDone();
  }

  void Descriptor(std::string_view& in) {
    const ZipEntry& e = Entry();
    const std::size_t sizeBytes = zip64 ? 8 : 4;
    // Counted from where the descriptor began, not from offset, so the value stays the same while
    // it is gathered over several feeds.
    const std::uint64_t left = e.End - (offset - pending.size());
    // The signature is optional, so the length tells the form: 12 bytes without it and 16 with it,
    // or 20 and 24 with 8-byte sizes.
    const bool signature = left == 8 + 2 * sizeBytes;
    if (!signature && left != 4 + 2 * sizeBytes) {
      return EntryFail("{} bytes follow its data up to the next entry, which is no data descriptor", left);
    }
    if (!Gather(in, static_cast<std::size_t>(left))) return;
    const std::size_t at = signature ? 4 : 0;
    if (signature && Get32(pending, 0) != kDataDescriptor) return EntryFail("its data descriptor is damaged");
    // Here the compressed size comes first, the reverse of the Zip64 extra field.
    const std::uint64_t compressed = zip64 ? Get64(pending, at + 4) : Get32(pending, at + 4);
    const std::uint64_t size = zip64 ? Get64(pending, at + 12) : Get32(pending, at + 8);
    if (Get32(pending, at) != e.Crc || compressed != e.Compressed || size != e.Size) {
      return EntryFail("its data descriptor and the central directory disagree");
    }
    EntryDone();
  }

  void EntryDone() {
    const ZipEntry& e = Entry();
    // Entries must touch: bytes between the data and the next entry are refused. offset cannot be
    // past End here, as the header step checked that the data fits.
    if (offset != e.End) return EntryFail("{} bytes after it belong to no entry", e.End - offset);
    pending.clear();
    EndEntry({});
    ++entriesRead;
    ++index;
    step = index < stop ? Step::Local : whole ? Step::Trailer : Step::Done;
  }

  // Compares the bytes as they arrive with the trailer kept in the directory. With TrailerOffset
  // 1000 and offset 1040, 40 bytes have matched and comparison resumes at index 40.
  void Trailer(std::string_view& in) {
    const std::string_view trailer = directory.Trailer;
    const std::size_t at = static_cast<std::size_t>(offset - directory.TrailerOffset);
    const std::size_t take = std::min(in.size(), trailer.size() - at);
    if (in.substr(0, take) != trailer.substr(at, take)) {
      return Fail("its central directory is not the one read before (the archive changed while it was read)");
    }
    in.remove_prefix(take);
    offset += take;
    if (at + take == trailer.size()) step = Step::Done;
  }
};

ZipStreamCheck::ZipStreamCheck(const ZipDirectory& directory, MemberSink* entries)
    : state_(std::make_unique<State>(directory, entries)) {
  state_->stop = directory.Entries.size();
  // With no entries the header step would index an empty list.
  if (directory.Entries.empty()) state_->step = directory.Trailer.empty() ? State::Step::Done : State::Step::Trailer;
}

ZipStreamCheck::ZipStreamCheck(const ZipDirectory& directory, MemberSink* entries, std::size_t index)
    : state_(std::make_unique<State>(directory, entries)) {
  state_->whole = false;
  state_->index = index;
  state_->stop = index + 1;
  // Starting at the entry's own position keeps offset comparable with End. An index out of range
  // throws here.
  state_->offset = directory.Entries.at(index).Offset;
}

ZipStreamCheck::~ZipStreamCheck() = default;

void ZipStreamCheck::Feed(std::string_view bytes) { state_->Feed(bytes); }

bool ZipStreamCheck::Failed() const { return state_->fault.has_value(); }

Result<std::size_t> ZipStreamCheck::Finish() {
  State& s = *state_;
  if (!s.fault && s.step != State::Step::Done) {
    // In these cases index still points at an unfinished entry, so the fault names it and a
    // waiting sink gets its End.
    if (s.sinkInEntry || s.step == State::Step::Local) {
      s.EntryFail("cut short after {} bytes of the archive", s.offset);
    } else {
      s.Fail("cut short after {} bytes", s.offset);
    }
  }
  if (s.fault) return std::unexpected(*s.fault);
  return s.entriesRead;
}

Result<ArchiveFile> ArchiveFile::Open(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is taken once and bounds later reads.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Fail("cannot read it: {}", ec.message());
  std::FILE* file = io::OpenFile(path, "rb");
  if (file == nullptr) return Fail("cannot read it: {}", io::SystemErrorText(errno));
  return ArchiveFile(file, size);
}

// The source is left without a file, so its destructor does not close the handle now owned here.
ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), size_(other.size_) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its handle would leak.
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

ArchiveFile::~ArchiveFile() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<ZipDirectory> ArchiveFile::Directory(NameForm form) {
  // A file smaller than the cap is read whole, and an empty one gives an empty tail for
  // ReadZipDirectory to judge.
  const std::uint64_t length = std::min<std::uint64_t>(size_, kMaxTrailerBytes);
  std::string tail(static_cast<std::size_t>(length), '\0');
  if (!io::SeekFile(file_, size_ - length) || std::fread(tail.data(), 1, tail.size(), file_) != tail.size()) {
    return Fail("cannot read it: read error");
  }
  return ReadZipDirectory(tail, size_, form);
}

// Runs the streaming check over the bytes from the entry's Offset to its End, so header, data and
// descriptor are checked as in a whole read. This moves the file position; each read in this class
// seeks first.
Status ArchiveFile::ReadEntry(const ZipDirectory& directory, std::size_t index, MemberSink& sink) {
  const ZipEntry& e = directory.Entries.at(index);
  ZipStreamCheck check(directory, &sink, index);
  if (!io::SeekFile(file_, e.Offset)) return Fail("cannot read it: seek error");
  std::vector<char> buffer(kChunkSize);
  for (std::uint64_t left = e.End - e.Offset; left > 0 && !check.Failed();) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::size_t got = std::fread(buffer.data(), 1, want, file_);
    // End of file and a read error both end the loop; Finish then reports the entry as cut short.
    if (got == 0) break;
    check.Feed(std::string_view(buffer.data(), got));
    left -= got;
  }
  // Prefers the fault without the entry's name, the same text the sink got.
  if (auto read = check.Finish(); !read) return std::unexpected(check.state_->inside.value_or(read.error()));
  return {};
}

namespace {

// Keeps the bytes of an entry as they are inflated, for the directory at its end.
class TailSink : public MemberSink {
 public:
  explicit TailSink(ArchiveTail& tail) : tail_(tail) {}
  void Begin(const std::string&, std::uint64_t) override {}
  void Data(std::string_view bytes) override { tail_.Feed(bytes); }
  // The status can be ignored because ReadEntry returns the same fault to its caller.
  void End(const Status&) override {}

 private:
  ArchiveTail& tail_;
};

}  // namespace

// Reaches the end of an entry at the least cost: Deflate data must be inflated from its start,
// while stored data can be sought into directly.
Status ArchiveFile::ReadEntryTail(const ZipDirectory& directory, std::size_t index, ArchiveTail& tail) {
  const ZipEntry& e = directory.Entries.at(index);
  if (e.Method != kMethodStored) {
    TailSink sink(tail);
    return ReadEntry(directory, index, sink);
  }
  std::string header(kLocalHeaderSize, '\0');
  if (!io::SeekFile(file_, e.Offset) || std::fread(header.data(), 1, header.size(), file_) != header.size() ||
      Get32(header, 0) != kLocalHeader) {
    return Fail("cannot read its local header");
  }
  // The lengths come from the local header, since its extra field may differ from the directory's.
  // An entry at 1000 with a 12-byte name and 8 extra bytes has its data at 1000 + 30 + 12 + 8 =
  // 1050.
  const std::uint64_t dataStart = e.Offset + kLocalHeaderSize + Get16(header, 26) + Get16(header, 28);
  // The rest of the header and the data are checked when the entry is read whole.
  if (dataStart > e.End || e.End - dataStart < e.Size) return Fail("its data run past the entry's bytes");
  const std::uint64_t kept = std::min<std::uint64_t>(e.Size, kMaxTrailerBytes);
  std::string bytes(static_cast<std::size_t>(kept), '\0');
  if (!io::SeekFile(file_, dataStart + e.Size - kept) || std::fread(bytes.data(), 1, bytes.size(), file_) != kept) {
    return Fail("cannot read it: read error");
  }
  // Skipped and fed bytes together make e.Size, as if the whole entry had streamed past; the skip
  // has to come first.
  tail.Skip(e.Size - kept);
  tail.Feed(bytes);
  return {};
}

}  // namespace pelko::verify
