#pragma once

// The command line of pelko-verify-package: options, help, version, one run over the
// packages named, and its exit code.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::verify {

// Name of the verifier program, in its help and version lines.
inline constexpr std::string_view kVerifierName = "pelko-verify-package";

// Where the verifier writes: check lines, help and version to `out`, usage errors to `err`.
struct VerifierIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Standard output and standard error, each write flushed.
VerifierIo DefaultVerifierIo();

// Runs the verifier on the arguments after the program name. Returns 0 when every package
// passed every check, 1 when anything failed (each failure named on its line), 2 for a
// command line that cannot be used.
int runVerifier(const std::vector<std::string>& args, const VerifierIo& io);

// Entry point of the executable.
int runVerifierMain(int argc, char** argv);

}  // namespace pelko::verify
