#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "utils/settings.h"

namespace pelko {

// What a run talks to besides files and the network; tests replace these.
struct RunEnvironment {
  CliIo cli = DefaultCliIo();
  // Where the confirmation prompt reads its answer.
  std::istream* input = &std::cin;
  utils::Settings settings = utils::LoadSettings();
};

// Runs one whole invocation with the arguments after the program name; returns the exit code.
int runTool(const std::vector<std::string>& args, RunEnvironment& env);

// The program entry: the process's arguments, standard input and environment.
int runMain(int argc, char** argv);

}  // namespace pelko
