/*
 * Keeps a file open from a separate process for as long as a test needs it. The constructor starts
 * the helper program and polls for its ready marker; Release writes the release marker and waits
 * for the process to end. running_ says that a process is still to be waited for, holding_ that it
 * reported the file open.
 */
#include "support/file_holder.h"

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// One argument of a Windows command line, quoted the way CommandLineToArgvW reads it back.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: two of them followed by a quote become five and
    // the quote, but before any other character they stay two.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Doubled so that trailing backslashes do not escape the closing quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}
#endif

}  // namespace

FileHolder::FileHolder(const fs::path& file) {
  const fs::path ready = markers_ / "ready";
  const fs::path program = PELKO_FILE_HOLDER_BINARY;
#ifdef _WIN32
  std::wstring command = Quoted(program.wstring()) + L" " + Quoted(file.wstring()) + L" " +
                         Quoted(ready.wstring()) + L" " + Quoted((markers_ / "release").wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
    return;
  }
  ::CloseHandle(started.hThread);
  process_ = started.hProcess;
  const auto ended = [this] { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; };
#else
  const std::string args[] = {program.string(), file.string(), ready.string(), (markers_ / "release").string()};
  char* argv[] = {const_cast<char*>(args[0].c_str()), const_cast<char*>(args[1].c_str()),
                  const_cast<char*>(args[2].c_str()), const_cast<char*>(args[3].c_str()), nullptr};
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
    pid_ = -1;
    return;
  }
  // A successful waitpid reaps the child, so pid_ is cleared to keep it from being waited for
  // again.
  const auto ended = [this] {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  };
#endif
  running_ = true;
  // Bounded, so that a holder that never starts fails the test instead of hanging it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!fs::exists(ready, ec)) {
    if (ended()) {
      running_ = false;
      return;
    }
    // running_ stays true here, so Release still tells the process to end and waits for it.
    if (std::chrono::steady_clock::now() > giveUp) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  holding_ = true;
}

FileHolder::~FileHolder() { Release(); }

void FileHolder::Release() {
  holding_ = false;
  if (!running_) return;
  std::ofstream(markers_ / "release").close();
#ifdef _WIN32
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
  process_ = nullptr;
#else
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
#endif
  running_ = false;
}

}  // namespace pelko::test
