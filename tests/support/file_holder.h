#pragma once

#include <filesystem>

#include "support/temp_dir.h"

namespace pelko::test {

// Another process (tests/helpers/file_holder) holding a file open, on Windows without sharing it
// for deleting: the file can then be neither renamed, replaced nor deleted until it lets go.
class FileHolder {
 public:
  // Starts the holder on `file` and returns once it holds it; Holding() says whether it does.
  explicit FileHolder(const std::filesystem::path& file);
  // Release().
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  bool Holding() const { return holding_; }
  // Tells the holder to let go and waits until its process has ended.
  void Release();

 private:
  TempDir markers_;
  bool holding_ = false;
  bool running_ = false;
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

}  // namespace pelko::test
