// d2i_RSAPrivateKey is the strict PKCS #1 parser; OpenSSL 3 lists it as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/signing.h"

#include <cerrno>
#include <cstdio>
#include <memory>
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

namespace pelko::crypto {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of the first OpenSSL error of the queue (the innermost one: the later entries
// only add "nested asn1 error" and the like), leaving the queue empty so that no stale error
// leaks into a later call.
std::string TakeOpenSslReason(const char* fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// Erases the key material this code copied out of the caller's text.
void Wipe(std::vector<unsigned char>& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

struct PemBlock {
  std::string Label;
  std::vector<unsigned char> Der;
  // The traditional form's "Proc-Type: 4,ENCRYPTED" header: the body is ciphertext.
  bool Encrypted = false;
};

constexpr const char* kEncryptedKeyText = "encrypted private keys are not supported, please decrypt the key first";

// Whether the headers of a PEM block (the lines between its BEGIN line and its body) say that
// the body is encrypted, as "openssl rsa -aes128" writes them.
bool SaysEncrypted(const char* header) {
  if (header == nullptr) return false;
  const std::string_view text(header);
  const auto type = text.find("Proc-Type:");
  return type != std::string_view::npos && text.find("ENCRYPTED", type) != std::string_view::npos;
}

// The first block that decodes; text around it is ignored, and a block whose body is not
// Base64 is passed over like any other text.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  for (;;) {
    std::size_t before = BIO_ctrl_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
      PemBlock block{name, std::vector<unsigned char>(data, data + length), SaysEncrypted(header)};
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_clear_free(data, static_cast<std::size_t>(length));
      ERR_clear_error();
      return block;
    }
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    std::size_t after = BIO_ctrl_pending(bio.get());
    if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || after == 0 || after == before) return std::nullopt;
  }
}

// OpenSSL's generic key decoders take PKCS #8 where PKCS #1 is asked for and the reverse;
// the two structure-specific parsers keep the label's promise. The PKCS #1 one is among the
// calls OpenSSL 3 marks deprecated, hence the suppression at the top of this file.
Result<PkeyPtr> ParsePkcs1(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (rsa == nullptr) return Fail("{}", TakeOpenSslReason("malformed key"));
  PkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return Fail("{}", TakeOpenSslReason("out of memory"));
  }
  if (p != der.data() + der.size()) return Fail("trailing data");
  return key;
}

Result<PkeyPtr> ParsePkcs8(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Fail("{}", TakeOpenSslReason("malformed key"));
  bool trailing = p != der.data() + der.size();
  PkeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Fail("{}", TakeOpenSslReason("unknown key algorithm"));
  if (trailing) return Fail("trailing data");
  return key;
}

Result<PkeyPtr> KeyFromBlock(PemBlock& block) {
  Result<PkeyPtr> key = Fail("no key");
  if (block.Encrypted) {
    // Its body would read as a malformed key ("header too long"), which sends the operator
    // looking for damage rather than for the passphrase.
    key = Fail("{}", kEncryptedKeyText);
  } else if (block.Label == "RSA PRIVATE KEY") {
    key = ParsePkcs1(block.Der);
    if (!key) key = Wrap(key.error(), "error parsing PKCS#1 private key");
  } else if (block.Label == "PRIVATE KEY") {
    key = ParsePkcs8(block.Der);
    if (!key) {
      key = Wrap(key.error(), "error parsing PKCS#8 private key");
    } else if (!EVP_PKEY_is_a(key->get(), "RSA")) {
      key = Fail("private key is not an RSA key");
    }
  } else if (block.Label == "ENCRYPTED PRIVATE KEY") {
    key = Fail("{}", kEncryptedKeyText);
  } else {
    key = Fail("unsupported private key type: {}", block.Label);
  }
  Wipe(block.Der);
  return key;
}

std::string Base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<PkeyPtr> LoadKey(std::string_view privateKeyData) {
  ERR_clear_error();
  auto block = FirstPemBlock(privateKeyData);
  if (!block) return Fail("failed to decode PEM private key");
  return KeyFromBlock(*block);
}

Result<std::vector<unsigned char>> Sign(EVP_PKEY* key, std::string_view content) {
  // PKCS #1 v1.5 is the RSA default padding; the digest is SHA-256 with its DigestInfo.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Fail("{}", TakeOpenSslReason("signing failed"));
  }
  std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size()) != 1) {
    return Fail("{}", TakeOpenSslReason("signing failed"));
  }
  signature.resize(length);
  return signature;
}

}  // namespace

Result<std::string> SignContent(std::string_view privateKeyData, std::string_view content) {
  auto key = LoadKey(privateKeyData);
  if (!key) return std::unexpected(key.error());
  auto signature = Sign(key->get(), content);
  if (!signature) return std::unexpected(signature.error());
  return Base64(*signature);
}

void WipeSecret(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Result<std::string> ReadSigningKeyText(const std::filesystem::path& path) {
  // A key file is a few kilobytes; the limit keeps a wrong path (a device, a huge file) from
  // being read whole.
  constexpr std::size_t kMaxKeyFile = std::size_t{1} << 20;
  constexpr std::size_t kPiece = 64 * 1024;
  // A key kept elsewhere and linked is the operator's choice; what is no regular file (a FIFO
  // that would hold the run, a device) is refused before it is read.
  auto opened = io::OpenRegularFile(path, io::FileUse::Read, io::FinalLink::Follow);
  if (!opened) return Fail("cannot read signing key {}: {}", path.string(), opened.error().message());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(*opened, &std::fclose);
  std::string text;
  // Room for the most that is read, up front: no reallocation leaves a copy of the key behind.
  text.reserve(kMaxKeyFile + kPiece);
  std::string buffer(kPiece, '\0');
  std::size_t got = 0;
  while (text.size() <= kMaxKeyFile && (got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    text.append(buffer.data(), got);
  }
  const bool failed = std::ferror(file.get()) != 0;
  const int err = errno;
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (failed) {
    WipeSecret(text);
    return Fail("cannot read signing key {}: {}", path.string(), io::SystemErrorText(err));
  }
  if (text.size() > kMaxKeyFile) {
    WipeSecret(text);
    return Fail("signing key {} is larger than 1 MiB", path.string());
  }
  return text;
}

Result<int> CheckSigningKey(const std::filesystem::path& path) {
  auto read = ReadSigningKeyText(path);
  if (!read) return std::unexpected(read.error());
  std::string& text = *read;
  auto key = LoadKey(text);
  WipeSecret(text);
  if (!key) return std::unexpected(key.error());
  if (auto signature = Sign(key->get(), ""); !signature) return std::unexpected(signature.error());
  return EVP_PKEY_get_bits(key->get());
}

}  // namespace pelko::crypto
