#pragma once

// A download that outlives a broken transfer or a killed run. Its bytes so far stay under the
// stable name "<target name>.partial" beside the target, with the validator (ETag or
// Last-Modified) of the response they came from in "<target name>.partial.validator", so the
// next attempt can ask for the rest of that same file. Neither name is one of AtomicFile's
// temporaries, so the sweep of stale temporaries leaves them alone; they go away on Commit(), on
// Discard(), or when a folder is packed (RemoveResumeStateBelow).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "io/atomic_file.h"

namespace pelko::io {

class ResumableFile {
 public:
  ResumableFile() = default;
  ResumableFile(const ResumableFile&) = delete;
  ResumableFile& operator=(const ResumableFile&) = delete;
  ResumableFile(ResumableFile&& other) noexcept;
  ResumableFile& operator=(ResumableFile&& other) noexcept;
  // Closes the file and keeps what was written, for the next attempt.
  ~ResumableFile();

  // The state kept for `target` (whose folder must exist). Bytes without a validator cannot be
  // continued and are dropped here.
  static ResumableFile Open(const std::filesystem::path& target);
  // The state of a `target` whose folder this run has just made: nothing can be kept there,
  // so nothing is looked for.
  static ResumableFile OpenInNewFolder(const std::filesystem::path& target);

  // Bytes kept from earlier attempts (0 when there is nothing to continue).
  std::uint64_t KeptBytes() const { return kept_; }
  // The validator the kept bytes belong to; empty when there are none.
  const std::string& Validator() const { return validator_; }

  // Drops the kept bytes and starts the file from zero, new with permissions 0644 (less the
  // creation mask), for a response with `validator` (empty: the response cannot be continued,
  // and a later attempt starts from zero too). The validator file is written just before the
  // first bytes reach the disk, so a file that arrives whole within the buffer never needs one.
  // Failure text: "open <partial>: <text>".
  Status Restart(std::string_view validator);
  // Opens the kept bytes for appending. Failure text: "open <partial>: <text>".
  Status Continue();
  // Appends `data` through a buffer of the file's own. Failure texts: "write <partial>: <text>",
  // "write <validator file>: <text>" (the bytes can then not be continued).
  Status Write(std::string_view data);
  // Hands the kept bytes to `sink` in order, to hash a continued file from its first byte.
  // Failure text: "read <partial>: <text>".
  Status ReadKept(const std::function<void(std::string_view)>& sink) const;

  // Flushes and closes, keeping the bytes for a later attempt; a failure to flush drops them.
  void Suspend();
  // Flushes, closes and renames the file over the target; the validator file goes. On failure
  // both are removed.
  // Failure texts: "write <partial>: <text>", "rename <partial> to <target>: <text>".
  Status Commit();
  // Closes and removes the kept bytes and the validator; the target is not touched.
  void Discard();

  const std::filesystem::path& Target() const { return target_; }
  const std::filesystem::path& PartialPath() const { return partial_; }
  // Bytes in the file: kept plus written.
  std::uint64_t Size() const { return kept_ + written_; }

 private:
  // Opens the file unbuffered, the buffer being ours; false with errno set on failure.
  bool Opened(std::FILE* file);
  // Hands the buffered bytes to the file, the validator file first when it is not there yet.
  Status Flush();
  Status WriteToFile(std::string_view data);
  // Closes the file; buffered bytes are dropped.
  void Close();

  std::FILE* file_ = nullptr;
  std::filesystem::path target_;
  std::filesystem::path partial_;
  std::filesystem::path validatorPath_;
  std::string validator_;
  std::uint64_t kept_ = 0;
  std::uint64_t written_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  // What may lie on disk: each is removed only when it may be there, and the validator is
  // written once, before the first bytes.
  bool partialOnDisk_ = false;
  bool validatorOnDisk_ = false;
};

// True for the names ResumableFile keeps its state under.
bool IsResumeStateName(std::string_view fileName);

// Succeeds when `name` may be the target of a ResumableFile: one plain name (CheckPlainName)
// that is neither a name kept state nor an AtomicFile temporary is stored under (a sweep of
// those would take it), with room for the longest suffix the state adds. Errors:
// "name \"<name>\" is the name ... kept under", "name \"<name>\" is longer than <n> bytes, ...".
Status CheckResumableName(std::string_view name);

// Removes the kept state of `target` alone ("<name>.partial" and its validator), for a target
// that is already whole. Errors are ignored.
void RemoveResumeState(const std::filesystem::path& target);

// Removes the kept state of every download below `folder` (links are not followed), for folders
// that are packed whole once all their downloads are done. Errors are ignored.
void RemoveResumeStateBelow(const std::filesystem::path& folder);

}  // namespace pelko::io
