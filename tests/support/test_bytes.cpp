/*
 * Makes repeatable test contents and hashes them.
 */
#include "support/test_bytes.h"

#include "crypto/digest.h"

namespace pelko::test {

std::string NumberedBytes(std::size_t size, unsigned salt) {
  std::string out(size, '\0');
  // Keeps bits 13 to 20 of the sum: with salt 0, i = 1 gives 2654435761 >> 13 = 324027, low byte
  // 187.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u + salt) >> 13);
  return out;
}

namespace {

std::string HexOf(crypto::Hasher hasher, std::string_view content) {
  hasher.Update(content);
  return hasher.HexDigest().value();
}

}  // namespace

std::string Sha1Of(std::string_view content) { return HexOf(crypto::Hasher::Sha1(), content); }
std::string Sha256Of(std::string_view content) { return HexOf(crypto::Hasher::Sha256(), content); }

}  // namespace pelko::test
