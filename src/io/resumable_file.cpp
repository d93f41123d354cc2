#include "io/resumable_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "io/paths.h"
#include "io/platform.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kValidatorSuffix = ".partial.validator";
constexpr std::size_t kBufferSize = 256 * 1024;
// ETags and HTTP dates are short; anything longer was not written by us.
constexpr std::size_t kMaxValidator = 1024;

fs::path WithSuffix(const fs::path& target, std::string_view suffix) {
  fs::path path = target;
  path += std::string(suffix);
  return path;
}

// The validator file's text, empty when it is unreadable or not one we wrote, and whether
// something may lie under its name.
struct ValidatorFile {
  std::string text;
  bool present = false;
};

ValidatorFile ReadValidator(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {{}, false};
  // Never through a link, never waiting on a FIFO: what is not a regular file is not ours.
  auto opened = OpenRegularFile(path, FileUse::Read, FinalLink::Refuse);
  if (!opened) return {{}, true};
  std::FILE* file = *opened;
  std::string text(kMaxValidator + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  if (text.size() > kMaxValidator) return {{}, true};
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {{}, true};
  }
  return {std::move(text), true};
}

void RemoveQuietly(const fs::path& path) { RemoveFile(path); }

// Creates `path` new. Whatever lies under its name already (left by an attempt this state did
// not see, or planted) is removed first, a link as itself: never written into as found.
// nullptr with errno set on failure.
std::FILE* CreateAfresh(const fs::path& path) {
  std::FILE* file = CreateNewFile(path);
  if (file == nullptr && errno == EEXIST) {
    RemoveQuietly(path);
    file = CreateNewFile(path);
  }
  return file;
}

}  // namespace

ResumableFile::ResumableFile(ResumableFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      target_(std::move(other.target_)),
      partial_(std::exchange(other.partial_, {})),
      validatorPath_(std::exchange(other.validatorPath_, {})),
      validator_(std::move(other.validator_)),
      kept_(std::exchange(other.kept_, 0)),
      written_(std::exchange(other.written_, 0)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      partialOnDisk_(std::exchange(other.partialOnDisk_, false)),
      validatorOnDisk_(std::exchange(other.validatorOnDisk_, false)) {}

ResumableFile& ResumableFile::operator=(ResumableFile&& other) noexcept {
  if (this != &other) {
    Suspend();
    file_ = std::exchange(other.file_, nullptr);
    target_ = std::move(other.target_);
    partial_ = std::exchange(other.partial_, {});
    validatorPath_ = std::exchange(other.validatorPath_, {});
    validator_ = std::move(other.validator_);
    kept_ = std::exchange(other.kept_, 0);
    written_ = std::exchange(other.written_, 0);
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
    partialOnDisk_ = std::exchange(other.partialOnDisk_, false);
    validatorOnDisk_ = std::exchange(other.validatorOnDisk_, false);
  }
  return *this;
}

ResumableFile::~ResumableFile() { Suspend(); }

ResumableFile ResumableFile::OpenInNewFolder(const fs::path& target) {
  ResumableFile state;
  state.target_ = target;
  state.partial_ = WithSuffix(target, kPartialSuffix);
  state.validatorPath_ = WithSuffix(target, kValidatorSuffix);
  return state;
}

ResumableFile ResumableFile::Open(const fs::path& target) {
  ResumableFile state = OpenInNewFolder(target);
  std::error_code ec;
  // Anything but a regular file (a symbolic link above all, whose target lies anywhere) is
  // dropped like bytes of unknown origin: removing a link removes the link alone.
  const fs::file_status status = fs::symlink_status(state.partial_, ec);
  state.partialOnDisk_ = status.type() != fs::file_type::not_found;
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(state.partial_, ec) : 0;
  ValidatorFile validator = ReadValidator(state.validatorPath_);
  state.validatorOnDisk_ = validator.present;
  if (ec || size == 0 || validator.text.empty()) {
    // Bytes whose origin is unknown are worth nothing: a range of another file would corrupt them.
    state.Discard();
    return state;
  }
  state.kept_ = size;
  state.validator_ = std::move(validator.text);
  return state;
}

bool ResumableFile::Opened(std::FILE* file) {
  if (file == nullptr) return false;
  file_ = file;
  partialOnDisk_ = true;
  std::setvbuf(file_, nullptr, _IONBF, 0);
  // Not zeroed: every byte is written before it is read.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  buffered_ = 0;
  return true;
}

Status ResumableFile::Restart(std::string_view validator) {
  Close();
  // The old validator goes first: bytes never lie under a validator they do not belong to.
  if (validatorOnDisk_) RemoveQuietly(validatorPath_);
  validatorOnDisk_ = false;
  kept_ = 0;
  written_ = 0;
  validator_.clear();
  if (partialOnDisk_) RemoveQuietly(partial_);
  partialOnDisk_ = false;
  std::FILE* file = CreateAfresh(partial_);
  if (!Opened(file)) return std::unexpected(FileFault("open", partial_, SystemErrorText(errno)));
  validator_ = validator;
  return {};
}

Status ResumableFile::Continue() {
  Close();
  written_ = 0;
  // Appended to only as the regular file Open found: a link put in its place since is refused.
  auto opened = OpenRegularFile(partial_, FileUse::Append, FinalLink::Refuse);
  if (!opened) return std::unexpected(FileFault("open", partial_, opened.error().message()));
  Opened(*opened);
  // Bytes kept by an older version of the tool were created writable for group and others
  // (with a creation mask that allowed it); what is committed is 0644 at most.
  std::error_code ignored;
  fs::permissions(partial_, fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove | fs::perm_options::nofollow, ignored);
  return {};
}

Status ResumableFile::WriteToFile(std::string_view data) {
  if (!validatorOnDisk_ && !validator_.empty()) {
    // Before the bytes: a run killed in between leaves the validator with fewer bytes of the
    // response it names, which is still a true start of it.
    std::FILE* out = CreateAfresh(validatorPath_);
    validatorOnDisk_ = out != nullptr;
    bool ok = out != nullptr && std::fwrite(validator_.data(), 1, validator_.size(), out) == validator_.size();
    const int err = errno;
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    if (!ok) {
      // The bytes can then not be continued.
      RemoveQuietly(validatorPath_);
      validatorOnDisk_ = false;
      validator_.clear();
      return std::unexpected(FileFault("write", validatorPath_, SystemErrorText(err)));
    }
  }
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    return std::unexpected(FileFault("write", partial_, SystemErrorText(errno)));
  }
  return {};
}

Status ResumableFile::Flush() {
  if (buffered_ == 0) return {};
  const std::size_t size = std::exchange(buffered_, 0);
  return WriteToFile(std::string_view(buffer_.get(), size));
}

Status ResumableFile::Write(std::string_view data) {
  if (file_ == nullptr) return std::unexpected(FileFault("write", partial_, "file is closed"));
  if (buffered_ + data.size() > kBufferSize) {
    if (auto flushed = Flush(); !flushed) return flushed;
    if (data.size() >= kBufferSize) {
      if (auto wrote = WriteToFile(data); !wrote) return wrote;
      written_ += data.size();
      return {};
    }
  }
  if (!data.empty()) std::memcpy(buffer_.get() + buffered_, data.data(), data.size());
  buffered_ += data.size();
  written_ += data.size();
  return {};
}

Status ResumableFile::ReadKept(const std::function<void(std::string_view)>& sink) const {
  auto opened = OpenRegularFile(partial_, FileUse::Read, FinalLink::Refuse);
  if (!opened) return Fail("read {}: {}", partial_.string(), opened.error().message());
  std::FILE* in = *opened;
  std::vector<char> buffer(kBufferSize);
  std::uint64_t left = kept_;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::size_t got = std::fread(buffer.data(), 1, want, in);
    if (got == 0) {
      const std::string reason = std::ferror(in) ? SystemErrorText(errno) : std::string("file is shorter than kept");
      std::fclose(in);
      return Fail("read {}: {}", partial_.string(), reason);
    }
    sink(std::string_view(buffer.data(), got));
    left -= got;
  }
  std::fclose(in);
  return {};
}

void ResumableFile::Close() {
  buffered_ = 0;
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

void ResumableFile::Suspend() {
  if (file_ == nullptr) return;
  // A write that failed earlier may have left a gap.
  const bool flushed = Flush().has_value() && std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  // Bytes that may have gaps must not be continued.
  if (!flushed || !closed) Discard();
}

Status ResumableFile::Commit() {
  if (file_ == nullptr) return std::unexpected(FileFault("write", partial_, "file is closed"));
  // The last bytes need no validator: a run killed before the rename leaves bytes without
  // one (dropped by the next Open) or under the one written with the first bytes.
  const std::size_t size = std::exchange(buffered_, 0);
  if (size > 0 && std::fwrite(buffer_.get(), 1, size, file_) != size) {
    const std::string reason = SystemErrorText(errno);
    Discard();
    return std::unexpected(FileFault("write", partial_, reason));
  }
  if (auto finished = CloseAndRenameOver(file_, partial_, target_); !finished) {
    Discard();
    return finished;
  }
  partialOnDisk_ = false;
  if (validatorOnDisk_) RemoveQuietly(validatorPath_);
  validatorOnDisk_ = false;
  kept_ = 0;
  written_ = 0;
  validator_.clear();
  return {};
}

void ResumableFile::Discard() {
  Close();
  if (partialOnDisk_) RemoveQuietly(partial_);
  if (validatorOnDisk_) RemoveQuietly(validatorPath_);
  partialOnDisk_ = false;
  validatorOnDisk_ = false;
  kept_ = 0;
  written_ = 0;
  validator_.clear();
}

bool IsResumeStateName(std::string_view fileName) {
  for (std::string_view suffix : {kPartialSuffix, kValidatorSuffix}) {
    if (fileName.size() > suffix.size() && fileName.ends_with(suffix)) return true;
  }
  return false;
}

Status CheckResumableName(std::string_view name) {
  if (auto plain = CheckPlainName(name); !plain) return plain;
  if (IsResumeStateName(name)) return Fail("name \"{}\" is the name an interrupted download is kept under", name);
  if (IsTemporaryName(name)) return Fail("name \"{}\" is the name a file being written is kept under", name);
  // Checked here rather than by the file system half-way through the first attempt.
  constexpr std::size_t kLongest = kMaxNameBytes - kValidatorSuffix.size();
  if (name.size() > kLongest) {
    return Fail("name \"{}\" is longer than {} bytes, which leaves no room for the kept part of an interrupted "
                "download",
                name, kLongest);
  }
  return {};
}

void RemoveResumeState(const fs::path& target) {
  RemoveQuietly(WithSuffix(target, kPartialSuffix));
  RemoveQuietly(WithSuffix(target, kValidatorSuffix));
}

void RemoveResumeStateBelow(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> kept;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && IsResumeStateName(it->path().filename().string())) kept.push_back(it->path());
  }
  for (const fs::path& path : kept) RemoveQuietly(path);
}

}  // namespace pelko::io
