#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace pelko::crypto {

// An incremental SHA-1 or SHA-256 computation, for hashing data while it streams past.
class Hasher {
 public:
  // A fresh SHA-1 computation.
  static Hasher Sha1();
  // A fresh SHA-256 computation.
  static Hasher Sha256();

  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  // Feeds the next bytes.
  void Update(std::string_view data);
  // Ends the computation: the digest as lower-case hexadecimal (40 characters for SHA-1,
  // 64 for SHA-256). The hasher cannot be fed afterwards.
  Result<std::string> HexDigest();

 private:
  enum class Algorithm { Sha1, Sha256 };
  explicit Hasher(Algorithm algorithm);
  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

// Lower-case hexadecimal SHA-256 of the whole content of `filePath`, read in fixed-size pieces.
// Errors: "opening file: ..." and "computing SHA256 hash: ...".
Result<std::string> GenerateSHA256(const std::filesystem::path& filePath);

// Lower-case hexadecimal SHA-1 of the whole content of `filePath`, read in fixed-size pieces.
// Errors: "opening file: ..." and "computing SHA1 hash: ...".
Result<std::string> GenerateSHA1(const std::filesystem::path& filePath);

// `bytes` as two lower-case hexadecimal digits each, most significant nibble first.
std::string HexEncode(std::string_view bytes);

}  // namespace pelko::crypto
