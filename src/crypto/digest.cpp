#include "crypto/digest.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "io/platform.h"

namespace pelko::crypto {

namespace {

constexpr std::size_t kReadBufferSize = 1 << 16;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<std::string> DigestFile(const std::filesystem::path& filePath, Hasher hasher,
                               std::string_view algorithmLabel) {
  const std::string path = filePath.string();
  std::unique_ptr<std::FILE, FileCloser> file(io::OpenFile(filePath, "rb"));
  if (!file) {
    return Wrap(Fault(fmt::format("open {}: {}", path, io::SystemErrorText(errno))), "opening file");
  }
  std::vector<char> buffer(kReadBufferSize);
  while (true) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) hasher.Update(std::string_view(buffer.data(), n));
    if (n < buffer.size()) {
      if (std::ferror(file.get())) {
        return Wrap(Fault(fmt::format("read {}: {}", path, io::SystemErrorText(errno))),
                    "computing {} hash", algorithmLabel);
      }
      break;
    }
  }
  auto digest = hasher.HexDigest();
  if (!digest) return Wrap(digest.error(), "computing {} hash", algorithmLabel);
  return digest;
}

}  // namespace

Hasher::Hasher(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  const EVP_MD* md = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
  failed_ = EVP_DigestInit_ex(ctx_, md, nullptr) != 1;
}

Hasher Hasher::Sha1() { return Hasher(Algorithm::Sha1); }
Hasher Hasher::Sha256() { return Hasher(Algorithm::Sha256); }

Hasher::Hasher(Hasher&& other) noexcept : ctx_(other.ctx_), failed_(other.failed_) {
  other.ctx_ = nullptr;
}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    failed_ = other.failed_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::Update(std::string_view data) {
  if (failed_ || ctx_ == nullptr || data.empty()) return;
  failed_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1;
}

Result<std::string> Hasher::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ctx_ == nullptr || failed_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) {
    failed_ = true;
    return Fail("digest computation failed");
  }
  // Finished: further Update calls must not touch a finalised context.
  failed_ = true;
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> GenerateSHA256(const std::filesystem::path& filePath) {
  return DigestFile(filePath, Hasher::Sha256(), "SHA256");
}

Result<std::string> GenerateSHA1(const std::filesystem::path& filePath) {
  return DigestFile(filePath, Hasher::Sha1(), "SHA1");
}

}  // namespace pelko::crypto
