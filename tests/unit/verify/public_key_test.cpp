#include "verify/public_key.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "io/platform.h"
#include "support/signing_key.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace pelko::verify {
namespace {

namespace fs = std::filesystem;

// The verifier reads the key an operator names: a link to the key file is fine, anything that
// is no regular file is refused at once, a FIFO nobody writes to included, which would otherwise
// hold the verifier for good.
TEST(PublicKeyTest, OnlyARegularFileIsReadAsTheKey) {
  test::TestSigningKey key;
  test::TempDir dir;
  fs::create_directory(dir / "folder");
  const bool links = test::MakeSymlink(key.PublicKey(), dir / "linked.pem");
  const bool fifos = test::MakeFifo(dir / "key.fifo");
  struct Case {
    const char* what;
    fs::path path;
    std::string error;  // empty: loaded
    bool made = true;
  };
  const Case cases[] = {
      {"the key file", key.PublicKey(), ""},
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
