/*
 * Wraps the standard system and steady clocks in callables that read the time at each call.
 */
#include "io/clock.h"

namespace pelko::io {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

MonotonicClock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

Clocks SystemClocks() { return Clocks{SystemClock(), SteadyClock()}; }

}  // namespace pelko::io
