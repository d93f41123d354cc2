#include "console/progress.h"

#include <algorithm>

#include <fmt/format.h>

namespace pelko::console {
namespace {

// Long enough to smooth the bursts of a trickling transfer, short enough to follow a change.
constexpr std::chrono::seconds kRateWindow{5};

class IgnoredProgress final : public ProgressObserver {
 public:
  void PhaseStarted(std::string_view, std::int64_t, std::optional<std::int64_t>) override {}
  void ItemStarted() override {}
  void BytesMoved(std::int64_t) override {}
  void ItemFinished() override {}
  void PhaseEnded() override {}
};

double Megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// "m:ss", or "h:mm:ss" from an hour on.
std::string ClockText(std::chrono::nanoseconds d) {
  const auto total = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

}  // namespace

ProgressObserver& NoProgress() {
  static IgnoredProgress ignored;
  return ignored;
}

ProgressModel::ProgressModel(io::MonotonicClock clock) : clock_(std::move(clock)) {}

void ProgressModel::PhaseStarted(std::string_view phase, std::int64_t items,
                                 std::optional<std::int64_t> expectedBytes) {
  std::lock_guard lock(mutex_);
  phase_ = phase;
  started_ = clock_();
  itemsDone_ = 0;
  itemsTotal_ = items;
  bytesDone_ = 0;
  expectedBytes_ = expectedBytes;
  active_ = 0;
  samples_.clear();
  samples_.emplace_back(started_, 0);
}

void ProgressModel::ItemStarted() {
  std::lock_guard lock(mutex_);
  ++active_;
}

void ProgressModel::BytesMoved(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  bytesDone_ += bytes;
}

void ProgressModel::ItemFinished() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
  ++itemsDone_;
}

void ProgressModel::PhaseEnded() {
  std::lock_guard lock(mutex_);
  phase_.clear();
  samples_.clear();
}

ProgressSnapshot ProgressModel::Snapshot() {
  std::lock_guard lock(mutex_);
  ProgressSnapshot snapshot;
  if (phase_.empty()) return snapshot;
  const TimePoint now = clock_();
  snapshot.phase = phase_;
  snapshot.itemsDone = itemsDone_;
  snapshot.itemsTotal = itemsTotal_;
  snapshot.bytesDone = bytesDone_;
  snapshot.expectedBytes = expectedBytes_;
  snapshot.active = active_;
  snapshot.elapsed = now - started_;

  samples_.emplace_back(now, bytesDone_);
  // Keep one sample at or before the window's start, so the window is always fully measured.
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
  const auto& [since, bytesThen] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (seconds > 0) snapshot.bytesPerSecond = static_cast<double>(bytesDone_ - bytesThen) / seconds;

  if (expectedBytes_ && snapshot.bytesPerSecond > 0) {
    const double left = static_cast<double>(std::max<std::int64_t>(0, *expectedBytes_ - bytesDone_));
    snapshot.remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(left / snapshot.bytesPerSecond));
  } else if (itemsDone_ > 0 && itemsTotal_ >= itemsDone_) {
    // Without a byte total, finished items are the only measure of the rest.
    snapshot.remaining = snapshot.elapsed * (itemsTotal_ - itemsDone_) / itemsDone_;
  }
  return snapshot;
}

std::string FormatStatusLine(const ProgressSnapshot& snapshot, std::size_t width) {
  if (snapshot.phase.empty()) return "";
  std::string line = fmt::format("{} | {}/{} files | ", snapshot.phase, snapshot.itemsDone, snapshot.itemsTotal);
  if (snapshot.expectedBytes) {
    line += fmt::format("{:.2f}/{:.2f} MB", Megabytes(snapshot.bytesDone), Megabytes(*snapshot.expectedBytes));
  } else {
    line += fmt::format("{:.2f} MB", Megabytes(snapshot.bytesDone));
  }
  line += fmt::format(" | {:.2f} MB/s | {} elapsed", snapshot.bytesPerSecond / 1048576.0, ClockText(snapshot.elapsed));
  if (snapshot.remaining) line += fmt::format(", ~{} left", ClockText(*snapshot.remaining));
  line += fmt::format(" | {} active", snapshot.active);
  if (line.size() > width) line.resize(width);
  return line;
}

}  // namespace pelko::console
