/*
 * Runs a real Squid proxy and a real Kerberos KDC as child processes on loopback ports for the
 * length of a test. Both constructors follow one path: write configuration into a folder of their
 * own, start the daemon with Spawn and poll its port with AwaitListening; the destructors end it
 * through Stop. Startup problems are recorded as test failures rather than thrown, so the object
 * exists either way. The daemons and their helpers may run as another user, which is why folder
 * and file permissions are opened before they are needed.
 */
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
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
  // is closed again before returning, so the port is not reserved and another program can take it
  // meanwhile. 0 means that no port was found.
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
  // A completed connect is proof enough that the daemon listens; nothing is sent.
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
      // EXPECT_EQ does not end the function, so a failed hash is recorded and the configuration is
      // still written.
      EXPECT_EQ(hashed.exitCode, 0) << hashed.output;
      // The password file has one user:hash per line, so the line break openssl prints must go
      // first.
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
    // This helper is given no password file, so `config.user` and `config.password` play no part
    // here.
    case SquidProxy::Auth::Ntlm:
      return fmt::format("auth_param ntlm program {}\nauth_param ntlm children 2\n",
                         (kHelpers / "ntlm_fake_auth").string());
    // The helper proves the proxy's identity with the key of `config.principal` from
    // `config.keytab`, so both must come from the realm the client has its ticket from.
    case SquidProxy::Auth::Negotiate:
      return fmt::format("auth_param negotiate program {} -k {} -s {}\nauth_param negotiate children 2\n"
                         "auth_param negotiate keep_alive on\n",
                         (kHelpers / "negotiate_kerberos_auth").string(), config.keytab.string(), config.principal);
  }
  return {};
}

// Starts `argv` with this process's environment plus `extra`, its standard streams on /dev/null.
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra) {
  // Copies the variables into strings before the fork; the pointer arrays for execve below point
  // into these copies, which must live until the call.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  environment.insert(environment.end(), extra.begin(), extra.end());
  const pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or with -1 when fork failed.
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& text : argv) args.push_back(text.data());
  args.push_back(nullptr);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Waits until something accepts on `port`; false when `pid` ended first or 30 seconds passed.
bool AwaitListening(pid_t& pid, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. Once it has ended, this call reaps it, and `pid`
    // becomes -1 so that a later Stop does not signal a number the system may have given to
    // another process.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After a timeout the child is still running and `pid` is unchanged, so the caller has to stop
  // it.
  return false;
}

void Stop(pid_t pid) {
  // kill with 0 or -1 would reach a whole process group or every process this user may signal, so
  // a child that never started or was already reaped ends here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // Waits without a time limit until the child is reaped, so its port and files are free when Stop
  // returns.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Adds read permission to the regular files directly in `folder`; subfolders are not entered.
void MakeReadable(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
  }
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
  // For Auth::None the lines already allow everyone. Otherwise Squid takes the first http_access
  // line that matches, so the allow must stand before the deny.
  if (config.auth != Auth::None) {
    auth += "acl authenticated proxy_auth REQUIRED\nhttp_access allow authenticated\nhttp_access deny all\n";
  }
  // The password file must be readable before Squid starts its helpers. The configuration is
  // written later and gets its own permissions in the loop.
  MakeReadable(folder_);

  const fs::path conf = folder_ / "squid.conf";
  // Up to five tries, each with a new port and a rewritten configuration. `port_` is set only
  // after Squid accepted a connection, which also ends the loop.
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

    // -N keeps Squid in the foreground, so `pid_` is the daemon itself and not a parent that exits
    // at once.
    pid_ = Spawn({kSquid.string(), "-N", "-f", conf.string()}, config.environment);
    // A squid that ended took a port another program had taken meanwhile, or refused the file.
    if (AwaitListening(pid_, port)) {
      port_ = port;
    } else {
      // Does nothing when AwaitListening has already reaped the child; after a timeout it ends the
      // one still running, before the next try rewrites the file.
      Stop(pid_);
      pid_ = -1;
    }
  }
  // The object stays usable to the compiler but has port 0, and the cache log in the message tells
  // why Squid gave up.
  if (port_ == 0) ADD_FAILURE() << "squid did not start:\n" << CacheLog();
}

SquidProxy::~SquidProxy() { Stop(pid_); }

std::string SquidProxy::HostPort() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::string> SquidProxy::LogLines(std::string_view text) const {
  std::vector<std::string> lines;
  std::istringstream log(AccessLog());
  for (std::string line; std::getline(log, line);) {
    // An empty `text` is found in every line, so it returns the whole log.
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string SquidProxy::AccessLog() const {
  std::error_code ec;
  // Squid may not have written the log yet; that reads as empty text, not as an error.
  return fs::exists(folder_ / "access.log", ec) ? ReadFile(folder_ / "access.log") : std::string();
}

std::string SquidProxy::CacheLog() const {
  std::error_code ec;
  return fs::exists(folder_ / "cache.log", ec) ? ReadFile(folder_ / "cache.log") : std::string();
}

}  // namespace pelko::test

namespace pelko::test {

namespace {
const fs::path kKdc = "/usr/sbin/krb5kdc";
const fs::path kKdbUtil = "/usr/sbin/kdb5_util";
const fs::path kKadmin = "/usr/sbin/kadmin.local";
const fs::path kKinit = "/usr/bin/kinit";
}  // namespace

bool KerberosRealm::Installed() {
  return fs::exists(kKdc) && fs::exists(kKdbUtil) && fs::exists(kKadmin) && fs::exists(kKinit) &&
         fs::exists(kHelpers / "negotiate_kerberos_auth");
}

KerberosRealm::KerberosRealm(const fs::path& testFolder) : folder_(testFolder / "kerberos") {
  fs::create_directories(folder_);
  // squid's helper, which runs as squid's user, reads the configuration and the key.
  fs::permissions(testFolder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                               fs::perms::group_read | fs::perms::others_read);
  // The same port goes into the client configuration and the KDC's own, which must agree for kinit
  // to find the KDC.
  const int port = FreePort();
  const std::string folder = folder_.string();
  // No name lookups: the realm and its one host are named here.
  WriteFile(Config(), fmt::format(R"([libdefaults]
  default_realm = PELKO.TEST
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  dns_canonicalize_hostname = false
  udp_preference_limit = 1
[realms]
  PELKO.TEST = {{
    kdc = 127.0.0.1:{port}
  }}
[domain_realm]
  localhost = PELKO.TEST
)",
                                  fmt::arg("port", port)));
  // Doubled braces are fmt's escape for a literal brace; single ones mark the arguments.
  WriteFile(folder_ / "kdc.conf", fmt::format(R"([kdcdefaults]
  kdc_ports = {port}
  kdc_tcp_ports = {port}
[realms]
  PELKO.TEST = {{
    database_name = {folder}/principal
    key_stash_file = {folder}/stash
    acl_file = {folder}/kadm5.acl
  }}
[logging]
  kdc = FILE:{folder}/kdc.log
)",
                                              fmt::arg("port", port), fmt::arg("folder", folder)));
  // Prefixed to each shell command, so the tools use this folder's files and not the system's
  // Kerberos setup.
  const std::string env = fmt::format("KRB5_CONFIG={} KRB5_KDC_PROFILE={} ", ShellQuote(Config()),
                                      ShellQuote(folder_ / "kdc.conf"));
  // The order matters: the database must exist before principals can be added, and HTTP/localhost
  // must exist before ktadd can export its key. The first failing step ends the constructor with
  // `ready_` still unset.
  for (const std::string& step :
       {env + ShellQuote(kKdbUtil) + " create -s -r PELKO.TEST -P throwaway-master-key",
        env + ShellQuote(kKadmin) + " -r PELKO.TEST -q 'addprinc -pw alice-kerberos alice'",
        env + ShellQuote(kKadmin) + " -r PELKO.TEST -q 'addprinc -randkey HTTP/localhost'",
        env + ShellQuote(kKadmin) + " -r PELKO.TEST -q " +
            ShellQuote("ktadd -k " + Keytab().string() + " HTTP/localhost")}) {
    const CommandResult done = RunCommand(step, /*mergeStderr=*/true);
    if (done.exitCode != 0) {
      ADD_FAILURE() << step << "\n" << done.output;
      return;
    }
  }
  // -n keeps the KDC in the foreground, so `kdc_` names the daemon itself. No shell is involved
  // here, so the paths are passed without quoting.
  kdc_ = Spawn({kKdc.string(), "-n", "-r", "PELKO.TEST"},
               {"KRB5_CONFIG=" + Config().string(), "KRB5_KDC_PROFILE=" + (folder_ / "kdc.conf").string()});
  if (!AwaitListening(kdc_, port)) {
    ADD_FAILURE() << "the KDC did not start";
    return;
  }
  // Needs the running KDC: kinit reads the password from the pipe and stores alice's ticket in
  // TicketCache().
  const CommandResult ticket = RunCommand(
      fmt::format("echo alice-kerberos | KRB5_CONFIG={} KRB5CCNAME={} {} alice", ShellQuote(Config()),
                  ShellQuote(TicketCache()), ShellQuote(kKinit)),
      /*mergeStderr=*/true);
  if (ticket.exitCode != 0) {
    ADD_FAILURE() << "kinit: " << ticket.output;
    return;
  }
  // Comes last so that files which the steps above left in the folder are covered too.
  MakeReadable(folder_);
  ready_ = true;
}

// Also ends a KDC that was started but did not answer in time, since AwaitListening leaves its pid
// in place.
KerberosRealm::~KerberosRealm() { Stop(kdc_); }

}  // namespace pelko::test
