#pragma once

// The seams through which the tool reads time, so that tests can fix it.

#include <chrono>
#include <functional>

namespace pelko::io {

// The current time; the product passes SystemClock(), tests a fixed or stepping function.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A time source for durations only: it never jumps when the wall clock is set.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Reads the system clock.
Clock SystemClock();

// Reads the steady clock.
MonotonicClock SteadyClock();

// Both time sources, for work that dates what it writes and measures how long it took.
struct Clocks {
  Clock wall;
  MonotonicClock monotonic;
};

// The system clock and the steady clock.
Clocks SystemClocks();

}  // namespace pelko::io
