#pragma once

// Clocks for tests: time that stands still or moves by known steps.

#include <chrono>

#include "io/clock.h"

namespace pelko::test {

// 2025-10-08 09:15:02 UTC: a second no run of a test happens in.
inline constexpr std::chrono::sys_seconds kFixedNow{std::chrono::seconds(1759914902)};

// A wall clock stopped at `at`.
io::Clock FixedClock(std::chrono::system_clock::time_point at = kFixedNow);

// A monotonic clock that moves `step` forward at every reading (safe from several threads),
// so a duration measured between two readings is exactly `step`.
io::MonotonicClock SteppingClock(std::chrono::nanoseconds step);

// FixedClock() and SteppingClock(`step`).
io::Clocks FixedClocks(std::chrono::nanoseconds step = std::chrono::milliseconds(250));

}  // namespace pelko::test
