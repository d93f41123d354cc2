// d2i_RSAPublicKey is the PKCS #1 public-key parser; OpenSSL 3 lists it as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "verify/public_key.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "io/platform.h"

namespace pelko::verify {
namespace {

// A PEM file is a few kilobytes; anything far larger is not a key.
constexpr std::size_t kMaxKeyFile = 1 << 20;

// Lets a unique_ptr release the digest context on whichever return Verify takes.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard Base64 with padding: whole quads, padding only at the end.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  // Text wrapped with line breaks is refused too: a newline fails here through the length or below
  // as a character outside the alphabet.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // "QUI=" has padding 1: the decoder writes 3 bytes and the resize leaves the 2 that carry data.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // EVP_DecodeBlock by itself skips white space around the text, so the alphabet is checked first.
  // An '=' before the counted padding fails here as well: in "A===" the padding is 2 and the '='
  // at index 1 is refused.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(text[i])) return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes, so n is a multiple of 3 until the padding is taken
  // off.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Takes the oldest queued error, the one nearest the cause, and empties the queue so that the next
// operation starts clean. OpenSSL may know no text for a code, hence the second use of the
// fallback.
std::string OpenSslReason(const char* fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  return reason != nullptr ? reason : fallback;
}

}  // namespace

// Defined here because the header only forward-declares the key type.
void PublicKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<PublicKey> PublicKey::Load(const std::filesystem::path& path) {
  // Never waiting on a FIFO or reading a device: only a regular file can be a key file.
  auto opened = io::OpenRegularFile(path, io::FileUse::Read, io::FinalLink::Follow);
  if (!opened) return Fail("cannot read {}: {}", path.string(), opened.error().message());
  std::FILE* file = *opened;
  // At most this many bytes are read. A failed read leaves an empty text, which then counts as
  // holding no PEM block.
  std::string text(kMaxKeyFile, '\0');
  std::size_t got = std::fread(text.data(), 1, text.size(), file);
  std::fclose(file);
  text.resize(got);

  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the reason
  // for this key.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return Fail("{} holds no PEM block", path.string());
  }
  // The three buffers belong to OpenSSL's allocator; they are copied first, so the returns below
  // have nothing to free.
  std::string label = name;
  std::vector<unsigned char> der(data, data + length);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  EVP_PKEY* key = nullptr;
  // The d2i functions advance the pointer they are given, so they get a copy.
  const unsigned char* p = der.data();
  if (label == "PUBLIC KEY") {
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  } else if (label == "RSA PUBLIC KEY") {
    if (RSA* rsa = d2i_RSAPublicKey(nullptr, &p, static_cast<long>(der.size())); rsa != nullptr) {
      key = EVP_PKEY_new();
      // A successful assign hands rsa over to key. Freeing rsa is therefore right only when the
      // assign did not happen.
      if (key == nullptr || EVP_PKEY_assign_RSA(key, rsa) != 1) {
        RSA_free(rsa);
        EVP_PKEY_free(key);
        key = nullptr;
      }
    }
  } else if (label.ends_with("PRIVATE KEY")) {
    return Fail("{} holds a private key; give the public key (openssl rsa -in key.pem -pubout)",
                       path.string());
  } else {
    return Fail("{} holds a \"{}\" block, not a public key", path.string(), label);
  }
  if (key == nullptr) return Fail("{}: damaged public key: {}", path.string(), OpenSslReason("malformed key"));
  PublicKey result;
  // Ownership is taken before the type check, so that its error return frees the key too.
  result.key_ = std::shared_ptr<evp_pkey_st>(key, Free{});
  // A "PUBLIC KEY" block can carry other algorithms, such as EC, and still parse.
  if (!EVP_PKEY_is_a(key, "RSA")) {
    return Fail("{} holds a {} key, not an RSA key", path.string(), EVP_PKEY_get0_type_name(key));
  }
  return result;
}

Status PublicKey::Verify(std::string_view content, std::string_view signatureBase64) const {
  auto signature = DecodeBase64(signatureBase64);
  if (!signature) return Fail("the signature is not Base64");
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // PKCS #1 v1.5 is the RSA default padding.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return Fail("verification could not start: {}", OpenSslReason("unknown"));
  }
  // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so
  // anything but 1 is refused.
  int rc = EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(content.data()), content.size());
  ERR_clear_error();
  if (rc != 1) return Fail("the signature does not match");
  return {};
}

}  // namespace pelko::verify
