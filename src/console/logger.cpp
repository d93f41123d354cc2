#include "console/logger.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "text/time_format.h"

namespace pelko::console {
namespace {

bool WriteStdout(std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && ok;
}

std::string_view LevelPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "[INFO] ";
    case LogLevel::Warning: return "[WARNING] ";
    case LogLevel::Error: return "[ERROR] ";
  }
  return "";
}

Logger& DefaultLogger() {
  static Logger logger;
  return logger;
}

std::atomic<Logger*> activeLogger{nullptr};

// The open batch of this thread: the lines gathered, for the logger that got the first one.
struct PendingBatch {
  Logger* logger = nullptr;
  std::string console;   // the console-and-file lines
  std::string file;      // every line, in order, for the file
  std::string fileOnly;  // the file-only lines alone, for a console write that failed
};
// Only plain values are thread-local: the Windows runtime frees a thread's thread-local block
// before it runs the destructors of the objects in it, so an object with a destructor kept
// there is destroyed from freed memory when its thread ends. The batch itself lives from the
// outermost LogBatch or HeldLog to its end.
thread_local int batchDepth = 0;
thread_local PendingBatch* pending = nullptr;

void OpenBatch() {
  if (batchDepth == 0) pending = new PendingBatch;
  ++batchDepth;
}

// Ends one level of batching: the lines gathered once the outermost level ends, else nothing.
std::unique_ptr<PendingBatch> CloseBatch() {
  if (--batchDepth > 0) return nullptr;
  return std::unique_ptr<PendingBatch>(std::exchange(pending, nullptr));
}

// Takes `line` into this thread's batch when one is open for `logger` (or for no logger yet).
bool Gathered(Logger* logger, const std::string& line, bool consoleToo) {
  if (batchDepth == 0 || (pending->logger != nullptr && pending->logger != logger)) return false;
  pending->logger = logger;
  if (consoleToo) {
    pending->console += line;
  } else {
    pending->fileOnly += line;
  }
  pending->file += line;
  return true;
}

}  // namespace

Logger::Logger(LoggerSetup setup) : setup_(std::move(setup)) {
  if (!setup_.console) setup_.console = WriteStdout;
  if (!setup_.clock) setup_.clock = [] { return std::chrono::system_clock::now(); };
}

std::filesystem::path Logger::LogFilePath(int n) const {
  if (n == 0) return setup_.folder / (name_ + ".log");
  return setup_.folder / fmt::format("{}{}.{}", name_, ".log", n);
}

std::string Logger::Header() const {
  std::tm tm = text::LocalTime(std::chrono::system_clock::to_time_t(setup_.clock()));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Logger::Init(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  std::error_code ec;
  // A failure here surfaces when the file is opened.
  if (!std::filesystem::exists(setup_.folder, ec)) {
    std::filesystem::create_directory(setup_.folder, ec);
  }
  RotateIfNeeded();
  OpenLogFile();
  initialised_ = true;
}

void Logger::EnableDebug(bool enabled) {
  std::lock_guard lock(mutex_);
  debugEnabled_ = enabled;
}

void Logger::RotateIfNeeded() {
  std::error_code ec;
  auto size = std::filesystem::file_size(LogFilePath(0), ec);
  if (ec || size < setup_.rotationLimit) return;
  // Each step is tried even when the one before failed. An operator's viewer may hold an older
  // file for a moment.
  io::RemoveFile(LogFilePath(2));
  io::RenameOver(LogFilePath(1), LogFilePath(2));
  io::RenameOver(LogFilePath(0), LogFilePath(1));
}

void Logger::OpenLogFile() {
  auto opened = io::AppendFile::Open(LogFilePath(0), 0644);
  if (opened) {
    file_ = std::move(*opened);
    fileSize_ = file_.Size().value_or(0);
    return;
  }
  file_.Close();
  setup_.console(fmt::format("Failed to open log file: {}\n", opened.error()));
}

void Logger::CheckRotate() {
  if (!file_.IsOpen() || fileSize_ < setup_.rotationLimit) return;
  // Closed before the renames, which some platforms refuse on an open file.
  file_.Close();
  RotateIfNeeded();
  OpenLogFile();
}

void Logger::Write(LogLevel level, std::string_view message) {
  std::string line = Header();
  line += LevelPrefix(level);
  line += message;
  if (line.back() != '\n') line += '\n';
  if (level == LogLevel::Error) NoteError(message);
  if (Gathered(this, line, true)) return;
  std::lock_guard lock(mutex_);
  CheckRotate();
  if (!setup_.console(line)) return;
  WriteFile(line);
}

void Logger::WriteDebug(std::string_view message) {
  std::unique_lock lock(mutex_);
  if (!debugEnabled_ || !initialised_) return;
  std::string line = Header();
  line += "[DEBUG] ";
  line += message;
  line += '\n';
  lock.unlock();
  if (Gathered(this, line, false)) return;
  lock.lock();
  CheckRotate();
  WriteFile(line);
}

void Logger::WriteBatched(std::string_view consoleText, std::string_view fileText, std::string_view fileOnlyText) {
  std::lock_guard lock(mutex_);
  CheckRotate();
  // As line by line: lines the console refused do not reach the file.
  if (!consoleText.empty() && !setup_.console(consoleText)) {
    WriteFile(fileOnlyText);
    return;
  }
  WriteFile(fileText);
}

LogBatch::LogBatch() { OpenBatch(); }

LogBatch::~LogBatch() {
  const std::unique_ptr<PendingBatch> batch = CloseBatch();
  if (batch && batch->logger != nullptr) batch->logger->WriteBatched(batch->console, batch->file, batch->fileOnly);
}

struct HeldLog::Lines {
  PendingBatch batch;
};

HeldLog::HeldLog() : lines_(std::make_unique<Lines>()) { OpenBatch(); }

HeldLog::~HeldLog() { Stop(); }

void HeldLog::Stop() {
  if (!holding_) return;
  holding_ = false;
  lines_->batch = std::exchange(*pending, PendingBatch{});
  CloseBatch();
}

void HeldLog::Release() {
  Stop();
  PendingBatch batch = std::exchange(lines_->batch, PendingBatch{});
  if (batch.logger != nullptr) batch.logger->WriteBatched(batch.console, batch.file, batch.fileOnly);
}

void Logger::NoteError(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::lock_guard lock(mutex_);
  ++errorCount_;
  lastError_.assign(message);
}

std::uint64_t Logger::ErrorCount() const {
  std::lock_guard lock(mutex_);
  return errorCount_;
}

std::string Logger::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

void Logger::WriteFile(std::string_view line) {
  if (!file_.IsOpen() || line.empty()) return;
  file_.WriteAll(line);
  fileSize_ += line.size();
}

Logger& ActiveLogger() {
  Logger* logger = activeLogger.load();
  return logger ? *logger : DefaultLogger();
}

ScopedActiveLogger::ScopedActiveLogger(Logger& logger) : previous_(activeLogger.exchange(&logger)) {}

ScopedActiveLogger::~ScopedActiveLogger() { activeLogger.store(previous_); }

void InitLogger(std::string name) { ActiveLogger().Init(std::move(name)); }

void EnableDebugLog(bool enabled) { ActiveLogger().EnableDebug(enabled); }

}  // namespace pelko::console
