#pragma once

// Progress of the long phases of a run (downloads, packing): the narrow interface the phases
// report through, and the model that turns those reports into counts, a rate and an estimate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/clock.h"

namespace pelko::console {

// What a phase tells whoever shows its progress. Calls may come from several threads at once.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // A phase of `items` items begins; `expectedBytes` when the total amount of data is known.
  virtual void PhaseStarted(std::string_view phase, std::int64_t items, std::optional<std::int64_t> expectedBytes) = 0;
  // Work on one item begins.
  virtual void ItemStarted() = 0;
  // `bytes` more data of the phase moved.
  virtual void BytesMoved(std::int64_t bytes) = 0;
  // One item is finished, whatever its outcome.
  virtual void ItemFinished() = 0;
  // The phase is over.
  virtual void PhaseEnded() = 0;
};

// An observer that ignores everything: for runs nobody watches.
ProgressObserver& NoProgress();

// The state of the running phase at one moment.
struct ProgressSnapshot {
  std::string phase;  // empty while no phase runs
  std::int64_t itemsDone = 0;
  std::int64_t itemsTotal = 0;
  std::int64_t bytesDone = 0;
  std::optional<std::int64_t> expectedBytes;
  std::int64_t active = 0;
  std::chrono::nanoseconds elapsed{0};
  // Over the last few seconds; 0 before there is anything to measure.
  double bytesPerSecond = 0;
  // Time the rest should take, when it can be estimated.
  std::optional<std::chrono::nanoseconds> remaining;
};

// Counts what the phases report and works out rate and estimate. Thread-safe; the clock is a
// seam so tests step time by hand.
class ProgressModel final : public ProgressObserver {
 public:
  explicit ProgressModel(io::MonotonicClock clock);

  void PhaseStarted(std::string_view phase, std::int64_t items, std::optional<std::int64_t> expectedBytes) override;
  void ItemStarted() override;
  void BytesMoved(std::int64_t bytes) override;
  void ItemFinished() override;
  void PhaseEnded() override;

  // The state now; each call also adds a sample to the rate window.
  ProgressSnapshot Snapshot();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  io::MonotonicClock clock_;
  std::mutex mutex_;
  std::string phase_;
  TimePoint started_{};
  std::int64_t itemsDone_ = 0;
  std::int64_t itemsTotal_ = 0;
  std::int64_t bytesDone_ = 0;
  std::optional<std::int64_t> expectedBytes_;
  std::int64_t active_ = 0;
  // (time, bytesDone) seen by Snapshot, oldest first, spanning the rate window.
  std::deque<std::pair<TimePoint, std::int64_t>> samples_;
};

// The one-line form of `snapshot`, cut to at most `width` characters (ASCII only):
// "Downloading | 3/11 files | 45.20/120.00 MB | 2.10 MB/s | 0:21 elapsed, ~0:36 left | 2 active".
std::string FormatStatusLine(const ProgressSnapshot& snapshot, std::size_t width);

}  // namespace pelko::console
