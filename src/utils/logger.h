#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "utils/platform.h"

namespace pelko::utils {

enum class LogLevel { Info, Warning, Error };

// Where a logger writes and what time it reads; tests replace these seams.
struct LoggerSetup {
  // Folder of the log files, relative to the working directory.
  std::filesystem::path folder = "logs";
  // Console sink; returns false when the write failed (the file then skips that line).
  std::function<bool(std::string_view)> console;
  std::function<std::chrono::system_clock::time_point()> clock;
  // Size at which the current file is rotated.
  std::uint64_t rotationLimit = 52428800;
};

// Writes header-stamped lines to the console and a size-rotated log file. Every line is
// written whole under one lock, and rotation happens under the same lock.
class Logger {
 public:
  explicit Logger(LoggerSetup setup = {});

  // Names the files, creates the folder, rotates an oversized file and opens the current one.
  void Init(std::string name);
  void EnableDebug(bool enabled);
  // One console-and-file line: header, level prefix, message, and a line break unless
  // the message already ends with one.
  void Write(LogLevel level, std::string_view message);
  // One file-only line; always ends with an added line break.
  void WriteDebug(std::string_view message);

  // Path of the current file (n = 0) or of older file n.
  std::filesystem::path LogFilePath(int n) const;

 private:
  std::string Header() const;
  void RotateIfNeeded();
  void OpenLogFile();
  void CheckRotate();

  LoggerSetup setup_;
  std::string name_;
  bool debugEnabled_ = false;
  bool initialised_ = false;
  AppendFile file_;
  mutable std::mutex mutex_;
};

// The logger the free functions write to (a default one until replaced).
Logger& ActiveLogger();

// Makes `logger` the active one for its lifetime (tests).
class ScopedActiveLogger {
 public:
  explicit ScopedActiveLogger(Logger& logger);
  ~ScopedActiveLogger();
  ScopedActiveLogger(const ScopedActiveLogger&) = delete;
  ScopedActiveLogger& operator=(const ScopedActiveLogger&) = delete;

 private:
  Logger* previous_;
};

void InitLogger(std::string name);
void EnableDebugLog(bool enabled);

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().Write(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warning(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().Write(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().Write(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().WriteDebug(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pelko::utils
