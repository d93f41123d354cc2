#include "utils/run_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/platform.h"

namespace pelko::utils {
namespace {

namespace fs = std::filesystem;

std::string Shown(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  fs::path shown = (ec ? folder : absolute).lexically_normal();
  // "/x/work/." normalises to "/x/work/"; the folder is named without the trailing separator.
  if (!shown.has_filename() && shown != shown.root_path()) shown = shown.parent_path();
  return shown.string();
}

// The id the holder wrote. It writes right after taking the lock, so an empty file is given
// a few short moments before the id is reported as unknown.
std::optional<long> ReadHolder(int fd) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    char buffer[32] = {};
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n > 0) {
      char* end = nullptr;
      long pid = std::strtol(buffer, &end, 10);
      if (end != buffer && pid > 0) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void WriteOwnId(int fd) {
  std::string id = fmt::format("{}\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, id.data(), id.size(), 0);
}

}  // namespace

RunLock::RunLock(RunLock&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

RunLock::~RunLock() { Release(); }

void RunLock::Release() {
  for (int fd : fds_) ::close(fd);  // closing the last descriptor drops the lock
  fds_.clear();
}

std::expected<RunLock, RunLockFailure> RunLock::Acquire(const std::vector<fs::path>& folders) {
  RunLock lock;
  std::vector<std::pair<dev_t, ino_t>> held;
  for (const fs::path& folder : folders) {
    const fs::path file = folder / kRunLockFileName;
    bool writable = true;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      // A folder this run may not write to can still be guarded by a lock file another run made.
      writable = false;
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      const std::string shown = Shown(folder);
      return std::unexpected(RunLockFailure{
          false, shown, std::nullopt,
          Fault(fmt::format("cannot lock folder {}: open {}: {}", shown, file.string(), SystemErrorText(err)))});
    }
    struct ::stat info {};
    if (::fstat(fd, &info) == 0) {
      const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
      if (std::find(held.begin(), held.end(), id) != held.end()) {
        ::close(fd);  // the same folder under another name: already ours
        continue;
      }
      held.push_back(id);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      RunLockFailure failure{err == EWOULDBLOCK, Shown(folder), std::nullopt, Fault()};
      if (failure.busy) {
        failure.holder = ReadHolder(fd);
        failure.fault = Fault(fmt::format("another run{} is using the folder {}",
                                          failure.holder ? fmt::format(" (process {})", *failure.holder) : "",
                                          failure.folder));
      } else {
        failure.fault = Fault(fmt::format("cannot lock folder {}: {}", failure.folder, SystemErrorText(err)));
      }
      ::close(fd);
      return std::unexpected(std::move(failure));
    }
    if (writable) WriteOwnId(fd);
    lock.fds_.push_back(fd);
  }
  return lock;
}

}  // namespace pelko::utils
