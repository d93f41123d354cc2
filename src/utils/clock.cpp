/*
 * Supplies a Clock that reads the system time on each call.
 */
#include "utils/clock.h"

namespace pelko::utils {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace pelko::utils
