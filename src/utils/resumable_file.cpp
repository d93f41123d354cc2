/*
 * Keeps an unfinished download beside its target, so that a later run can continue it, and renames
 * it over the target when complete. Open looks for bytes left earlier together with the validator
 * that identifies their origin, and drops both unless both are usable. Restart or Continue must
 * then open the partial file before Write is called. Commit ends the work under the target's name,
 * Discard deletes the state, and destruction suspends it, leaving the bytes on disk. The kept
 * count covers what Open found, while the written count covers what was added since the last
 * Restart or Continue.
 */
#include "utils/resumable_file.h"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/platform.h"

namespace pelko::utils {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kValidatorSuffix = ".partial.validator";
constexpr std::size_t kBufferSize = 256 * 1024;
// ETags and HTTP dates are short; anything longer was not written by us.
constexpr std::size_t kMaxValidator = 1024;

// Appends to the whole name rather than replacing the extension: "a.zip" becomes "a.zip.partial",
// in the same folder as the target.
fs::path WithSuffix(const fs::path& target, std::string_view suffix) {
  fs::path path = target;
  path += std::string(suffix);
  return path;
}

// The validator file's text, or empty when it is missing, unreadable or not one we wrote.
std::string ReadValidator(const fs::path& path) {
  std::FILE* file = OpenFile(path, "rb");
  if (file == nullptr) return {};
  // Room for one byte more than allowed, so a file that is too long shows up as 1025 bytes instead
  // of passing as a cut-off validator of 1024.
  std::string text(kMaxValidator + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  if (text.size() > kMaxValidator) return {};
  for (char c : text) {
    // Control characters, line breaks included, make the whole text invalid.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return text;
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// The source's paths are emptied along with its handle, so a later Discard on the moved-from
// object cannot delete the files that now belong to this one.
ResumableFile::ResumableFile(ResumableFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      target_(std::move(other.target_)),
      partial_(std::exchange(other.partial_, {})),
      validatorPath_(std::exchange(other.validatorPath_, {})),
      validator_(std::move(other.validator_)),
      kept_(std::exchange(other.kept_, 0)),
      written_(std::exchange(other.written_, 0)) {}

ResumableFile& ResumableFile::operator=(ResumableFile&& other) noexcept {
  if (this != &other) {
    // Closes this object's own partial file first and leaves its bytes on disk for a later run,
    // unless flushing or closing them fails.
    Suspend();
    file_ = std::exchange(other.file_, nullptr);
    target_ = std::move(other.target_);
    partial_ = std::exchange(other.partial_, {});
    validatorPath_ = std::exchange(other.validatorPath_, {});
    validator_ = std::move(other.validator_);
    kept_ = std::exchange(other.kept_, 0);
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

ResumableFile::~ResumableFile() { Suspend(); }

AtomicFileFailure ResumableFile::Failure(AtomicFileStep step, std::string_view verb, const fs::path& path,
                                         std::string reason) const {
  // Braced initialisers are evaluated from left to right, so `reason` is formatted into the fault
  // before it is moved into the last field.
  return AtomicFileFailure{step, Fault(fmt::format("{} {}: {}", verb, path.string(), reason)), std::move(reason)};
}

ResumableFile ResumableFile::Open(const fs::path& target) {
  ResumableFile state;
  state.target_ = target;
  state.partial_ = WithSuffix(target, kPartialSuffix);
  state.validatorPath_ = WithSuffix(target, kValidatorSuffix);
  std::error_code ec;
  // A missing partial file or one that is not a regular file counts as size 0 and leads to the
  // discard below.
  const std::uintmax_t size = fs::is_regular_file(state.partial_, ec) ? fs::file_size(state.partial_, ec) : 0;
  std::string validator = ReadValidator(state.validatorPath_);
  if (ec || size == 0 || validator.empty()) {
    // Bytes whose origin is unknown are worth nothing: a range of another file would corrupt them.
    state.Discard();
    return state;
  }
  state.kept_ = size;
  state.validator_ = std::move(validator);
  return state;
}

// Starts again from byte zero, dropping the old bytes and their validator.
AtomicResult<void> ResumableFile::Restart(std::string_view validator) {
  Close();
  RemoveQuietly(validatorPath_);
  kept_ = 0;
  written_ = 0;
  validator_.clear();
  // The bytes go first and the validator after: a run killed in between leaves bytes without a
  // validator, which the next Open drops, never bytes under a validator they do not belong to.
  file_ = OpenFile(partial_, "wb");
  if (file_ == nullptr) return std::unexpected(Failure(AtomicFileStep::Create, "open", partial_, SystemErrorText(errno)));
  std::setvbuf(file_, nullptr, _IOFBF, kBufferSize);
  // Without a validator the download can still be written and committed, but the next Open will
  // not resume it.
  if (validator.empty()) return {};
  std::FILE* out = OpenFile(validatorPath_, "wb");
  bool ok = out != nullptr && std::fwrite(validator.data(), 1, validator.size(), out) == validator.size();
  // Saved before fclose and the removal below, which may change errno.
  const int err = errno;
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    RemoveQuietly(validatorPath_);
    return std::unexpected(Failure(AtomicFileStep::Create, "write", validatorPath_, SystemErrorText(err)));
  }
  validator_ = validator;
  return {};
}

// Append mode puts new data after the bytes already there, so the caller must supply data that
// starts at that offset. The kept count stays as it is and only the written count starts over.
AtomicResult<void> ResumableFile::Continue() {
  Close();
  written_ = 0;
  file_ = OpenFile(partial_, "ab");
  if (file_ == nullptr) return std::unexpected(Failure(AtomicFileStep::Create, "open", partial_, SystemErrorText(errno)));
  std::setvbuf(file_, nullptr, _IOFBF, kBufferSize);
  return {};
}

AtomicResult<void> ResumableFile::Write(std::string_view data) {
  if (file_ == nullptr) return std::unexpected(Failure(AtomicFileStep::Write, "write", partial_, "file is closed"));
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    return std::unexpected(Failure(AtomicFileStep::Write, "write", partial_, SystemErrorText(errno)));
  }
  // Counts bytes handed to the stdio buffer; a full disk may show only when Suspend or Commit
  // flushes them.
  written_ += data.size();
  return {};
}

// Feeds the kept bytes to `sink` in order, through a handle of its own. With 600 KiB kept, the
// sink gets pieces of 256, 256 and 88 KiB. When a read fails midway, the sink has already seen the
// earlier pieces, so whatever it built from them is incomplete.
Status ResumableFile::ReadKept(const std::function<void(std::string_view)>& sink) const {
  std::FILE* in = OpenFile(partial_, "rb");
  if (in == nullptr) return Fail("read {}: {}", partial_.string(), SystemErrorText(errno));
  std::vector<char> buffer(kBufferSize);
  std::uint64_t left = kept_;
  while (left > 0) {
    // Never asks for more than is left, so bytes appended after Open are not passed on.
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
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

void ResumableFile::Suspend() {
  if (file_ == nullptr) return;
  // Flushing separately, and checking the stream's error flag, also catches a write that failed
  // earlier.
  const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  // Bytes that may have gaps must not be continued.
  if (!flushed || !closed) Discard();
}

AtomicResult<void> ResumableFile::Commit() {
  if (file_ == nullptr) return std::unexpected(Failure(AtomicFileStep::Commit, "write", partial_, "file is closed"));
  std::error_code ignored;
  // The creation mask already applied to 0666; taking away group and other write gives 0644.
  fs::permissions(partial_, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ignored);
  if (auto finished = CloseAndRenameOver(file_, partial_, target_); !finished) {
    Discard();
    return finished;
  }
  // Removed only after the rename: a run killed in between leaves a validator without bytes, which
  // the next Open drops.
  RemoveQuietly(validatorPath_);
  kept_ = 0;
  written_ = 0;
  validator_.clear();
  return {};
}

void ResumableFile::Discard() {
  Close();
  // The paths are empty in a default-constructed or moved-from object, which has nothing to
  // delete.
  if (!partial_.empty()) RemoveQuietly(partial_);
  if (!validatorPath_.empty()) RemoveQuietly(validatorPath_);
  kept_ = 0;
  written_ = 0;
  validator_.clear();
}

bool IsResumeStateName(std::string_view fileName) {
  for (std::string_view suffix : {kPartialSuffix, kValidatorSuffix}) {
    // A name that consists of the suffix alone does not match, because no target name would stand
    // before it.
    if (fileName.size() > suffix.size() && fileName.ends_with(suffix)) return true;
  }
  return false;
}

// Collects the matching paths first and deletes them afterwards, so the folders do not change
// while they are being walked. An error ends the walk early, and what was found until then is
// still removed.
void RemoveResumeStateBelow(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> kept;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && IsResumeStateName(it->path().filename().string())) kept.push_back(it->path());
  }
  for (const fs::path& path : kept) RemoveQuietly(path);
}

}  // namespace pelko::utils
