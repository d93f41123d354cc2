#include "catalogue/windowed_catalogue.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pelko::decoding {
namespace {

// The nesting depths the whole-document read has when it reads an entry's members and a
// map's members, so that the depth limit falls where it falls there.
constexpr int kFileDepth = 0;
constexpr int kEntryDepth = 2;
constexpr int kMapDepth = 3;

// A key byte that needs no decoding.
bool IsPlainKeyByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
}

// A member key between two cuts is short; a longer run is more likely text inside a string.
constexpr std::size_t kMaxCutKey = 256;

// A parser and the reused buffer it reads pieces from.
struct PieceBuffer {
  explicit PieceBuffer(od::parser* p) : parser(p) {}

  od::parser* parser;
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;

  // Room for `length` bytes and the parser's padding.
  char* Reserve(std::size_t length) {
    if (length + simdjson::SIMDJSON_PADDING > capacity) {
      capacity = std::max(length + simdjson::SIMDJSON_PADDING, 2 * capacity);
      data = std::make_unique_for_overwrite<char[]>(capacity);
    }
    return data.get();
  }
};

// A second thread that runs one job at a time; started with the first job, joined when
// destroyed. One thread for the whole read: a thread started per piece cost a fifth more
// time on a 200 MB catalogue (its stack and its allocator arena are fresh memory each time).
class Helper {
 public:
  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Runs `job` on the helper thread, or here when the system refuses a thread.
  void Start(std::function<void()> job) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        job();
        return;
      }
    }
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
      done_ = false;
    }
    changed_.notify_all();
  }

  // Waits for the job; an exception it threw is thrown here.
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (!job_) return;
      auto job = std::exchange(job_, nullptr);
      lock.unlock();
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool done_ = true;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

class WindowedRead {
 public:
  WindowedRead(std::string_view text, const CatalogueParts& parts, const CopyText& copy, std::size_t window,
               od::parser& parser)
      : text_(text), parts_(parts), copy_(copy), window_(window), mainBuffer_(&parser) {}

  bool Read(CatalogueFile& file) {
    SkipSpace();
    std::vector<TarvinEntryPatchSystem> entries;
    bool seen = false;
    bool streamed = false;
    const auto tarvin = [&](std::string_view key) {
      if (!json::FoldEquals(key, "tarvin")) return Claim::No;
      if (key != "tarvin" || seen) return Claim::Refused;
      seen = true;
      if (Peek() != '[') return Claim::No;  // null, or a fault the field table words
      streamed = true;
      return Entries(entries) ? Claim::Read : Claim::Refused;
    };
    std::string others;
    if (!Members(others, tarvin)) return false;
    if (!ReadOthers(others, kFileDepth, [&](Decoder& d, od::object& o) { return ReadFileFields(d, o, file); })) {
      return false;
    }
    // Whatever follows the first value is not read, as in the whole-document read.
    if (streamed) file.Tarvin = std::move(entries);
    return true;
  }

 private:
  // What a member's key means to the object's reader.
  enum class Claim {
    No,       // a member like any other, gathered for the field table
    Read,     // read by the caller
    Refused,  // a fault, or a shape left to the whole-document read
  };

  char Peek() const { return p_ < text_.size() ? text_[p_] : '\0'; }
  void SkipSpace() {
    while (p_ < text_.size() && json::IsJsonSpace(text_[p_])) ++p_;
  }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }

  // The closing quote of the string whose text starts at `from`, or npos.
  std::size_t StringEnd(std::size_t from) const {
    for (std::size_t i = from; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  // A key, decoded when it holds escapes or other than printable ASCII.
  bool Key(std::string_view& key) {
    if (!Take('"')) return false;
    const std::size_t start = p_;
    const std::size_t quote = StringEnd(start);
    if (quote == std::string_view::npos) return false;
    const std::string_view raw = text_.substr(start, quote - start);
    p_ = quote + 1;
    if (std::all_of(raw.begin(), raw.end(), IsPlainKeyByte)) {
      key = raw;
      return true;
    }
    // The decoder expects what the parser's first stage has checked.
    if (!simdjson::validate_utf8(raw.data(), raw.size())) return false;
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      return false;
    }
    key_.clear();
    const char* after = nullptr;
    if (json::DecodeString(raw.data(), text_.data() + text_.size(), key_, after) != nullptr) return false;
    key = key_;
    return true;
  }

  // The end of the value starting at p_, found without reading it; the parse of the small
  // members that follows judges it.
  bool ValueEnd(std::size_t& end) const {
    const char first = Peek();
    if (first == '{' || first == '[') {
      end = FirstValueEnd(text_, p_);
      return end != std::string_view::npos;
    }
    if (first == '"') {
      end = StringEnd(p_ + 1);
      if (end == std::string_view::npos) return false;
      ++end;
      return true;
    }
    std::size_t i = p_;
    while (i < text_.size() && !json::IsJsonSpace(text_[i]) && std::strchr(",:{}[]\"", text_[i]) == nullptr) ++i;
    end = i;
    return i > p_;
  }

  // The members of the object at p_, to past its '}'. `claim` is asked about each key with
  // p_ at the value; members it does not claim are gathered as text into the object `others`.
  template <class ClaimOf>
  bool Members(std::string& others, ClaimOf&& claim) {
    others = "{";
    if (!Take('{')) return false;
    SkipSpace();
    if (!Take('}')) {
      while (true) {
        const std::size_t keyStart = p_;
        std::string_view key;
        if (!Key(key)) return false;
        SkipSpace();
        if (!Take(':')) return false;
        SkipSpace();
        const Claim claimed = claim(key);
        if (claimed == Claim::Refused) return false;
        if (claimed == Claim::No) {
          std::size_t end = 0;
          if (!ValueEnd(end)) return false;
          if (others.size() > 1) others += ',';
          others.append(text_.substr(keyStart, end - keyStart));
          p_ = end;
        }
        SkipSpace();
        if (Take('}')) break;
        if (!Take(',')) return false;
        SkipSpace();
      }
    }
    others += '}';
    return true;
  }

  // Reads the gathered members with `fields` at nesting depth `depth`.
  template <class Fields>
  bool ReadOthers(const std::string& others, int depth, Fields&& fields) {
    const auto [data, length] = Stage(mainBuffer_, others);
    od::document document;
    if (mainBuffer_.parser->iterate(data, length, length + simdjson::SIMDJSON_PADDING).get(document)) return false;
    od::object object;
    if (document.get_object().get(object)) return false;
    Decoder decoder(data + length, parts_);
    decoder.StartAtDepth(depth);
    if (!fields(decoder, object)) return false;
    return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }

  // The "tarvin" array, from its '[' to past its ']'.
  bool Entries(std::vector<TarvinEntryPatchSystem>& entries) {
    if (!Take('[')) return false;
    SkipSpace();
    if (Take(']')) return true;
    while (true) {
      entries.emplace_back();
      if (!Entry(entries.back())) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

  // One entry object: its record maps a piece at a time, its other members read by the
  // entry's field table.
  bool Entry(TarvinEntryPatchSystem& entry) {
    const auto maps = EntryMaps();
    TarvinEntryPatchSystem read;  // holds the maps while they are read
    std::array<bool, 8> seen{};
    std::array<bool, 8> pieced{};
    const auto map = [&](std::string_view key) {
      std::size_t which = maps.size();
      for (std::size_t i = 0; i < maps.size(); ++i) {
        if (json::FoldEquals(key, maps[i].key)) which = i;
      }
      if (which == maps.size()) return Claim::No;
      // A map key in another letter case, or twice, makes the order of members matter.
      if (seen[which] || key != maps[which].key) return Claim::Refused;
      seen[which] = true;
      if (Peek() != '{') return Claim::No;  // null, or a fault the field table words
      if (!Map(maps[which], read)) return Claim::Refused;
      pieced[which] = true;
      return Claim::Read;
    };
    std::string others;
    if (Peek() != '{' || !Members(others, map)) return false;
    if (!ReadOthers(others, kEntryDepth, [&](Decoder& d, od::object& o) { return ReadEntryFields(d, o, entry); })) {
      return false;
    }
    for (std::size_t i = 0; i < maps.size(); ++i) {
      if (pieced[i]) maps[i].move(read, entry);
    }
    return true;
  }

  // A piece of a map: `size` bytes from `offset`, up to and with a cut when `cut` (the next
  // piece then starts at `next`), else up to the text's end.
  struct Piece {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool cut = false;
    std::size_t next = 0;
  };

  Piece NextPiece(std::size_t from) const {
    Piece piece{.offset = from};
    std::size_t window = window_;
    std::size_t cut = 0;
    while (true) {
      const std::size_t limit = text_.size() - from > window ? from + window : text_.size();
      piece.cut = FindCut(from, limit, cut, piece.next);
      if (piece.cut || limit == text_.size()) break;
      window *= 2;  // a member longer than the window
    }
    piece.size = piece.cut ? cut + 1 - from : text_.size() - from;
    return piece;
  }

  // How the read of a piece ended.
  struct PieceEnd {
    enum { Failed, AtCut, MapClosed } how = Failed;
    std::size_t after = 0;  // with MapClosed: the text offset just past the map's '}'
  };

  // Reads a piece as an object of its own into the map of `into`, noting the keys it refuses
  // in `refused` when given. When the map closes inside the piece, so does that object, and
  // the rest of the piece is not read.
  PieceEnd ReadPiece(PieceBuffer& buffer, const Piece& piece, const EntryMap& map, TarvinEntryPatchSystem& into,
                     RefusedKeys* refused) const {
    const auto [data, length] = StagePiece(buffer, piece.offset, piece.size);
    if (data == nullptr) return {};
    od::document document;
    if (buffer.parser->iterate(data, length, length + simdjson::SIMDJSON_PADDING).get(document)) return {};
    od::object object;
    if (document.get_object().get(object)) return {};
    Decoder decoder(data + length, parts_);
    decoder.StartAtDepth(kMapDepth);
    if (!map.readMembers(decoder, object, into, refused)) return {};
    auto location = document.current_location();
    if (location.error() == simdjson::OUT_OF_BOUNDS) {
      // Every byte was read: the cut fell between two members (or the text ended in the map).
      return piece.cut ? PieceEnd{PieceEnd::AtCut} : PieceEnd{};
    }
    if (location.error()) return {};
    const char* close = location.value_unsafe() - 1;
    while (close > data && json::IsJsonSpace(*close)) --close;
    if (*close != '}') return {};
    // data[0] is the '{' put in front, so data[k] is the text's byte at offset + k - 1.
    return {PieceEnd::MapClosed, piece.offset + static_cast<std::size_t>(close - data)};
  }

  // A record map, from its '{' to past its '}'. While this thread reads one piece, a helper
  // reads the next into a map of its own, merged in after; when the first piece holds the
  // map's end, the helper's work is dropped.
  bool Map(const EntryMap& map, TarvinEntryPatchSystem& read) {
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return true;
    while (true) {
      if (Peek() != '"') return false;
      const Piece first = NextPiece(p_);
      Piece second;
      const bool pair = first.cut && (second = NextPiece(first.next)).cut;
      if (pair) {
        refused_.Clear();
        helper_.Start([&] { helperEnd_ = ReadPiece(helperBuffer_, second, map, helperEntry_, &refused_); });
      }
      const PieceEnd end = ReadPiece(mainBuffer_, first, map, read, nullptr);
      if (pair) helper_.Wait();
      if (end.how == PieceEnd::Failed) return false;
      if (end.how == PieceEnd::MapClosed) {
        helperEntry_ = TarvinEntryPatchSystem{};  // read past the map's end: dropped
        p_ = end.after;
        return true;
      }
      if (!pair) {
        p_ = first.next;
        continue;
      }
      if (helperEnd_.how == PieceEnd::Failed) return false;
      map.merge(helperEntry_, read, refused_);
      if (helperEnd_.how == PieceEnd::MapClosed) {
        p_ = helperEnd_.after;
        return true;
      }
      p_ = second.next;
    }
  }

  // The last place in [from, limit) that looks like the end of one map member and the start
  // of the next: '}' ',' '"key"' ':' '{', with blanks allowed between. `next` is the
  // next member's first byte.
  bool FindCut(std::size_t from, std::size_t limit, std::size_t& cut, std::size_t& next) const {
    for (std::size_t at = limit; at > from;) {
      --at;
      if (text_[at] == '}' && IsCut(at, next)) {
        cut = at;
        return true;
      }
    }
    return false;
  }

  bool IsCut(std::size_t at, std::size_t& next) const {
    std::size_t i = at + 1;
    const auto skip = [&] {
      while (i < text_.size() && json::IsJsonSpace(text_[i])) ++i;
    };
    const auto is = [&](char c) { return i < text_.size() && text_[i] == c; };
    skip();
    if (!is(',')) return false;
    ++i;
    skip();
    if (!is('"')) return false;
    const std::size_t quote = i++;
    while (i < text_.size() && text_[i] != '"') {
      if (text_[i] == '\\' || i - quote > kMaxCutKey) return false;
      ++i;
    }
    if (!is('"')) return false;
    ++i;
    skip();
    if (!is(':')) return false;
    ++i;
    skip();
    if (!is('{')) return false;
    next = quote;
    return true;
  }

  // `text` copied into `buffer`, followed by the zeroed padding the parser reads past the end.
  static std::pair<const char*, std::size_t> Stage(PieceBuffer& buffer, std::string_view text) {
    char* out = buffer.Reserve(text.size());
    std::memcpy(out, text.data(), text.size());
    std::memset(out + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return {out, text.size()};
  }

  // The `size` bytes of the text at `offset` between '{' and '}', padded; null when the text
  // cannot be copied.
  std::pair<const char*, std::size_t> StagePiece(PieceBuffer& buffer, std::size_t offset, std::size_t size) const {
    char* out = buffer.Reserve(size + 2);
    out[0] = '{';
    if (!copy_(offset, size, out + 1)) return {nullptr, 0};
    out[size + 1] = '}';
    std::memset(out + size + 2, 0, simdjson::SIMDJSON_PADDING);
    return {out, size + 2};
  }

  std::string_view text_;
  const CatalogueParts& parts_;
  const CopyText& copy_;
  std::size_t window_;
  std::size_t p_ = 0;
  std::string key_;  // the last key that needed decoding
  PieceBuffer mainBuffer_;
  // The helper's side: its parser and buffer, the map it fills and the keys it refuses.
  od::parser helperParser_;
  PieceBuffer helperBuffer_{&helperParser_};
  TarvinEntryPatchSystem helperEntry_;
  RefusedKeys refused_;
  PieceEnd helperEnd_;
  Helper helper_;  // last: joined before the members its job uses go
};

}  // namespace

std::optional<CatalogueFile> DecodeCatalogueInWindows(std::string_view text, const CatalogueParts& parts,
                                                      const CopyText& copy, std::size_t windowBytes) {
  od::parser local;
  od::parser& parser = parts.Parser != nullptr ? parts.Parser->state().parser : local;
  const CopyText fromText = [text](std::size_t offset, std::size_t length, char* out) {
    std::memcpy(out, text.data() + offset, length);
    return true;
  };
  WindowedRead read(text, parts, copy ? copy : fromText, std::max<std::size_t>(windowBytes, 1), parser);
  CatalogueFile file;
  if (!read.Read(file)) return std::nullopt;
  return file;
}

}  // namespace pelko::decoding
