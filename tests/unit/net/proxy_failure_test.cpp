// Proxies that fail in every way a proxy can: each failure names the proxy, and no error or
// announcement shows its user part, whatever characters the password holds. The "proxy" is a
// raw TCP listener on loopback that misbehaves as each case asks; the servers behind it are
// closed loopback ports, so nothing leaves the machine.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http.h"
#include "net/proxy.h"
#include "support/test_server.h"

namespace pelko::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What the listener does with each connection, once it has read what the client sent first.
enum class Behaviour {
  Close,          // hangs up at once
  Garbage,        // answers with text that is not HTTP
  Silent,         // says nothing and keeps the connection open
  TunnelToText,   // grants a CONNECT tunnel, then sends plain text where TLS should start
  RefuseSocks,    // a SOCKS5 proxy that accepts no authentication method
};

class MisbehavingProxy {
 public:
  explicit MisbehavingProxy(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~MisbehavingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  MisbehavingProxy(const MisbehavingProxy&) = delete;
  MisbehavingProxy& operator=(const MisbehavingProxy&) = delete;

  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  // Waits up to 50 ms for `fd` to be readable; false on timeout.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void Serve() {
    // Bounded: the test ends the loop, and no case needs more than a few connections.
    std::vector<int> open;
    while (!stop_) {
      if (!Readable(listener_)) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      Answer(fd);
      if (behaviour_ == Behaviour::Silent || behaviour_ == Behaviour::TunnelToText) {
        open.push_back(fd);  // closed when the test ends
      } else {
        ::close(fd);
      }
    }
    for (int fd : open) ::close(fd);
  }

  void Answer(int fd) {
    if (behaviour_ == Behaviour::Close) return;
    // What the client sends first: a request head, or a SOCKS greeting.
    std::string received;
    char buffer[4096];
    for (int waits = 0; waits < 40 && received.find("\r\n\r\n") == std::string::npos; ++waits) {
      if (!Readable(fd)) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      if (behaviour_ == Behaviour::RefuseSocks) break;
    }
    std::string reply;
    switch (behaviour_) {
      case Behaviour::Garbage: reply = "SSH-2.0-NotAProxy\r\n"; break;
      case Behaviour::TunnelToText: reply = "HTTP/1.1 200 Connection established\r\n\r\nplain text, not TLS\r\n"; break;
      case Behaviour::RefuseSocks: reply = std::string("\x05\xff", 2); break;
      default: return;
    }
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A client whose every request goes through `proxy`, as the environment would give it.
std::unique_ptr<HttpClient> ClientThrough(const std::string& proxy, std::chrono::nanoseconds timeout,
                                          TransferFloor floor, std::vector<std::string>* announced = nullptr) {
  auto client = std::make_unique<HttpClient>(timeout, TrustAnchors{}, floor);
  ProxyEnvironment env;
  env.httpProxy = proxy;
  env.httpsProxy = proxy;
  auto resolver = std::make_shared<ProxyResolver>(env, false);
  if (announced != nullptr) resolver->Announce([announced](const std::string& line) { announced->push_back(line); });
  client->UseProxies(resolver);
  return client;
}

HttpGetResult GetThrough(HttpClient& client, const std::string& url) {
  return client.Get(
      url, [](const HttpResponseInfo&) -> Status { return {}; }, [](std::span<const char>) -> Status { return {}; });
}

TEST(ProxyFailureTest, EveryFailureThroughAProxyNamesIt) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    const char* scheme;  // of the proxy address
    const char* url;     // behind the proxy
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds floorWindow;  // zero: no floor
  };
  const Case cases[] = {
      {"closes at once, plain request", Behaviour::Close, "http", "http://127.0.0.1:1/a", 10s, 0ms},
      {"closes at once, CONNECT", Behaviour::Close, "http", "https://127.0.0.1:1/a", 10s, 0ms},
      {"answers garbage, plain request", Behaviour::Garbage, "http", "http://127.0.0.1:1/a", 10s, 0ms},
      {"answers garbage, CONNECT", Behaviour::Garbage, "http", "https://127.0.0.1:1/a", 10s, 0ms},
      {"tunnel to something that is not TLS", Behaviour::TunnelToText, "http", "https://127.0.0.1:1/a", 10s, 0ms},
      {"silent, ended by the speed floor", Behaviour::Silent, "http", "http://127.0.0.1:1/a", 0ms, 300ms},
      {"silent, ended by the time limit", Behaviour::Silent, "http", "https://127.0.0.1:1/a", 300ms, 0ms},
      {"SOCKS proxy that refuses", Behaviour::RefuseSocks, "socks5", "http://127.0.0.1:1/a", 10s, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MisbehavingProxy proxy(c.behaviour);
    ASSERT_NE(proxy.Port(), 0);
    TransferFloor floor;
    floor.bytesPerSecond = c.floorWindow.count() > 0 ? 1024 : 0;
    floor.window = c.floorWindow;
    auto client = ClientThrough(fmt::format("{}://127.0.0.1:{}", c.scheme, proxy.Port()), c.timeout, floor);
    const HttpGetResult result = GetThrough(*client, c.url);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.response.statusCode, 0);
    EXPECT_THAT(result.error->text(),
                HasSubstr(fmt::format("proxy 127.0.0.1:{} (from the environment)", proxy.Port())));
    EXPECT_GE(proxy.Connections(), 1);
  }
}

TEST(ProxyFailureTest, NoErrorOrAnnouncementShowsThePassword) {
  MisbehavingProxy proxy(Behaviour::Close);
  const std::string at = fmt::format("127.0.0.1:{}", proxy.Port());
  struct Case {
    std::string proxy;
    std::vector<std::string> secrets;  // none may appear anywhere
    std::string says;                  // what the error says is wrong
    bool connects;                     // whether a request may reach the proxy at all
  };
  const Case cases[] = {
      {"http://alice:Zq7pw/Frag2@" + at, {"Zq7pw", "Frag2"},
       "its user name or password holds an unencoded '/', to be written %2F in http_proxy", false},
      {"http://alice:Zq7pw#Frag2@" + at, {"Zq7pw", "Frag2"},
       "its user name or password holds an unencoded '#', to be written %23 in http_proxy", false},
      {"http://alice:Zq7pw?Frag2@" + at, {"Zq7pw", "Frag2"},
       "its user name or password holds an unencoded '?', to be written %3F in http_proxy", false},
      {"http://alice:Zq7pw@Frag2@" + at, {"Zq7pw", "Frag2"},
       "its user name or password holds an unencoded '@', to be written %40 in http_proxy", false},
      {"http://alice:12/34@" + at, {"alice:12", "12/34"},
       "its user name or password holds an unencoded '/', to be written %2F in http_proxy", false},
      // A scheme curl does not take: its refusal quotes the address, credentials and all.
      {"ftp://alice:Zq7pw'Frag2@" + at, {"Zq7pw", "Frag2"}, "ftp://***@" + at, false},
      // Encoded as it should be: the request goes through, and only the proxy's failure is told.
      {"http://alice:Zq7pw%2FFrag2@" + at, {"Zq7pw", "Frag2"}, "through proxy " + at, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const int before = proxy.Connections();
    std::vector<std::string> announced;
    auto client = ClientThrough(c.proxy, 10s, TransferFloor{}, &announced);
    const HttpGetResult result = GetThrough(*client, "http://127.0.0.1:1/a");
    ASSERT_TRUE(result.error.has_value());
    const std::string text = result.error->text();
    EXPECT_THAT(text, HasSubstr(c.says));
    EXPECT_THAT(text, HasSubstr("proxy " + at + " (from the environment)"));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], "Proxy for http://127.0.0.1:1: " + at + ", from the environment");
    for (const std::string& secret : c.secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_EQ(proxy.Connections() > before, c.connects);
  }
}

// libcurl refuses a header line over 100 KiB with no more than "Out of memory"; a flood of
// shorter lines some of its versions would keep taking.
TEST(ResponseHeadTest, AHeadTooLargeIsToldAsSuch) {
  struct Case {
    const char* what;
    test::HeaderList headers;
    const char* error;
  };
  std::vector<Case> cases = {
      {"one line of 10 MB", {{"X-Big", std::string(10 << 20, 'a')}},
       "response header too large: over 100 KiB in one line"},
      {"many lines, 2 MiB in all", {}, "response header too large: over 256 KiB in all"},
  };
  for (int i = 0; i < 512; ++i) cases[1].headers.emplace_back(fmt::format("X-Field-{}", i), std::string(4096, 'b'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestServer server;
    server.Serve("/big", {.body = "body", .headers = c.headers});
    HttpClient client(10s);
    client.UseProxies(std::make_shared<ProxyResolver>(ProxyEnvironment{}, false));
    bool headSeen = false;
    const HttpGetResult result = client.Get(
        server.Url("/big"),
        [&](const HttpResponseInfo&) -> Status {
          headSeen = true;
          return {};
        },
        [](std::span<const char>) -> Status { return {}; });
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->text(), c.error);
    EXPECT_FALSE(headSeen);
  }
}

}  // namespace
}  // namespace pelko::net
