#include "crypto/digest.h"

#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelko::crypto {
namespace {

using test::TempDir;

struct Vector {
  const char* name;
  std::string content;
  const char* sha1;
  const char* sha256;
};

// Published test vectors; the million 'a' spans many read buffers.
const Vector kVectors[] = {
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two-blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million-a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(DigestTest, KnownVectors) {
  TempDir dir;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto file = dir / v.name;
    test::WriteFile(file, v.content);
    auto sha1 = GenerateSHA1(file);
    auto sha256 = GenerateSHA256(file);
    ASSERT_TRUE(sha1) << sha1.error().text();
    ASSERT_TRUE(sha256) << sha256.error().text();
    EXPECT_EQ(*sha1, v.sha1);
    EXPECT_EQ(*sha256, v.sha256);

    // Fed in uneven pieces, the incremental form gives the same digests.
    auto h1 = Hasher::Sha1();
    auto h256 = Hasher::Sha256();
    std::string_view rest = v.content;
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      auto part = rest.substr(0, piece);
      h1.Update(part);
      h256.Update(part);
      rest.remove_prefix(part.size());
    }
    EXPECT_EQ(h1.HexDigest().value_or("error"), v.sha1);
    EXPECT_EQ(h256.HexDigest().value_or("error"), v.sha256);
  }
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

TEST(DigestTest, AgreesWithOpenssl) {
  TempDir dir;
  auto file = dir / "random.bin";
  std::mt19937 gen(7);
  std::string data(300 * 1024 + 13, '\0');
  for (auto& c : data) c = static_cast<char>(gen() & 0xff);
  test::WriteFile(file, data);
  for (const char* algorithm : {"sha1", "sha256"}) {
    SCOPED_TRACE(algorithm);
    // "openssl dgst -r" prints "<hex> *<file>".
    std::string out = RunCommand(std::string("openssl dgst -") + algorithm + " -r '" + file.string() + "'");
    ASSERT_FALSE(out.empty()) << "openssl not available";
    std::string expected = out.substr(0, out.find(' '));
    auto actual = std::string(algorithm) == "sha1" ? GenerateSHA1(file) : GenerateSHA256(file);
    ASSERT_TRUE(actual) << actual.error().text();
    EXPECT_EQ(*actual, expected);
  }
}

TEST(DigestTest, Errors) {
  TempDir dir;
  auto missing = dir / "missing.bin";
  for (auto generate : {&GenerateSHA1, &GenerateSHA256}) {
    auto result = generate(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "opening file: open " + missing.string() + ": No such file or directory");
  }
  // A folder opens but cannot be read.
  auto sha256 = GenerateSHA256(dir.path());
  ASSERT_FALSE(sha256);
  EXPECT_EQ(sha256.error().text(), "computing SHA256 hash: read " + dir.path().string() + ": Is a directory");
  auto sha1 = GenerateSHA1(dir.path());
  ASSERT_FALSE(sha1);
  EXPECT_EQ(sha1.error().text(), "computing SHA1 hash: read " + dir.path().string() + ": Is a directory");
}

TEST(DigestTest, HasherIsSpentAfterDigest) {
  auto hasher = Hasher::Sha256();
  hasher.Update("abc");
  ASSERT_TRUE(hasher.HexDigest());
  hasher.Update("more");
  EXPECT_FALSE(hasher.HexDigest());
}

}  // namespace
}  // namespace pelko::crypto
