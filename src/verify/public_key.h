#pragma once

// The receiving side of manifest signatures: an RSA public key and RSASSA-PKCS1-v1_5
// verification over SHA-256, the scheme the packer signs with.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace pelko::verify {

// An RSA public key read from a PEM file.
class PublicKey {
 public:
  // Reads the first PEM block of `path`: "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC
  // KEY" (PKCS #1). Errors name what is wrong: unreadable file, no PEM block, a private key
  // or another label, a damaged key, a key that is not RSA.
  static Result<PublicKey> Load(const std::filesystem::path& path);

  // Whether `signatureBase64` (standard Base64 with padding) is this key's signature of
  // `content`. Errors: "the signature is not Base64", "the signature does not match".
  Status Verify(std::string_view content, std::string_view signatureBase64) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace pelko::verify
