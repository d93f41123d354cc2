#pragma once

#include <filesystem>

#include "support/temp_dir.h"

namespace pelko::test {

// An RSA key pair made by the openssl command line: a PKCS #1 private key and its PEM
// public key, in a folder of their own. Throws when openssl fails.
class TestSigningKey {
 public:
  TestSigningKey();

  std::filesystem::path Key() const { return dir_ / "key.pem"; }
  std::filesystem::path PublicKey() const { return dir_ / "public.pem"; }

 private:
  TempDir dir_;
};

}  // namespace pelko::test
