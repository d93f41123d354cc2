#include "io/interrupt.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace pelko::io {
namespace {

// Read and set from signal handlers, so lock-free and nothing else.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Set once by InstallInterruptHandlers, before any handler can run.
int exitCodeAtOnce = 1;
std::string_view farewellText;

// The operator asked again: the run ends here, whatever its threads are doing. What they leave
// is what a killed run leaves, and the next run is made to cope with that.
[[noreturn]] void EndAtOnce() noexcept {
#ifdef _WIN32
  if (!farewellText.empty()) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), farewellText.data(), static_cast<DWORD>(farewellText.size()), &written,
              nullptr);
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCodeAtOnce));
#else
  if (!farewellText.empty()) {
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, farewellText.data(), farewellText.size());
  }
#endif
  std::_Exit(exitCodeAtOnce);
}

// One Ctrl-C: the first asks the run to stop, any later one ends the process.
void OnInterruptSignal() noexcept {
  if (requested.exchange(true)) EndAtOnce();
}

#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD event) { return HandleConsoleControl(event) ? TRUE : FALSE; }
#else
void OnSignal(int) { OnInterruptSignal(); }
#endif

}  // namespace

bool InterruptRequested() noexcept { return requested.load(std::memory_order_relaxed); }

void RequestInterrupt() noexcept { requested.store(true); }

void ClearInterrupt() noexcept { requested.store(false); }

#ifdef _WIN32
bool HandleConsoleControl(unsigned long event) noexcept {
  // Closing the window, logging off and shutting down end the process whatever a handler
  // does; those are left to the system.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return false;
  OnInterruptSignal();
  return true;
}
#endif

void InstallInterruptHandlers(int exitCode, std::string_view farewell) {
  exitCodeAtOnce = exitCode;
  farewellText = farewell;
#ifdef _WIN32
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a prompt waiting for the operator's answer gives up its read and sees the
  // request. The signal goes to the main thread, which otherwise waits on locks and threads or
  // writes files; no other read of it is cut.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

void SleepUnlessInterrupted(std::chrono::nanoseconds wait) {
  constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(100);
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!InterruptRequested()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kStep));
  }
}

}  // namespace pelko::io
