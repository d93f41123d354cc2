#include "support/squid_proxy.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/command.h"
#include "support/temp_dir.h"

extern char** environ;

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSquid = "/usr/sbin/squid";
const fs::path kHelpers = "/usr/lib/squid";

// A port of 127.0.0.1 that nothing listens on at the moment of asking.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The lines that make `config.auth` the only way through.
std::string AuthLines(const SquidProxy::Config& config, const fs::path& folder) {
  const fs::path passwords = folder / "passwords";
  switch (config.auth) {
    case SquidProxy::Auth::None:
      return "http_access allow all\n";
    case SquidProxy::Auth::Basic: {
      // basic_ncsa_auth reads crypt(3) hashes, as htpasswd writes them.
      CommandResult hashed =
          RunCommand("openssl passwd -apr1 " + ShellQuote(config.password), /*mergeStderr=*/true);
      EXPECT_EQ(hashed.exitCode, 0) << hashed.output;
      std::string hash = hashed.output;
      while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
      WriteFile(passwords, config.user + ":" + hash + "\n");
      return fmt::format("auth_param basic program {} {}\nauth_param basic children 2\n"
                         "auth_param basic realm pelko-test\n",
                         (kHelpers / "basic_ncsa_auth").string(), passwords.string());
    }
    case SquidProxy::Auth::Digest:
      // Without -c the file holds the password itself.
      WriteFile(passwords, config.user + ":" + config.password + "\n");
      return fmt::format("auth_param digest program {} {}\nauth_param digest children 2\n"
                         "auth_param digest realm pelko-test\n",
                         (kHelpers / "digest_file_auth").string(), passwords.string());
    case SquidProxy::Auth::Ntlm:
      return fmt::format("auth_param ntlm program {}\nauth_param ntlm children 2\n",
                         (kHelpers / "ntlm_fake_auth").string());
    case SquidProxy::Auth::Negotiate:
      return fmt::format("auth_param negotiate program {} -k {} -s {}\nauth_param negotiate children 2\n"
                         "auth_param negotiate keep_alive on\n",
                         (kHelpers / "negotiate_kerberos_auth").string(), config.keytab.string(), config.principal);
  }
  return {};
}

}  // namespace

bool SquidProxy::Installed() {
  return fs::exists(kSquid) && fs::exists(kHelpers / "ntlm_fake_auth") && fs::exists(kHelpers / "digest_file_auth");
}

SquidProxy::SquidProxy(const fs::path& testFolder, Config config) : folder_(testFolder / "squid") {
  fs::create_directories(folder_);
  // Squid started as root runs as its own user, which must reach this folder and write its logs.
  fs::permissions(testFolder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(folder_, fs::perms::all);

  std::string auth = AuthLines(config, folder_);
  if (config.auth != Auth::None) {
    auth += "acl authenticated proxy_auth REQUIRED\nhttp_access allow authenticated\nhttp_access deny all\n";
  }
  for (const auto& entry : fs::directory_iterator(folder_)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  }

  const fs::path conf = folder_ / "squid.conf";
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = FreePort();
    WriteFile(conf, fmt::format(R"(http_port 127.0.0.1:{port}
visible_hostname pelko-test-proxy
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
access_log stdio:{folder}/access.log squid
logfile_rotate 0
coredump_dir {folder}
cache deny all
cache_mem 4 MB
pinger_enable off
netdb_filename none
shutdown_lifetime 0 seconds
via off
forwarded_for delete
{auth})",
                                fmt::arg("port", port), fmt::arg("folder", folder_.string()), fmt::arg("auth", auth)));
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);

    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    environment.insert(environment.end(), config.environment.begin(), config.environment.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> envp;
      for (auto& text : environment) envp.push_back(text.data());
      envp.push_back(nullptr);
      std::string program = kSquid.string(), noDaemon = "-N", file = "-f", path = conf.string();
      char* argv[] = {program.data(), noDaemon.data(), file.data(), path.data(), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // another program took the port, or the configuration is refused
      }
      if (Accepts(port)) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (port_ == 0) ADD_FAILURE() << "squid did not start:\n" << CacheLog();
}

SquidProxy::~SquidProxy() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string SquidProxy::HostPort() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::string> SquidProxy::LogLines(std::string_view text) const {
  std::vector<std::string> lines;
  std::istringstream log(AccessLog());
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string SquidProxy::AccessLog() const {
  std::error_code ec;
  return fs::exists(folder_ / "access.log", ec) ? ReadFile(folder_ / "access.log") : std::string();
}

std::string SquidProxy::CacheLog() const {
  std::error_code ec;
  return fs::exists(folder_ / "cache.log", ec) ? ReadFile(folder_ / "cache.log") : std::string();
}

}  // namespace pelko::test
