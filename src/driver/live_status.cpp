#include "driver/live_status.h"

#include <utility>

namespace pelko {

LiveStatus::LiveStatus(console::ProgressModel& model, console::StatusConsole& console,
                       std::function<std::size_t()> width, std::chrono::milliseconds interval)
    : model_(model), console_(console), width_(std::move(width)), interval_(interval) {
  thread_ = std::thread([this] { Run(); });
}

LiveStatus::~LiveStatus() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
  console_.SetStatus("");
}

void LiveStatus::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // The last column stays free: writing into it makes some terminals wrap, and the erase
    // would then clear only the second half.
    const std::size_t width = width_();
    console_.SetStatus(console::FormatStatusLine(model_.Snapshot(), width > 1 ? width - 1 : 1));
  }
}

}  // namespace pelko
