#include "verify/zip_check.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <optional>

#include <fmt/format.h>

#include "io/platform.h"

namespace pelko::verify {
namespace {

constexpr std::size_t kChunkSize = std::size_t{1} << 20;

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr unsigned kFlagEncrypted = 0x0001;
constexpr unsigned kFlagDescriptor = 0x0008;

std::uint32_t Get16(std::string_view in, std::size_t at) {
  return static_cast<std::uint8_t>(in[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[at + 1])) << 8);
}
std::uint32_t Get32(std::string_view in, std::size_t at) { return Get16(in, at) | (Get16(in, at + 2) << 16); }
std::uint64_t Get64(std::string_view in, std::size_t at) {
  return Get32(in, at) | (static_cast<std::uint64_t>(Get32(in, at + 4)) << 32);
}

// The ZIP64 extra field's body within `extra`, if there is one.
std::optional<std::string_view> Zip64Extra(std::string_view extra) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    std::uint32_t id = Get16(extra, at);
    std::size_t length = Get16(extra, at + 2);
    if (at + 4 + length > extra.size()) return std::nullopt;
    if (id == kZip64ExtraId) return extra.substr(at + 4, length);
    at += 4 + length;
  }
  return std::nullopt;
}

struct SeenEntry {
  std::string Name;
  std::uint32_t Crc = 0;
  std::uint64_t Size = 0;
  std::uint64_t Compressed = 0;
};

}  // namespace

struct ZipStreamCheck::State {
  enum class Step { Signature, Local, Data, Descriptor, Central, Zip64End, Zip64Locator, End, Done };
  Step step = Step::Signature;
  // Header bytes gathered so far; never more than one header.
  std::string pending;
  std::optional<Fault> fault;
  std::uint64_t offset = 0;

  // The entry being read.
  unsigned flags = 0;
  unsigned method = 0;
  bool zip64 = false;
  SeenEntry local;
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  std::uint64_t storedLeft = 0;
  z_stream z{};
  bool zReady = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);

  std::vector<SeenEntry> entries;
  std::size_t centralSeen = 0;
  std::optional<std::uint64_t> zip64Count;

  MemberSink* sink = nullptr;
  // The sink was given Begin for the entry being read and awaits its End.
  bool sinkInEntry = false;

  ~State() {
    if (zReady) inflateEnd(&z);
  }

  template <class... Args>
  void Fail(fmt::format_string<Args...> format, Args&&... args) {
    if (fault) return;
    fault = Fault(fmt::format(format, std::forward<Args>(args)...));
    EndEntry(std::unexpected(*fault));
  }

  void BeginEntry() {
    if (sink == nullptr) return;
    sink->Begin(local.Name, local.Size);
    sinkInEntry = true;
  }

  void EndEntry(const Status& integrity) {
    if (!sinkInEntry) return;
    sinkInEntry = false;
    sink->End(integrity);
  }

  // Moves bytes from `in` into `pending` until it holds `n`; false when `in` ran dry first.
  bool Gather(std::string_view& in, std::size_t n) {
    if (pending.size() >= n) return true;
    std::size_t take = std::min(n - pending.size(), in.size());
    pending.append(in.data(), take);
    in.remove_prefix(take);
    offset += take;
    return pending.size() >= n;
  }

  void Feed(std::string_view in) {
    while (!fault && !in.empty()) {
      switch (step) {
        case Step::Signature: Signature(in); break;
        case Step::Local: Local(in); break;
        case Step::Data: Data(in); break;
        case Step::Descriptor: Descriptor(in); break;
        case Step::Central: Central(in); break;
        case Step::Zip64End: Zip64EndRecord(in); break;
        case Step::Zip64Locator:
          if (Gather(in, 20)) Next();
          break;
        case Step::End: EndRecord(in); break;
        case Step::Done: Fail("{} byte(s) after the end of the archive", in.size()); break;
      }
    }
  }

  void Next() {
    pending.clear();
    step = Step::Signature;
  }

  void Signature(std::string_view& in) {
    if (!Gather(in, 4)) return;
    std::uint32_t signature = Get32(pending, 0);
    bool inDirectory = centralSeen > 0 || zip64Count.has_value();
    if (signature == kLocalHeader && !inDirectory) {
      step = Step::Local;
    } else if (signature == kCentralHeader) {
      step = Step::Central;
    } else if (signature == kZip64End) {
      step = Step::Zip64End;
    } else if (signature == kZip64Locator) {
      step = Step::Zip64Locator;
    } else if (signature == kEnd) {
      step = Step::End;
    } else {
      Fail("no ZIP header at byte {} (damaged, or bytes inserted)", offset - 4);
    }
  }

  void Local(std::string_view& in) {
    if (!Gather(in, 30)) return;
    std::size_t nameLength = Get16(pending, 26);
    std::size_t extraLength = Get16(pending, 28);
    if (!Gather(in, 30 + nameLength + extraLength)) return;
    flags = Get16(pending, 6);
    method = Get16(pending, 8);
    local = SeenEntry{pending.substr(30, nameLength), Get32(pending, 14), Get32(pending, 22), Get32(pending, 18)};
    auto extra = Zip64Extra(std::string_view(pending).substr(30 + nameLength, extraLength));
    zip64 = extra.has_value();
    if (zip64 && extra->size() >= 16) {
      local.Size = Get64(*extra, 0);
      local.Compressed = Get64(*extra, 8);
    }
    crc = 0;
    produced = 0;
    pending.clear();
    if ((flags & kFlagEncrypted) != 0) return Fail("entry {}: encrypted", local.Name);
    if (method == Z_DEFLATED) {
      int rc = zReady ? inflateReset(&z) : inflateInit2(&z, -MAX_WBITS);
      if (rc != Z_OK) return Fail("entry {}: inflate could not start", local.Name);
      zReady = true;
    } else if (method == 0 && (flags & kFlagDescriptor) == 0) {
      storedLeft = local.Compressed;
    } else {
      return Fail("entry {}: compression method {} is not supported", local.Name, method);
    }
    BeginEntry();
    step = method != Z_DEFLATED && storedLeft == 0 ? Step::Descriptor : Step::Data;
  }

  void Data(std::string_view& in) {
    if (method != Z_DEFLATED) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(storedLeft, in.size()));
      crc = static_cast<std::uint32_t>(
          crc32_z(crc, reinterpret_cast<const Bytef*>(in.data()), take));
      if (sink != nullptr) sink->Data(in.substr(0, take));
      produced += take;
      storedLeft -= take;
      in.remove_prefix(take);
      offset += take;
      if (storedLeft == 0) step = Step::Descriptor;
      return;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), kMax32));
    std::size_t given = z.avail_in;
    int rc = Z_OK;
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      std::size_t got = out.size() - z.avail_out;
      crc = static_cast<std::uint32_t>(crc32_z(crc, out.data(), got));
      if (sink != nullptr && got > 0) sink->Data(std::string_view(reinterpret_cast<const char*>(out.data()), got));
      produced += got;
      if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;
      if (rc != Z_OK) return Fail("entry {}: damaged Deflate data ({})", local.Name, z.msg ? z.msg : "inflate error");
      if (z.avail_in == 0 && got < out.size()) break;
    }
    std::size_t used = given - z.avail_in;
    in.remove_prefix(used);
    offset += used;
    if (rc == Z_STREAM_END) step = Step::Descriptor;
  }

  void Descriptor(std::string_view& in) {
    std::uint64_t compressed = method == Z_DEFLATED ? z.total_in : produced;
    SeenEntry recorded = local;
    if ((flags & kFlagDescriptor) != 0) {
      if (!Gather(in, 4)) return;
      std::size_t at = Get32(pending, 0) == kDataDescriptor ? 4 : 0;
      std::size_t sizeBytes = zip64 ? 8 : 4;
      if (!Gather(in, at + 4 + 2 * sizeBytes)) return;
      recorded.Crc = Get32(pending, at);
      recorded.Compressed = zip64 ? Get64(pending, at + 4) : Get32(pending, at + 4);
      recorded.Size = zip64 ? Get64(pending, at + 12) : Get32(pending, at + 8);
    }
    if (recorded.Crc != crc) return Fail("entry {}: CRC-32 does not match (the data is damaged)", local.Name);
    if (recorded.Size != produced || recorded.Compressed != compressed) {
      return Fail("entry {}: {} bytes inflated, the archive records {}", local.Name, produced, recorded.Size);
    }
    entries.push_back(recorded);
    EndEntry({});
    Next();
  }

  void Central(std::string_view& in) {
    if (!Gather(in, 46)) return;
    std::size_t nameLength = Get16(pending, 28);
    std::size_t extraLength = Get16(pending, 30);
    std::size_t commentLength = Get16(pending, 32);
    if (!Gather(in, 46 + nameLength + extraLength + commentLength)) return;
    SeenEntry listed{pending.substr(46, nameLength), Get32(pending, 16), Get32(pending, 24), Get32(pending, 20)};
    if (listed.Size == kMax32 || listed.Compressed == kMax32) {
      auto extra = Zip64Extra(std::string_view(pending).substr(46 + nameLength, extraLength)).value_or("");
      std::size_t at = 0;
      for (std::uint64_t* field : {&listed.Size, &listed.Compressed}) {
        if (*field != kMax32) continue;
        if (at + 8 > extra.size()) return Fail("entry {}: directory record without its ZIP64 sizes", listed.Name);
        *field = Get64(extra, at);
        at += 8;
      }
    }
    if (centralSeen >= entries.size()) {
      return Fail("the central directory lists {}, which is not in the archive's data", listed.Name);
    }
    const SeenEntry& seen = entries[centralSeen++];
    if (seen.Name != listed.Name || seen.Crc != listed.Crc || seen.Size != listed.Size ||
        seen.Compressed != listed.Compressed) {
      return Fail("entry {}: the central directory does not match it", seen.Name);
    }
    Next();
  }

  void Zip64EndRecord(std::string_view& in) {
    if (!Gather(in, 12)) return;
    std::uint64_t size = Get64(pending, 4);
    if (size < 44 || size > (1 << 16)) return Fail("damaged ZIP64 end record");
    if (!Gather(in, 12 + static_cast<std::size_t>(size))) return;
    zip64Count = Get64(pending, 32);
    Next();
  }

  void EndRecord(std::string_view& in) {
    if (!Gather(in, 22)) return;
    if (!Gather(in, 22 + Get16(pending, 20))) return;
    std::uint64_t count = Get16(pending, 10);
    if (count == 0xFFFF && zip64Count) count = *zip64Count;
    if (centralSeen != entries.size()) {
      return Fail("{} entries in the data, {} in the central directory", entries.size(), centralSeen);
    }
    if (count != entries.size()) return Fail("the end record counts {} entries, {} found", count, entries.size());
    pending.clear();
    step = Step::Done;
  }
};

ZipStreamCheck::ZipStreamCheck(MemberSink* entries) : state_(std::make_unique<State>()) { state_->sink = entries; }
ZipStreamCheck::~ZipStreamCheck() = default;

void ZipStreamCheck::Feed(std::string_view bytes) { state_->Feed(bytes); }

Result<std::size_t> ZipStreamCheck::Finish() {
  State& s = *state_;
  if (s.step != State::Step::Done) {
    if (s.offset == 0) s.Fail("empty, not a ZIP archive");
    s.Fail("cut short after {} bytes (no end of central directory)", s.offset);
  }
  if (s.fault) return std::unexpected(*s.fault);
  return s.entries.size();
}

namespace {

// minizip opens files by narrow name in the ANSI code page on Windows; the archive is opened
// through the one place that widens UTF-8 names instead. The "name" minizip hands over is the path.
voidpf OpenArchivePath(voidpf, const void* path, int) {
  return io::OpenFile(*static_cast<const std::filesystem::path*>(path), "rb");
}

}  // namespace

Status ReadArchive(const std::filesystem::path& path, MemberSink& sink) {
  zlib_filefunc64_def functions{};
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = &OpenArchivePath;
  unzFile zip = unzOpen2_64(&path, &functions);
  if (zip == nullptr) return Fail("not a ZIP archive, or cut short (its central directory cannot be read)");
  struct Closer {
    unzFile zip;
    ~Closer() { unzClose(zip); }
  } closer{zip};

  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return Fail("its central directory cannot be read");
  std::vector<char> buffer(kChunkSize);
  std::string name(65536, '\0');
  int rc = unzGoToFirstFile(zip);
  for (std::uint64_t index = 0; index < global.number_entry; ++index) {
    if (rc != UNZ_OK) return Fail("its central directory is damaged after {} entries", index);
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      return Fail("its central directory is damaged at entry {}", index + 1);
    }
    sink.Begin(name.c_str(), info.uncompressed_size);
    Status integrity;
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
      integrity = Fail("its local header is damaged");
    } else {
      std::uint64_t total = 0;
      int got = 0;
      while ((got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        sink.Data(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        total += static_cast<std::uint64_t>(got);
      }
      int closed = unzCloseCurrentFile(zip);
      if (got < 0) {
        integrity = Fail("its data cannot be inflated (damaged or cut short, code {})", got);
      } else if (total != info.uncompressed_size) {
        integrity = Fail("{} bytes inflated, the directory records {}", total, info.uncompressed_size);
      } else if (closed == UNZ_CRCERROR) {
        integrity = Fail("CRC-32 does not match (the data is damaged)");
      } else if (closed != UNZ_OK) {
        integrity = Fail("reading ended with error code {}", closed);
      }
    }
    sink.End(integrity);
    rc = unzGoToNextFile(zip);
  }
  return {};
}

}  // namespace pelko::verify
