/*
 * Runs shell commands through popen, collecting their output until the pipe ends, and quotes text
 * for use in them.
 */
#include "support/command.h"

#include <array>
#include <cstdio>

#include <sys/wait.h>

namespace pelko::test {

CommandResult RunCommand(const std::string& command, bool mergeStderr) {
  CommandResult result;
  std::string full = mergeStderr ? "(" + command + ") 2>&1" : command;
  std::FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  // A shell ended by a signal gives -1, as does a failed popen.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes, escapes and reopens: a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace pelko::test
