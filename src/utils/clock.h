#pragma once

// The one seam through which the tool reads the current time, so that tests can fix it.

#include <chrono>
#include <functional>

namespace pelko::utils {

// The current time; the product passes SystemClock(), tests a fixed or stepping function.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Reads the system clock.
Clock SystemClock();

}  // namespace pelko::utils
