#include "archive/zip_writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive/zip_format.h"
#include "crypto/digest.h"
#include "io/atomic_file.h"
#include "io/interrupt.h"
#include "io/paths.h"
#include "io/platform.h"
#include "text/utf8.h"

namespace pelko::archive {
namespace {

namespace fs = std::filesystem;

using namespace zip;

// From this size on an entry is written with ZIP64 records from its local header on; the
// margin below 4 GiB covers Deflate's framing of data that does not shrink.
constexpr std::uint64_t kZip64Threshold = 0xF0000000u;

// Every entry is written 0644, whatever the bits on disk: the same downloads packed on Windows
// (which reports 0666 or 0777) and on Linux give archives that differ only in their times.
constexpr std::uint32_t kEntryPermissions = 0644;

constexpr int kDefaultLevel = 5;
constexpr int kSampleLevel = 1;
// Files below this size are always deflated: judging them would cost about as much.
constexpr std::uint64_t kSampleMinSize = std::uint64_t{1} << 20;
constexpr int kSampleCount = 8;
constexpr std::size_t kSampleSize = 32 * 1024;

// The archive goes out in blocks of this size; a few of them let the hashing thread work on
// one while the next is filled.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kBlockCount = 4;
// Stored blocks carry at most this much data behind a 5-byte header.
constexpr std::size_t kStoredMax = 65535;
constexpr std::size_t kStoredHeader = 5;
// Compressible files are deflated in independent pieces of this size, so memory stays the
// same whatever the file's size; the pieces are joined into one Deflate stream.
constexpr std::size_t kDeflatePiece = std::size_t{4} << 20;
// Below this size a file is deflated in one piece on the writer's thread.
constexpr std::uint64_t kParallelMinSize = 512 * 1024;

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v & kMax32));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// A size or offset as its 32-bit field holds it; larger ones are in the ZIP64 extra field.
std::uint32_t Clamp32(std::uint64_t v) {
  return v >= kMax32 ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(v);
}

// Everything the archive gets goes out through here, in large blocks. When a digest is asked
// for, a second thread hashes each block after it is written while the writer fills the next,
// so the SHA-256 costs no time of the writer's own; the blocks are hashed in the order they
// went to the file.
class ArchiveSink {
 public:
  // `file` stays open and owned by the caller, which commits or discards it.
  ArchiveSink(std::FILE* file, bool hash) : file_(file), blocks_(hash ? kBlockCount : 1) {
    if (hash) hash_.emplace(crypto::Hasher::Sha256());
    for (auto& block : blocks_) block.data = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  }
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;
  ~ArchiveSink() { StopHashing(); }

  // Room for `n` (at most kBlockSize) more bytes, written through the pointer and then
  // committed with Commit; nullptr after a write failed.
  unsigned char* Reserve(std::size_t n) {
    if (errno_ != 0) return nullptr;
    if (kBlockSize - Current().used < n && !Flush()) return nullptr;
    return Current().data.get() + Current().used;
  }
  void Commit(std::size_t n) {
    Current().used += n;
    offset_ += n;
  }

  bool Append(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      std::size_t n = std::min(size, kBlockSize);
      unsigned char* to = Reserve(n);
      if (to == nullptr) return false;
      std::memcpy(to, bytes, n);
      Commit(n);
      bytes += n;
      size -= n;
    }
    return errno_ == 0;
  }
  bool Append(const std::string& bytes) { return Append(bytes.data(), bytes.size()); }

  // Bytes appended so far: the archive offset of the next byte.
  std::uint64_t Offset() const { return offset_; }
  int Errno() const { return errno_; }

  // Writes what is left and flushes the file; afterwards the digest is final.
  bool Finish() {
    bool ok = Flush(true);
    // A full disk often shows only when the buffer goes out.
    if (ok && std::fflush(file_) != 0) {
      errno_ = errno != 0 ? errno : EIO;
      ok = false;
    }
    StopHashing();
    return ok;
  }

  // After Finish.
  Result<std::string> Digest() {
    if (!hash_) return Fail("no digest requested");
    return hash_->HexDigest();
  }

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    std::size_t used = 0;
  };

  Block& Current() { return blocks_[handed_ % blocks_.size()]; }

  // Writes the current block and moves on to the next free one. An archive that fits in one
  // block is hashed here: a thread for it would cost more than it saves.
  bool Flush(bool last = false) {
    if (errno_ != 0) return false;
    Block& block = Current();
    if (block.used == 0) return true;
    if (std::fwrite(block.data.get(), 1, block.used, file_) != block.used) {
      errno_ = errno != 0 ? errno : EIO;
      return false;
    }
    if (hash_ && !hasher_.joinable() && !last && !inlineHashing_) {
      try {
        hasher_ = std::thread([this] { HashBlocks(); });
      } catch (const std::system_error&) {
        // The system refused a thread: the digest is the same when taken here.
        inlineHashing_ = true;
      }
    }
    if (!hasher_.joinable()) {
      if (hash_) hash_->Update(std::string_view(reinterpret_cast<const char*>(block.data.get()), block.used));
      block.used = 0;
      return true;
    }
    std::unique_lock lock(mutex_);
    ++handed_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return handed_ - hashed_ < blocks_.size(); });
    Current().used = 0;
    return true;
  }

  void HashBlocks() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return hashed_ < handed_ || stopping_; });
      if (hashed_ == handed_) return;
      const Block& block = blocks_[hashed_ % blocks_.size()];
      lock.unlock();
      hash_->Update(std::string_view(reinterpret_cast<const char*>(block.data.get()), block.used));
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }

  // Joins the hashing thread once every handed block is hashed.
  void StopHashing() {
    if (!hasher_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    hasher_.join();
  }

  std::FILE* file_;
  std::optional<crypto::Hasher> hash_;
  std::vector<Block> blocks_;
  std::uint64_t offset_ = 0;
  int errno_ = 0;

  std::thread hasher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Blocks written so far and blocks hashed so far; block k lives in blocks_[k % size].
  std::size_t handed_ = 0;
  std::size_t hashed_ = 0;
  bool stopping_ = false;
  bool inlineHashing_ = false;
};

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// MS-DOS date and time fields of a UTC moment, held to the range the fields can show.
std::uint32_t DosDateTime(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day date{day};
  int year = static_cast<int>(date.year());
  if (year < 1980) return (1u << 21) | (1u << 16);
  if (year > 2107) return 0xFF9FBF7Du;
  hh_mm_ss time{t - day};
  return (static_cast<std::uint32_t>(year - 1980) << 25) | (static_cast<unsigned>(date.month()) << 21) |
         (static_cast<unsigned>(date.day()) << 16) | (static_cast<std::uint32_t>(time.hours().count()) << 11) |
         (static_cast<std::uint32_t>(time.minutes().count()) << 5) |
         static_cast<std::uint32_t>(time.seconds().count() / 2);
}

// The extended-timestamp extra field: modification time only, as 32-bit Unix seconds.
std::string TimestampExtra(std::int64_t unixSeconds) {
  auto clamped = std::clamp<std::int64_t>(unixSeconds, INT32_MIN, INT32_MAX);
  std::string extra;
  Put16(extra, kExtendedTimestampId);
  Put16(extra, 5);
  extra.push_back(1);
  Put32(extra, static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped)));
  return extra;
}

std::string ReadErrorText(std::FILE* file) {
  return std::ferror(file) && errno != 0 ? io::SystemErrorText(errno) : std::string("read error");
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// Reads until `size` bytes or the end of the file; a short count with ferror set is a failure.
std::size_t ReadFull(std::FILE* file, unsigned char* to, std::size_t size) { return std::fread(to, 1, size, file); }

// True when nothing follows in `file`: a file that reached its stated size may still have grown.
bool AtEnd(std::FILE* file) {
  int c = std::fgetc(file);
  if (c == EOF) return true;
  std::ungetc(c, file);
  return false;
}

// Turns one complete raw Deflate stream of `size` bytes at `data` into a non-final part of a
// longer stream: the last block's final flag is cleared and an empty stored block brings the
// end to a byte boundary, where the next part can begin. Returns the new size (at most
// `size` + 5); 0 when the stream cannot be read. The block boundaries are found by letting
// zlib read the stream block by block.
std::size_t MakeNonFinal(unsigned char* data, std::size_t size) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return 0;
  std::vector<unsigned char> scratch(64 * 1024);
  zs.next_in = data;
  zs.avail_in = static_cast<uInt>(size);
  std::uint64_t lastHeaderBit = 0;
  std::optional<std::uint64_t> endBit;
  while (!endBit) {
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(scratch.size());
    int rc = inflate(&zs, Z_BLOCK);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) break;
    // Between blocks: the next header starts at the first unused bit.
    if ((zs.data_type & 128) != 0) {
      std::uint64_t bit = zs.total_in * 8 - static_cast<unsigned>(zs.data_type & 7);
      if ((zs.data_type & 64) != 0) {
        endBit = bit;
      } else {
        lastHeaderBit = bit;
      }
    } else if (rc != Z_OK) {
      break;
    }
  }
  inflateEnd(&zs);
  if (!endBit) return 0;
  data[lastHeaderBit / 8] &= static_cast<unsigned char>(~(1u << (lastHeaderBit % 8)));
  std::size_t out = static_cast<std::size_t>((*endBit + 7) / 8);
  unsigned used = static_cast<unsigned>(*endBit % 8);
  if (used != 0) data[out - 1] &= static_cast<unsigned char>((1u << used) - 1);
  // The empty stored block's three header bits fit in the padding when there are three free
  // bits; otherwise they take one more byte.
  if (used == 0 || used > 5) data[out++] = 0;
  const unsigned char emptyStored[] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(data + out, emptyStored, sizeof emptyStored);
  return out + sizeof emptyStored;
}

// One piece of a file being deflated: its bytes, their Deflate stream and a compressor of its
// own, so two pieces can be compressed at once.
struct Piece {
  std::unique_ptr<unsigned char[]> input;
  std::unique_ptr<unsigned char[]> output;
  std::size_t capacity = 0;
  std::size_t outputCapacity = 0;
  Compressor compressor;
  std::size_t got = 0;
  bool last = false;
  std::size_t packed = 0;

  // Room for pieces of `size` bytes; false when memory runs out.
  bool Prepare(std::size_t size) {
    if (!compressor) compressor.reset(libdeflate_alloc_compressor(kDefaultLevel));
    if (!compressor) return false;
    if (capacity < size) {
      input = std::make_unique_for_overwrite<unsigned char[]>(size);
      capacity = size;
    }
    // Room for the stored block that joins a piece to the next.
    std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), size) + 8;
    if (outputCapacity < bound) {
      output = std::make_unique_for_overwrite<unsigned char[]>(bound);
      outputCapacity = bound;
    }
    return true;
  }

  // Deflates the piece; `packed` is 0 when that failed.
  void Compress() {
    packed = libdeflate_deflate_compress(compressor.get(), input.get(), got, output.get(), outputCapacity - 8);
    if (packed != 0 && !last) packed = MakeNonFinal(output.get(), packed);
  }
};

// The two pieces of one file being deflated, kept for the next file: a packing run writes many
// archives, and fresh buffers of this size cost a page fault per page each time. They wait in
// one pool for the process rather than in thread-local storage: the Windows runtime frees a
// thread's thread-local block before it runs the destructors of the objects in it, so buffers
// kept there would be freed from freed memory when their thread ends.
class PiecePair {
 public:
  PiecePair() : pair_(Take()) {}
  ~PiecePair() {
    const std::lock_guard lock(PoolMutex());
    Pool().push_back(std::move(pair_));
  }
  PiecePair(const PiecePair&) = delete;
  PiecePair& operator=(const PiecePair&) = delete;

  Piece* pieces() { return pair_->data(); }

 private:
  using Pair = std::array<Piece, 2>;
  static std::mutex& PoolMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::unique_ptr<Pair>>& Pool() {
    static std::vector<std::unique_ptr<Pair>> pool;
    return pool;
  }
  static std::unique_ptr<Pair> Take() {
    const std::lock_guard lock(PoolMutex());
    if (Pool().empty()) return std::make_unique<Pair>();
    std::unique_ptr<Pair> pair = std::move(Pool().back());
    Pool().pop_back();
    return pair;
  }

  std::unique_ptr<Pair> pair_;
};

// One archive being written: local headers, data and descriptors as each file comes, the
// central directory at the end. The file is only ever appended to, which lets the SHA-256 be
// taken on the way out.
class ArchiveWriter {
 public:
  ArchiveWriter(std::FILE* file, bool hash) : sink_(file, hash) {}
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Adds `source` under `name`; `shown` is the path the messages name. Only a regular file is
  // read, and never through a link: what is packed is what lies under the name itself.
  Status AddFile(const fs::path& source, const std::string& name, const std::string& shown) {
    auto opened = io::OpenRegularFileToRead(source);
    if (!opened) return Wrap(opened.error(), "error opening file {}", shown);
    const std::uint64_t size = opened->Size;
    const std::chrono::sys_seconds seconds{std::chrono::seconds(opened->ModifiedSeconds)};
    CentralEntry entry;
    entry.name = name;
    entry.dosDateTime = DosDateTime(seconds);
    entry.external = (kUnixRegular | kEntryPermissions) << 16;
    entry.timestamp = TimestampExtra(seconds.time_since_epoch().count());
    entry.flags = kFlagDescriptor;
    if (!IsAscii(name) && text::IsValidUtf8(name)) entry.flags |= kFlagUtf8;
    entry.zip64 = size >= kZip64Threshold;
    entry.offset = sink_.Offset();

    std::FILE* file = opened->Handle.get();
    // Reads go straight into our own buffers.
    std::setvbuf(file, nullptr, _IONBF, 0);
    auto level = ChooseLevel(file, size);
    if (!level) return Wrap(level.error(), "error writing file {} to ZIP", shown);

    if (!sink_.Append(LocalHeader(entry))) return Wrap(WriteFailure(), "error creating ZIP entry for {}", shown);
    std::uint64_t dataStart = sink_.Offset();
    Status data = *level == 0 ? Store(file, size, entry) : Deflate(file, size, entry);
    if (!data) return Wrap(data.error(), "error writing file {} to ZIP", shown);
    entry.compressed = sink_.Offset() - dataStart;
    if (!entry.zip64 && (entry.size > kMax32 || entry.compressed > kMax32)) {
      return Fail("error writing file {} to ZIP: file grew while it was read", shown);
    }
    if (!sink_.Append(DataDescriptor(entry))) return Wrap(WriteFailure(), "error writing file {} to ZIP", shown);
    entries_.push_back(std::move(entry));
    return {};
  }

  // Writes the central directory and flushes the file; the digest goes to `sha256Hex`.
  Status Close(const fs::path& zipPath, std::string* sha256Hex = nullptr) {
    std::uint64_t start = sink_.Offset();
    bool written = true;
    for (const auto& entry : entries_) written = written && sink_.Append(CentralHeader(entry));
    written = written && sink_.Append(EndRecords(start, sink_.Offset() - start));
    written = sink_.Finish() && written;
    if (!written) return Wrap(WriteFailure(), "error closing ZIP file {}", zipPath.string());
    // The archive itself is fine when only the hash failed: the digest stays empty and the
    // caller can still hash the finished file.
    if (sha256Hex != nullptr) {
      if (auto digest = sink_.Digest()) *sha256Hex = std::move(*digest);
    }
    return {};
  }

 private:
  struct CentralEntry {
    std::string name;
    std::uint32_t dosDateTime = 0;
    std::uint32_t external = 0;
    std::string timestamp;
    unsigned flags = 0;
    bool zip64 = false;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
  };

  Fault WriteFailure() const { return Fault(io::SystemErrorText(sink_.Errno() != 0 ? sink_.Errno() : EIO)); }

  libdeflate_compressor* Sampler() {
    if (!sampler_) sampler_.reset(libdeflate_alloc_compressor(kSampleLevel));
    return sampler_.get();
  }

  // Deflate gains nothing on data that is already compressed (installers, cabinets, archives)
  // and there it costs nearly all of the packing time, so such files go into stored blocks,
  // still under method 8. Slices spread over the file vote: a file is deflated when at least
  // half of them shrink, so a plain stub in front of a compressed payload (as installers have)
  // does not send gigabytes through the compressor for a few kilobytes of gain.
  Result<int> ChooseLevel(std::FILE* file, std::uint64_t size) {
    if (size < kSampleMinSize) return kDefaultLevel;
    libdeflate_compressor* sampler = Sampler();
    if (sampler == nullptr) return kDefaultLevel;
    std::vector<unsigned char> slice(kSampleSize);
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(sampler, kSampleSize));
    int slices = 0;
    int shrinking = 0;
    for (int i = 0; i < kSampleCount; ++i) {
      std::uint64_t offset = (size - kSampleSize) * static_cast<std::uint64_t>(i) / (kSampleCount - 1);
      if (!io::SeekFile(file, offset)) break;
      std::size_t got = ReadFull(file, slice.data(), kSampleSize);
      if (got == 0) break;
      std::size_t packed = libdeflate_deflate_compress(sampler, slice.data(), got, out.data(), out.size());
      ++slices;
      // A slice shrinks when the fast level saves at least 4 % of it.
      if (packed != 0 && packed * 100 < got * 96) ++shrinking;
    }
    if (!io::SeekFile(file, 0)) return Fail("{}", io::SystemErrorText(errno));
    std::clearerr(file);
    return slices == 0 || 2 * shrinking >= slices ? kDefaultLevel : 0;
  }

  // Stored blocks, read from the file straight into the archive's block behind their headers.
  Status Store(std::FILE* file, std::uint64_t size, CentralEntry& entry) {
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    for (bool last = false; !last;) {
      unsigned char* block = sink_.Reserve(kStoredHeader + kStoredMax);
      if (block == nullptr) return std::unexpected(WriteFailure());
      std::size_t got = ReadFull(file, block + kStoredHeader, kStoredMax);
      if (got < kStoredMax && std::ferror(file)) return Fail("{}", ReadErrorText(file));
      crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, block + kStoredHeader, got));
      total += got;
      last = got < kStoredMax || (total >= size && AtEnd(file));
      block[0] = last ? 1 : 0;
      block[1] = static_cast<unsigned char>(got & 0xFF);
      block[2] = static_cast<unsigned char>(got >> 8);
      block[3] = static_cast<unsigned char>(~got & 0xFF);
      block[4] = static_cast<unsigned char>((~got >> 8) & 0xFF);
      sink_.Commit(kStoredHeader + got);
    }
    entry.crc = crc;
    entry.size = total;
    return {};
  }

  // Pieces are deflated two at a time, one on this thread and one on a helper, and written
  // in file order: Deflate is nearly all of the time for text, and the pieces do not depend on
  // each other.
  Status Deflate(std::FILE* file, std::uint64_t size, CentralEntry& entry) {
    // Files up to twice the piece size are cut in two halves, larger ones in pairs of equal
    // pieces, so both threads get the same work; small files are not worth a thread.
    std::uint64_t pairs = std::max<std::uint64_t>(1, (size + 2 * kDeflatePiece - 1) / (2 * kDeflatePiece));
    std::size_t pieceSize = static_cast<std::size_t>(
        size < kParallelMinSize ? std::max<std::uint64_t>(size, 1) : (size + 2 * pairs - 1) / (2 * pairs));
    PiecePair pair;
    Piece* pieces = pair.pieces();
    for (Piece* piece = pieces; piece != pieces + 2; ++piece) {
      if (!piece->Prepare(pieceSize)) return Fail("out of memory");
    }
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    bool last = false;
    // Reads the next piece into `piece`; the bytes are counted and CRC'd on the way.
    auto read = [&](Piece& piece) -> Status {
      piece.got = ReadFull(file, piece.input.get(), pieceSize);
      if (piece.got < pieceSize && std::ferror(file)) return Fail("{}", ReadErrorText(file));
      crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, piece.input.get(), piece.got));
      total += piece.got;
      last = piece.got < pieceSize || (total >= size && AtEnd(file));
      piece.last = last;
      return {};
    };
    while (!last) {
      if (Status first = read(pieces[0]); !first) return first;
      std::optional<std::thread> helper;
      bool second = !last;
      if (second) {
        try {
          helper.emplace([pieces] { pieces[0].Compress(); });
        } catch (const std::system_error&) {
          helper.reset();
        }
      }
      if (!helper) pieces[0].Compress();
      Status next = second ? read(pieces[1]) : Status{};
      if (second && next) pieces[1].Compress();
      if (helper) helper->join();
      if (!next) return next;
      for (int i = 0; i < (second ? 2 : 1); ++i) {
        if (pieces[i].packed == 0) return Fail("compression failed");
        if (!sink_.Append(pieces[i].output.get(), pieces[i].packed)) return std::unexpected(WriteFailure());
      }
    }
    entry.crc = crc;
    entry.size = total;
    return {};
  }

  static std::string LocalHeader(const CentralEntry& e) {
    std::string out;
    Put32(out, kLocalHeader);
    Put16(out, e.zip64 ? kVersion45 : kVersion20);
    Put16(out, e.flags);
    Put16(out, kMethodDeflate);
    Put32(out, e.dosDateTime);
    // CRC and sizes follow the data in its descriptor.
    Put32(out, 0);
    Put32(out, e.zip64 ? kMax32 : 0);
    Put32(out, e.zip64 ? kMax32 : 0);
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, static_cast<std::uint32_t>(e.timestamp.size() + (e.zip64 ? 20 : 0)));
    out += e.name;
    out += e.timestamp;
    if (e.zip64) {
      Put16(out, kZip64ExtraId);
      Put16(out, 16);
      Put64(out, 0);
      Put64(out, 0);
    }
    return out;
  }

  static std::string DataDescriptor(const CentralEntry& e) {
    std::string out;
    Put32(out, kDataDescriptor);
    Put32(out, e.crc);
    if (e.zip64) {
      Put64(out, e.compressed);
      Put64(out, e.size);
    } else {
      Put32(out, static_cast<std::uint32_t>(e.compressed));
      Put32(out, static_cast<std::uint32_t>(e.size));
    }
    return out;
  }

  static std::string CentralHeader(const CentralEntry& e) {
    std::string zip64;
    if (e.size >= kMax32) Put64(zip64, e.size);
    if (e.compressed >= kMax32) Put64(zip64, e.compressed);
    if (e.offset >= kMax32) Put64(zip64, e.offset);
    std::string out;
    Put32(out, kCentralHeader);
    unsigned version = e.zip64 || !zip64.empty() ? kVersion45 : kVersion20;
    Put16(out, (kCreatorUnix << 8) | version);
    Put16(out, version);
    Put16(out, e.flags);
    Put16(out, kMethodDeflate);
    Put32(out, e.dosDateTime);
    Put32(out, e.crc);
    Put32(out, Clamp32(e.compressed));
    Put32(out, Clamp32(e.size));
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, static_cast<std::uint32_t>(e.timestamp.size() + (zip64.empty() ? 0 : 4 + zip64.size())));
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, e.external);
    Put32(out, Clamp32(e.offset));
    out += e.name;
    out += e.timestamp;
    if (!zip64.empty()) {
      Put16(out, kZip64ExtraId);
      Put16(out, static_cast<std::uint32_t>(zip64.size()));
      out += zip64;
    }
    return out;
  }

  std::string EndRecords(std::uint64_t start, std::uint64_t length) const {
    std::uint64_t count = entries_.size();
    std::string out;
    if (count >= 0xFFFF || start >= kMax32 || length >= kMax32) {
      std::uint64_t recordAt = start + length;
      Put32(out, kZip64End);
      Put64(out, 44);
      Put16(out, (kCreatorUnix << 8) | kVersion45);
      Put16(out, kVersion45);
      Put32(out, 0);
      Put32(out, 0);
      Put64(out, count);
      Put64(out, count);
      Put64(out, length);
      Put64(out, start);
      Put32(out, kZip64Locator);
      Put32(out, 0);
      Put64(out, recordAt);
      Put32(out, 1);
    }
    std::uint32_t shortCount = count >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(count);
    Put32(out, kEnd);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, shortCount);
    Put16(out, shortCount);
    Put32(out, Clamp32(length));
    Put32(out, Clamp32(start));
    Put16(out, 0);
    return out;
  }

  ArchiveSink sink_;
  std::vector<CentralEntry> entries_;
  Compressor sampler_;
};

// An archive is written under a temporary name beside its target and renamed over it only
// when whole, so a full disk or a killed run never leaves a broken archive under its name.
struct OpenArchive {
  io::AtomicFile file;
  std::unique_ptr<ArchiveWriter> writer;
};

Result<OpenArchive> CreateArchive(const fs::path& zipPath, bool hash) {
  auto file = io::AtomicFile::Create(zipPath);
  if (!file) {
    // The operator knows the archive's name, not the temporary one: only the system's reason is shown.
    return Wrap(Fault(io::SystemReason(file.error())), "error creating ZIP file {}", zipPath.string());
  }
  OpenArchive archive{std::move(*file), nullptr};
  archive.writer = std::make_unique<ArchiveWriter>(archive.file.Handle(), hash);
  return archive;
}

// Finishes the archive whatever happened before, and puts it under its name only when every
// step succeeded; the first failure is the one reported, and the temporary file is removed.
Status Finish(OpenArchive& archive, Status added, const fs::path& zipPath, std::string* sha256Hex) {
  if (!added) return added;
  std::string digest;
  if (Status closed = archive.writer->Close(zipPath, sha256Hex != nullptr ? &digest : nullptr); !closed) return closed;
  if (auto committed = archive.file.Commit(); !committed) {
    return Wrap(committed.error(), "error closing ZIP file {}", zipPath.string());
  }
  if (sha256Hex != nullptr) *sha256Hex = std::move(digest);
  return {};
}

// Depth-first walk below `dir`, names in byte-wise order; `prefix` is the entry name of `dir`.
Status AddTree(ArchiveWriter& writer, const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    children.emplace_back(it->path().filename().string(), it->path());
  }
  if (ec) return Fail("{}: {}", dir.string(), ec.message());
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, path] : children) {
    if (io::InterruptRequested()) return Fail("{}", io::kInterruptedText);
    std::string entryName = prefix + name;
    // Not following links into directories keeps the walk inside the folder.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      if (auto sub = AddTree(writer, path, entryName + "/"); !sub) return sub;
      continue;
    }
    std::replace(entryName.begin(), entryName.end(), '\\', '/');
    if (auto added = writer.AddFile(path, entryName, path.string()); !added) return added;
  }
  return {};
}

}  // namespace

Status ZipFolder(const fs::path& folderPath, const fs::path& zipPath, std::string* sha256Hex) {
  if (sha256Hex != nullptr) sha256Hex->clear();
  auto archive = CreateArchive(zipPath, sha256Hex != nullptr);
  if (!archive) return std::unexpected(archive.error());
  Status walked = [&]() -> Status {
    std::error_code ec;
    auto root = fs::status(folderPath, ec);
    if (ec) return Fail("{}: {}", folderPath.string(), ec.message());
    if (!fs::is_directory(root)) return Fail("{}: not a directory", folderPath.string());
    return AddTree(*archive->writer, folderPath, "");
  }();
  if (!walked) walked = Wrap(walked.error(), "error walking folder {}", folderPath.string());
  return Finish(*archive, std::move(walked), zipPath, sha256Hex);
}

Status ZipFolderFiles(const fs::path& folderPath, std::vector<std::string> fileNames, const fs::path& zipPath,
                      std::string* sha256Hex) {
  if (sha256Hex != nullptr) sha256Hex->clear();
  std::sort(fileNames.begin(), fileNames.end());
  fileNames.erase(std::unique(fileNames.begin(), fileNames.end()), fileNames.end());
  // A name with a separator or "..", which would reach beyond the folder, fails before anything is written.
  for (const std::string& name : fileNames) {
    if (auto plain = io::CheckPlainName(name); !plain) {
      return Wrap(plain.error(), "error packing folder {}", folderPath.string());
    }
  }
  auto archive = CreateArchive(zipPath, sha256Hex != nullptr);
  if (!archive) return std::unexpected(archive.error());
  Status added = [&]() -> Status {
    for (const std::string& name : fileNames) {
      if (io::InterruptRequested()) return Fail("{}", io::kInterruptedText);
      const fs::path path = folderPath / name;
      if (auto one = archive->writer->AddFile(path, name, path.string()); !one) return one;
    }
    return {};
  }();
  return Finish(*archive, std::move(added), zipPath, sha256Hex);
}

Status ZipFiles(const std::vector<fs::path>& filePaths, const fs::path& zipPath, std::string* sha256Hex) {
  if (sha256Hex != nullptr) sha256Hex->clear();
  auto archive = CreateArchive(zipPath, sha256Hex != nullptr);
  if (!archive) return std::unexpected(archive.error());
  Status added = [&]() -> Status {
    for (const auto& path : filePaths) {
      if (io::InterruptRequested()) return Fail("{}", io::kInterruptedText);
      std::error_code ec;
      auto status = fs::status(path, ec);
      if (ec) return Wrap(Fault(ec.message()), "error stating file {}", path.string());
      if (fs::is_directory(status)) continue;
      if (auto one = archive->writer->AddFile(path, path.filename().string(), path.string()); !one) return one;
    }
    return {};
  }();
  return Finish(*archive, std::move(added), zipPath, sha256Hex);
}

}  // namespace pelko::archive
