// Ctrl-C as the process receives it: a signal on Linux, the console's control event on Windows,
// delivered through the handler InstallInterruptHandlers installs.

#include "io/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace pelko::io {
namespace {

constexpr int kExitCode = 130;

// One Ctrl-C, the way the system hands it to the process.
void PressCtrlC() {
#ifdef _WIN32
  // The console cannot be made to send the event to a program under test; its handler is
  // called as the console calls it, on a thread of its own.
  HandleConsoleControl(CTRL_C_EVENT);
#else
  std::raise(SIGINT);
#endif
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInterrupt();
    InstallInterruptHandlers(kExitCode);
  }
  void TearDown() override { ClearInterrupt(); }
};

TEST_F(InterruptTest, TheFirstCtrlCAsksTheRunToStopAndTheProcessGoesOn) {
  EXPECT_FALSE(InterruptRequested());
  PressCtrlC();
  EXPECT_TRUE(InterruptRequested());
}

TEST_F(InterruptTest, TheSecondCtrlCEndsTheProcessAtOnceWithTheInterruptCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PressCtrlC();
        PressCtrlC();
        // Not reached: a process still here ends with another code.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kExitCode), "");
}

#ifdef _WIN32
TEST_F(InterruptTest, CtrlBreakCountsAsCtrlCAndTheSystemKeepsTheEventsThatEndTheSession) {
  struct Case {
    DWORD event;
    bool handled;
  };
  const Case cases[] = {
      {CTRL_BREAK_EVENT, true},
      // The system ends the process after these whatever the handler does; the default handler has them.
      {CTRL_CLOSE_EVENT, false},
      {CTRL_LOGOFF_EVENT, false},
      {CTRL_SHUTDOWN_EVENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ClearInterrupt();
    EXPECT_EQ(HandleConsoleControl(c.event), c.handled);
    EXPECT_EQ(InterruptRequested(), c.handled);
  }
}
#else
TEST_F(InterruptTest, SigtermIsHandledAsCtrlC) {
  std::raise(SIGTERM);
  EXPECT_TRUE(InterruptRequested());
}
#endif

TEST_F(InterruptTest, AWaitBetweenAttemptsEndsWhenTheRunIsInterrupted) {
  // Were the wait not cut short, this test would sit out its hour and be ended as hung.
  std::thread presser([] { RequestInterrupt(); });
  SleepUnlessInterrupted(std::chrono::hours(1));
  presser.join();
  EXPECT_TRUE(InterruptRequested());
}

}  // namespace
}  // namespace pelko::io
