// The built binary against a store served over TLS by an authority the system does not know, as
// behind an inspecting proxy: refused with the names the operator needs, accepted once
// SSL_CERT_FILE holds that authority.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::ProcessResult;

const fs::path kSourceDir = PELKO_SOURCE_DIR;
const fs::path kTool = test::ProgramUnderTest("PELKO_TEST_TOOL", PELKO_TOOL_BINARY);

TEST(TlsRunTest, AnUntrustedStoreIsNamedAndTheSameRunSucceedsWithSslCertFile) {
  test::TempDir dir;
  test::TestServer server(test::TestServer::Scheme::Https);
  const fs::path store = dir / "store";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  ProcessResult generated = test::RunProcess(
      "/usr/bin/python3",
      {(kSourceDir / "tools/make_sample_store.py").string(), "--base-url", server.BaseUrl(), "--out", store.string()},
      dir.path(), std::nullopt);
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  server.ServeFolder("/", store);
  // A bundle that holds some other authority, so the system's own bundle cannot decide the outcome.
  test::WriteFile(dir / "other.pem", test::GenerateTestCertificate().caCertPem);

  // A folder of certificates set for other programs: used where the TLS library reads one, left
  // aside with a warning on Windows, and never a reason for a request to fail.
  const fs::path certificateFolder = dir / "certs";
  fs::create_directories(certificateFolder);
  const auto run = [&](const fs::path& bundle) {
    return test::RunProcess(kTool,
                            {"--get-system-patch", "--input-file",
                             (kSourceDir / "tools/sample-filters-manual.csv").string()},
                            work, "\n",
                            {{"PELKO_RESOURCE_STORE_URL", server.BaseUrl()},
                             {"PELKO_PACKAGE_STORE_URL", server.BaseUrl() + "/sample-bucket"},
                             {"SSL_CERT_FILE", bundle.string()},
                             {"SSL_CERT_DIR", certificateFolder.string()}});
  };

  ProcessResult refused = run(dir / "other.pem");
  EXPECT_EQ(refused.exitCode, 1);
  const std::string console = test::StripHeaders(refused.out);
  const std::string authority = "\"CN=Loopback Test Authority ";
  EXPECT_THAT(console, HasSubstr("[ERROR] Failed to download latest daily_sdk_resource_metadata.json: failed to "
                                 "download from " + server.BaseUrl()));
  EXPECT_THAT(console, HasSubstr(": server certificate \"CN=127.0.0.1\" issued by " + authority));
  EXPECT_THAT(console, HasSubstr("SSL_CERT_FILE must point to a PEM bundle that holds " + authority));
  EXPECT_TRUE(server.Requests().empty());

  ProcessResult accepted = run(server.CaFile());
  EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
  EXPECT_THAT(test::StripHeaders(accepted.out), HasSubstr("[INFO] Process completed."));
  const bool folderWarned = accepted.out.find("SSL_CERT_DIR is not used on Windows") != std::string::npos;
  EXPECT_EQ(folderWarned, test::WindowsUnderTest());
  EXPECT_FALSE(server.Requests().empty());
}

}  // namespace
}  // namespace pelko
