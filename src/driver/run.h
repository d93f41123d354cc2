#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "console/progress.h"
#include "driver/settings.h"
#include "io/clock.h"
#include "net/http.h"
#include "net/retry.h"
#include "sync/resource_fetch.h"

namespace pelko {

// What a run talks to besides files; the process passes its own (ProcessEnvironment), tests
// pass loopback addresses, fixed clocks and scripted input.
struct RunEnvironment {
  CliIo cli;
  // Where the confirmation prompt reads its answer.
  std::istream* input = &std::cin;
  Settings settings;
  // Dates what the run writes and measures how long downloads take.
  io::Clocks clocks;
  // The client of the resource phases (no time limit), shared by their threads. The installer
  // downloads make their own, whose time limit is --timeout.
  std::unique_ptr<net::HttpClient> http;
  // The pause between attempts of the resource refresh.
  net::RetryWait retryWait;
  // Follows the downloads and the packing (the terminal's status line); none when unwatched.
  console::ProgressObserver* progress = nullptr;
};

// The process's standard streams and environment, the system clocks, a client that trusts the
// anchors the environment names, and real pauses.
RunEnvironment ProcessEnvironment();

// The certificates the environment's settings point clients at.
net::TrustAnchors TrustAnchorsOf(const Settings& settings);

// Runs one whole invocation with the arguments after the program name; returns the exit code.
// The only place where how the phases ended becomes the exit code, and where a failed run's
// error line is written.
int runTool(const std::vector<std::string>& args, RunEnvironment& env);

// The program entry: the process's arguments, standard input and environment.
int runMain(int argc, char** argv);

// What ends the process when an exception leaves one of its threads: one line on standard error
// naming it and exit code 1, never the runtime's silent abort, whose code (3 on Windows) no
// caller reads as a failed run. Installed by runMain as the terminate handler.
[[noreturn]] void endUnexpectedly() noexcept;

}  // namespace pelko
