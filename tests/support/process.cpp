/*
 * Runs child programs for the end-to-end tests and prepares what those tests need around them.
 * RunProcess forks, connects three pipes, drains both outputs on threads while it feeds the input,
 * and then reaps the child. The sample store helpers build Python command lines and go through
 * RunProcess, and SampleStoreSettings turns the printed output into environment entries for a
 * later run. The remaining helpers read environment variables to choose between the native and the
 * Windows build.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelko::test {
namespace {

// Takes over `fd` and closes it. A read error other than EINTR ends the text as end of file does,
// so what was read so far is kept.
std::string DrainFd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, const std::optional<std::string>& input,
                         const std::map<std::string, std::string>& env) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the executed program; dup2 clears the flag
  // on the copies at 0, 1 and 2. A stray write end in a child would keep the reader from ever
  // seeing end of file.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (input) {
      ::dup2(inPipe[0], STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // The folder changes before execv, so a relative `program` is looked up from `workDir`. Exit
    // code 127 stands for a failed chdir or execv.
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  // Readers first, so a chatty child never blocks on a full pipe while we write its input.
  ProcessResult result;
  std::thread outReader([&] { result.out = DrainFd(outPipe[0]); });
  std::thread errReader([&] { result.err = DrainFd(errPipe[0]); });
  if (input) {
    // A child that ends without reading its input then makes write fail with EPIPE instead of
    // killing the test process. The setting is process-wide and stays after the call.
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view rest = *input;
    while (!rest.empty()) {
      ssize_t n = ::write(inPipe[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(inPipe[1]);
  outReader.join();
  errReader.join();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported as a shell would: signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::filesystem::path ProgramUnderTest(const char* variable, const std::filesystem::path& builtIn) {
  const char* chosen = std::getenv(variable);
  return (chosen != nullptr && *chosen != '\0') ? std::filesystem::path(chosen) : builtIn;
}

ProcessResult GenerateSampleStore(const std::string& baseUrl, const std::filesystem::path& out,
                                  const std::filesystem::path& workDir, const std::filesystem::path& description) {
  const std::filesystem::path generator = std::filesystem::path(PELKO_SOURCE_DIR) / "tools/make_sample_store.py";
  std::vector<std::string> args{generator.string(), "--base-url", baseUrl, "--out", out.string()};
  if (!description.empty()) args.insert(args.end(), {"--description", description.string()});
  return RunProcess("/usr/bin/python3", args, workDir, std::nullopt);
}

ProcessResult EditSampleDescription(const std::string& edit, const std::filesystem::path& out,
                                    const std::filesystem::path& workDir, const std::vector<std::string>& args) {
  const std::string script = "import json, sys\nd = json.load(open(sys.argv[1]))\n" + edit +
                             "\njson.dump(d, open(sys.argv[2], 'w'))\n";
  // After -c Python sets sys.argv[0] to "-c", so the bundled description is argv[1], `out` argv[2]
  // and the caller's `args` start at argv[3].
  std::vector<std::string> argv{"-c", script,
                                (std::filesystem::path(PELKO_SOURCE_DIR) / "tools/sample-store.json").string(),
                                out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/python3", argv, workDir, std::nullopt);
}

std::map<std::string, std::string> SampleStoreSettings(const ProcessResult& generated) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(generated.out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c". Lines without one are
    // skipped.
    if (auto eq = line.find('='); eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

bool WindowsUnderTest() {
  const char* windows = std::getenv("PELKO_TEST_WINDOWS");
  return windows != nullptr && std::string_view(windows) == "1";
}

std::string ForwardSlashes(std::string console) {
  if (!WindowsUnderTest()) return console;
  std::replace(console.begin(), console.end(), '\\', '/');
  return console;
}

}  // namespace pelko::test
