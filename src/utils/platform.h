#pragma once

// The few operating-system specific operations, kept in one place.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace pelko::utils {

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
  static Result<AppendFile> Open(const std::filesystem::path& path, unsigned mode);
  bool IsOpen() const { return fd_ >= 0; }
  std::optional<std::uint64_t> Size() const;
  bool WriteAll(std::string_view data);
  void Close();

 private:
  int fd_ = -1;
};

// The broken-down local time of `t`.
std::tm LocalTime(std::time_t t);

// Creates `dir` and its missing parents, each new folder with permissions `mode`
// (less the process's creation mask).
Status CreateDirectories(const std::filesystem::path& dir, unsigned mode = 0755);

// Text of the system error `errnum`, as the platform words it.
std::string SystemErrorText(int errnum);

// Opens `path` with a C stdio `mode` ("rb", "wb", ...); a new file gets permissions 0666 less
// the process's creation mask. nullptr with errno set on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// Moves `file` to byte `offset` from its start, also past 2 GiB; false on failure.
bool SeekFile(std::FILE* file, std::uint64_t offset);

}  // namespace pelko::utils
