#pragma once

// The few operating-system specific operations, kept in one place.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace pelko::io {

// The command-line arguments after the program's name, as UTF-8 (on Windows read from the
// UTF-16 command line, whatever the console's code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Once at start: standard streams pass bytes through untranslated and the console shows
// UTF-8 (no-op where that is already so).
void PrepareStandardStreams();

// Once at start: a crash on any thread ends the process with `exitCode` after writing
// "<linePrefix>exception 0x<code> at 0x<address>" to standard error. Windows only: there the
// system's own end can report success (a crash under Wine exits 0); elsewhere the signal that
// ends a crashed process already tells its parent. `linePrefix` must outlive the process.
void EndProcessOnCrash(int exitCode, const char* linePrefix);

// Called before each new attempt at a file operation another program stands in the way of,
// with the attempt's number (1 for the first retry); false gives up.
using HeldFileWait = std::function<bool(int retry)>;

// Pauses that grow to about two seconds in all: long enough for a scanner or an indexing service
// that opened a new file to let go of it, short enough for a file held for good to be reported.
bool WaitForHeldFile(int retry);

// Whether `error` is the system refusing a rename, replace or delete because another program
// has the file open: on Windows a sharing violation or access denied. Never elsewhere, where an
// open file stands in no one's way.
bool HeldByAnotherProgram(const std::error_code& error);

// Runs `operation` (a rename, replace or delete) and, while it fails with HeldByAnotherProgram,
// again after each `wait` that allows it; the last error, empty on success.
std::error_code RetryWhileHeld(const std::function<std::error_code()>& operation,
                               const HeldFileWait& wait = WaitForHeldFile);

// Renames `from` over `to`, replacing an existing file, tried again while either is held by
// another program; the error is empty on success.
std::error_code RenameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                           const HeldFileWait& wait = WaitForHeldFile);

// Removes the file or empty folder `path`, tried again while it is held by another program.
// A `path` that is not there is an error too (no_such_file_or_directory).
std::error_code RemoveFile(const std::filesystem::path& path, const HeldFileWait& wait = WaitForHeldFile);

// Removes `path` and everything below it (links are not followed), tried again while something
// in it is held by another program; a missing `path` is no error.
std::error_code RemoveTree(const std::filesystem::path& path, const HeldFileWait& wait = WaitForHeldFile);

// The reason to show for `error` of an operation on `paths` (for a rename: the target, then the
// source): for a file held by another program "another program holds <path> open", naming the
// one of `paths` that is still held (the first when none is any more); otherwise the system's text.
std::string HeldFileReason(const std::error_code& error, std::initializer_list<std::filesystem::path> paths);

// A file opened for appending with raw, unbuffered writes: each WriteAll reaches the
// file in one piece, and Size() asks the open handle, not the path.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();

  // Opens for write-only appending, creating a missing file with `mode` (less the creation mask).
  // Something that is there and no regular file is refused, as OpenRegularFile refuses it with
  // FinalLink::Refuse: "open <path>: <reason>".
  static Result<AppendFile> Open(const std::filesystem::path& path, unsigned mode);
  bool IsOpen() const { return fd_ >= 0; }
  std::optional<std::uint64_t> Size() const;
  bool WriteAll(std::string_view data);
  void Close();

 private:
  int fd_ = -1;
};

// Creates `dir` and its missing parents, each new folder with permissions `mode`
// (less the process's creation mask). True when this call made `dir` itself, which is then
// empty; false when it was there already (or may have been).
Result<bool> CreateDirectories(const std::filesystem::path& dir, unsigned mode = 0755);

// CreateDirectories(dir) for a tree whose last `levels` folders, ending in `dir`, are usually
// new (a folder per record with a few levels inside it): the topmost of them is made first and,
// when it is new, each deeper one with one call, instead of trying the deepest first and
// climbing up. `dir` ends in a folder name, not a separator.
Result<bool> CreateDirectoriesBelow(const std::filesystem::path& dir, std::size_t levels, unsigned mode = 0755);

// Text of the system error `errnum`, as the platform words it.
std::string SystemErrorText(int errnum);

// Opens `path` with a C stdio `mode` ("rb", "wb", ...); a new file gets permissions 0666 less
// the process's creation mask. nullptr with errno set on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// Whether a symbolic link as the last part of a path is followed. A file an operator names (a
// key, a filter file) may be reached through one; a file the tool keeps or writes of its own may
// not: a link planted under its name would have the tool read or write somewhere else.
enum class FinalLink { Follow, Refuse };

// What OpenRegularFile opens a file for: reading from its start, or writing at its end.
enum class FileUse { Read, Append };

// The reasons OpenRegularFile and AppendFile::Open give for a file they will not use.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kSymbolicLink = "a symbolic link";

// Opens the existing regular file `path` for `use`, in binary mode and not inherited by child
// programs. What is no regular file is refused without waiting on it (a FIFO nobody writes to, a
// device); with FinalLink::Refuse so is a symbolic link as its last part. The error's text is the
// reason alone, for the caller to put after the file's name: the system's text, kNotRegularFile
// or kSymbolicLink.
Result<std::FILE*> OpenRegularFile(const std::filesystem::path& path, FileUse use, FinalLink link);

// Whether `a` and `b` name one file: the same file found under both names (hard links included)
// or, where either is not there, the same place once both are made absolute and the links and
// "." and ".." parts of the folders above them resolved. Names compare as the platform's file
// system compares them (on Windows regardless of letter case).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` is `folder` or lies below it, with both resolved as SameFile resolves them.
bool LiesWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

// Closes a stdio file owned by a std::unique_ptr.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A regular file open for reading, with what its open handle says of it.
struct RegularFile {
  UniqueFile Handle;
  std::uint64_t Size = 0;
  // The time of the last change, in whole seconds since 1970-01-01 UTC, rounded down.
  std::int64_t ModifiedSeconds = 0;
};

// Opens `path` for reading as OpenRegularFile(path, FileUse::Read, FinalLink::Refuse) does (on
// Windows any reparse point counts as a link), with the size and time its open handle gives, so
// nothing put under the name after the check can be read in its place. Errors as OpenRegularFile's.
Result<RegularFile> OpenRegularFileToRead(const std::filesystem::path& path);

// Creates `path`, which must not exist yet, and opens it for writing in binary mode, with
// permissions 0644 (less the process's creation mask) from the first moment: no other user
// can open it for writing while it is filled. nullptr with errno set on failure (EEXIST when
// something, a link included, is already there).
std::FILE* CreateNewFile(const std::filesystem::path& path);

// Moves `file` to byte `offset` from its start, also past 2 GiB; false on failure.
bool SeekFile(std::FILE* file, std::uint64_t offset);

// A regular file mapped read-only into memory, followed by at least `padding` readable
// zero bytes for parsers that read ahead in blocks. Its pages are read on first access
// instead of being copied into a buffer first.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Maps `path`. The error's message is "open" when the file cannot be opened and "map"
  // when it is not a regular file or cannot be mapped; its cause is the system's text.
  static Result<MappedFile> Open(const std::filesystem::path& path, std::size_t padding);
  const char* data() const { return static_cast<const char*>(base_); }
  std::size_t size() const { return size_; }

  // Copies `length` bytes from `offset` into `out`; false when the file no longer holds them.
  // A reader that goes through the file once in pieces copies them this way: on virtual
  // machines the first touch of a mapped page costs more than having the system copy it.
  bool CopyOut(std::size_t offset, std::size_t length, char* out) const;

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
  int fd_ = -1;  // kept open for CopyOut where the system has positioned reads
};

// Whether standard output is a terminal (not a pipe or a file).
bool StdoutIsTerminal();

// The width of the terminal on standard output in columns, when it can be asked.
std::optional<int> TerminalColumns();

}  // namespace pelko::io
