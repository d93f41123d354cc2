#pragma once

// How often a failed transfer is tried again, and how long it waits in between: the one rule
// the resource files and the application installers share.

#include <chrono>
#include <functional>

#include "io/interrupt.h"

namespace pelko::net {

// Pauses between attempts: real runs sleep (SleepBetweenAttempts), tests record the waits.
using RetryWait = std::function<void(std::chrono::seconds)>;

// Attempts a transfer gets before it counts as failed.
inline constexpr int kTransferAttempts = 3;

// The wait after failed attempt `attempt` (counted from 1): 2, 4, then 6 seconds.
constexpr std::chrono::seconds WaitAfterAttempt(int attempt) { return std::chrono::seconds(2 * attempt); }

// The wait of a real run: the calling thread sleeps, no longer than until the run is interrupted.
inline void SleepBetweenAttempts(std::chrono::seconds wait) { io::SleepUnlessInterrupted(wait); }

}  // namespace pelko::net
