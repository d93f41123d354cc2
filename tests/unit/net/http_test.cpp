/*
 * Runs HttpClient and DownloadFile against loopback servers and checks what the caller gets: the
 * status code, the error text and the files left on disk. A test registers answers on a
 * TestServer, downloads into a temporary folder, and then looks at the result and at the requests
 * the server recorded. Status 0 stands for no usable final response, while a failure after the
 * head keeps the server's code beside the error, so both have to be looked at. The fixture's tests
 * run over HTTP and over TLS; later ones cover certificates, the speed floor, the callbacks of
 * Get, and HTTP/2 through nginx.
 */
#include "net/http.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/command.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "text/ascii.h"

namespace pelko::net {
namespace {

using namespace std::chrono_literals;
using test::StreamedResponse;
using test::TempDir;
using test::TestResponse;
using test::TestServer;

// Sets (or, with nullopt, removes) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left set to an empty value.
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as a string literal does.
  const char* name_;
  // Empty when the variable was not set, which is different from being set to an empty string.
  std::optional<std::string> previous_;
};

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
// failure can be repeated. The mask lets any byte value occur, including zero and line ends, which
// text handling would damage.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Can be called on a success too, so it can be streamed into a message without checking first.
std::string ErrorText(const DownloadResult& r) { return r.error ? r.error->text() : "<none>"; }

// Every behaviour is checked over plain HTTP and over verified TLS.
class DownloadTest : public ::testing::TestWithParam<TestServer::Scheme> {
 protected:
  // The client gets a time limit of 0ns, meaning none, so a slow machine does not fail these
  // tests.
  DownloadTest()
      : server_(GetParam()),
        anchors_{.caFile = GetParam() == TestServer::Scheme::Https ? server_.CaFile().string() : "", .caDir = ""},
        client_(0ns, anchors_) {}

  // Members are initialised in this order, and the order matters: anchors_ asks server_ for its CA
  // file, and client_ is built from anchors_. On destruction the client goes before the server it
  // talks to.
  TempDir dir_;
  TestServer server_;
  TrustAnchors anchors_;
  HttpClient client_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, DownloadTest,
                         ::testing::Values(TestServer::Scheme::Http, TestServer::Scheme::Https),
                         [](const auto& info) {
                           // Gives the tests readable names ending in Http or Https in place of an
                           // index; googletest allows only letters, digits and underscores here.
                           return info.param == TestServer::Scheme::Http ? "Http" : "Https";
                         });

TEST_P(DownloadTest, WritesWholeBodyOn200) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},                                // an empty 200 still yields an (empty) file
      {"small", "hello, world\n"},
      {"large", RandomBytes(3 * 1024 * 1024 + 7, 1)},  // many buffers, odd tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve(std::string("/") + c.name, {.body = c.body});
    auto dest = dir_ / c.name;
    auto result = DownloadFile(server_.Url(std::string("/") + c.name), dest, client_);
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_FALSE(result.error) << ErrorText(result);
    // Asserted before the content is read, because for the empty body it is the existence of the
    // file that proves the download wrote one.
    ASSERT_TRUE(std::filesystem::exists(dest));
    EXPECT_EQ(test::ReadFile(dest), c.body);
  }
}

// The new body is shorter than the old file, so writing in place without truncating would leave a
// visible tail.
TEST_P(DownloadTest, ReplacesExistingFileOn200) {
  server_.Serve("/f", {.body = "new"});
  auto dest = dir_ / "f";
  test::WriteFile(dest, "old content that is longer");
  auto result = DownloadFile(server_.Url("/f"), dest, client_);
  EXPECT_FALSE(result.error) << ErrorText(result);
  EXPECT_EQ(test::ReadFile(dest), "new");
}

TEST_P(DownloadTest, NonOkStatusLeavesFileAlone) {
  // The text is the code and its reason phrase, as it appears at the end of the error.
  struct Case {
    int status;
    const char* statusText;
  };
  // 2xx other than 200 are failures too.
  const Case cases[] = {
      {404, "404 Not Found"}, {403, "403 Forbidden"}, {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"}, {201, "201 Created"}, {204, "204 No Content"},
      {206, "206 Partial Content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/s" + std::to_string(c.status);
    // The body must not end up in any file: it is the server's error page, not the content asked
    // for.
    server_.Serve(path, {.status = c.status, .body = "error page"});
    const std::string url = server_.Url(path);

    // Each status is tried on a destination that exists, which must keep its content, and on one
    // that does not, which must not appear.
    auto existing = dir_ / ("existing" + std::to_string(c.status));
    test::WriteFile(existing, "keep me");
    auto result = DownloadFile(url, existing, client_);
    EXPECT_EQ(result.statusCode, c.status);
    EXPECT_EQ(ErrorText(result), "bad status downloading " + url + ": " + c.statusText);
    EXPECT_EQ(test::ReadFile(existing), "keep me");

    auto missing = dir_ / ("missing" + std::to_string(c.status));
    EXPECT_EQ(DownloadFile(url, missing, client_).statusCode, c.status);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// The head arrived, so the status is 200 although the download failed; a caller that looked at the
// status alone would take it for a success. The text shows how nested errors are joined with ": ",
// and the missing parent folder is not created on the way.
TEST_P(DownloadTest, FileThatCannotBeCreated) {
  server_.Serve("/f", {.body = "data"});
  auto dest = dir_ / "no-such-folder" / "f";
  auto result = DownloadFile(server_.Url("/f"), dest, client_);
  EXPECT_EQ(result.statusCode, 200);
  EXPECT_EQ(ErrorText(result), "failed to create file " + dest.string() + ": open " + dest.string() +
                                   ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dest.parent_path()));
}

// Nothing half-written under the final name: a body that breaks off leaves neither a part of
// it there nor its temporary beside it, and an earlier copy stays as it was.
TEST_P(DownloadTest, BodyThatBreaksOffLeavesNoFileUnderTheFinalName) {
  const std::string sent = RandomBytes(1000, 2);
  // The head promises 5000 bytes, but the stream ends after four pieces of 250, so the client can
  // tell that 4000 are missing.
  server_.ServeStream("/broken", {.body = sent, .chunkSize = 250, .declaredLength = 5000});
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier copy" : "no earlier copy");
    auto dest = dir_ / (earlier ? "earlier" : "broken");
    if (earlier) test::WriteFile(dest, "an earlier copy");
    auto result = DownloadFile(server_.Url("/broken"), dest, client_);
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_TRUE(ErrorText(result).starts_with("failed to write to file " + dest.string() + ": "))
        << ErrorText(result);
    // The reason's wording is left open; what counts is that there is a cause and that it says
    // something.
    ASSERT_NE(result.error->cause(), nullptr);
    EXPECT_FALSE(result.error->cause()->text().empty());
    if (earlier) {
      EXPECT_EQ(test::ReadFile(dest), "an earlier copy");
    } else {
      EXPECT_FALSE(std::filesystem::exists(dest));
    }
  }
  // Listing the whole folder catches a temporary under whatever name it was given. The one file
  // left is the earlier copy from the second round.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"earlier"});
}

// A file that cannot grow is a write failure, whether the body fits the file's buffer (it fails
// only when flushed) or not, and nothing is left under either name.
TEST_P(DownloadTest, AFileThatCannotGrowIsAWriteFailure) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored, the
  // write fails with EFBIG instead, which is the "File too large" expected below.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
  // soft limit again afterwards.
  struct rlimit small = before;
  small.rlim_cur = 4;
  // With a limit of 4 bytes, 10 bytes can wait in a buffer until the flush, while 1 MiB has to be
  // written out on the way.
  for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    server_.Serve("/f", {.body = std::string(size, 'x')});
    const auto dest = dir_ / "f";
    // The limit holds for the whole process: only while the file is written.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = DownloadFile(server_.Url("/f"), dest, client_);
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_EQ(ErrorText(result),
              "failed to write to file " + dest.string() + ": write " + dest.string() + ": File too large");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
  ::signal(SIGXFSZ, oldHandler);
}

// The limit is on redirects followed, not on requests. Ten hops end at /target; with eleven, the
// first request and ten followed redirects make 11 requests, and the last answer is one redirect
// too many.
TEST_P(DownloadTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  server_.Serve("/target", {.body = "arrived"});
  server_.RedirectChain("/ten", 10, "/target");
  server_.RedirectChain("/eleven", 11, "/target");

  auto ok = DownloadFile(server_.Url("/ten"), dir_ / "ten", client_);
  EXPECT_EQ(ok.statusCode, 200);
  EXPECT_FALSE(ok.error) << ErrorText(ok);
  EXPECT_EQ(test::ReadFile(dir_ / "ten"), "arrived");
  EXPECT_EQ(server_.RequestCount("/ten"), 10u);

  auto dest = dir_ / "eleven";
  auto tooMany = DownloadFile(server_.Url("/eleven"), dest, client_);
  // The server did answer, but with redirects only; without a final response the status stays 0.
  EXPECT_EQ(tooMany.statusCode, 0);
  EXPECT_TRUE(ErrorText(tooMany).starts_with("failed to download from " + server_.Url("/eleven") + ": "))
      << ErrorText(tooMany);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_EQ(server_.RequestCount("/eleven"), 11u);
  // The single request came from the shorter chain; the longer one stopped before it got here.
  EXPECT_EQ(server_.RequestCount("/target"), 1u);
}

TEST_P(DownloadTest, RefusesSchemesOtherThanHttp) {
  auto secret = dir_ / "secret.txt";
  test::WriteFile(secret, "local file content");
  // The file exists and can be read, so a client that accepted the scheme would produce an output
  // file and be noticed. The other two addresses point to a loopback port, so nothing leaves the
  // machine.
  const std::string fileUrl = "file://" + secret.string();
  server_.RedirectChain("/to-file", 1, fileUrl);
  server_.RedirectChain("/to-ftp", 1, "ftp://127.0.0.1:1/x");
  server_.RedirectChain("/to-dict", 1, "dict://127.0.0.1:1/x");

  // Three cases reach the foreign scheme through a redirect, the last one names it directly; both
  // ways must end the same.
  for (const std::string& url :
       {server_.Url("/to-file"), server_.Url("/to-ftp"), server_.Url("/to-dict"), fileUrl}) {
    SCOPED_TRACE(url);
    auto dest = dir_ / "out";
    auto result = DownloadFile(url, dest, client_);
    EXPECT_EQ(result.statusCode, 0);
    EXPECT_TRUE(ErrorText(result).starts_with("failed to download from " + url + ": ")) << ErrorText(result);
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

TEST_P(DownloadTest, TimeLimitBeforeTheHeadMeansNoResponse) {
  server_.ServeStream("/late", {.body = "late", .delayBeforeHead = 3s});
  // 300 ms against a head that takes 3 s, so the limit strikes before there is any status to
  // report.
  HttpClient client(300ms, anchors_);
  auto dest = dir_ / "late";
  test::WriteFile(dest, "previous");
  auto result = DownloadFile(server_.Url("/late"), dest, client);
  EXPECT_EQ(result.statusCode, 0);
  EXPECT_TRUE(ErrorText(result).starts_with("failed to download from " + server_.Url("/late") + ": "))
      << ErrorText(result);
  EXPECT_EQ(test::ReadFile(dest), "previous");
}

TEST_P(DownloadTest, TimeLimitDuringTheBodyLeavesNoFile) {
  // The first piece goes out with the head; the rest would take far longer than the limit.
  const std::string body(10 * 100, 'b');
  // Ten pieces with 400 ms between them need about 3.6 s, well over the limit of 1 s.
  server_.ServeStream("/slow", {.body = body, .chunkSize = 100, .delayBetweenChunks = 400ms,
                                .declaredLength = body.size()});
  HttpClient client(1s, anchors_);
  auto dest = dir_ / "slow";
  auto result = DownloadFile(server_.Url("/slow"), dest, client);
  // The head came in time, so the code is kept, and the error speaks of writing the file, not of
  // reaching the server.
  EXPECT_EQ(result.statusCode, 200);
  EXPECT_TRUE(ErrorText(result).starts_with("failed to write to file " + dest.string() + ": "))
      << ErrorText(result);
  // Neither the part that arrived nor its temporary is left.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The pauses add up to roughly 300 ms, which a client with a limit of 0ns must sit out instead of
// ending at once.
TEST_P(DownloadTest, ClientWithoutLimitWaitsForSlowBody) {
  const std::string body(4 * 100, 'c');
  server_.ServeStream("/slow", {.body = body, .chunkSize = 100, .delayBetweenChunks = 100ms});
  HttpClient client(0ns, anchors_);
  auto result = DownloadFile(server_.Url("/slow"), dir_ / "slow", client);
  EXPECT_FALSE(result.error) << ErrorText(result);
  EXPECT_EQ(test::ReadFile(dir_ / "slow"), body);
}

// The saved file must hold the plain text, not the compressed bytes. The tail after the long run
// of one letter shows that decoding went on to the very end.
TEST_P(DownloadTest, GzipIsOfferedAndUndone) {
  const std::string text = std::string(5000, 'z') + "tail";
  server_.ServeGzip("/z", text);
  auto result = DownloadFile(server_.Url("/z"), dir_ / "z", client_);
  EXPECT_FALSE(result.error) << ErrorText(result);
  EXPECT_EQ(test::ReadFile(dir_ / "z"), text);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
}

// Thirty downloads share one client. The sizes run from 20000 to 20000 + 29 * 997 = 48913 bytes
// and each body has a seed of its own, so bytes that went to the wrong transfer change a length or
// a content.
TEST_P(DownloadTest, ConcurrentDownloadsThroughOneClient) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 5;
  std::vector<std::string> bodies;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    bodies.push_back(RandomBytes(20000 + static_cast<std::size_t>(i) * 997, static_cast<unsigned>(i)));
    server_.Serve("/c" + std::to_string(i), {.body = bodies.back()});
  }
  // Workers only count failures; the count is checked in the main thread after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest may be captured by
    // reference, as the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        // Gives each worker its own range of five: thread 2 with k = 3 takes number 13. No two
        // threads write the same file.
        int i = t * kPerThread + k;
        auto r = DownloadFile(server_.Url("/c" + std::to_string(i)), dir_ / ("c" + std::to_string(i)), client_);
        if (r.statusCode != 200 || r.error) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    EXPECT_EQ(test::ReadFile(dir_ / ("c" + std::to_string(i))), bodies[static_cast<std::size_t>(i)]) << i;
  }
}

TEST_P(DownloadTest, OneClientReusesItsConnection) {
  // A server of its own, since keep-alive has to be switched on, and therefore also a client that
  // trusts this server.
  TestServer server(GetParam(), 0, TestServer::KeepAlive::Yes);
  server.Serve("/a", {.body = "a"});
  server.Serve("/b", {.body = "b"});
  HttpClient client(0ns, {.caFile = server.CaFile().string(), .caDir = ""});
  ASSERT_FALSE(DownloadFile(server.Url("/a"), dir_ / "a", client).error);
  ASSERT_FALSE(DownloadFile(server.Url("/b"), dir_ / "b", client).error);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The port is the client's end of the TCP connection; the same one in both requests means that
  // the second did not open a new connection.
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
}

// DownloadFile does not retry by itself: the two failures planned on the server are used up by two
// calls, and the third gets the body. Repeating is up to the caller.
TEST_P(DownloadTest, RetriesSeeTheServerRecover) {
  server_.FailFirst("/flaky", 2, {.status = 503}, {.body = "finally"});
  auto dest = dir_ / "flaky";
  EXPECT_EQ(DownloadFile(server_.Url("/flaky"), dest, client_).statusCode, 503);
  EXPECT_EQ(DownloadFile(server_.Url("/flaky"), dest, client_).statusCode, 503);
  EXPECT_FALSE(std::filesystem::exists(dest));
  auto third = DownloadFile(server_.Url("/flaky"), dest, client_);
  EXPECT_EQ(third.statusCode, 200);
  EXPECT_EQ(test::ReadFile(dest), "finally");
}

TEST(DownloadFailureTest, UnreachableServerGivesStatusZero) {
  // Port 1 is privileged and unused, so the connection is refused.
  const std::string url = "http://127.0.0.1:1/gone";
  TempDir dir;
  auto dest = dir / "f";
  HttpClient client;
  auto result = DownloadFile(url, dest, client);
  EXPECT_EQ(result.statusCode, 0);
  ASSERT_TRUE(result.error);
  // message() is the outermost part alone, while text() elsewhere includes the causes; the
  // system's own wording is left open below.
  EXPECT_EQ(result.error->message(), "failed to download from " + url);
  ASSERT_NE(result.error->cause(), nullptr);
  EXPECT_FALSE(result.error->cause()->text().empty());
  EXPECT_FALSE(std::filesystem::exists(dest));
}

// Bad addresses come back as ordinary results, in the same form as a server that could not be
// reached, so callers need no separate check.
TEST(DownloadFailureTest, MalformedUrlGivesStatusZero) {
  TempDir dir;
  HttpClient client;
  for (const char* text : {"", "not a url", "http://"}) {
    const std::string url = text;
    SCOPED_TRACE(url);
    auto result = DownloadFile(url, dir / "f", client);
    EXPECT_EQ(result.statusCode, 0);
    EXPECT_TRUE(ErrorText(result).starts_with("failed to download from " + url + ": ")) << ErrorText(result);
  }
}

TEST(DownloadFailureTest, ProxyFromTheEnvironmentIsUsed) {
  // The loopback server plays the proxy: it receives the absolute address as request target.
  // The origin is a closed loopback port, so nothing leaves the machine if the proxy is ignored.
  TestServer proxy;
  const std::string origin = "http://127.0.0.1:1/via-proxy";
  proxy.Serve(origin, {.body = "proxied"});
  ScopedEnv httpProxy("http_proxy", proxy.BaseUrl());
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  TempDir dir;
  HttpClient client;
  auto result = DownloadFile(origin, dir / "f", client);
  EXPECT_EQ(result.statusCode, 200) << ErrorText(result);
  EXPECT_EQ(test::ReadFile(dir / "f"), "proxied");
  // Shows that the answer came through the proxy and that one request was enough.
  EXPECT_EQ(proxy.RequestCount(origin), 1u);
}

TEST(TlsTest, CertificateFromUnknownAuthorityIsRefused) {
  TestServer server(TestServer::Scheme::Https);
  server.Serve("/f", {.body = "secret"});
  TempDir dir;
  // A bundle that trusts some other authority, not the one that signed the server.
  auto otherCa = dir / "other-ca.pem";
  // A newly made authority: a valid bundle, so the refusal comes from the missing trust and not
  // from a file that cannot be read.
  test::WriteFile(otherCa, test::GenerateTestCertificate().caCertPem);
  HttpClient client(0ns, {.caFile = otherCa.string(), .caDir = ""});

  auto dest = dir / "f";
  auto result = DownloadFile(server.Url("/f"), dest, client);
  EXPECT_EQ(result.statusCode, 0);
  EXPECT_TRUE(ErrorText(result).starts_with("failed to download from " + server.Url("/f") + ": "))
      << ErrorText(result);
  EXPECT_FALSE(std::filesystem::exists(dest));
  // The handshake fails first, so the server does not even learn which path was wanted.
  EXPECT_EQ(server.RequestCount("/f"), 0u);
}

// A throw-away authority and a server certificate it signed, made by the openssl command line
// the way an operator's inspecting proxy gets its root: the leaf is made out to `altNames`.
test::TestCertificate OpensslCertificate(const TempDir& dir, const std::string& altNames) {
  // Throws because this function returns a value, where googletest's ASSERT macros cannot be used;
  // googletest reports the exception as a failure of the test, with the command's output.
  const auto run = [](const std::string& command) {
    auto done = test::RunCommand(command, true);
    if (done.exitCode != 0) throw std::runtime_error(command + ": " + done.output);
  };
  // The paths become part of a shell command line, so they are quoted.
  const auto q = [&dir](const char* name) { return test::ShellQuote(dir / name); };
  // The self-signed root comes first, since its key signs the server certificate in the last step.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + q("ca.key") +
      " -out " + q("ca.pem") + " -subj '/O=Example Inspection/CN=Inspecting Proxy Root'");
  // The subject is the same whatever altNames says; the tests use it to find the certificate in
  // the error text.
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + q("leaf.key") + " -out " +
      q("leaf.csr") + " -subj '/CN=files.example.test'");
  // The alternative names go in through an extension file at signing time; by default `openssl
  // x509 -req` does not carry extensions over from the request.
  test::WriteFile(dir / "ext.cnf", "subjectAltName=" + altNames + "\n");
  run("openssl x509 -req -days 2 -in " + q("leaf.csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
      " -CAcreateserial -extfile " + q("ext.cnf") + " -out " + q("leaf.pem"));
  // The server needs its own certificate and key, the clients the root certificate; the root's key
  // is not handed on.
  return {test::ReadFile(dir / "ca.pem"), test::ReadFile(dir / "leaf.pem"), test::ReadFile(dir / "leaf.key")};
}

TEST(TlsTest, RefusalNamesThePresentedCertificateAndTheBundleThatWouldTrustIt) {
  TempDir dir;
  // The certificate is valid for the address the client connects to, which leaves the unknown
  // issuer as the one reason for refusal.
  TestServer server(OpensslCertificate(dir, "IP:127.0.0.1"));
  server.Serve("/f", {.body = "secret"});
  // The authority of the usual loopback server: trusted, but not the one that signed this server.
  test::WriteFile(dir / "other-ca.pem", test::LoopbackCertificate().caCertPem);

  // Naming no bundle and naming one that holds another authority must lead to the same advice.
  for (const std::string& bundle : {std::string(), (dir / "other-ca.pem").string()}) {
    HttpClient client(0ns, {.caFile = bundle, .caDir = ""});
    auto result = DownloadFile(server.Url("/f"), dir / "f", client);
    EXPECT_EQ(result.statusCode, 0) << bundle;
    // Names are printed with the CN first, although the root was created with the O first. The
    // issuer appears twice: once as the reason, once as what the bundle has to contain.
    EXPECT_EQ(ErrorText(result),
              "failed to download from " + server.Url("/f") +
                  ": server certificate \"CN=files.example.test\" issued by \"CN=Inspecting Proxy Root,O=Example "
                  "Inspection\" not trusted (unable to get local issuer certificate); SSL_CERT_FILE must point to a "
                  "PEM bundle that holds \"CN=Inspecting Proxy Root,O=Example Inspection\"")
        << bundle;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_EQ(server.RequestCount("/f"), 0u);

  // The counter-check: the same server and path succeed once its authority is trusted, so nothing
  // else was wrong with the certificate.
  HttpClient trusting(0ns, {.caFile = server.CaFile().string(), .caDir = ""});
  auto accepted = DownloadFile(server.Url("/f"), dir / "f", trusting);
  EXPECT_EQ(accepted.statusCode, 200) << ErrorText(accepted);
  EXPECT_EQ(test::ReadFile(dir / "f"), "secret");
}

TEST(TlsTest, CertificateForAnotherHostIsRefusedBeforeAnyRequest) {
  TempDir dir;
  TestServer server(OpensslCertificate(dir, "DNS:files.example.test"));
  server.Serve("/f", {.body = "secret"});
  HttpClient client(0ns, {.caFile = server.CaFile().string(), .caDir = ""});

  auto result = DownloadFile(server.Url("/f"), dir / "f", client);
  EXPECT_EQ(result.statusCode, 0);
  EXPECT_TRUE(ErrorText(result).starts_with(
      "failed to download from " + server.Url("/f") +
      ": server certificate \"CN=files.example.test\" issued by \"CN=Inspecting Proxy Root,O=Example Inspection\" "
      "is not valid for this host: "))
      << ErrorText(result);
  EXPECT_EQ(server.RequestCount("/f"), 0u);
}

// A floor of 1 KiB/s over half a second stands in for the minute a real run waits.
const TransferFloor kShortFloor{.bytesPerSecond = 1024, .window = 500ms};

// Pins the default that the other tests replace with a shorter one. The text names both the rate
// and the window, so changing either shows up here.
TEST(TransferFloorTest, DefaultFloorIsOneKibPerSecondForAMinute) {
  EXPECT_EQ(StalledText(TransferFloor{}), "transfer stalled: less than 1 KiB/s for 60 s");
  EXPECT_EQ(HttpClient().transferFloor().window, 60s);
}

// With this floor a window of 500 ms needs about 512 bytes. The client has no time limit, so the
// floor alone can end these transfers.
TEST(TransferFloorTest, TransfersBelowTheFloorEndWithoutATimeLimit) {
  const std::string body(8192, 'x');
  struct Case {
    const char* what;
    StreamedResponse response;
    int status;  // 0: the head never came
  };
  // The 600 s pauses are far longer than the window. The trickle brings 16 bytes 20 times a
  // second, 320 bytes/s, so it stays below 1024 without ever falling silent; unstopped, its 512
  // pieces would take about 25 s.
  const Case cases[] = {
      {"silent after the head",
       {.body = body, .chunkSize = 1024, .delayBetweenChunks = 600s, .declaredLength = body.size()},
       200},
      {"trickling 16 bytes every 50 ms",
       {.body = body, .chunkSize = 16, .delayBetweenChunks = 50ms, .declaredLength = body.size()},
       200},
      {"silent before the head", {.body = body, .delayBeforeHead = 600s}, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TestServer server;
    server.ServeStream("/f", c.response);
    HttpClient client(0ns, {}, kShortFloor);
    auto result = DownloadFile(server.Url("/f"), dir / "f", client);
    EXPECT_EQ(result.statusCode, c.status) << c.what;
    // The stall is the same, but what it is wrapped in depends on whether the head had arrived, as
    // it does for other failures.
    const std::string wrapped = c.status == 0 ? "failed to download from " + server.Url("/f")
                                              : "failed to write to file " + (dir / "f").string();
    EXPECT_EQ(ErrorText(result), wrapped + ": transfer stalled: less than 1 KiB/s for 500 ms") << c.what;
  }
}

TEST(TransferFloorTest, SlowButSteadyTransferAboveTheFloorCompletes) {
  TempDir dir;
  TestServer server;
  // About 20 KiB/s for a whole second: slower than a window, faster than the floor.
  const std::string body = RandomBytes(20 * 1024, 7);
  // Twenty pieces of 1 KiB, 50 ms apart, spread over about two windows. Each window sees some 10
  // KiB where 512 bytes would do, so the floor must not strike merely because the transfer
  // outlasts it.
  server.ServeStream("/f", {.body = body, .chunkSize = 1024, .delayBetweenChunks = 50ms,
                            .declaredLength = body.size()});
  HttpClient client(0ns, {}, kShortFloor);
  auto result = DownloadFile(server.Url("/f"), dir / "f", client);
  EXPECT_EQ(result.statusCode, 200) << ErrorText(result);
  EXPECT_EQ(test::ReadFile(dir / "f"), body);
}

// Request fields are passed as complete "Name: value" lines after the time limit, and the quotes
// inside If-Range must arrive unchanged.
TEST(HttpGetTest, RequestFieldsAreSent) {
  TestServer server;
  server.Serve("/f", {.body = "whole"});
  HttpClient client;
  auto got = client.Get(
      server.Url("/f"), [](const HttpResponseInfo&) -> Status { return {}; },
      [](std::span<const char>) -> Status { return {}; }, 0ns, {"Range: bytes=3-", "If-Range: \"v1\""});
  EXPECT_FALSE(got.error);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=3-");
  EXPECT_EQ(server.Requests()[0].Header("If-Range"), "\"v1\"");
}

TEST(HttpGetTest, GivesFinalHeadBeforeTheBody) {
  TestServer server;
  server.Serve("/installer", {.body = "MZ-binary",
                              .headers = {{"Content-Disposition", "attachment; filename=\"setup.exe\""},
                                          {"X-Multi", "one"}, {"x-multi", "two"}}});
  // The two redirects have heads of their own, which must not reach the head callback.
  server.RedirectChain("/download", 2, "/installer", 301);

  HttpClient client;
  int heads = 0;
  std::string body;
  HttpResponseInfo seen;
  auto result = client.Get(
      server.Url("/download?id=7"),
      [&](const HttpResponseInfo& head) -> Status {
        // Counted to show that the callback runs once, for the final response, and not for each
        // redirect.
        ++heads;
        EXPECT_TRUE(body.empty()) << "head must come before the body";
        // Kept for the checks after the exchange, since the reference belongs to the call.
        seen = head;
        return {};
      },
      [&](std::span<const char> data) -> Status {
        body.append(data.data(), data.size());
        return {};
      });
  EXPECT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body, "MZ-binary");
  EXPECT_EQ(seen.statusCode, 200);
  EXPECT_EQ(seen.statusText, "200 OK");
  // The address after the redirects, without the query of the first request. The head and the
  // returned result must agree on it.
  EXPECT_EQ(seen.finalUrl, server.Url("/installer"));
  EXPECT_EQ(result.response.finalUrl, server.Url("/installer"));
  EXPECT_EQ(seen.headers.Get("content-disposition"), "attachment; filename=\"setup.exe\"");
  // A field sent twice arrives twice, in order, and a name matches in any letter case.
  std::vector<std::string> multi;
  for (const auto& [name, value] : seen.headers.Entries()) {
    if (text::EqualsIgnoreCase(name, "X-MULTI")) multi.push_back(value);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
  // For a repeated field, Get gives the first value; whoever needs the others has to go through
  // Entries.
  EXPECT_EQ(seen.headers.Get("X-MULTI"), "one");
  // Headers of the redirect responses are not mixed into the final head.
  EXPECT_FALSE(seen.headers.Get("Location"));
  EXPECT_FALSE(seen.headers.Get("Nonexistent"));
}

// An error from a callback comes back as it is, without a "failed to" wrapper, so the caller
// recognises its own reason. The status is still the one the server sent.
TEST(HttpGetTest, CallbackErrorsEndTheExchangeAndAreReturned) {
  TestServer server;
  server.Serve("/big", {.body = std::string(1 << 20, 'q')});
  HttpClient client;

  int bodyCalls = 0;
  auto refusedHead = client.Get(
      server.Url("/big"), [](const HttpResponseInfo&) -> Status { return Fail("not wanted"); },
      [&](std::span<const char>) -> Status {
        ++bodyCalls;
        return {};
      });
  ASSERT_TRUE(refusedHead.error);
  EXPECT_EQ(refusedHead.error->text(), "not wanted");
  EXPECT_EQ(refusedHead.response.statusCode, 200);
  // Once the head is refused, the body callback must not run at all.
  EXPECT_EQ(bodyCalls, 0);

  std::size_t received = 0;
  auto refusedBody = client.Get(
      server.Url("/big"), [](const HttpResponseInfo&) -> Status { return {}; },
      [&](std::span<const char> data) -> Status {
        received += data.size();
        return Fail("disk full");
      });
  ASSERT_TRUE(refusedBody.error);
  EXPECT_EQ(refusedBody.error->text(), "disk full");
  // Less than the full 1 MiB shows that the transfer stopped at the error instead of running on
  // with its data ignored.
  EXPECT_LT(received, std::size_t{1} << 20);

  // The pooled handle serves the next request normally.
  TempDir dir;
  auto again = DownloadFile(server.Url("/big"), dir / "big", client);
  EXPECT_FALSE(again.error) << ErrorText(again);
  EXPECT_EQ(std::filesystem::file_size(dir / "big"), std::size_t{1} << 20);
}

TEST(HttpGetTest, OneExchangeMayHaveATimeLimitOfItsOwn) {
  TestServer server;
  // 1.5 s lies between the limits used here: longer than 200 ms, shorter than 30 s.
  server.ServeStream("/late", {.body = "late", .delayBeforeHead = 1500ms});
  const auto keep = [](const HttpResponseInfo&) -> Status { return {}; };
  const auto drop = [](std::span<const char>) -> Status { return {}; };

  HttpClient unlimited;
  auto cut = unlimited.Get(server.Url("/late"), keep, drop, 200ms);
  EXPECT_EQ(cut.response.statusCode, 0);
  EXPECT_TRUE(cut.error);

  // The exchange's own limit replaces the client's, also when it is longer.
  HttpClient strict(200ms);
  auto waited = strict.Get(server.Url("/late"), keep, drop, 30s);
  EXPECT_FALSE(waited.error) << waited.error->text();
  EXPECT_EQ(waited.response.statusCode, 200);
  // The client's own limit still holds for its other exchanges.
  auto limited = strict.Get(server.Url("/late"), keep, drop);
  // Called without a fourth argument, so the 200 ms given to the constructor apply again; the 30 s
  // of the call before must not have stuck.
  EXPECT_EQ(limited.response.statusCode, 0);
}

TEST(TestServerTest, ServesFolderWithoutLeavingIt) {
  TempDir dir;
  // Lies beside the served folder, one level up, so a single step out of it would reach this file.
  test::WriteFile(dir / "secret.txt", "outside");
  test::WriteFile(dir / "public" / "sub" / "a.bin", "inside");
  TestServer server;
  server.ServeFolder("/files", dir / "public");

  HttpClient client;
  auto ok = DownloadFile(server.Url("/files/sub/a.bin?x=1"), dir / "a", client);
  EXPECT_FALSE(ok.error) << ErrorText(ok);
  EXPECT_EQ(test::ReadFile(dir / "a"), "inside");
  // Encoded dots pass the client untouched and are decoded by the server.
  for (const char* path : {"/files/%2e%2e/secret.txt", "/files/sub/missing.bin", "/files/", "/other"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(DownloadFile(server.Url(path), dir / "out", client).statusCode, 404);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));

  auto requests = server.Requests();
  // One success and four refusals; failed requests are recorded as well.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/files/sub/a.bin");
  EXPECT_EQ(requests[0].query, "x=1");
  // Recorded after decoding: `%2e%2e` has become `..`, which proves that the attempt reached the
  // server's own check.
  EXPECT_EQ(requests[1].path, "/files/../secret.txt");
  server.ClearRequests();
  EXPECT_TRUE(server.Requests().empty());
}

// A port of 127.0.0.1 that nobody listens on at the moment.
int FreeLoopbackPort() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname reads which one it was.
  // If a step fails the result stays 0, which the caller rejects.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // The kernel fills the port in network byte order.
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Takes the first executable in this order; without one, the test that needs it is skipped and
// does not fail.
std::optional<std::filesystem::path> FindNginx() {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / "nginx";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// HTTP/2 carries no reason phrase, so the status text must come from the code alone.
// Our loopback server speaks only HTTP/1.1; nginx serves HTTP/2 over TLS.
TEST(Http2Test, StatusTextHasReasonPhrase) {
  auto nginx = FindNginx();
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  // The shared certificate is written out as files, because the nginx configuration refers to it
  // by path.
  const auto& certificate = test::LoopbackCertificate();
  test::WriteFile(dir / "ca.pem", certificate.caCertPem);
  test::WriteFile(dir / "cert.pem", certificate.certPem);
  test::WriteFile(dir / "key.pem", certificate.keyPem);
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string d = dir.path().string();
  // {0} is the folder and {1} the port; doubled braces stand for single ones in the output. With
  // `daemon off` and `master_process off` nginx stays the very process spawned here, so its pid
  // can be stopped and waited for. The pid file, logs and temporary paths all point into the
  // folder, so no rights to the system's own folders are needed. The log format puts the protocol
  // right before the status, which the checks at the end search for.
  test::WriteFile(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format protocol '$server_protocol $status';
  access_log {0}/access.log protocol;
  client_body_temp_path {0}/tmp-body;
  proxy_temp_path {0}/tmp-proxy;
  fastcgi_temp_path {0}/tmp-fastcgi;
  uwsgi_temp_path {0}/tmp-uwsgi;
  scgi_temp_path {0}/tmp-scgi;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    location = /ok {{ return 200 "over h2"; }}
    location = /missing {{ return 404; }}
    location = /busy {{ return 429; }}
  }}
}}
)", d, port));

  // posix_spawn takes pointers to non-const char, so the arguments live in named strings whose
  // buffers last through the call.
  std::string program = nginx->string();
  std::string prefixFlag = "-p", prefix = d, confFlag = "-c", conf = d + "/nginx.conf";
  char* argv[] = {program.data(), prefixFlag.data(), prefix.data(), confFlag.data(), conf.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // Ends nginx on every way out, also when an ASSERT returns early. It is declared after dir and
  // so runs first, and the waitpid makes sure that nginx has gone before its folder is removed.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  HttpClient client(0ns, {.caFile = (dir / "ca.pem").string(), .caDir = ""});
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Wait until nginx accepts connections.
  DownloadResult ok;
  // Status 0 means no connection yet; any other status ends the wait. At most 100 pauses of 50 ms,
  // about 5 s in all.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ok = DownloadFile(base + "/ok", dir / "ok", client);
    if (ok.statusCode != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  // nginx's error log goes into the message, as it is the place where a bad configuration would be
  // explained.
  ASSERT_EQ(ok.statusCode, 200) << ErrorText(ok) << "\n" << test::ReadFile(dir / "error.log");
  EXPECT_EQ(test::ReadFile(dir / "ok"), "over h2");

  auto missing = DownloadFile(base + "/missing", dir / "missing", client);
  EXPECT_EQ(missing.statusCode, 404);
  EXPECT_EQ(ErrorText(missing), "bad status downloading " + base + "/missing: 404 Not Found");
  auto busy = DownloadFile(base + "/busy", dir / "busy", client);
  EXPECT_EQ(ErrorText(busy), "bad status downloading " + base + "/busy: 429 Too Many Requests");

  // nginx writes its access log line only after the answer has gone out.
  std::string accessLog;
  // The 429 request was the last one made, so the test waits for its line; by then the 404 line
  // looked for below should be there too.
  for (int attempt = 0; attempt < 100 && accessLog.find("HTTP/2.0 429") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(50ms);
    accessLog = test::ReadFile(dir / "access.log");
  }
  // Proves that HTTP/2 was really spoken. Over HTTP/1.1 the phrases checked above could have come
  // from the server.
  EXPECT_NE(accessLog.find("HTTP/2.0 404"), std::string::npos) << "not HTTP/2: " << accessLog;
}

TEST(HttpGetTest, ReasonPhrasesForHeadsWithoutOne) {
  struct Case {
    int code;
    const char* phrase;
  };
  // A code without a known phrase, such as 599, gives an empty string and no made-up text.
  const Case cases[] = {{200, "OK"}, {301, "Moved Permanently"}, {404, "Not Found"},
                        {429, "Too Many Requests"}, {502, "Bad Gateway"}, {599, ""}};
  for (const auto& c : cases) EXPECT_EQ(HttpReasonPhrase(c.code), c.phrase) << c.code;
}

}  // namespace
}  // namespace pelko::net
