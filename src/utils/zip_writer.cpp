#include "utils/zip_writer.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/atomic_file.h"
#include "utils/digest.h"
#include "utils/platform.h"
#include "utils/utf8.h"

namespace pelko::utils {
namespace {

namespace fs = std::filesystem;

// What AtomicFile puts between the temporary's name and the system's reason.
constexpr std::string_view kPartSuffixReason = ".part: ";

constexpr std::size_t kChunkSize = std::size_t{1} << 20;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// From this size on an entry is written with ZIP64 records from its local header on; the
// margin below 4 GiB covers Deflate's framing of data that does not shrink.
constexpr std::uint64_t kZip64Threshold = 0xF0000000u;

constexpr unsigned kCreatorUnix = 3;
constexpr unsigned kVersion20 = 20;
constexpr unsigned kVersion45 = 45;
constexpr unsigned kFlagDataDescriptor = 0x0008;
constexpr unsigned kFlagUtf8 = 0x0800;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint16_t kExtendedTimestampId = 0x5455;
constexpr std::uint32_t kUnixRegularFile = 0100000;
constexpr std::uint32_t kMsDosReadOnly = 0x01;

constexpr int kDefaultLevel = 5;
constexpr int kStoredLevel = 0;
// Files below this size are always deflated: judging them would cost about as much.
constexpr std::uint64_t kSampleMinSize = std::uint64_t{1} << 20;
constexpr int kSampleCount = 8;
constexpr std::size_t kSampleSize = 32 * 1024;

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

std::uint32_t Get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint8_t>(in[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[at + 1])) << 8);
}

std::uint32_t Get32(const std::string& in, std::size_t at) { return Get16(in, at) | (Get16(in, at + 2) << 16); }

// The archive file as minizip sees it through its I/O callbacks.
//
// minizip 1.1 has no streaming form: it finishes each entry by seeking back and patching the
// CRC and sizes into the local header. Those patches are dropped here, so the file is only
// ever appended to: the local headers keep zero CRC and sizes, as the data-descriptor form
// requires, and the SHA-256 can be taken on the way out. The CRC minizip tries to patch in is
// kept for the descriptor. The central directory is held back until the end because minizip
// overwrites the creator byte of ZIP64 entries with MS-DOS; Finish puts Unix back.
class ArchiveStream {
 public:
  // `file` stays open and owned by the caller, which commits or discards it.
  ArchiveStream(std::FILE* file, bool hash) : file_(file) {
    if (hash) hash_.emplace(Hasher::Sha256());
  }
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  uLong Write(const void* data, uLong size) {
    if (pos_ < end_) {
      // A header patch from minizip: keep the CRC, drop the bytes.
      if (pos_ + size > end_) return Refuse(EINVAL);
      if (pos_ == entryStart_ + 14 && size == 4 && !patchedCrc_) {
        std::string bytes(static_cast<const char*>(data), size);
        patchedCrc_ = Get32(bytes, 0);
      }
      pos_ += size;
      return size;
    }
    if (holding_) {
      held_.append(static_cast<const char*>(data), size);
    } else if (!Emit(data, size)) {
      return 0;
    }
    pos_ += size;
    end_ += size;
    return size;
  }

  long Seek(ZPOS64_T offset, int origin) {
    std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_CUR ? pos_ : origin == ZLIB_FILEFUNC_SEEK_END ? end_ : 0;
    std::uint64_t target = base + offset;
    if (target > end_) {
      Refuse(EINVAL);
      return -1;
    }
    pos_ = target;
    return 0;
  }

  ZPOS64_T Tell() const { return pos_; }
  std::uint64_t End() const { return end_; }
  int Errno() const { return errno_; }

  // Marks where the next entry's local header starts.
  void BeginEntry() {
    entryStart_ = end_;
    patchedCrc_.reset();
  }
  std::optional<std::uint32_t> PatchedCrc() const { return patchedCrc_; }

  // Appends bytes of our own (data descriptors) between minizip's writes.
  bool Append(const std::string& bytes) {
    return Write(bytes.data(), static_cast<uLong>(bytes.size())) == bytes.size();
  }

  // From here on everything minizip writes is the central directory and its end records.
  void HoldBack() { holding_ = true; }

  // Writes the held-back tail with the creator bytes set to Unix, then flushes the file.
  bool Finish() {
    std::size_t at = 0;
    while (at + 46 <= held_.size() && Get32(held_, at) == kCentralHeaderSignature) {
      held_[at + 5] = static_cast<char>(kCreatorUnix);
      at += 46 + Get16(held_, at + 28) + Get16(held_, at + 30) + Get16(held_, at + 32);
    }
    bool ok = Emit(held_.data(), held_.size());
    held_.clear();
    holding_ = false;
    // A full disk often shows only when the buffer goes out.
    if (ok && std::fflush(file_) != 0) {
      errno_ = errno != 0 ? errno : EIO;
      ok = false;
    }
    return ok;
  }

  Result<std::string> Digest() {
    if (!hash_) return Fail("no digest requested");
    return hash_->HexDigest();
  }

 private:
  bool Emit(const void* data, std::size_t size) {
    if (size == 0) return true;
    if (std::fwrite(data, 1, size, file_) != size) {
      errno_ = errno != 0 ? errno : EIO;
      return false;
    }
    if (hash_) hash_->Update(std::string_view(static_cast<const char*>(data), size));
    return true;
  }

  uLong Refuse(int err) {
    errno_ = err;
    return 0;
  }

  std::FILE* file_;
  std::optional<Hasher> hash_;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t entryStart_ = 0;
  std::optional<std::uint32_t> patchedCrc_;
  bool holding_ = false;
  std::string held_;
  int errno_ = 0;
};

voidpf OpenCallback(voidpf opaque, const void*, int) { return opaque; }
uLong ReadCallback(voidpf, voidpf, void*, uLong) { return 0; }
uLong WriteCallback(voidpf, voidpf stream, const void* buf, uLong size) {
  return static_cast<ArchiveStream*>(stream)->Write(buf, size);
}
ZPOS64_T TellCallback(voidpf, voidpf stream) { return static_cast<ArchiveStream*>(stream)->Tell(); }
long SeekCallback(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  return static_cast<ArchiveStream*>(stream)->Seek(offset, origin);
}
int CloseCallback(voidpf, voidpf) { return 0; }
int ErrorCallback(voidpf, voidpf stream) { return static_cast<ArchiveStream*>(stream)->Errno() != 0 ? 1 : 0; }

// A system reason when there is one, else minizip's code in words.
Fault ZipFailure(int code, const ArchiveStream& stream) {
  if (stream.Errno() != 0) return Fault(SystemErrorText(stream.Errno()));
  switch (code) {
    case ZIP_PARAMERROR:
      return Fault("invalid parameter");
    case ZIP_BADZIPFILE:
      return Fault("bad zip file");
    case ZIP_INTERNALERROR:
      return Fault("internal error");
    case Z_MEM_ERROR:
      return Fault("out of memory");
    default:
      return Fault(fmt::format("zip error {}", code));
  }
}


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
  return std::ferror(file) && errno != 0 ? SystemErrorText(errno) : std::string("read error");
}

// Deflate gains nothing on data that is already compressed (installers, cabinets, archives)
// and there it costs nearly all of the packing time, so such files go into stored blocks,
// still under method 8. Slices spread over the file vote: a file is deflated when at least
// half of them shrink, so a plain stub in front of a compressed payload (as installers have)
// does not send gigabytes through the compressor for a few kilobytes of gain.
Result<int> ChooseLevel(std::FILE* file, std::uint64_t size, std::vector<unsigned char>& buffer) {
  if (size < kSampleMinSize) return kDefaultLevel;
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return kDefaultLevel;
  std::vector<unsigned char> out(deflateBound(&zs, kSampleSize));
  int slices = 0;
  int shrinking = 0;
  for (int i = 0; i < kSampleCount; ++i) {
    std::uint64_t offset = (size - kSampleSize) * static_cast<std::uint64_t>(i) / (kSampleCount - 1);
    if (!SeekFile(file, offset)) break;
    std::size_t got = std::fread(buffer.data(), 1, kSampleSize, file);
    if (got == 0) break;
    deflateReset(&zs);
    zs.next_in = buffer.data();
    zs.avail_in = static_cast<uInt>(got);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    ++slices;
    // A slice shrinks when the fast level saves at least 4 % of it.
    if (zs.total_out * 100 < got * 96) ++shrinking;
  }
  deflateEnd(&zs);
  if (!SeekFile(file, 0)) return Fail("{}", SystemErrorText(errno));
  std::clearerr(file);
  return slices == 0 || 2 * shrinking >= slices ? kDefaultLevel : kStoredLevel;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One archive being written.
class ArchiveWriter {
 public:
  ArchiveWriter(std::FILE* file, bool hash) : stream_(file, hash), buffer_(kChunkSize) {
    zlib_filefunc64_def functions{OpenCallback, ReadCallback, WriteCallback, TellCallback,
                                  SeekCallback, CloseCallback, ErrorCallback, &stream_};
    zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
  }
  ~ArchiveWriter() {
    if (zip_ != nullptr) (void)Close(fs::path());
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  bool IsOpen() const { return zip_ != nullptr; }

  // Adds `source` under `name`; `shown` is the path the messages name.
  Status AddFile(const fs::path& source, const std::string& name, const std::string& shown) {
    std::error_code ec;
    auto status = fs::status(source, ec);
    std::uint64_t size = 0;
    fs::file_time_type modified;
    if (!ec) size = fs::file_size(source, ec);
    if (!ec) modified = fs::last_write_time(source, ec);
    if (ec) return Wrap(Fault(ec.message()), "error creating ZIP header for {}", shown);

    auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified));
    zip_fileinfo info{};
    info.dosDate = DosDateTime(seconds);
    auto permissions = static_cast<std::uint32_t>(status.permissions()) & 07777;
    info.external_fa = (kUnixRegularFile | permissions) << 16;
    if ((permissions & static_cast<std::uint32_t>(fs::perms::owner_write)) == 0) info.external_fa |= kMsDosReadOnly;
    std::string extra = TimestampExtra(seconds.time_since_epoch().count());
    unsigned flags = kFlagDataDescriptor;
    if (!IsAscii(name) && IsValidUtf8(name)) flags |= kFlagUtf8;
    bool zip64 = size >= kZip64Threshold;

    std::unique_ptr<std::FILE, FileCloser> file(OpenFile(source, "rb"));
    if (!file) return Wrap(Fault(SystemErrorText(errno)), "error opening file {}", shown);
    auto level = ChooseLevel(file.get(), size, buffer_);
    if (!level) return Wrap(level.error(), "error writing file {} to ZIP", shown);

    stream_.BeginEntry();
    int rc = zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, extra.data(), static_cast<uInt>(extra.size()),
                                     extra.data(), static_cast<uInt>(extra.size()), nullptr, Z_DEFLATED, *level,
                                     0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                     (kCreatorUnix << 8) | (zip64 ? kVersion45 : kVersion20), flags, zip64 ? 1 : 0);
    if (rc != ZIP_OK) return Wrap(ZipFailure(rc, stream_), "error creating ZIP entry for {}", shown);
    std::uint64_t dataStart = stream_.End();

    std::uint64_t total = 0;
    std::optional<Fault> failure;
    while (!failure) {
      std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file.get());
      if (got > 0) {
        rc = zipWriteInFileInZip(zip_, buffer_.data(), static_cast<unsigned>(got));
        if (rc != ZIP_OK) failure = ZipFailure(rc, stream_);
        total += got;
      }
      if (got < buffer_.size()) {
        if (std::ferror(file.get())) failure = Fault(ReadErrorText(file.get()));
        break;
      }
    }

    // The entry is closed, with its descriptor, even after a failure, so that the archive
    // left behind is still well formed.
    rc = zipCloseFileInZip(zip_);
    if (rc != ZIP_OK && !failure) failure = ZipFailure(rc, stream_);
    std::uint64_t compressed = stream_.End() - dataStart;
    if (!failure && !zip64 && (total > kMax32 || compressed > kMax32)) {
      failure = Fault("file grew while it was read");
    }
    if (!failure && !stream_.PatchedCrc()) failure = Fault("no checksum for entry");
    if (!stream_.Append(DataDescriptor(stream_.PatchedCrc().value_or(0), compressed, total, zip64)) && !failure) {
      failure = ZipFailure(ZIP_ERRNO, stream_);
    }
    if (failure) return Wrap(*failure, "error writing file {} to ZIP", shown);
    return {};
  }

  // Writes the central directory and closes the file; the digest goes to `sha256Hex`.
  Status Close(const fs::path& zipPath, std::string* sha256Hex = nullptr) {
    stream_.HoldBack();
    int rc = zipClose(zip_, nullptr);
    zip_ = nullptr;
    bool written = stream_.Finish();
    if (rc != ZIP_OK || !written) {
      return Wrap(ZipFailure(rc != ZIP_OK ? rc : ZIP_ERRNO, stream_), "error closing ZIP file {}", zipPath.string());
    }
    // The archive itself is fine when only the hash failed: the digest stays empty and the
    // caller can still hash the finished file.
    if (sha256Hex != nullptr) {
      if (auto digest = stream_.Digest()) *sha256Hex = std::move(*digest);
    }
    return {};
  }

 private:
  static std::string DataDescriptor(std::uint32_t crc, std::uint64_t compressed, std::uint64_t size, bool zip64) {
    std::string out;
    Put32(out, kDataDescriptorSignature);
    Put32(out, crc);
    if (zip64) {
      Put64(out, compressed);
      Put64(out, size);
    } else {
      Put32(out, static_cast<std::uint32_t>(compressed));
      Put32(out, static_cast<std::uint32_t>(size));
    }
    return out;
  }

  ArchiveStream stream_;
  std::vector<unsigned char> buffer_;
  zipFile zip_ = nullptr;
};

// An archive is written under a temporary name beside its target and renamed over it only
// when whole, so a full disk or a killed run never leaves a broken archive under its name.
struct OpenArchive {
  AtomicFile file;
  std::unique_ptr<ArchiveWriter> writer;
};

Result<OpenArchive> CreateArchive(const fs::path& zipPath, bool hash) {
  auto file = AtomicFile::Create(zipPath);
  if (!file) {
    // The operator knows the archive's name, not the temporary one: only the system's reason is shown.
    std::string reason = file.error().fault.text();
    if (auto at = reason.find(kPartSuffixReason); at != std::string::npos) reason.erase(0, at + kPartSuffixReason.size());
    return Wrap(Fault(reason), "error creating ZIP file {}", zipPath.string());
  }
  OpenArchive archive{std::move(*file), nullptr};
  archive.writer = std::make_unique<ArchiveWriter>(archive.file.Handle(), hash);
  if (!archive.writer->IsOpen()) return Fail("error creating ZIP file {}: cannot start archive", zipPath.string());
  return archive;
}

// Finishes the archive whatever happened before, and puts it under its name only when every
// step succeeded; the first failure is the one reported, and the temporary file is removed.
Status Finish(OpenArchive& archive, Status added, const fs::path& zipPath, std::string* sha256Hex) {
  std::string digest;
  Status closed = archive.writer->Close(zipPath, added && sha256Hex != nullptr ? &digest : nullptr);
  if (!added) return added;
  if (!closed) return closed;
  if (auto committed = archive.file.Commit(); !committed) {
    return Wrap(committed.error().fault, "error closing ZIP file {}", zipPath.string());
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

Status ZipFiles(const std::vector<fs::path>& filePaths, const fs::path& zipPath, std::string* sha256Hex) {
  if (sha256Hex != nullptr) sha256Hex->clear();
  auto archive = CreateArchive(zipPath, sha256Hex != nullptr);
  if (!archive) return std::unexpected(archive.error());
  Status added = [&]() -> Status {
    for (const auto& path : filePaths) {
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

}  // namespace pelko::utils
