// Serves a folder (normally one written by make_sample_store.py) on 127.0.0.1 until SIGTERM
// or SIGINT, for the demo and for manual runs of the tool against a local store.
//
//   sample_store_server --root <folder> [--port <n>] [--request-log <file>]
//                       [--https --ca-file <file>]
//
// The first line on standard output is the base address, e.g. http://127.0.0.1:41235, written
// once the port is bound. The folder may still be empty then: files are looked up per request,
// so a caller can learn the address first and generate the store for it afterwards.
//
// The store's download host checks the access token, and its Office file-list service answers
// by query, as the generator's rules file says (tests/support/sample_store.h). The request log
// never holds the token: query values named like a token and the store's token are redacted.

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sample_store.h"
#include "support/test_server.h"

namespace {

using pelko::test::RecordedRequest;
using pelko::test::TestServer;

struct ServerOptions {
  std::filesystem::path root;
  int port = 0;
  std::optional<std::filesystem::path> requestLog;
  bool https = false;
  std::optional<std::filesystem::path> caFile;
};

constexpr std::string_view kUsage =
    "usage: sample_store_server --root <folder> [--port <n>] [--request-log <file>] "
    "[--https --ca-file <file>]\n";

std::optional<ServerOptions> ParseArgs(int argc, char** argv) {
  ServerOptions options;
  bool haveRoot = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--https") {
      options.https = true;
      continue;
    }
    if (arg != "--root" && arg != "--port" && arg != "--request-log" && arg != "--ca-file") {
      std::cerr << "sample_store_server: unknown argument " << arg << "\n";
      return std::nullopt;
    }
    auto text = value();
    if (!text) {
      std::cerr << "sample_store_server: " << arg << " needs a value\n";
      return std::nullopt;
    }
    if (arg == "--root") {
      options.root = *text;
      haveRoot = true;
    } else if (arg == "--port") {
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), options.port);
      if (ec != std::errc() || end != text->data() + text->size() || options.port < 0 || options.port > 65535) {
        std::cerr << "sample_store_server: --port must be 0 to 65535\n";
        return std::nullopt;
      }
    } else if (arg == "--request-log") {
      options.requestLog = *text;
    } else {
      options.caFile = *text;
    }
  }
  if (!haveRoot) {
    std::cerr << "sample_store_server: --root is required\n";
    return std::nullopt;
  }
  if (options.https != options.caFile.has_value()) {
    std::cerr << "sample_store_server: --https and --ca-file go together\n";
    return std::nullopt;
  }
  return options;
}

// Download links may carry the access token in their query; it must not reach a log file.
std::string RedactQuery(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    std::size_t eq = part.find('=');
    std::string name(part.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (start > 0) out += '&';
    if (eq != std::string_view::npos && name.find("token") != std::string::npos) {
      out += std::string(part.substr(0, eq)) + "=REDACTED";
    } else {
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// Every occurrence of `token` in `text` replaced; a token sent in a wrong place stays out too.
std::string RedactToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "REDACTED");
  }
  return text;
}

// Appends the requests received since the last call; returns how many have been written.
std::size_t AppendRequests(const TestServer& server, const std::filesystem::path& root, std::ofstream& log,
                           std::size_t written) {
  std::vector<RecordedRequest> requests = server.Requests();
  if (written == requests.size()) return written;
  const std::string token = pelko::test::SampleStoreToken(root);
  for (std::size_t i = written; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    std::string line = r.method + ' ' + r.path;
    if (!r.query.empty()) line += '?' + RedactQuery(r.query);
    log << RedactToken(std::move(line), token) << '\n';
  }
  log.flush();
  return requests.size();
}

int Run(const ServerOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.root, ec);
  if (!std::filesystem::is_directory(options.root)) {
    std::cerr << "sample_store_server: cannot use " << options.root << " as the root folder\n";
    return 1;
  }

  std::ofstream log;
  if (options.requestLog) {
    log.open(*options.requestLog, std::ios::out | std::ios::trunc);
    if (!log) {
      std::cerr << "sample_store_server: cannot write " << *options.requestLog << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
  }

  // Blocked before the server starts its threads, so the signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TestServer server(options.https ? TestServer::Scheme::Https : TestServer::Scheme::Http, options.port);
  pelko::test::ServeSampleStore(server, options.root);
  if (options.caFile) {
    std::filesystem::copy_file(server.CaFile(), *options.caFile, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) {
      std::cerr << "sample_store_server: cannot write " << *options.caFile << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::cout << server.BaseUrl() << std::endl;

  std::size_t written = 0;
  const timespec poll{0, 200'000'000};
  for (;;) {
    int signal = sigtimedwait(&stopSignals, nullptr, &poll);
    if (log.is_open()) written = AppendRequests(server, options.root, log, written);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  return 0;  // the server stops and joins its threads as it goes out of scope
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<ServerOptions> options = ParseArgs(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return Run(*options);
  } catch (const std::exception& e) {
    std::cerr << "sample_store_server: " << e.what() << "\n";
    return 1;
  }
}
