#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "console/logger.h"

namespace pelko::test {

// Installs a logger whose console output is captured instead of printed, with its log
// folder at `folder` and debug lines on. Lines are kept whole, with header.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& folder);
  ~LogCapture();

  // Everything written to the console so far, headers removed from each line.
  std::string Console() const;
  // The console lines, headers removed.
  std::vector<std::string> Lines() const;
  // The raw console text, headers included.
  std::string RawConsole() const;
  console::Logger& logger() { return logger_; }

 private:
  mutable std::mutex mutex_;
  std::string console_;
  console::Logger logger_;
  console::ScopedActiveLogger active_;
};

// Removes the leading "yyyy/mm/dd hh:mm:ss " header of each line of `text`.
std::string StripHeaders(const std::string& text);

}  // namespace pelko::test
