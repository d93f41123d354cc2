#include "io/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace pelko::io {

#ifndef _WIN32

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

namespace {

// Why the open descriptor `fd` is no file to use, or nothing when it is a regular file.
std::optional<std::string> NotRegular(int fd) {
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) return SystemErrorText(errno);
  if (S_ISDIR(info.st_mode)) return SystemErrorText(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::string(kNotRegularFile);
  return std::nullopt;
}

// Opens `path` with `flags` as OpenRegularFile does: never waiting on a FIFO or a device, and
// with FinalLink::Refuse never through a link. The descriptor blocks again once it is known to
// be a regular file. -1 with `reason` set on failure.
int OpenRegular(const std::filesystem::path& path, int flags, unsigned mode, FinalLink link, std::string& reason) {
  const int nofollow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), flags | nofollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int code = errno;
    struct ::stat info {};
    if (code == ELOOP && nofollow != 0 && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      reason = kSymbolicLink;
    } else if (code == ENXIO) {
      // A FIFO nobody reads, opened for writing, or a device that is not there.
      reason = kNotRegularFile;
    } else {
      reason = SystemErrorText(code);
    }
    return -1;
  }
  std::optional<std::string> refused = NotRegular(fd);
  const int status = refused ? 0 : ::fcntl(fd, F_GETFL);
  if (!refused && (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) refused = SystemErrorText(errno);
  if (refused) {
    ::close(fd);
    reason = std::move(*refused);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::FILE*> OpenRegularFile(const std::filesystem::path& path, FileUse use, FinalLink link) {
  std::string reason;
  const int fd = OpenRegular(path, use == FileUse::Read ? O_RDONLY : O_WRONLY | O_APPEND, 0, link, reason);
  if (fd < 0) return std::unexpected(Fault(std::move(reason)));
  std::FILE* file = ::fdopen(fd, use == FileUse::Read ? "rb" : "ab");
  if (file == nullptr) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(Fault(SystemErrorText(code)));
  }
  return file;
}

namespace {

// Whether two resolved names are one on this system's file systems.
bool SameName(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

// Whether both paths lead to one file that is there (a hard link, a linked folder); stat opens
// nothing, so a FIFO is never waited on.
bool SameExistingFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct ::stat x {};
  struct ::stat y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path, unsigned mode) {
  std::string reason;
  const int fd = OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND, mode, FinalLink::Refuse, reason);
  if (fd < 0) return Fail("open {}: {}", path.string(), reason);
  AppendFile file;
  file.fd_ = fd;
  return file;
}

std::optional<std::uint64_t> AppendFile::Size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool AppendFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void AppendFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// 0, or the error of making the one folder `dir`.
int MakeDirectory(const std::filesystem::path& dir, unsigned mode) {
  return ::mkdir(dir.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

Result<bool> CreateDirectories(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return false;
  std::error_code ec;
  // The folder itself first: usually its parent exists, and then one call does it.
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) {
    int err = errno;
    if (std::filesystem::is_directory(dir, ec)) return false;
    return Fail("mkdir {}: {}", dir.string(), SystemErrorText(err));
  }
  if (auto parent = CreateDirectories(dir.parent_path(), mode); !parent) return parent;
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return false;
    return Fail("mkdir {}: {}", dir.string(), SystemErrorText(err));
  }
  return true;
}

std::string SystemErrorText(int errnum) {
  return std::error_code(errnum, std::generic_category()).message();
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* CreateNewFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int code = errno;
    ::close(fd);
    errno = code;
  }
  return file;
}

Result<RegularFile> OpenRegularFileToRead(const std::filesystem::path& path) {
  auto opened = OpenRegularFile(path, FileUse::Read, FinalLink::Refuse);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFile file(*opened);
  struct ::stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0) return Fail("{}", SystemErrorText(errno));
  return RegularFile{std::move(file), static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec)};
}

bool SeekFile(std::FILE* file, std::uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, mapped_);
    if (fd_ >= 0) ::close(fd_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
  if (fd_ >= 0) ::close(fd_);
}

bool MappedFile::CopyOut(std::size_t offset, std::size_t length, char* out) const {
  if (offset > size_ || length > size_ - offset) return false;
  while (length > 0) {
    const ::ssize_t got = ::pread(fd_, out, length, static_cast<::off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::size_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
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
  const std::size_t total = (size + padding + page - 1) / page * page;
  // Anonymous zero pages first, then the file over their start: the bytes after the
  // file's end, in its last page and beyond, read as zeros.
  void* base = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(Fault("map", Fault(SystemErrorText(code))));
  }
  if (size > 0 && ::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    const int code = errno;
    ::munmap(base, total);
    ::close(fd);
    return std::unexpected(Fault("map", Fault(SystemErrorText(code))));
  }
  MappedFile file;
  file.base_ = base;
  file.mapped_ = total;
  file.size_ = size;
  file.fd_ = fd;
  return file;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<int> TerminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}


std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void PrepareStandardStreams() {}

void EndProcessOnCrash(int, const char*) {}

bool HeldByAnotherProgram(const std::error_code&) { return false; }

namespace {

std::error_code RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

bool StillHeld(const std::filesystem::path&) { return false; }

bool MarkedReadOnly(const std::filesystem::path&) { return false; }

}  // namespace

#else  // _WIN32

// The program's narrow text is UTF-8, file names included. The C++ library turns a narrow file
// name into the system's UTF-16 one through the C library's mbrtowc, whose "C" locale takes each
// byte for a character of its own ("ü" would be stored as "Ã¼"), and this C library has no UTF-8
// locale to switch to. These definitions take the place of its multibyte decoders: UTF-8 in,
// UTF-16 out, a character beyond U+FFFF as its two surrogates (the low one kept in the state
// until the rest of its bytes are consumed). Invalid sequences fail with EILSEQ.
extern "C" {

std::size_t mbrtowc(wchar_t* out, const char* in, std::size_t n, std::mbstate_t* state) {
  static std::mbstate_t internal{};
  if (state == nullptr) state = &internal;
  if (in == nullptr) {
    *state = std::mbstate_t{};
    return 0;
  }
  if (n == 0) return static_cast<std::size_t>(-2);
  unsigned pendingLow = 0;
  static_assert(sizeof(std::mbstate_t) >= sizeof(unsigned));
  std::memcpy(&pendingLow, state, sizeof pendingLow);
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  if (pendingLow != 0) {
    // The three continuation bytes of a four-byte sequence whose high surrogate went out.
    if (n < 3) return static_cast<std::size_t>(-2);
    *state = std::mbstate_t{};
    if (out != nullptr) *out = static_cast<wchar_t>(pendingLow);
    return 3;
  }
  const unsigned lead = bytes[0];
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length == 0) {
    errno = EILSEQ;
    return static_cast<std::size_t>(-1);
  }
  if (n < length) {
    for (std::size_t i = 1; i < n; ++i) {
      if ((bytes[i] & 0xC0) != 0x80) {
        errno = EILSEQ;
        return static_cast<std::size_t>(-1);
      }
    }
    return static_cast<std::size_t>(-2);
  }
  unsigned code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) {
      errno = EILSEQ;
      return static_cast<std::size_t>(-1);
    }
    code = (code << 6) | (bytes[i] & 0x3F);
  }
  static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    errno = EILSEQ;
    return static_cast<std::size_t>(-1);
  }
  if (code >= 0x10000) {
    code -= 0x10000;
    const unsigned low = 0xDC00 | (code & 0x3FF);
    std::memcpy(state, &low, sizeof low);
    if (out != nullptr) *out = static_cast<wchar_t>(0xD800 | (code >> 10));
    return 1;
  }
  if (out != nullptr) *out = static_cast<wchar_t>(code);
  return code == 0 ? 0 : length;
}

std::size_t mbrlen(const char* in, std::size_t n, std::mbstate_t* state) {
  static std::mbstate_t internal{};
  return mbrtowc(nullptr, in, n, state != nullptr ? state : &internal);
}

std::size_t mbsrtowcs(wchar_t* out, const char** in, std::size_t count, std::mbstate_t* state) {
  static std::mbstate_t internal{};
  if (state == nullptr) state = &internal;
  const char* next = *in;
  std::size_t written = 0;
  while (out == nullptr || written < count) {
    wchar_t c = 0;
    const std::size_t used = mbrtowc(&c, next, 4, state);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      if (out != nullptr) *in = next;
      errno = EILSEQ;
      return static_cast<std::size_t>(-1);
    }
    if (out != nullptr) out[written] = c;
    if (used == 0 && c == 0) {
      if (out != nullptr) *in = nullptr;
      return written;
    }
    next += used;
    ++written;
  }
  *in = next;
  return written;
}

// The C++ library lists a folder through these, and the C library's own functions build each
// folder's search pattern in a buffer of 260 characters: a folder deeper than that could not be
// listed, packed or removed ("Invalid argument"). These list it through the system's long-path
// form ("\\?\" before the full path), whatever its length. The folder handle is ours; the
// library only hands it back.
namespace {

struct FolderListing {
  std::wstring pattern;
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found{};
  bool pending = false;  // `found` holds an entry not handed out yet
  long position = 0;
  _wdirent entry{};
};

std::wstring SearchPattern(const wchar_t* folder) {
  const DWORD needed = ::GetFullPathNameW(folder, 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(folder, needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return {};
  full.resize(length);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    // already in the long form, or a device path
  } else if (full.starts_with(L"\\\\")) {
    full = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    full = L"\\\\?\\" + full;
  }
  if (!full.ends_with(L'\\')) full += L'\\';
  return full + L'*';
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

bool StartListing(FolderListing& listing) {
  listing.find = ::FindFirstFileExW(listing.pattern.c_str(), FindExInfoBasic, &listing.found, FindExSearchNameMatch,
                                    nullptr, 0);
  listing.pending = listing.find != INVALID_HANDLE_VALUE;
  listing.position = 0;
  return listing.pending;
}

}  // namespace

_WDIR* _wopendir(const wchar_t* folder) {
  if (folder == nullptr || *folder == L'\0') {
    errno = ENOENT;
    return nullptr;
  }
  auto* listing = new (std::nothrow) FolderListing;
  if (listing == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  listing->pattern = SearchPattern(folder);
  if (listing->pattern.empty() || !StartListing(*listing)) {
    const DWORD error = ::GetLastError();
    delete listing;
    errno = ErrnoOf(error);
    return nullptr;
  }
  return reinterpret_cast<_WDIR*>(listing);
}

_wdirent* _wreaddir(_WDIR* folder) {
  auto* listing = reinterpret_cast<FolderListing*>(folder);
  if (listing == nullptr || listing->find == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return nullptr;
  }
  if (!listing->pending) {
    if (!::FindNextFileW(listing->find, &listing->found)) {
      // The end leaves errno alone: that is how the end is told from a failure.
      const DWORD error = ::GetLastError();
      if (error != ERROR_NO_MORE_FILES) errno = ErrnoOf(error);
      return nullptr;
    }
  }
  listing->pending = false;
  ++listing->position;
  // A name has at most 255 characters; d_name holds 260.
  std::wcsncpy(listing->entry.d_name, listing->found.cFileName, std::size(listing->entry.d_name) - 1);
  listing->entry.d_name[std::size(listing->entry.d_name) - 1] = L'\0';
  listing->entry.d_namlen = static_cast<unsigned short>(std::wcslen(listing->entry.d_name));
  return &listing->entry;
}

int _wclosedir(_WDIR* folder) {
  auto* listing = reinterpret_cast<FolderListing*>(folder);
  if (listing == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (listing->find != INVALID_HANDLE_VALUE) ::FindClose(listing->find);
  delete listing;
  return 0;
}

void _wrewinddir(_WDIR* folder) {
  auto* listing = reinterpret_cast<FolderListing*>(folder);
  if (listing == nullptr) return;
  if (listing->find != INVALID_HANDLE_VALUE) ::FindClose(listing->find);
  StartListing(*listing);
}

long _wtelldir(_WDIR* folder) {
  const auto* listing = reinterpret_cast<const FolderListing*>(folder);
  return listing != nullptr ? listing->position : -1;
}

void _wseekdir(_WDIR* folder, long position) {
  _wrewinddir(folder);
  while (_wtelldir(folder) < position && _wreaddir(folder) != nullptr) {
  }
}

}  // extern "C"

namespace {

std::string Narrow(const wchar_t* text, int length) {
  if (length == 0) return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring WideMode(const char* mode) {
  std::wstring wide;
  for (const char* c = mode; *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
  // Bytes on disk are the bytes the program wrote, on every platform.
  if (wide.find(L'b') == std::wstring::npos) wide += L'b';
  return wide;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
  // argv holds the arguments in the ANSI code page, which cannot spell every file name;
  // the UTF-16 command line can.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i], static_cast<int>(std::wcslen(wide[i]))));
  ::LocalFree(wide);
  return args;
}

void PrepareStandardStreams() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // The program writes "\n"; piped output and files get exactly that.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

int crashExitCode = 1;
const char* crashLinePrefix = "";

LONG WINAPI EndCrashedProcess(EXCEPTION_POINTERS* crash) {
  // Only what works with a damaged heap: a fixed buffer, the handle, no locks.
  char line[256];
  const EXCEPTION_RECORD* record = crash != nullptr ? crash->ExceptionRecord : nullptr;
  const int length = std::snprintf(line, sizeof line, "%sexception 0x%08lX at 0x%p\n", crashLinePrefix,
                                   record != nullptr ? record->ExceptionCode : 0UL,
                                   record != nullptr ? record->ExceptionAddress : nullptr);
  DWORD written = 0;
  if (length > 0) {
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line,
                static_cast<DWORD>(std::min<int>(length, static_cast<int>(sizeof line) - 1)), &written, nullptr);
  }
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(crashExitCode));
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void EndProcessOnCrash(int exitCode, const char* linePrefix) {
  crashExitCode = exitCode;
  crashLinePrefix = linePrefix;
  ::SetUnhandledExceptionFilter(EndCrashedProcess);
}

bool HeldByAnotherProgram(const std::error_code& error) {
  if (error.category() == std::generic_category()) return error.value() == EACCES;
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    // Replacing a file another program has open, even one that shares it for deleting.
    case ERROR_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

namespace {

std::error_code RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// Whether another program has `path` open without letting it be deleted or renamed.
bool StillHeld(const std::filesystem::path& path) {
  const HANDLE probe = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// A file marked read-only is refused a rename over it or a delete with access denied too, but
// for good: no program holds it.
bool MarkedReadOnly(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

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

namespace {

// Opens `path` with CreateFileW as OpenRegularFile does: only a file on a disk, and with
// FinalLink::Refuse none that is a reparse point (a symbolic link or a junction), whose target
// would otherwise be opened. A descriptor of the C library, or -1 with `reason` set.
// Shared for reading and writing, as the C library shares what it opens.
int OpenRegular(const std::filesystem::path& path, DWORD access, DWORD disposition, int descriptorFlags,
                FinalLink link, std::string& reason) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (link == FinalLink::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A folder cannot be opened as a file at all; it is named as the C library names it on
    // every platform, not by the access refusal Windows gives.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    reason = SystemErrorText(folder ? EISDIR : ErrnoOf(error));
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    reason = kNotRegularFile;
  } else if (!::GetFileInformationByHandle(handle, &info)) {
    reason = SystemErrorText(ErrnoOf(::GetLastError()));
  } else if (link == FinalLink::Refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    reason = kSymbolicLink;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason = SystemErrorText(EISDIR);
  }
  if (!reason.empty()) {
    ::CloseHandle(handle);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), descriptorFlags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    reason = SystemErrorText(EMFILE);
  }
  return fd;
}

// The volume and the file's number there, which stay the same under every name of the file.
std::optional<std::pair<DWORD, std::uint64_t>> IdentityOf(const std::filesystem::path& path) {
  // No access asked for: only the file's information is read.
  const HANDLE handle = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!read) return std::nullopt;
  return std::make_pair(info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// Whether both paths lead to one file that is there (a hard link, a linked folder).
bool SameExistingFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto x = IdentityOf(a);
  const auto y = IdentityOf(b);
  return x && y && *x == *y;
}

// Whether two resolved names are one on this system's file systems, which ignore letter case.
bool SameName(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return x.size() == y.size() && ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                                        static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<std::FILE*> OpenRegularFile(const std::filesystem::path& path, FileUse use, FinalLink link) {
  std::string reason;
  const bool reading = use == FileUse::Read;
  const int fd = OpenRegular(path, reading ? GENERIC_READ : GENERIC_WRITE, OPEN_EXISTING,
                             reading ? _O_RDONLY : _O_APPEND, link, reason);
  if (fd < 0) return std::unexpected(Fault(std::move(reason)));
  std::FILE* file = ::_fdopen(fd, reading ? "rb" : "ab");
  if (file == nullptr) {
    const int code = errno;
    ::_close(fd);
    return std::unexpected(Fault(SystemErrorText(code)));
  }
  return file;
}

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path, unsigned) {
  std::string reason;
  // Shared for reading and writing, so that a second run and an operator's viewer can open the log.
  const int fd = OpenRegular(path, GENERIC_WRITE, OPEN_ALWAYS, _O_APPEND, FinalLink::Refuse, reason);
  if (fd < 0) return Fail("open {}: {}", path.string(), reason);
  AppendFile file;
  file.fd_ = fd;
  return file;
}

std::optional<std::uint64_t> AppendFile::Size() const {
  struct _stat64 st{};
  if (fd_ < 0 || ::_fstat64(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool AppendFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd_, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void AppendFile::Close() {
  if (fd_ >= 0) {
    ::_close(fd_);
    fd_ = -1;
  }
}

// Windows has no creation mask: a new folder inherits the permissions of its parent.
namespace {

int MakeDirectory(const std::filesystem::path& dir, unsigned) { return ::_wmkdir(dir.c_str()) == 0 ? 0 : errno; }

}  // namespace

Result<bool> CreateDirectories(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path()) {
    if (auto parent = CreateDirectories(dir.parent_path(), mode); !parent) return parent;
  }
  if (::_wmkdir(dir.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return false;
    return Fail("mkdir {}: {}", dir.string(), SystemErrorText(err));
  }
  return true;
}

std::string SystemErrorText(int errnum) {
  return std::error_code(errnum, std::generic_category()).message();
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), WideMode(mode).c_str());
}

// Windows files carry no permission bits of this kind; what matters here is that the file is new.
std::FILE* CreateNewFile(const std::filesystem::path& path) {
  int fd = -1;
  const errno_t err = ::_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0 || fd < 0) {
    errno = err != 0 ? err : errno;
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "wb");
  if (file == nullptr) {
    const int code = errno;
    ::_close(fd);
    errno = code;
  }
  return file;
}

namespace {

// Whole seconds since 1970 of a FILETIME (100 ns steps since 1601), rounded down as the C++
// library's file clock is on every platform, so archives made here carry the times Linux gives.
std::int64_t UnixSeconds(const FILETIME& time) {
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kEpochOffset = 116'444'736'000'000'000;  // 1601-01-01 to 1970-01-01
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) -
      kEpochOffset;
  const std::int64_t seconds = ticks / kTicksPerSecond;
  return ticks % kTicksPerSecond < 0 ? seconds - 1 : seconds;
}

}  // namespace

Result<RegularFile> OpenRegularFileToRead(const std::filesystem::path& path) {
  auto opened = OpenRegularFile(path, FileUse::Read, FinalLink::Refuse);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFile file(*opened);
  BY_HANDLE_FILE_INFORMATION info{};
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file.get())));
  if (!::GetFileInformationByHandle(handle, &info)) return Fail("{}", SystemErrorText(ErrnoOf(::GetLastError())));
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return RegularFile{std::move(file), size, UnixSeconds(info.ftLastWriteTime)};
}

bool SeekFile(std::FILE* file, std::uint64_t offset) {
  return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

// Windows cannot lay a file mapping over reserved zero pages, so the file is read into memory
// that ends with the zero padding the parsers read ahead into.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
}

// The file was read into memory whole; there is no first touch to spare.
bool MappedFile::CopyOut(std::size_t offset, std::size_t length, char* out) const {
  if (offset > size_ || length > size_ - offset) return false;
  std::memcpy(out, static_cast<const char*>(base_) + offset, length);
  return true;
}

Result<MappedFile> MappedFile::Open(const std::filesystem::path& path, std::size_t padding) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(Fault("open", Fault(SystemErrorText(ENOENT))));
  if (!std::filesystem::is_regular_file(status)) {
    const int code = std::filesystem::is_directory(status) ? EISDIR : EINVAL;
    return std::unexpected(Fault("map", Fault(SystemErrorText(code))));
  }
  std::FILE* file = OpenFile(path, "rb");
  if (file == nullptr) return std::unexpected(Fault("open", Fault(SystemErrorText(errno))));
  struct _stat64 info{};
  if (::_fstat64(_fileno(file), &info) != 0) {
    const int code = errno;
    std::fclose(file);
    return std::unexpected(Fault("map", Fault(SystemErrorText(code))));
  }
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  const std::size_t total = size + padding + 1;
  // Fresh pages from VirtualAlloc read as zeros.
  void* base = ::VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base == nullptr) {
    std::fclose(file);
    return std::unexpected(Fault("map", Fault(SystemErrorText(ENOMEM))));
  }
  const std::size_t read = size > 0 ? std::fread(base, 1, size, file) : 0;
  const bool failed = read != size;
  std::fclose(file);
  if (failed) {
    ::VirtualFree(base, 0, MEM_RELEASE);
    return std::unexpected(Fault("map", Fault(SystemErrorText(EIO))));
  }
  MappedFile mapped;
  mapped.base_ = base;
  mapped.mapped_ = total;
  mapped.size_ = size;
  return mapped;
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::optional<int> TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? std::optional<int>(columns) : std::nullopt;
}

#endif  // _WIN32

namespace {

// `path` absolute, with the links and "." and ".." parts of what exists of it resolved and no
// trailing separator.
std::filesystem::path Resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  return SameExistingFile(a, b) || SameName(Resolved(a), Resolved(b));
}

bool LiesWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path inner = Resolved(path);
  const std::filesystem::path outer = Resolved(folder);
  auto part = inner.begin();
  for (const std::filesystem::path& step : outer) {
    if (part == inner.end() || !SameName(*part, step)) return false;
    ++part;
  }
  return true;
}

bool WaitForHeldFile(int retry) {
  static constexpr int kPausesMs[] = {50, 100, 200, 350, 550, 750};
  if (retry < 1 || retry > static_cast<int>(std::size(kPausesMs))) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(kPausesMs[retry - 1]));
  return true;
}

std::error_code RetryWhileHeld(const std::function<std::error_code()>& operation, const HeldFileWait& wait) {
  std::error_code error = operation();
  for (int retry = 1; error && HeldByAnotherProgram(error) && wait(retry); ++retry) error = operation();
  return error;
}

std::error_code RenameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                           const HeldFileWait& wait) {
  return RetryWhileHeld([&] { return RenameOnce(from, to); }, wait);
}

std::error_code RemoveFile(const std::filesystem::path& path, const HeldFileWait& wait) {
  return RetryWhileHeld(
      [&] {
        std::error_code ec;
        if (!std::filesystem::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return ec;
      },
      wait);
}

std::error_code RemoveTree(const std::filesystem::path& path, const HeldFileWait& wait) {
  return RetryWhileHeld(
      [&] {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        return ec;
      },
      wait);
}

std::string HeldFileReason(const std::error_code& error, std::initializer_list<std::filesystem::path> paths) {
  if (!HeldByAnotherProgram(error) || paths.size() == 0 || std::any_of(paths.begin(), paths.end(), MarkedReadOnly)) {
    return error.message();
  }
  const auto held = std::find_if(paths.begin(), paths.end(), StillHeld);
  return "another program holds " + (held != paths.end() ? *held : *paths.begin()).string() + " open";
}

Result<bool> CreateDirectoriesBelow(const std::filesystem::path& dir, std::size_t levels, unsigned mode) {
  // `dir` and the folders above it, deepest first.
  std::vector<std::filesystem::path> chain{dir};
  while (chain.size() < levels && chain.back().has_relative_path()) chain.push_back(chain.back().parent_path());
  // Already there, or its parent is missing: the usual way, which also words the errors.
  if (MakeDirectory(chain.back(), mode) != 0) return CreateDirectories(dir, mode);
  for (auto folder = chain.rbegin() + 1; folder != chain.rend(); ++folder) {
    // Another thread may be making the same folders below the new one (the records of one
    // patch in two languages): the usual way settles which of them is there.
    if (MakeDirectory(*folder, mode) != 0) return CreateDirectories(dir, mode);
  }
  return true;
}

}  // namespace pelko::io
