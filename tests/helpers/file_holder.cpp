// Holds a file open from a process of its own, as a scanner or an indexing service does, for the
// tests of files held by another program:
//
//   file_holder <file> <ready marker> <release marker>
//
// opens <file> for reading, on Windows without sharing it for deleting (so it can be neither
// renamed, replaced nor deleted while held), creates <ready marker>, and closes the file once
// <release marker> exists, or after two minutes, so that a test that failed leaves no holder behind.
// Exit code 0 after holding, 1 when <file> could not be opened, 2 for a wrong command line.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> Arguments(int argc, char** argv) {
  std::vector<fs::path> args;
#ifdef _WIN32
  // The paths may hold letters of no ANSI code page; the UTF-16 command line has them all.
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; wide != nullptr && i < count; ++i) args.emplace_back(wide[i]);
  if (wide != nullptr) ::LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<fs::path> args = Arguments(argc, argv);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: file_holder <file> <ready marker> <release marker>\n");
    return 2;
  }
#ifdef _WIN32
  const HANDLE held = ::CreateFileW(args[0].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
#else
  std::FILE* held = std::fopen(args[0].c_str(), "rb");
  if (held == nullptr) return 1;
#endif
  std::ofstream(args[1]).close();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ec;
  while (!fs::exists(args[2], ec) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#ifdef _WIN32
  ::CloseHandle(held);
#else
  std::fclose(held);
#endif
  return 0;
}
