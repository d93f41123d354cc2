#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "console/progress.h"
#include "console/status_console.h"

namespace pelko {

// Keeps the console's status line in step with a progress model: a thread redraws it a few
// times a second while a phase runs and erases it between phases and at the end.
class LiveStatus {
 public:
  // `width` gives the terminal's current width in columns (asked on each redraw, so a resized
  // window is followed).
  LiveStatus(console::ProgressModel& model, console::StatusConsole& console, std::function<std::size_t()> width,
             std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  // Stops the thread and erases the status line.
  ~LiveStatus();
  LiveStatus(const LiveStatus&) = delete;
  LiveStatus& operator=(const LiveStatus&) = delete;

 private:
  void Run();

  console::ProgressModel& model_;
  console::StatusConsole& console_;
  std::function<std::size_t()> width_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelko
