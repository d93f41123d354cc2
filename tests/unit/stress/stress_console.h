#pragma once

// The console of a stress test: the logger and the status line write to an in-memory screen, as
// the tool's write to a terminal, so the redraw thread draws while the workers log.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console/logger.h"
#include "console/status_console.h"

namespace pelko::test {

inline constexpr std::string_view kErase = "\r\x1b[K";

// The terminal: everything the console wrote, and a way to wait until a status was drawn.
class StressScreen {
 public:
  bool Write(std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      text_ += text;
      if (text.starts_with(kErase) && text.find("Downloading | ") != std::string_view::npos) statusDrawn_ = true;
    }
    changed_.notify_all();
    return true;
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // True once a status line of the download phase was drawn; false when none came in `limit`.
  bool WaitForStatus(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return statusDrawn_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool statusDrawn_ = false;
};

// The screen, the status console over it and the run's logger writing through it, active for the
// object's lifetime.
struct StressConsole {
  explicit StressConsole(const std::filesystem::path& logFolder)
      : status([this](std::string_view text) { return screen.Write(text); }),
        logger(console::LoggerSetup{.folder = logFolder,
                                    .console = [this](std::string_view text) { return status.Write(text); },
                                    .clock = {},
                                    .rotationLimit = 52428800}) {
    logger.Init("PelkoPatchingTool");
    active.emplace(logger);
  }

  StressScreen screen;
  console::StatusConsole status;
  console::Logger logger;
  std::optional<console::ScopedActiveLogger> active;
};

}  // namespace pelko::test
