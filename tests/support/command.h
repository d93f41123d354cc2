#pragma once

#include <filesystem>
#include <string>

namespace pelko::test {

// What an outside program printed and how it ended.
struct CommandResult {
  int exitCode = -1;
  // Standard output, with standard error appended when `mergeStderr` was asked for.
  std::string output;
};

// Runs `command` through the shell and waits for it; the oracles of the tests (python3,
// unzip, openssl) are called this way.
CommandResult RunCommand(const std::string& command, bool mergeStderr = false);

// `text` as one single-quoted shell word.
std::string ShellQuote(const std::string& text);
inline std::string ShellQuote(const char* text) { return ShellQuote(std::string(text)); }
inline std::string ShellQuote(const std::filesystem::path& path) { return ShellQuote(path.string()); }

}  // namespace pelko::test
