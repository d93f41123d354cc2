#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "console/display_text.h"
#include "io/platform.h"

namespace pelko::console {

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

  // How many error lines were written, and the message of the last one (without stamp and
  // prefix, its line break removed); what a run that failed said last about why.
  std::uint64_t ErrorCount() const;
  std::string LastError() const;

 private:
  std::string Header() const;
  void RotateIfNeeded();
  void OpenLogFile();
  void CheckRotate();
  void WriteFile(std::string_view line);
  void NoteError(std::string_view message);
  void WriteBatched(std::string_view consoleText, std::string_view fileText, std::string_view fileOnlyText);
  friend class LogBatch;
  friend class HeldLog;

  LoggerSetup setup_;
  std::string name_;
  bool debugEnabled_ = false;
  bool initialised_ = false;
  io::AppendFile file_;
  // Size of the open file as of its opening plus what this logger wrote since: asking the
  // file system before every line cost a system call per line.
  std::uint64_t fileSize_ = 0;
  std::uint64_t errorCount_ = 0;
  std::string lastError_;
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

// Gathers the lines the calling thread logs while it lives and hands them to each sink in
// one piece when it ends (the outermost one, when nested): a printed block of many lines
// then costs one console write and one file write instead of one of each per line. The
// lines, their stamps and their order are what unbatched writes give.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

// Holds back the lines the calling thread logs from its construction to Stop(), for work
// done ahead whose lines belong after lines not written yet. Release() writes them as a
// LogBatch would; lines never released are dropped (an error among them still counts in
// ErrorCount). Not for use inside an open LogBatch.
class HeldLog {
 public:
  HeldLog();
  ~HeldLog();
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  void Stop();
  void Release();

 private:
  struct Lines;
  std::unique_ptr<Lines> lines_;
  bool holding_ = true;
};

void InitLogger(std::string name);
void EnableDebugLog(bool enabled);

namespace detail {

// A value of a log line shown through DisplayText: what it formats to, with its own format
// spec, passes through the escaping and redaction before it reaches the line.
template <class T>
struct Displayed {
  const T& value;
};

// Text is held as a view of its own, not as a reference to a temporary view.
template <>
struct Displayed<std::string_view> {
  std::string_view value;
};

template <class T>
auto AsDisplayed(const T& value) {
  if constexpr ((std::is_arithmetic_v<T> && !std::is_same_v<T, char>) || std::is_enum_v<T>) {
    return value;  // numbers cannot carry text
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Displayed<std::string_view>{std::string_view(value)};
  } else {
    return Displayed<T>{value};
  }
}

// The format texts are the product's own and are used as they are; only the values are
// outside text.
template <class... Args>
std::string FormatLine(fmt::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(AsDisplayed(args)...));
}

}  // namespace detail

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().Write(LogLevel::Info, detail::FormatLine(fmt::string_view(format), args...));
}
template <class... Args>
void Warning(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().Write(LogLevel::Warning, detail::FormatLine(fmt::string_view(format), args...));
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().Write(LogLevel::Error, detail::FormatLine(fmt::string_view(format), args...));
}
template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  ActiveLogger().WriteDebug(detail::FormatLine(fmt::string_view(format), args...));
}

}  // namespace pelko::console

template <class T>
struct fmt::formatter<pelko::console::detail::Displayed<T>> {
  fmt::formatter<T> inner;

  constexpr auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }

  auto format(const pelko::console::detail::Displayed<T>& shown, fmt::format_context& ctx) const {
    fmt::memory_buffer buffer;
    fmt::format_context innerContext(fmt::appender(buffer), ctx.args(), ctx.locale());
    inner.format(shown.value, innerContext);
    const std::string text = pelko::console::DisplayText(std::string_view(buffer.data(), buffer.size()));
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
