/*
 * Wraps POSIX calls for appending, folder creation, seeking, read-only mapping and terminal
 * queries, and turns their failures into result values instead of exceptions. AppendFile and
 * MappedFile each own one system resource, a descriptor and a mapping, which their Open functions
 * acquire and their destructors give back. Moving either one leaves the source empty, so a
 * resource has a single owner at a time. Code that reports an error copies errno before any
 * cleanup that could change it.
 */
#include "utils/platform.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pelko::utils {

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() { Close(); }

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return Fail("open {}: {}", path.string(), SystemErrorText(errno));
  }
  AppendFile file;
  file.fd_ = fd;
  return file;
}

std::optional<std::uint64_t> AppendFile::Size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// One write may take only part of the data, so the loop goes on with the rest: if 60 of 100 bytes
// are taken, the next call gets the remaining 40. On false, an earlier part may already be in the
// file.
bool AppendFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void AppendFile::Close() {
  // Resetting the descriptor makes a second Close harmless, which the destructor and move
  // assignment rely on.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

Status CreateDirectories(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  // The folder itself first: usually its parent exists, and then one call does it.
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  // Only a missing parent is worth recursing for. The root is its own parent, so without the last
  // test the recursion would not end.
  if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) {
    int err = errno;
    if (std::filesystem::is_directory(dir, ec)) return {};
    return Fail("mkdir {}: {}", dir.string(), SystemErrorText(err));
  }
  // With only "a" present, "a/b/c" fails first, this call creates "a/b", and the mkdir below then
  // creates "c".
  if (auto parent = CreateDirectories(dir.parent_path(), mode); !parent) return parent;
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // The folder can exist by now: another process made it meanwhile, or `dir` ends in a slash, as
    // "a/b/" has the parent "a/b", which was just created.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return Fail("mkdir {}: {}", dir.string(), SystemErrorText(err));
  }
  return {};
}

std::string SystemErrorText(int errnum) {
  return std::error_code(errnum, std::generic_category()).message();
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool SeekFile(std::FILE* file, std::uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Unmaps the whole reserved length, padding included, not just the file's size.
    if (base_ != nullptr) ::munmap(base_, mapped_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

Result<MappedFile> MappedFile::Open(const std::filesystem::path& path, std::size_t padding) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Fault("open", Fault(SystemErrorText(errno))));
  struct ::stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = S_ISDIR(info.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    ::close(fd);
    return std::unexpected(Fault("map", Fault(SystemErrorText(code))));
  }
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages. With 4096-byte pages, a size of 5000 and padding of 64 give 9159 /
  // 4096 = 2 pages, or 8192 bytes.
  const std::size_t total = (size + padding + page - 1) / page * page;
  // Anonymous zero pages first, then the file over their start: the bytes after the
  // file's end, in its last page and beyond, read as zeros.
  void* base = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(Fault("map", Fault(SystemErrorText(code))));
  }
  // Every page is read in full, so all are mapped up front: one call instead of a fault per
  // page, which on virtual machines cost about as much as parsing the page.
  if (size > 0 && ::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
    const int code = errno;
    ::munmap(base, total);
    ::close(fd);
    return std::unexpected(Fault("map", Fault(SystemErrorText(code))));
  }
  ::close(fd);  // the mapping stays valid without the descriptor
  MappedFile file;
  file.base_ = base;
  file.mapped_ = total;
  file.size_ = size;
  return file;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<int> TerminalColumns() {
  winsize size{};
  // A terminal that reports zero columns does not know its width, so it counts as unknown too.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}

}  // namespace pelko::utils
