#include "verify/public_key.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "io/platform.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace pelko::verify {
namespace {

namespace fs = std::filesystem;

// A public key is no secret; written out here, so no program is needed to make one.
constexpr char kPublicKey[] = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA43dOryeKrTB9LE8o410z
BYGmL5pqMba/Dz4ZmrKJxCgUQqIhmAi/QUBqCjf/ITpI6dlo261hjeNccKncUKWW
IMG3nhMYc6EFq/9lZ/PWCueTj6fC8kIXHx2CMbInawv7kf9dwilqCLiYQv+RzLZ5
OYBiDxUbGEGcLR2UPNw13y/4878CPAyD/ByAtgeSMkfL68V0VT/IX9ypkmV3PGWf
2jBWpvPPzKBS2BpLwJp/LMz1gMTw1ZIOyteznu/o4bQfEcKBnF8INKoxm1vLBuQo
6sk51bhrNd7Jh+Yc9+HJhYIJuU5aQIEEdY95ZzoGdWTkNCP92k797d2zypZ4cHAT
DQIDAQAB
-----END PUBLIC KEY-----
)";

// The verifier reads the key an operator names: a link to the key file is fine, anything that
// is no regular file is refused at once, a FIFO nobody writes to included, which would otherwise
// hold the verifier for good.
TEST(PublicKeyTest, OnlyARegularFileIsReadAsTheKey) {
  test::TempDir dir;
  test::WriteFile(dir / "public.pem", kPublicKey);
  fs::create_directory(dir / "folder");
  const bool links = test::MakeSymlink(dir / "public.pem", dir / "linked.pem");
  const bool fifos = test::MakeFifo(dir / "key.fifo");
  struct Case {
    const char* what;
    fs::path path;
    std::string error;  // empty: loaded
    bool made = true;
  };
  const Case cases[] = {
      {"the key file", dir / "public.pem", ""},
      {"a link to it", dir / "linked.pem", "", links},
      {"a FIFO", dir / "key.fifo", "cannot read " + (dir / "key.fifo").string() + ": not a regular file", fifos},
#ifndef _WIN32
      {"an endless device", "/dev/zero", "cannot read /dev/zero: not a regular file"},
      {"a folder", dir / "folder", "cannot read " + (dir / "folder").string() + ": " + io::SystemErrorText(EISDIR)},
#endif
      {"nothing", dir / "absent.pem",
       "cannot read " + (dir / "absent.pem").string() + ": " + io::SystemErrorText(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.made) continue;
    Result<PublicKey> loaded = std::unexpected(Fault("not run"));
    ASSERT_TRUE(test::EndsWithoutWaitingOn(dir / "key.fifo", [&] { loaded = PublicKey::Load(c.path); }));
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelko::verify
