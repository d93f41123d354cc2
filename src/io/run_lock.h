#pragma once

// One run at a time per folder: an advisory lock on a file in the folder, which the kernel
// releases however the holding process ends (a killed run leaves no stale lock behind).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelko::io {

// Why a folder could not be locked.
struct RunLockFailure {
  // True when another process holds the lock; false when the lock file could not be used.
  bool busy = false;
  // The folder, as an absolute path.
  std::string folder;
  // Process id the holder wrote into the lock file, when it could be read.
  std::optional<long> holder;
  Fault fault;
};

// Held locks of one run; released when destroyed (or when the process ends).
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  ~RunLock();

  // Locks each of `folders` (which must exist) without waiting, through a file named
  // `lockFileName` in each, writing this process's id into it. Folders that are the same folder by another name are locked once.
  // On failure no lock is kept; the fault names the folder.
  static std::expected<RunLock, RunLockFailure> Acquire(const std::vector<std::filesystem::path>& folders,
                                                       std::string_view lockFileName);

  // Locks one more folder (which must exist) for as long as this lock is held, as Acquire
  // does; a folder already held under another name is not locked twice. On failure the locks
  // already held stay.
  std::expected<void, RunLockFailure> Add(const std::filesystem::path& folder);

  void Release();

 private:
  std::string lockFileName_;
  std::vector<int> fds_;
  // What tells two names of one folder's lock file apart from two lock files (device and file).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held_;
};

}  // namespace pelko::io
