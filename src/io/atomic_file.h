#pragma once

// Nothing half-written under a final name: a file is streamed to a temporary name beside its
// target and renamed over it only on Commit(). Readers see the old file or the whole new one.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko::io {

// "<verb> <path>: <reason>", the error of the files written here: the system's text is its cause.
Fault FileFault(std::string_view verb, const std::filesystem::path& path, std::string reason);

// The system's text alone of such an error, for callers that name the file in their own words.
const std::string& SystemReason(const Fault& fault);

// One file being written. Destruction without Commit() removes the temporary file, so every
// early return of a caller cleans up by itself.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile();

  // Creates a new temporary file "<target name>.<random>.part" in the target's folder (which
  // must exist), with permissions 0644 (less the creation mask) from the start. Failure texts:
  // "open <temporary>: <system text>".
  static Result<AtomicFile> Create(const std::filesystem::path& target);

  // Appends `data` through a buffer of the file's own. Failure: "write <temporary>: <text>".
  Status Write(std::string_view data);

  // The open stream, for writers that need a FILE* of their own (the ZIP writer); what they
  // write counts like Write's. nullptr once committed or discarded.
  std::FILE* Handle() const { return file_; }

  // As Create, for a writer that hands over its whole content in one Write: the stream gets
  // no buffer of its own, which spares the system calls of setting one up.
  static Result<AtomicFile> CreateForOneWrite(const std::filesystem::path& target);

  // Flushes, closes and renames the temporary file over the target. On failure the temporary file is removed and the target is left as
  // it was. Failure texts: "write <temporary>: <text>" or "rename <temporary> to <target>: <text>".
  Status Commit();

  // Closes and removes the temporary file; the target is not touched.
  void Discard();

  const std::filesystem::path& Target() const { return target_; }
  const std::filesystem::path& TemporaryPath() const { return temporary_; }
  std::uint64_t BytesWritten() const { return written_; }

 private:
  static Result<AtomicFile> Create(const std::filesystem::path& target, bool buffered);

  std::FILE* file_ = nullptr;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::uint64_t written_ = 0;
};

// The end of a file written under another name: flushes and closes `file` (nullptr afterwards),
// then renames `from` over `to`. Failure: "write <from>: <text>" when the bytes did not all
// reach the disk, "rename <from> to <to>: <text>"; `from` is left for the caller.
Status CloseAndRenameOver(std::FILE*& file, const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `content` to `path` through an AtomicFile.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content);

// Removes the temporaries an earlier, killed run left for `target` ("<name>.<hex>.part" beside
// it). Errors are ignored: a leftover that cannot be removed harms nothing but space.
void RemoveStaleTemporaries(const std::filesystem::path& target);

// Removes every temporary an earlier, killed run left anywhere below `folder` (links are not
// followed). For folders whose files get new names each run. Errors are ignored.
void RemoveTemporariesBelow(const std::filesystem::path& folder);

// True for a name AtomicFile gives its temporary files.
bool IsTemporaryName(std::string_view fileName);

}  // namespace pelko::io
