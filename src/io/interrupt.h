#pragma once

// The operator's request to stop a run (Ctrl-C, SIGINT or SIGTERM, a console control event):
// one process-wide flag that every loop over work asks before it starts the next piece.

#include <chrono>
#include <string_view>

namespace pelko::io {

// The error text of work that stopped because the run was interrupted.
inline constexpr std::string_view kInterruptedText = "interrupted";

// Whether the run was asked to stop. Cheap enough to ask per block of data.
bool InterruptRequested() noexcept;

// Asks the run to stop, as the first Ctrl-C does.
void RequestInterrupt() noexcept;

// Forgets a request: for tests that run several runs in one process.
void ClearInterrupt() noexcept;

// Routes Ctrl-C to the flag: SIGINT and SIGTERM on POSIX, the console's Ctrl-C and Ctrl-Break
// on Windows. The first one sets the flag; the next ends the process at once with `exitCode`,
// first writing `farewell` (may be empty) to standard output, where a status line may stand.
// `farewell` must outlive the process's run (a literal).
void InstallInterruptHandlers(int exitCode, std::string_view farewell = {});

#ifdef _WIN32
// The handler InstallInterruptHandlers gives the console, callable as the console calls it with
// a CTRL_*_EVENT value; true when it handled the event. A console cannot be made to send an
// event to a program under test reliably, so tests call it directly.
bool HandleConsoleControl(unsigned long event) noexcept;
#endif

// Sleeps for `wait`, or less when the run is interrupted meanwhile (noticed within a tenth of a
// second).
void SleepUnlessInterrupted(std::chrono::nanoseconds wait);

}  // namespace pelko::io
