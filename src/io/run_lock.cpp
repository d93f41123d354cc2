#include "io/run_lock.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "io/platform.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

std::string Shown(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  fs::path shown = (ec ? folder : absolute).lexically_normal();
  // "/x/work/." normalises to "/x/work/"; the folder is named without the trailing separator.
  if (!shown.has_filename() && shown != shown.root_path()) shown = shown.parent_path();
  return shown.string();
}

#ifdef _WIN32

// Windows locks are mandatory: a locked byte cannot be read by anyone else. The lock sits far
// past the end of the file, so other runs can still read the holder's id at its start.
constexpr DWORD kLockOffsetHigh = 0x40000000;

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

int OpenLockFile(const fs::path& file, bool writable) {
  int fd = -1;
  const int flags = (writable ? _O_RDWR | _O_CREAT : _O_RDONLY) | _O_BINARY | _O_NOINHERIT;
  const errno_t err = ::_wsopen_s(&fd, file.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0) errno = err;
  return err == 0 ? fd : -1;
}

std::optional<FileIdentity> IdentityOf(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(OsHandle(fd), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// 0 when locked; otherwise an errno value, EWOULDBLOCK when another process holds the lock.
int TryLock(int fd) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(OsHandle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
  const DWORD err = ::GetLastError();
  return (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) ? EWOULDBLOCK : EACCES;
}

long ReadAt(int fd, char* buffer, unsigned size) {
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return -1;
  return ::_read(fd, buffer, size);
}

void WriteOwnId(int fd) {
  std::string id = fmt::format("{}\n", static_cast<long>(::GetCurrentProcessId()));
  if (::_chsize_s(fd, 0) == 0 && ::_lseeki64(fd, 0, SEEK_SET) == 0) {
    (void)!::_write(fd, id.data(), static_cast<unsigned>(id.size()));
  }
}

void CloseLockFile(int fd) { ::_close(fd); }

#else

int OpenLockFile(const fs::path& file, bool writable) {
  // The holder's id is written into the file: never through a link planted under its name, and
  // never into a FIFO or a device.
  const int flags = (writable ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::open(file.c_str(), flags, 0644);
  struct ::stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::optional<FileIdentity> IdentityOf(int fd) {
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

int TryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

long ReadAt(int fd, char* buffer, unsigned size) { return static_cast<long>(::pread(fd, buffer, size, 0)); }

void WriteOwnId(int fd) {
  std::string id = fmt::format("{}\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, id.data(), id.size(), 0);
}

void CloseLockFile(int fd) { ::close(fd); }

#endif

// The id the holder wrote. It writes right after taking the lock, so an empty file is given
// a few short moments before the id is reported as unknown.
std::optional<long> ReadHolder(int fd) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    char buffer[32] = {};
    long n = ReadAt(fd, buffer, sizeof buffer - 1);
    if (n > 0) {
      char* end = nullptr;
      long pid = std::strtol(buffer, &end, 10);
      if (end != buffer && pid > 0) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace

RunLock::RunLock(RunLock&& other) noexcept
    : lockFileName_(std::move(other.lockFileName_)),
      fds_(std::exchange(other.fds_, {})),
      held_(std::exchange(other.held_, {})) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    lockFileName_ = std::move(other.lockFileName_);
    fds_ = std::exchange(other.fds_, {});
    held_ = std::exchange(other.held_, {});
  }
  return *this;
}

RunLock::~RunLock() { Release(); }

void RunLock::Release() {
  for (int fd : fds_) CloseLockFile(fd);  // closing the last descriptor drops the lock
  fds_.clear();
  held_.clear();
}

std::expected<RunLock, RunLockFailure> RunLock::Acquire(const std::vector<fs::path>& folders,
                                                        std::string_view lockFileName) {
  RunLock lock;
  lock.lockFileName_ = lockFileName;
  for (const fs::path& folder : folders) {
    if (auto added = lock.Add(folder); !added) return std::unexpected(std::move(added.error()));
  }
  return lock;
}

std::expected<void, RunLockFailure> RunLock::Add(const fs::path& folder) {
  const fs::path file = folder / lockFileName_;
  bool writable = true;
  int fd = OpenLockFile(file, true);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // A folder this run may not write to can still be guarded by a lock file another run made.
    writable = false;
    fd = OpenLockFile(file, false);
  }
  if (fd < 0) {
    const int err = errno;
    const std::string shown = Shown(folder);
    return std::unexpected(RunLockFailure{
        false, shown, std::nullopt,
        Fault(fmt::format("cannot lock folder {}: open {}: {}", shown, file.string(), SystemErrorText(err)))});
  }
  if (const std::optional<FileIdentity> id = IdentityOf(fd)) {
    if (std::find(held_.begin(), held_.end(), *id) != held_.end()) {
      CloseLockFile(fd);  // the same folder under another name: already ours
      return {};
    }
    held_.push_back(*id);
  }
  if (const int err = TryLock(fd); err != 0) {
    RunLockFailure failure{err == EWOULDBLOCK, Shown(folder), std::nullopt, Fault()};
    if (failure.busy) {
      failure.holder = ReadHolder(fd);
      failure.fault = Fault(fmt::format("another run{} is using the folder {}",
                                        failure.holder ? fmt::format(" (process {})", *failure.holder) : "",
                                        failure.folder));
    } else {
      failure.fault = Fault(fmt::format("cannot lock folder {}: {}", failure.folder, SystemErrorText(err)));
    }
    CloseLockFile(fd);
    held_.pop_back();
    return std::unexpected(std::move(failure));
  }
  if (writable) WriteOwnId(fd);
  fds_.push_back(fd);
  return {};
}

}  // namespace pelko::io
