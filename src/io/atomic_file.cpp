/*
 * Writes files under a random temporary name and moves them over their target only once complete.
 * An AtomicFile owns an open stream and the temporary's path: Create sets both, Write fills the
 * stream, and Commit hands them to CloseAndRenameOver. A path that is still set marks a file to be
 * removed, so Discard, which the destructor also calls, cleans up whatever was not committed. The
 * last functions recognise such names by their shape and delete leftovers.
 */
#include "io/atomic_file.h"

#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "io/platform.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kRandomDigits = 8;
constexpr std::size_t kBufferSize = 256 * 1024;

// A name no other writer in the same folder picks at the same time; the rename stays on one
// file system, so it is atomic.
fs::path TemporaryBeside(const fs::path& target) {
  // Seeded once per thread: opening the system's random device for every metadata file was a
  // measurable part of a small download.
  static thread_local std::mt19937 random{std::random_device{}()};
  fs::path tmp = target;
  // The generator yields 32 bits, so eight hex digits always suffice: "a.xml" becomes, say,
  // "a.xml.0012ab3f.part". IsTemporaryName relies on this exact shape.
  tmp += fmt::format(".{:08x}{}", random(), kSuffix);
  return tmp;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The source's path is emptied explicitly, because a moved-from path may keep its text and the
// source's destructor would then remove the file this object is writing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      written_(std::exchange(other.written_, 0)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::exchange(other.file_, nullptr);
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

// The reason is a nested Fault as well, so that SystemReason can return it alone.
Fault FileFault(std::string_view verb, const fs::path& path, std::string reason) {
  return Fault(fmt::format("{} {}", verb, path.string()), Fault(std::move(reason)));
}

const std::string& SystemReason(const Fault& fault) {
  return fault.cause() != nullptr ? fault.cause()->message() : fault.message();
}

Result<AtomicFile> AtomicFile::Create(const fs::path& target) { return Create(target, true); }

Result<AtomicFile> AtomicFile::CreateForOneWrite(const fs::path& target) { return Create(target, false); }

Result<AtomicFile> AtomicFile::Create(const fs::path& target, bool buffered) {
  AtomicFile file;
  file.target_ = target;
  file.temporary_ = TemporaryBeside(target);
  file.file_ = CreateNewFile(file.temporary_);
  if (file.file_ == nullptr) {
    Fault failure = FileFault("open", file.temporary_, SystemErrorText(errno));
    // This call created nothing under that name, so the name is forgotten before the destructor
    // could remove a file that bears it.
    file.temporary_.clear();
    return std::unexpected(std::move(failure));
  }
  if (buffered) {
    std::setvbuf(file.file_, nullptr, _IOFBF, kBufferSize);
  } else {
    std::setvbuf(file.file_, nullptr, _IONBF, 0);
  }
  return file;
}

Status AtomicFile::Write(std::string_view data) {
  if (file_ == nullptr) return std::unexpected(FileFault("write", temporary_, "file is closed"));
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    return std::unexpected(FileFault("write", temporary_, SystemErrorText(errno)));
  }
  written_ += data.size();
  return {};
}

Status AtomicFile::Commit() {
  if (file_ == nullptr) return std::unexpected(FileFault("write", temporary_, "file is closed"));
  // The stream is closed by this call even when it fails, so Discard then has only the temporary
  // file to remove.
  if (auto finished = CloseAndRenameOver(file_, temporary_, target_); !finished) {
    Discard();
    return finished;
  }
  temporary_.clear();
  return {};
}

Status CloseAndRenameOver(std::FILE*& file, const fs::path& from, const fs::path& to) {
  // A full disk often shows only when the buffer is flushed or the file closed.
  const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
  // Saved now, since fclose may overwrite errno.
  const int flushErr = errno;
  const bool closed = std::fclose(file) == 0;
  const int closeErr = errno;
  // fclose ends the stream even when it reports an error, so the pointer must not be used or
  // closed again.
  file = nullptr;
  if (!flushed || !closed) {
    return std::unexpected(FileFault("write", from, SystemErrorText(!flushed ? flushErr : closeErr)));
  }
  if (const std::error_code ec = RenameOver(from, to)) {
    return std::unexpected(
        Fault(fmt::format("rename {} to {}", from.string(), to.string()), Fault(HeldFileReason(ec, {to, from}))));
  }
  return {};
}

void AtomicFile::Discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) {
    RemoveFile(temporary_);
    temporary_.clear();
  }
}

Status WriteFileAtomic(const fs::path& path, std::string_view content) {
  auto file = AtomicFile::CreateForOneWrite(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->Write(content); !written) return written;
  return file->Commit();
}

bool IsTemporaryName(std::string_view fileName) {
  // The shortest match has 14 characters: a dot, eight digits and ".part". The check also keeps
  // the lookups below in range.
  if (fileName.size() < kSuffix.size() + kRandomDigits + 1 || !fileName.ends_with(kSuffix)) return false;
  std::string_view rest = fileName.substr(0, fileName.size() - kSuffix.size());
  std::string_view digits = rest.substr(rest.size() - kRandomDigits);
  for (char c : digits) {
    if (!IsHex(c)) return false;
  }
  return rest[rest.size() - kRandomDigits - 1] == '.';
}

void RemoveStaleTemporaries(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // The exact length spares the files of other targets: for "a.xml" a match has 19 characters,
    // while "a.xml.b.0012ab3f.part" shares the prefix but has 21. A temporary still being written
    // matches too, so no writer for this target may be active.
    if (name.size() == prefix.size() + kRandomDigits + kSuffix.size() && name.starts_with(prefix) &&
        IsTemporaryName(name)) {
      RemoveFile(entry.path());
    }
  }
}

void RemoveTemporariesBelow(const fs::path& folder) {
  std::error_code ec;
  // Paths are collected first and removed after the walk, since deleting entries during it leaves
  // unspecified what the iterator sees. A walk cut short by an error still removes what it found.
  std::vector<fs::path> stale;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && IsTemporaryName(it->path().filename().string())) stale.push_back(it->path());
  }
  for (const fs::path& path : stale) RemoveFile(path);
}

}  // namespace pelko::io
