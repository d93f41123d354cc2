#pragma once

namespace pelko {

enum class ExitCode { Ok = 0, Failure = 1, Usage = 2 };

// Thrown by a phase to end the run; only the driver's runTool catches it and turns it into the
// exit code. The phase has already written its one message.
struct RunExit {
  ExitCode code;
};

}  // namespace pelko
