// The built binary behind a real proxy (squid on loopback), against the sample store over HTTP
// and over TLS through CONNECT: where the proxy comes from, the authentication it asks for, and
// the errors of a proxy that refuses or cannot be reached. Squid's access log is the oracle that
// requests went through it; no output, log or report may hold the proxy's password.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/command.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/sample_store.h"
#include "support/squid_proxy.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ProcessResult;
using test::SquidProxy;

const fs::path kSourceDir = PELKO_SOURCE_DIR;
const fs::path kTool = test::ProgramUnderTest("PELKO_TEST_TOOL", PELKO_TOOL_BINARY);

constexpr const char* kUser = "alice";
// Characters that must be percent-encoded in a URL's user part, so the decoding is tested too.
constexpr const char* kPassword = "Pw&7@x/y%z";
constexpr const char* kEncodedPassword = "Pw%267%40x%2Fy%25z";

enum class Setup {
  Unset,         // no proxy variable at all
  Environment,   // the store's scheme variable names squid
  Bypassed,      // it does, and NO_PROXY exempts the store's host
  NotListening,  // it names a port where nothing listens
};

enum class Login { None, Right, Wrong };

struct ProxyCase {
  const char* name;
  SquidProxy::Auth auth;
  Setup setup;
  Login login;
  // Empty: the run completes through the proxy (or around it). Otherwise what the error says after
  // "proxy 127.0.0.1:<port> (from the environment) ".
  const char* refusal;
  // The same from the Windows build, where a proxy that asks for NTLM or Negotiate is answered as
  // the logged-on user when no credentials are given; null: as `refusal`.
  const char* windowsRefusal = nullptr;
  // Why the case cannot run against the Windows build under Wine; null: it runs.
  const char* wineSkip = nullptr;
};

// The Windows build answers Digest through Windows' security support, whose Digest package Wine
// does not have: curl there sees no Digest it could answer.
constexpr const char* kNoWineDigest =
    "Wine has no Digest security package (WDigest), through which the Windows build answers Digest";

// Negotiate without credentials is the sign-on as the logged-on user, which Wine does not provide.
constexpr const char* kNoWineKerberos =
    "Negotiate without credentials signs on as the Windows user, and Wine provides no Windows logon";

constexpr ProxyCase kCases[] = {
    {"NoProxySet", SquidProxy::Auth::None, Setup::Unset, Login::None, ""},
    {"OpenProxy", SquidProxy::Auth::None, Setup::Environment, Login::None, ""},
    {"NoProxyExemptsTheStore", SquidProxy::Auth::None, Setup::Bypassed, Login::None, ""},
    {"Basic", SquidProxy::Auth::Basic, Setup::Environment, Login::Right, ""},
    {"Digest", SquidProxy::Auth::Digest, Setup::Environment, Login::Right, "", nullptr, kNoWineDigest},
    {"NtlmOnly", SquidProxy::Auth::Ntlm, Setup::Environment, Login::Right, "", nullptr,
     "Wine's NTLM (Samba's ntlm_auth behind its SSPI) rejects the challenge of squid's ntlm_fake_auth, whose "
     "target-name offset is not valid (NT_STATUS_INVALID_PARAMETER), so no NTLM proxy on loopback can be "
     "passed under Wine"},
    // No credentials: the user's Kerberos ticket, or a cache without one.
    {"NegotiateWithTicket", SquidProxy::Auth::Negotiate, Setup::Environment, Login::Right, "", nullptr, kNoWineKerberos},
    {"NegotiateWithoutTicket", SquidProxy::Auth::Negotiate, Setup::Environment, Login::None,
     "did not accept the user's Kerberos ticket, or there is none (it offers: Negotiate); ", nullptr, kNoWineKerberos},
    {"BasicWithoutCredentials", SquidProxy::Auth::Basic, Setup::Environment, Login::None,
     "asks for authentication (it offers: Basic) and no credentials were given; "},
    {"NtlmWithoutCredentials", SquidProxy::Auth::Ntlm, Setup::Environment, Login::None,
     "asks for authentication (it offers: NTLM) and no credentials were given; ",
     "did not accept the logged-on user (it offers: NTLM); "},
    {"BasicWrongPassword", SquidProxy::Auth::Basic, Setup::Environment, Login::Wrong,
     "refused the credentials given for it (it offers: Basic); "},
    {"DigestWrongPassword", SquidProxy::Auth::Digest, Setup::Environment, Login::Wrong,
     "refused the credentials given for it (it offers: Digest); ", nullptr, kNoWineDigest},
    {"NotListening", SquidProxy::Auth::None, Setup::NotListening, Login::Right, "cannot be reached: "},
};

void PrintTo(const ProxyCase& proxyCase, std::ostream* out) { *out << proxyCase.name; }

struct StoreCase {
  const char* name;
  test::TestServer::Scheme scheme;
  // The variable an operator sets for the store's scheme (curl reads only the lower-case one for
  // plain http).
  const char* variable;
};

constexpr StoreCase kStores[] = {
    {"Http", test::TestServer::Scheme::Http, "http_proxy"},
    {"Https", test::TestServer::Scheme::Https, "HTTPS_PROXY"},
};

void PrintTo(const StoreCase& store, std::ostream* out) { *out << store.name; }

ProcessResult RunShell(const std::string& command, const fs::path& workDir) {
  return test::RunProcess("/bin/sh", {"-c", command}, workDir, std::nullopt);
}

// The tool's settings for the store, with every proxy variable set empty so that the test
// process's own cannot interfere.
std::map<std::string, std::string> StoreEnvironment(const test::TestServer& server) {
  std::map<std::string, std::string> env = {{"PELKO_RESOURCE_STORE_URL", server.BaseUrl()},
                                            {"PELKO_PACKAGE_STORE_URL", server.BaseUrl() + "/sample-bucket"}};
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env[name] = "";
  }
  if (server.BaseUrl().starts_with("https:")) env["SSL_CERT_FILE"] = server.CaFile().string();
  return env;
}

// Sets `name`, dropping its other-case twin: Windows knows one variable whatever its case, and
// an empty twin could hide the value.
void SetVariable(std::map<std::string, std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const auto& entry) {
    return entry.first != name && entry.first.size() == name.size() &&
           std::equal(name.begin(), name.end(), entry.first.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
  env[name] = value;
}

// Requests squid passed on for `store` (its refusals are logged as TCP_DENIED).
std::vector<std::string> Forwarded(const SquidProxy& squid, const test::TestServer& store) {
  std::vector<std::string> forwarded;
  for (const std::string& line : squid.LogLines(store.BaseUrl().substr(store.BaseUrl().find("://") + 3))) {
    if (line.find("TCP_DENIED") == std::string::npos) forwarded.push_back(line);
  }
  return forwarded;
}

std::vector<std::string> SystemFlowArgs() {
  return {"--get-system-patch", "--input-file", (kSourceDir / "tools/sample-filters-manual.csv").string(), "--report",
          "report.json"};
}

// The bundled sample store, generated below `dir` for `server`'s address and served by it.
void GenerateAndServeStore(test::TestServer& server, const test::TempDir& dir) {
  ProcessResult generated = test::GenerateSampleStore(server.BaseUrl(), dir / "store", dir.path());
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  test::ServeSampleStore(server, dir / "store");
}

class ProxyRunTest : public ::testing::TestWithParam<std::tuple<ProxyCase, StoreCase>> {};

TEST_P(ProxyRunTest, ReachesTheStoreThroughTheProxyOrNamesIt) {
  const auto& [proxyCase, store] = GetParam();
  if (test::WindowsUnderTest() && proxyCase.wineSkip != nullptr) GTEST_SKIP() << proxyCase.wineSkip;
  ASSERT_TRUE(SquidProxy::Installed()) << "squid is missing: scripts/install-deps.sh installs it";
  test::TempDir dir;
  test::TestServer server(store.scheme);
  const fs::path work = dir / "work";
  fs::create_directories(work);
  ASSERT_NO_FATAL_FAILURE(GenerateAndServeStore(server, dir));

  const bool kerberos = proxyCase.auth == SquidProxy::Auth::Negotiate;
  std::optional<test::KerberosRealm> realm;
  SquidProxy::Config config{.auth = proxyCase.auth, .user = kUser, .password = kPassword};
  if (kerberos) {
    ASSERT_TRUE(test::KerberosRealm::Installed()) << "MIT Kerberos is missing: scripts/install-deps.sh installs it";
    realm.emplace(dir.path());
    ASSERT_TRUE(realm->Ready());
    config.keytab = realm->Keytab();
    config.principal = realm->Principal();
    config.environment = {"KRB5_CONFIG=" + realm->Config().string()};
  }
  SquidProxy squid(dir.path(), config);
  ASSERT_NE(squid.Port(), 0);
  std::string login;
  if (!kerberos && proxyCase.login == Login::Right) login = fmt::format("{}:{}@", kUser, kEncodedPassword);
  if (!kerberos && proxyCase.login == Login::Wrong) login = fmt::format("{}:{}x@", kUser, kEncodedPassword);
  // The proxy's service principal is HTTP/localhost: it is asked for by that name.
  std::string proxyAt = kerberos ? fmt::format("localhost:{}", squid.Port()) : squid.HostPort();
  if (proxyCase.setup == Setup::NotListening) {
    // The port of a server that has stopped: nothing listens there any more.
    proxyAt = fmt::format("127.0.0.1:{}", test::TestServer().Port());
  }

  std::map<std::string, std::string> env = StoreEnvironment(server);
  if (proxyCase.setup != Setup::Unset) SetVariable(env, store.variable, "http://" + login + proxyAt);
  if (proxyCase.setup == Setup::Bypassed) SetVariable(env, "NO_PROXY", "localhost,127.0.0.1");
  if (kerberos) {
    env["KRB5_CONFIG"] = realm->Config().string();
    env["KRB5CCNAME"] = proxyCase.login == Login::Right ? realm->TicketCache() : realm->EmptyCache();
  }

  ProcessResult run = test::RunProcess(kTool, SystemFlowArgs(), work, "\n", env);
  const std::string console = test::StripHeaders(run.out);
  const std::string log = test::ReadFile(work / "logs/PelkoPatchingTool.log");
  const std::string storeHost = server.BaseUrl().substr(server.BaseUrl().find("://") + 3);
  const std::vector<std::string> forwarded = Forwarded(squid, server);

  if (*proxyCase.refusal == '\0') {
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(console, HasSubstr("[INFO] Process completed."));
    EXPECT_FALSE(server.Requests().empty());
    if (proxyCase.setup == Setup::Environment) {
      EXPECT_FALSE(forwarded.empty()) << squid.AccessLog();
      const char* method = store.scheme == test::TestServer::Scheme::Https ? " CONNECT " : " GET ";
      for (const std::string& line : forwarded) EXPECT_THAT(line, HasSubstr(method));
      if (proxyCase.login == Login::Right) {
        for (const std::string& line : forwarded) EXPECT_THAT(line, HasSubstr(kUser));
      }
      EXPECT_THAT(log, HasSubstr(fmt::format("Proxy for {}: {}, from the environment\n", server.BaseUrl(), proxyAt)));
    } else {
      EXPECT_THAT(squid.LogLines(storeHost), ::testing::IsEmpty()) << squid.AccessLog();
      const char* why = proxyCase.setup == Setup::Bypassed ? "none, direct by the environment" : "none, direct";
      EXPECT_THAT(log, HasSubstr(fmt::format("Proxy for {}: {}\n", server.BaseUrl(), why)));
    }
  } else {
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // Windows names the variable in upper case, whichever case it was set in.
    std::string variable = store.variable;
    if (test::WindowsUnderTest()) std::ranges::transform(variable, variable.begin(), ::toupper);
    const std::string advice = fmt::format(
        "put the user into {} as http://<user>:<password>@{}, or run as a user the proxy accepts\n", variable, proxyAt);
    EXPECT_THAT(console, HasSubstr(fmt::format(
                             "[ERROR] Failed to download latest daily_sdk_resource_metadata.json: failed to "
                             "download from {}/tarvin/windows/daily_update_resource/daily_sdk_resource_metadata.json: "
                             "proxy {} (from the environment) {}",
                             server.BaseUrl(), proxyAt,
                             test::WindowsUnderTest() && proxyCase.windowsRefusal != nullptr
                                 ? proxyCase.windowsRefusal
                                 : proxyCase.refusal)));
    if (proxyCase.setup != Setup::NotListening) {
      EXPECT_THAT(console, HasSubstr(advice));
    }
    // The store was never reached.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(forwarded.empty()) << squid.AccessLog();
  }

  // The password, as given and as typed into the URL, in no output, log or report.
  for (const char* secret : {kPassword, kEncodedPassword}) {
    EXPECT_THAT(run.out, Not(HasSubstr(secret)));
    EXPECT_THAT(run.err, Not(HasSubstr(secret)));
    ProcessResult grep = RunShell(fmt::format("grep -rlF -- {} .", test::ShellQuote(std::string(secret))), work);
    EXPECT_EQ(grep.exitCode, 1) << "files holding the password:\n" << grep.out << grep.err;
  }
  EXPECT_TRUE(fs::exists(work / "report.json"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyRunTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kStores)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// A password with an unencoded '/', '#' or '?' cannot be told from a host and path: the run
// stops with a line that says what is wrong with the address, and no output, log or report holds
// any piece of the password. Nothing is asked of the proxy, nor of the store.
TEST(ProxyAddressRunTest, AnAddressThatCannotWorkIsNamedWithoutItsPassword) {
  struct Case {
    const char* password;
    const char* what;  // the rest of the error line
  };
  const Case cases[] = {
      {"Zq7pw/Frag2", "its user name or password holds an unencoded '/', to be written %2F in "},
      {"Zq7pw#Frag2", "its user name or password holds an unencoded '#', to be written %23 in "},
      {"Zq7pw?Frag2", "its user name or password holds an unencoded '?', to be written %3F in "},
  };
  test::TempDir dir;
  test::TestServer server;
  ASSERT_NO_FATAL_FAILURE(GenerateAndServeStore(server, dir));
  // The port of a server that has stopped: were a request made, it would find nothing there.
  const std::string proxyAt = fmt::format("127.0.0.1:{}", test::TestServer().Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const fs::path work = dir / "work" / std::to_string(&c - cases);
    fs::create_directories(work);
    std::map<std::string, std::string> env = StoreEnvironment(server);
    SetVariable(env, "http_proxy", fmt::format("http://alice:{}@{}", c.password, proxyAt));
    ProcessResult run = test::RunProcess(kTool, SystemFlowArgs(), work, "\n", env);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(test::StripHeaders(run.out),
                HasSubstr(fmt::format("[ERROR] Failed to download latest daily_sdk_resource_metadata.json: failed to "
                                      "download from {}/tarvin/windows/daily_update_resource/"
                                      "daily_sdk_resource_metadata.json: the address of proxy {} (from the "
                                      "environment) cannot be used: {}{}\n",
                                      server.BaseUrl(), proxyAt, c.what,
                                      // Windows names the variable in upper case, whichever case it was set in.
                                      test::WindowsUnderTest() ? "HTTP_PROXY" : "http_proxy")));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(fs::exists(work / "report.json"));
    for (const char* piece : {"Zq7pw", "Frag2"}) {
      EXPECT_THAT(run.out, Not(HasSubstr(piece)));
      EXPECT_THAT(run.err, Not(HasSubstr(piece)));
      ProcessResult grep = RunShell(fmt::format("grep -rlF -- {} .", piece), work);
      EXPECT_EQ(grep.exitCode, 1) << "files holding the password:\n" << grep.out << grep.err;
    }
  }
}

// The user's Internet settings in the Wine prefix of the program under test, written as Windows
// keeps them: the binary value "DefaultConnectionSettings" below Internet Settings\Connections,
// which is what Wine's WinHTTP reads (it does not read ProxyEnable, ProxyServer or
// AutoConfigURL). Removed again at the end, so no other test sees a proxy.
class WineConnectionSettings {
 public:
  // The flags of the value: what the settings dialog's boxes say.
  static constexpr std::uint32_t kDirect = 0x1;
  static constexpr std::uint32_t kProxy = 0x2;
  static constexpr std::uint32_t kScript = 0x4;

  WineConnectionSettings(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                         const std::string& script) {
    std::string hex;
    const auto word = [&](std::uint32_t value) {
      for (int shift = 0; shift < 32; shift += 8) hex += fmt::format("{:02x}", (value >> shift) & 0xff);
    };
    const auto text = [&](const std::string& value) {
      word(static_cast<std::uint32_t>(value.size()));
      for (unsigned char c : value) hex += fmt::format("{:02x}", c);
    };
    word(0x46);  // the version Windows writes
    word(0);     // a counter of changes
    word(flags);
    text(proxy);
    text(bypass);
    text(script);
    for (int i = 0; i < 8; ++i) word(0);  // the last automatic discovery: never
    written_ = Reg("add " + kKey + " /v DefaultConnectionSettings /t REG_BINARY /d " + hex + " /f");
  }
  ~WineConnectionSettings() { Reg("delete " + kKey + " /v DefaultConnectionSettings /f"); }
  WineConnectionSettings(const WineConnectionSettings&) = delete;
  WineConnectionSettings& operator=(const WineConnectionSettings&) = delete;

  bool Written() const { return written_; }

 private:
  static inline const std::string kKey =
      "'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections'";

  static bool Reg(const std::string& arguments) {
    const test::CommandResult done = test::RunCommand("wine reg " + arguments, /*mergeStderr=*/true);
    EXPECT_EQ(done.exitCode, 0) << "wine reg " << arguments << "\n" << done.output;
    return done.exitCode == 0;
  }

  bool written_ = false;
};

enum class WindowsSetting {
  FixedProxy,        // the user's proxy server
  BypassedProxy,     // the same, with the store's host in its bypass list
  ConfigurationScript,  // an automatic-configuration script (PAC) served on loopback
};

struct WindowsCase {
  const char* name;
  WindowsSetting setting;
};

constexpr WindowsCase kWindowsCases[] = {
    {"FixedProxy", WindowsSetting::FixedProxy},
    {"BypassedProxy", WindowsSetting::BypassedProxy},
    {"ConfigurationScript", WindowsSetting::ConfigurationScript},
};

void PrintTo(const WindowsCase& windowsCase, std::ostream* out) { *out << windowsCase.name; }

class WindowsSettingsTest : public ::testing::TestWithParam<std::tuple<WindowsCase, StoreCase>> {};

TEST_P(WindowsSettingsTest, WithNoProxyVariableTheWindowsSettingsDecide) {
  if (!test::WindowsUnderTest()) {
    GTEST_SKIP() << "Windows' proxy settings are read by the Windows build only; scripts/test-windows.sh runs "
                    "this against the .exe with the settings in Wine's registry";
  }
  const auto& [windowsCase, store] = GetParam();
  test::TempDir dir;
  test::TestServer server(store.scheme);
  const fs::path work = dir / "work";
  fs::create_directories(work);
  ASSERT_NO_FATAL_FAILURE(GenerateAndServeStore(server, dir));
  SquidProxy squid(dir.path(), {});
  ASSERT_NE(squid.Port(), 0);

  test::TestServer scripts;
  scripts.Serve("/proxy.pac", {.body = fmt::format("function FindProxyForURL(url, host) {{ return \"PROXY {}\"; }}",
                                                   squid.HostPort()),
                               .contentType = "application/x-ns-proxy-autoconfig"});
  const bool script = windowsCase.setting == WindowsSetting::ConfigurationScript;
  const bool bypassed = windowsCase.setting == WindowsSetting::BypassedProxy;
  WineConnectionSettings settings(
      WineConnectionSettings::kDirect | (script ? WineConnectionSettings::kScript : WineConnectionSettings::kProxy),
      script ? "" : squid.HostPort(), bypassed ? "intranet.example;127.0.0.1;<local>" : "intranet.example;<local>",
      script ? scripts.Url("/proxy.pac") : "");
  ASSERT_TRUE(settings.Written());

  ProcessResult run = test::RunProcess(kTool, SystemFlowArgs(), work, "\n", StoreEnvironment(server));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(test::StripHeaders(run.out), HasSubstr("[INFO] Process completed."));
  EXPECT_FALSE(server.Requests().empty());
  const std::string log = test::ReadFile(work / "logs/PelkoPatchingTool.log");
  const std::vector<std::string> forwarded = Forwarded(squid, server);
  if (bypassed) {
    EXPECT_THAT(forwarded, ::testing::IsEmpty()) << squid.AccessLog();
    EXPECT_THAT(log, HasSubstr(fmt::format("Proxy for {}: none, direct by the Windows settings\n",
                                           server.BaseUrl())));
  } else {
    EXPECT_FALSE(forwarded.empty()) << squid.AccessLog();
    EXPECT_THAT(log, HasSubstr(fmt::format("Proxy for {}: {}, from {}\n", server.BaseUrl(), squid.HostPort(),
                                           script ? "automatic configuration" : "the Windows settings")));
  }
  EXPECT_EQ(scripts.RequestCount("/proxy.pac") > 0, script);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsSettingsTest,
                         ::testing::Combine(::testing::ValuesIn(kWindowsCases), ::testing::ValuesIn(kStores)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace pelko
