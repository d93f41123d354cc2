// Which proxy a URL gets: the environment's variables and NO_PROXY as curl reads them, the proxy
// and bypass lists in Windows' form, and the proxy's "host:port" that every message shows.

#include "net/proxy.h"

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
  EXPECT_FALSE(ProxyHasCredentials("http://proxy.corp:3128/@path"));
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
