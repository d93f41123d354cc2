#include "crypto/signing.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace pelko::crypto {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// Keys made once by the openssl command line for the whole suite.
class SigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = ShellQuote(dir_->path()) + "/";
    const char* commands[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {d}pkcs8.pem",
        "openssl rsa -in {d}pkcs8.pem -traditional -out {d}pkcs1.pem",
        "openssl pkey -in {d}pkcs8.pem -pubout -out {d}public.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {d}ec8.pem",
        "openssl ec -in {d}ec8.pem -out {d}ec.pem",
        "openssl pkcs8 -topk8 -in {d}pkcs8.pem -passout pass:secret -out {d}encrypted.pem",
        "openssl rsa -in {d}pkcs8.pem -traditional -aes128 -passout pass:secret -out {d}encrypted1.pem",
        "openssl genrsa -out {d}weak.pem 1024",
    };
    for (std::string command : commands) {
      for (auto at = command.find("{d}"); at != std::string::npos; at = command.find("{d}")) command.replace(at, 3, d);
      auto run = RunCommand(command, true);
      ASSERT_EQ(run.exitCode, 0) << command << "\n" << run.output;
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string Key(const char* name) { return ReadFile(dir_->path() / name); }

  // The PEM text with one byte of its DER body changed: still Base64, no longer a key.
  static std::string Damaged(const std::string& pem) {
    auto begin = pem.find('\n') + 1;
    std::string out = pem;
    // Base64 of the DER header and version (bytes 0-5) stays; the length of the modulus is hit.
    out[begin + 10] = out[begin + 10] == 'A' ? 'B' : 'A';
    return out;
  }

  // openssl's verdict on `signature` (Base64) over `content` with the public key.
  static bool OpenSslVerifies(const std::string& content, const std::string& signature) {
    fs::path d = dir_->path();
    WriteFile(d / "content", content);
    WriteFile(d / "signature.b64", signature);
    auto run = RunCommand("openssl base64 -d -A -in " + ShellQuote(d / "signature.b64") + " -out " +
                              ShellQuote(d / "signature.bin") + " && openssl dgst -sha256 -verify " +
                              ShellQuote(d / "public.pem") + " -signature " + ShellQuote(d / "signature.bin") + " " +
                              ShellQuote(d / "content"),
                          true);
    return run.exitCode == 0 && run.output == "Verified OK\n";
  }

  static inline std::unique_ptr<TempDir> dir_;
};

TEST_F(SigningTest, SignsWithPkcs1AndPkcs8RsaKeys) {
  const std::string content = "schema_version: 1\nhash_sha256: abc\n";
  for (const char* name : {"pkcs1.pem", "pkcs8.pem"}) {
    SCOPED_TRACE(name);
    auto signature = SignContent(Key(name), content);
    ASSERT_TRUE(signature.has_value()) << signature.error().text();
    EXPECT_EQ(signature->size(), 344u);
    EXPECT_EQ(signature->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_TRUE(OpenSslVerifies(content, *signature));
    EXPECT_FALSE(OpenSslVerifies(content + " ", *signature)) << "the oracle must reject other bytes";
  }
}

TEST_F(SigningTest, IsDeterministicIgnoresTextBeforeTheBlockAndSignsEmptyContent) {
  std::string key = Key("pkcs1.pem");
  auto once = SignContent(key, "same bytes");
  auto twice = SignContent(key, "same bytes");
  auto commented = SignContent("# deployment signing key\nnot base64 at all\n" + key, "same bytes");
  ASSERT_TRUE(once && twice && commented);
  EXPECT_EQ(*once, *twice);
  EXPECT_EQ(*once, *commented);
  // Both labels of the same key give the same signature.
  EXPECT_EQ(*once, SignContent(Key("pkcs8.pem"), "same bytes").value_or(""));

  auto empty = SignContent(key, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(OpenSslVerifies("", *empty));
}

TEST_F(SigningTest, RefusesWhatIsNotAnRsaPrivateKey) {
  std::string pkcs8 = Key("pkcs8.pem");
  std::string pkcs8Body = pkcs8.substr(pkcs8.find('\n') + 1, pkcs8.find("-----END") - pkcs8.find('\n') - 1);
  std::string pkcs1 = Key("pkcs1.pem");
  std::string pkcs1Body = pkcs1.substr(pkcs1.find('\n') + 1, pkcs1.find("-----END") - pkcs1.find('\n') - 1);
  struct Case {
    const char* what;
    std::string key;
    std::string error;  // exact, or the prefix when it ends with ": "
  } cases[] = {
      {"empty key text", "", "failed to decode PEM private key"},
      {"no PEM block", "just some text\n", "failed to decode PEM private key"},
      {"body not Base64", "-----BEGIN RSA PRIVATE KEY-----\n@@@@\n-----END RSA PRIVATE KEY-----\n",
       "failed to decode PEM private key"},
      {"public key", Key("public.pem"), "unsupported private key type: PUBLIC KEY"},
      {"EC key in PKCS #8", Key("ec8.pem"), "private key is not an RSA key"},
      {"EC key in its own format", Key("ec.pem"), "unsupported private key type: EC PRIVATE KEY"},
      {"encrypted PKCS #8", Key("encrypted.pem"),
       "encrypted private keys are not supported, please decrypt the key first"},
      // The traditional form keeps the PKCS #1 label and says so in its headers.
      {"encrypted PKCS #1", Key("encrypted1.pem"),
       "encrypted private keys are not supported, please decrypt the key first"},
      {"damaged PKCS #1 body", Damaged(Key("pkcs1.pem")), "error parsing PKCS#1 private key: "},
      {"damaged PKCS #8 body", Damaged(pkcs8), "error parsing PKCS#8 private key: "},
      {"PKCS #8 body under the PKCS #1 label",
       "-----BEGIN RSA PRIVATE KEY-----\n" + pkcs8Body + "-----END RSA PRIVATE KEY-----\n",
       "error parsing PKCS#1 private key: "},
      {"PKCS #1 body under the PKCS #8 label", "-----BEGIN PRIVATE KEY-----\n" + pkcs1Body + "-----END PRIVATE KEY-----\n",
       "error parsing PKCS#8 private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = SignContent(c.key, "content");
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().text();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_GT(text.size(), c.error.size()) << "the parser's reason is missing";
    } else {
      EXPECT_EQ(text, c.error);
    }
    // No key material in the message.
    EXPECT_EQ(text.find(pkcs8Body.substr(0, 20)), std::string::npos);
  }
}

// The check made once at the start of a packing run: what the key file is, read once.
TEST_F(SigningTest, CheckSigningKeyTellsTheKeySizeOrWhyItCannotSign) {
  const fs::path d = dir_->path();
  struct Case {
    const char* what;
    fs::path path;
    int bits;           // when the key can sign
    std::string error;  // otherwise
  } cases[] = {
      {"PKCS #1", d / "pkcs1.pem", 2048, ""},
      {"PKCS #8", d / "pkcs8.pem", 2048, ""},
      {"1024-bit key", d / "weak.pem", 1024, ""},
      {"missing file", d / "absent.pem", 0, "cannot read signing key " + (d / "absent.pem").string() +
                                                ": No such file or directory"},
      {"a folder", d, 0, "cannot read signing key " + d.string() + ": Is a directory"},
      {"endless device", "/dev/zero", 0, "cannot read signing key /dev/zero: not a regular file"},
      // Nobody writes to it: reading would hold the run for good.
      {"a FIFO", d / "key.fifo", 0, "cannot read signing key " + (d / "key.fifo").string() + ": not a regular file"},
      {"a link to a key, as operators keep keys", d / "linked.pem", 2048, ""},
      {"encrypted", d / "encrypted.pem", 0, "encrypted private keys are not supported, please decrypt the key first"},
      {"EC key", d / "ec8.pem", 0, "private key is not an RSA key"},
      {"public key", d / "public.pem", 0, "unsupported private key type: PUBLIC KEY"},
  };
  ASSERT_TRUE(test::MakeFifo(d / "key.fifo"));
  ASSERT_TRUE(test::MakeSymlink(d / "pkcs8.pem", d / "linked.pem"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<int> bits = std::unexpected(Fault("not run"));
    ASSERT_TRUE(test::EndsWithoutWaitingOn(d / "key.fifo", [&] { bits = CheckSigningKey(c.path); }));
    if (c.error.empty()) {
      ASSERT_TRUE(bits.has_value()) << bits.error().text();
      EXPECT_EQ(*bits, c.bits);
    } else {
      ASSERT_FALSE(bits.has_value());
      EXPECT_EQ(bits.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelko::crypto
