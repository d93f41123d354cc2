/*
 * Builds test clocks as closures; a stepping clock counts its readings in a shared atomic, so its
 * copies continue one sequence.
 */
#include "support/fixed_clock.h"

#include <atomic>
#include <memory>

namespace pelko::test {

io::Clock FixedClock(std::chrono::system_clock::time_point at) {
  return [at] { return at; };
}

io::MonotonicClock SteppingClock(std::chrono::nanoseconds step) {
  auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
  return [readings, step] {
    // fetch_add returns the old count: a 250 ms step reads 250, 500, 750 ms.
    const std::int64_t n = readings->fetch_add(1) + 1;
    return std::chrono::steady_clock::time_point(n * step);
  };
}

io::Clocks FixedClocks(std::chrono::nanoseconds step) { return io::Clocks{FixedClock(), SteppingClock(step)}; }

}  // namespace pelko::test
