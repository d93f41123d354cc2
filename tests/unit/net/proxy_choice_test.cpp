// Which proxy a URL gets: the environment's variables and NO_PROXY as curl reads them, the proxy
// and bypass lists in Windows' form, and the proxy's "host:port" that every message shows.

#include "net/proxy.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelko::net {
namespace {

TEST(NoProxyTest, FollowsCurlsRules) {
  struct Case {
    const char* host;
    const char* noProxy;
    bool exempt;
  };
  const Case cases[] = {
      {"example.com", "", false},
      {"example.com", "*", true},
      {"example.com", "*,other", false},  // "*" exempts all only when it stands alone
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},      // a name below the entry
      {"nonexample.com", "example.com", false},      // a longer name is not below it
      {"www.example.com", ".example.com", true},     // a leading dot is ignored
      {"example.com", ".example.com", true},
      {"EXAMPLE.com.", "example.COM", true},         // case, and the host's trailing dot
      {"store.corp", "a.test , b.test,,store.corp", true},  // blanks and runs of commas
      {"store.corp", "a.test b.test store.corp", true},     // blanks alone separate too
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "localhost", false},             // addresses match addresses only
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/24", true},
      {"10.1.3.3", "10.1.2.0/24", false},
      {"[::1]", "::1", true},
      {"[fd00::5]", "fd00::/16", true},
      {"[fe80::5]", "fd00::/16", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.host, c.noProxy), c.exempt) << c.host << " / " << c.noProxy;
  }
}

TEST(EnvironmentProxyTest, PicksTheSchemesVariableThenAllProxyAndShowsNoCredentials) {
  ProxyEnvironment env;
  env.httpProxy = "http://alice:s%40cret@plain.proxy:3128";
  env.httpsProxy = "secure.proxy:8080";
  env.allProxy = "socks5://fallback.proxy";
  env.noProxy = "intranet.example";
  struct Case {
    const char* url;
    const char* proxy;  // empty: direct
    const char* shown;
    bool credentials;
  };
  const Case cases[] = {
      {"http://store.example/a", "http://alice:s%40cret@plain.proxy:3128", "plain.proxy:3128", true},
      {"https://store.example/a", "secure.proxy:8080", "secure.proxy:8080", false},
      {"https://files.intranet.example/a", "", "", false},
  };
  for (const Case& c : cases) {
    const std::optional<ProxyChoice> choice = EnvironmentProxy(c.url, env);
    ASSERT_TRUE(choice.has_value()) << c.url;
    EXPECT_EQ(choice->proxy, c.proxy) << c.url;
    EXPECT_EQ(choice->shown, c.shown) << c.url;
    EXPECT_EQ(choice->credentials, c.credentials) << c.url;
    EXPECT_EQ(choice->source, ProxySource::Environment) << c.url;
  }
  // Without a variable for the scheme, ALL_PROXY; without that either, nothing.
  ProxyEnvironment fallback;
  fallback.allProxy = "socks5://fallback.proxy";
  EXPECT_EQ(EnvironmentProxy("https://store.example/", fallback)->shown, "fallback.proxy:1080");
  ProxyEnvironment plainOnly;
  plainOnly.httpProxy = "plain.proxy:3128";
  EXPECT_FALSE(EnvironmentProxy("https://store.example/", plainOnly));
}

TEST(ProxyHostPortTest, StripsSchemeCredentialsAndPathAndAddsCurlsDefaultPort) {
  EXPECT_EQ(ProxyHostPort("http://alice:p@ss:word@proxy.corp:3128/"), "proxy.corp:3128");
  EXPECT_EQ(ProxyHostPort("proxy.corp"), "proxy.corp:1080");
  EXPECT_EQ(ProxyHostPort("https://proxy.corp"), "proxy.corp:443");
  EXPECT_EQ(ProxyHostPort("http://[fd00::1]:8080"), "[fd00::1]:8080");
  EXPECT_TRUE(ProxyHasCredentials("http://alice:secret@proxy.corp:3128"));
  EXPECT_FALSE(ProxyHasCredentials("http://proxy.corp:3128/"));
  EXPECT_FALSE(ProxyHasCredentials("http://@proxy.corp:3128"));
}

// Everything before the last '@' is the user part, whatever it holds: a password with an
// unencoded '/', '?' or '#' is neither shown as a host or port nor passed on as an address.
TEST(ProxyAddressTest, TheWholeUserPartIsHiddenAndAnAddressThatCannotWorkIsNamedWithoutIt) {
  struct Case {
    const char* proxy;
    const char* secret;   // what no shown text may hold; empty: nothing secret
    const char* shown;    // ProxyHostPort
    const char* redacted; // RedactProxyAddress
    const char* problem;  // ProxyAddressProblem; empty: none
  };
  const Case cases[] = {
      {"http://alice:Zq7pw/Frag2@proxy.corp:3128", "Zq7pw", "proxy.corp:3128", "http://***@proxy.corp:3128",
       "its user name or password holds an unencoded '/', to be written %2F"},
      {"http://alice:Zq7pw#Frag2@proxy.corp:3128", "Zq7pw", "proxy.corp:3128", "http://***@proxy.corp:3128",
       "its user name or password holds an unencoded '#', to be written %23"},
      {"http://alice:Zq7pw?Frag2@proxy.corp:3128/", "Zq7pw", "proxy.corp:3128", "http://***@proxy.corp:3128/",
       "its user name or password holds an unencoded '?', to be written %3F"},
      {"http://alice:Zq7pw@Frag2@proxy.corp:3128", "Zq7pw", "proxy.corp:3128", "http://***@proxy.corp:3128",
       "its user name or password holds an unencoded '@', to be written %40"},
      // A number after the '/' still reads to curl as a port of the host "alice".
      {"http://alice:12/34@proxy.corp:3128", "alice:12", "proxy.corp:3128", "http://***@proxy.corp:3128",
       "its user name or password holds an unencoded '/', to be written %2F"},
      {"alice:Zq7pw/Frag2@proxy.corp:3128", "Zq7pw", "proxy.corp:3128", "***@proxy.corp:3128",
       "its user name or password holds an unencoded '/', to be written %2F"},  // no scheme
      {"socks5://alice:Zq 7pw@proxy.corp", "Zq 7pw", "proxy.corp:1080", "socks5://***@proxy.corp",
       "its user name or password holds an unencoded blank, to be written %20"},
      {"http://alice:Zq7pw%2FFrag2%40x%23y@proxy.corp:3128", "Zq7pw", "proxy.corp:3128", "http://***@proxy.corp:3128",
       ""},  // percent-encoded: usable
      {"http://alice:s3cret@proxy.corp:31x8", "s3cret", "proxy.corp:31x8", "http://***@proxy.corp:31x8",
       "its port is not a number up to 65535"},
      {"http://alice:s3cret@proxy.corp:99999", "s3cret", "proxy.corp:99999", "http://***@proxy.corp:99999",
       "its port is not a number up to 65535"},
      {"http://alice:s3cret@", "s3cret", ":1080", "http://***@", "it names no host"},
      {"http://proxy.corp:3128", "", "proxy.corp:3128", "http://proxy.corp:3128", ""},
      {"http://[fd00::1]:3128", "", "[fd00::1]:3128", "http://[fd00::1]:3128", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(ProxyHostPort(c.proxy), c.shown);
    EXPECT_EQ(RedactProxyAddress(c.proxy), c.redacted);
    const std::optional<std::string> problem = ProxyAddressProblem(c.proxy);
    EXPECT_EQ(problem.value_or(""), c.problem);
    if (*c.secret != '\0') {
      for (const std::string& shown : {ProxyHostPort(c.proxy), RedactProxyAddress(c.proxy), problem.value_or("")}) {
        EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
      }
    }
  }
}

TEST(ProxyAddressTest, HideProxyCredentialsRedactsTheAddressAndItsUserPartWhereverTheyStand) {
  const std::string proxy = "http://alice:se'cr et@proxy.corp:3128";
  EXPECT_EQ(HideProxyCredentials("Unsupported proxy syntax in '" + proxy + "': bad", proxy),
            "Unsupported proxy syntax in 'http://***@proxy.corp:3128': bad");
  EXPECT_EQ(HideProxyCredentials("login alice:se'cr et refused", proxy), "login *** refused");
  // A user name alone is no secret; without any user part nothing changes.
  EXPECT_EQ(HideProxyCredentials("user alice", "http://alice@proxy.corp:3128"), "user alice");
  EXPECT_EQ(HideProxyCredentials("via http://proxy.corp:3128", "http://proxy.corp:3128"), "via http://proxy.corp:3128");
}

// The download token may stand anywhere in an installer's link, even as its port; the choice is
// announced for the link as the catalogue gave it.
TEST(ProxyResolverTest, AnnouncesTheChoiceForTheShownAddress) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.dG9rZW4";
  ProxyEnvironment env;
  env.httpsProxy = "http://proxy.corp:3128";
  ProxyResolver resolver(env, false);
  std::vector<std::string> announced;
  resolver.Announce([&](const std::string& line) { announced.push_back(line); });
  const ProxyChoice choice =
      resolver.For("https://cdn.example:" + token + "/setup.exe", "https://cdn.example:<marvek_token>/setup.exe");
  EXPECT_EQ(choice.shown, "proxy.corp:3128");
  resolver.For("https://cdn.example/a", "https://cdn.example/a");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0], "Proxy for https://cdn.example:<marvek_token>: proxy.corp:3128, from the environment");
  EXPECT_EQ(announced[1], "Proxy for https://cdn.example:443: proxy.corp:3128, from the environment");
}

TEST(WindowsProxyListTest, ChoosesTheSchemesEntryOrTheGenericOne) {
  EXPECT_EQ(WindowsProxyFor("proxy.corp:8080", "https"), "http://proxy.corp:8080");
  EXPECT_EQ(WindowsProxyFor("http=plain.corp:80;https=secure.corp:8443", "https"), "http://secure.corp:8443");
  EXPECT_EQ(WindowsProxyFor("http=plain.corp:80;https=secure.corp:8443", "http"), "http://plain.corp:80");
  EXPECT_EQ(WindowsProxyFor("ftp=files.corp:21", "https"), "");
  EXPECT_EQ(WindowsProxyFor("socks=socks.corp:1080", "https"), "socks4://socks.corp:1080");
  // A configuration script's answer lists fallbacks; the first is taken.
  EXPECT_EQ(WindowsProxyFor("first.corp:3128; second.corp:3128", "http"), "http://first.corp:3128");
}

TEST(WindowsBypassTest, MatchesWildcardsLocalNamesAndPorts) {
  struct Case {
    const char* url;
    const char* bypass;
    bool exempt;
  };
  const Case cases[] = {
      {"https://intranet/x", "<local>", true},
      {"https://intranet.corp/x", "<local>", false},
      {"https://files.corp.example/x", "*.corp.example", true},
      {"https://corp.example/x", "*.corp.example", false},
      {"http://10.1.2.3/x", "10.*", true},
      {"https://STORE.example/x", "store.EXAMPLE", true},
      {"https://store.example:8443/x", "store.example:8443", true},
      {"https://store.example/x", "store.example:8443", false},  // the default port 443
      {"http://store.example/x", "https://store.example", false},  // another scheme
      {"https://store.example/x", "other.example; https://store.example", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsBypassMatches(c.url, c.bypass), c.exempt) << c.url << " / " << c.bypass;
  }
}

}  // namespace
}  // namespace pelko::net
