#pragma once

namespace pelko {

// Runs one whole invocation and returns its exit code.
int runMain(int argc, char** argv);

}  // namespace pelko
