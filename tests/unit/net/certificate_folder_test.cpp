#include <span>
#include <string>

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko::net {
namespace {

std::string Fetch(HttpClient& client, const std::string& url) {
  std::string body;
  auto got = client.Get(
      url, [](const HttpResponseInfo&) -> Status { return {}; },
      [&](std::span<const char> data) -> Status {
        body.append(data.data(), data.size());
        return {};
      });
  EXPECT_FALSE(got.error) << got.error->text();
  return body;
}

// A certificate folder set in the environment must never stop requests, whatever TLS the build
// uses: on Windows, whose TLS has no such option, curl would refuse every request, plain ones too.
TEST(CertificateFolderTest, RequestsGoThroughWithAFolderSet) {
  test::TempDir dir;
  test::TestServer plain;
  plain.Serve("/a.bin", {.body = "plain"});
  HttpClient client(std::chrono::seconds(30), TrustAnchors{.caFile = "", .caDir = dir.path().string()});
  EXPECT_EQ(Fetch(client, plain.Url("/a.bin")), "plain");
}

}  // namespace
}  // namespace pelko::net
