#pragma once

// A squid proxy on loopback, started for one test with a configuration the test writes, and
// stopped at its end: an open proxy or one that asks for one authentication scheme.
//
//   test::SquidProxy proxy(dir.path(), {.auth = test::SquidProxy::Auth::Ntlm});
//   env["http_proxy"] = "http://alice:secret@" + proxy.HostPort();
//   ... run the tool ...
//   EXPECT_GT(proxy.LogLines(server.BaseUrl()).size(), 0u);   // its access log is the oracle
//
// Squid's files (configuration, pid file, cache and access logs, password files) go into a
// folder "squid" below the test's folder; nothing is cached.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace pelko::test {

class SquidProxy {
 public:
  enum class Auth {
    None,       // open to all
    Basic,      // checked against a password file
    Digest,     // checked against a password file
    Ntlm,       // NTLM only, any user accepted once the handshake completes
    Negotiate,  // Kerberos: `keytab` holds the key of `principal` (HTTP/<host>@REALM)
  };
  struct Config {
    Auth auth = Auth::None;
    // The one user the Basic and Digest checks accept.
    std::string user;
    std::string password;
    std::filesystem::path keytab;
    std::string principal;
    // Variables for squid and its helpers (KRB5_CONFIG for Negotiate).
    std::vector<std::string> environment;
  };

  // Whether squid and its helpers are installed here.
  static bool Installed();

  // Starts squid on a free port of 127.0.0.1 and waits until it accepts connections; a squid
  // that does not start fails the test (with its cache log) and leaves Port() at 0.
  SquidProxy(const std::filesystem::path& testFolder, Config config);
  // Stops squid and waits for it.
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string HostPort() const;
  // The access log's lines that hold `text` (a store's "127.0.0.1:<port>", a user name).
  std::vector<std::string> LogLines(std::string_view text) const;
  // Its whole access log and cache log, for failure messages.
  std::string AccessLog() const;
  std::string CacheLog() const;

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A throw-away Kerberos realm on loopback for the Negotiate proxy: a KDC of its own on a free
// port, the user "alice" with a ticket in a cache of the test's, and the key of
// HTTP/localhost@PELKO.TEST for squid. Its files go into a folder "kerberos" below the test's
// folder; the KDC is stopped at the end.
class KerberosRealm {
 public:
  // Whether MIT Kerberos' KDC and tools are installed here.
  static bool Installed();

  // Creates the realm, starts its KDC and gets the user's ticket; a step that fails fails the
  // test and leaves Ready() false.
  explicit KerberosRealm(const std::filesystem::path& testFolder);
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  bool Ready() const { return ready_; }
  // KRB5_CONFIG for every program of the realm (the tool, squid and its helper).
  std::filesystem::path Config() const { return folder_ / "krb5.conf"; }
  std::filesystem::path Keytab() const { return folder_ / "http.keytab"; }
  std::string Principal() const { return "HTTP/localhost@PELKO.TEST"; }
  // KRB5CCNAME of the user's ticket, and of a cache that holds none.
  std::string TicketCache() const { return "FILE:" + (folder_ / "ticket").string(); }
  std::string EmptyCache() const { return "FILE:" + (folder_ / "no-ticket").string(); }

 private:
  std::filesystem::path folder_;
  pid_t kdc_ = -1;
  bool ready_ = false;
};

}  // namespace pelko::test
