#include "verify/verifier_run.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packaging/package_groups.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"
#include "utils/digest.h"
#include "utils/zip_writer.h"

namespace pelko::verify {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

constexpr const char* kStamp = "20250114T090000Z";

PackingClock FixedClock() {
  return [] { return std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 14} + std::chrono::hours(9); };
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Replaces one byte of `path` found by the bytes `near` (a piece of content known to be
// stored verbatim), as a bit error in transfer would.
void FlipByteNear(const fs::path& path, const std::string& near) {
  std::string bytes = ReadFile(path);
  std::size_t at = bytes.find(near);
  ASSERT_NE(at, std::string::npos) << "content not stored verbatim in " << path;
  bytes[at + near.size() / 2] ^= 0x01;
  WriteFile(path, bytes);
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The key pairs of all tests: making RSA keys takes a moment.
struct Keys {
  test::TestSigningKey signer;
  test::TestSigningKey other;
};
Keys& TestKeys() {
  static Keys keys;
  return keys;
}

RunResult Verify(const std::vector<std::string>& args) {
  RunResult r;
  VerifierIo io{[&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; }};
  r.code = runVerifier(args, io);
  return r;
}

// Patch folders in a temporary folder, packages made from them by the real packing code
// (per-patch archives by ZipFolder, packages by makePackages), and the verifier run on them.
class Workbench {
 public:
  Workbench() {
    installer_ = RandomBytes(300 * 1024, 7);
    WriteFile(dir_ / "windows" / "1103" / "abc" / "windows10.0-kb5000001-x64.msu", installer_);
    WriteFile(dir_ / "windows" / "1103" / "abc" / "metadata.json", "{\"kb\": 5000001}\n");
    WriteFile(dir_ / "windows" / "1103" / "def" / "setup.exe", "small installer");
  }

  // The per-patch archive of patch folder `id`, as packing makes it, with its entry;
  // `damage` changes the archive before its size and digest are taken.
  PatchZip Patch(const std::string& id, std::int64_t kb, const std::function<void(const fs::path&)>& damage = {}) {
    fs::path zip = dir_ / "zips" / ("kb" + std::to_string(kb) + "_" + id + ".zip");
    fs::create_directories(zip.parent_path());
    EXPECT_TRUE(utils::ZipFolder(dir_ / "windows" / "1103" / id, zip).has_value());
    if (damage) damage(zip);
    PatchZip z;
    z.Path = zip.string();
    z.Name = zip.filename().string();
    z.Size = static_cast<std::int64_t>(fs::file_size(zip));
    z.OSYmlEntry.Size = z.Size;
    z.OSYmlEntry.HashSHA256 = makeNode(utils::GenerateSHA256(zip).value());
    z.OSYmlEntry.Name = makeNode(z.Name);
    z.OSYmlEntry.Location = makeNode("windows/1103/" + id);
    z.OSYmlEntry.KBID = kb;
    z.OSYmlEntry.AnalogID = makeNode(id);
    z.OSYmlEntry.Title = makeNode("Update \"" + id + "\"");
    return z;
  }

  std::vector<PatchZip> TwoPatches() { return {Patch("abc", 5000001), Patch("def", 5000002)}; }

  void Pack(const std::vector<PatchZip>& zips, const fs::path& key) {
    makePackages(zips, Packages(), PackageFlow::System, key, FixedClock());
    ASSERT_TRUE(fs::exists(Manifest())) << log_.Console();
  }
  void PackSigned() { Pack(TwoPatches(), TestKeys().signer.Key()); }

  fs::path Dir() const { return dir_.path(); }
  fs::path Packages() const { return dir_ / "packages" / "system"; }
  fs::path Manifest() const {
    return Packages() / kStamp / (std::string("os_patches_package_1_") + kStamp + ".yml");
  }
  fs::path Archive() const { return fs::path(Manifest()).replace_extension(".zip"); }
  const std::string& Installer() const { return installer_; }

  static fs::path PublicKey() { return TestKeys().signer.PublicKey(); }
  std::vector<std::string> ArgsForAll() const { return {"--public-key", PublicKey().string(), Packages().string()}; }

 private:
  TempDir dir_;
  LogCapture log_{dir_ / "logs"};
  std::string installer_;
};

class VerifierTest : public ::testing::Test {
 protected:
  Workbench bench_;
};

TEST_F(VerifierTest, AGoodPackagePassesEveryCheckAndIsLeftAsItWas) {
  Workbench& b = bench_;
  b.PackSigned();
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
  for (const auto& e : fs::recursive_directory_iterator(b.Packages())) {
    if (e.is_regular_file()) before[e.path()] = {utils::GenerateSHA256(e.path()).value(), e.last_write_time()};
  }

  RunResult r = Verify(b.ArgsForAll());
  EXPECT_EQ(r.code, 0) << r.out;
  std::string archive = b.Archive().filename().string();
  for (std::string line : {std::string("  OK       signature: verified\n"),
                           "  OK       package archive " + archive + ": " +
                               std::to_string(fs::file_size(b.Archive())) + " bytes, SHA-256 as listed\n",
                           std::string("  OK       member kb5000001_abc.zip: "),
                           std::string("  OK       inner archive kb5000001_abc.zip: 2 entries, CRC-32 of each read\n"),
                           std::string("  OK       inner archive kb5000002_def.zip: 1 entries, CRC-32 of each read\n"),
                           "VERDICT OK: " + b.Manifest().string() + "\n",
                           std::string("1 package(s) passed, 0 did not\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  std::map<fs::path, std::pair<std::string, fs::file_time_type>> after;
  for (const auto& e : fs::recursive_directory_iterator(b.Packages())) {
    if (e.is_regular_file()) after[e.path()] = {utils::GenerateSHA256(e.path()).value(), e.last_write_time()};
  }
  EXPECT_EQ(before, after);
}

TEST_F(VerifierTest, AManifestWithCrlfLineEndsOrNamedDirectlyStillVerifies) {
  Workbench& b = bench_;
  b.PackSigned();
  std::string crlf;
  for (char c : ReadFile(b.Manifest())) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  WriteFile(b.Manifest(), crlf);
  RunResult r = Verify({"--public-key=" + b.PublicKey().string(), b.Manifest().string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("VERDICT OK: "), std::string::npos) << r.out;
}

// Every kind of damage or tampering gives its own named line, exit code 1, and never "OK" as
// the verdict.
TEST_F(VerifierTest, EachBadInputIsNamedOnItsOwnLine) {
  struct Case {
    const char* what;
    std::function<void(Workbench&)> make;
    std::function<std::vector<std::string>(Workbench&)> args;
    std::vector<std::string> lines;
  };
  auto defaultArgs = [](Workbench& t) { return t.ArgsForAll(); };
  auto signedPackage = [](Workbench& t) { t.PackSigned(); };
  std::vector<Case> cases = {
      {"truncated package archive",
       [&](Workbench& t) {
         signedPackage(t);
         fs::resize_file(t.Archive(), fs::file_size(t.Archive()) / 2);
       },
       defaultArgs,
       {"FAILED   package archive os_patches_package_1_20250114T090000Z.zip: SHA-256 ",
        "FAILED   package archive os_patches_package_1_20250114T090000Z.zip: not a ZIP archive, or cut short",
        "FAILED   listed kb5000001_abc.zip: not in the package archive"}},
      {"a byte flipped in transfer inside an inner archive",
       [&](Workbench& t) {
         signedPackage(t);
         FlipByteNear(t.Archive(), t.Installer().substr(100000, 64));
       },
       defaultArgs,
       {"FAILED   member kb5000001_abc.zip: CRC-32 does not match (the data is damaged)",
        "FAILED   package archive os_patches_package_1_20250114T090000Z.zip: SHA-256 "}},
      {"an inner archive damaged before it was packed and signed",
       [&](Workbench& t) {
         std::string near = t.Installer().substr(200000, 64);
         t.Pack({t.Patch("abc", 5000001, [&](const fs::path& zip) { FlipByteNear(zip, near); }),
                 t.Patch("def", 5000002)},
                TestKeys().signer.Key());
       },
       defaultArgs,
       {"FAILED   inner archive kb5000001_abc.zip: entry windows10.0-kb5000001-x64.msu: CRC-32 does not match"}},
      {"an edited signature line",
       [&](Workbench& t) {
         signedPackage(t);
         std::string m = ReadFile(t.Manifest());
         std::size_t at = m.rfind("signature: ") + 20;
         m[at] = m[at] == 'A' ? 'B' : 'A';
         WriteFile(t.Manifest(), m);
       },
       defaultArgs,
       {"FAILED   signature: the signature does not match (the manifest was changed, or signed with another key)"}},
      {"a signature line that is not Base64",
       [&](Workbench& t) {
         signedPackage(t);
         std::string m = ReadFile(t.Manifest());
         WriteFile(t.Manifest(), m.substr(0, m.rfind("signature: ")) + "signature: not*base64\n");
       },
       defaultArgs,
       {"FAILED   signature: the signature is not Base64"}},
      {"an edited title",
       [&](Workbench& t) {
         signedPackage(t);
         std::string m = ReadFile(t.Manifest());
         m.replace(m.find("Update"), 6, "Upgrade");
         WriteFile(t.Manifest(), m);
       },
       defaultArgs,
       {"FAILED   signature: the signature does not match"}},
      {"the signature line removed",
       [&](Workbench& t) {
         signedPackage(t);
         std::string m = ReadFile(t.Manifest());
         WriteFile(t.Manifest(), m.substr(0, m.rfind("signature: ")));
       },
       defaultArgs,
       {"FAILED   signature: the manifest does not end with a \"signature:\" line"}},
      {"signed with another key",
       [&](Workbench& t) { t.Pack(t.TwoPatches(), TestKeys().other.Key()); },
       defaultArgs,
       {"FAILED   signature: the signature does not match"}},
      {"made without a signing key",
       [&](Workbench& t) { t.Pack(t.TwoPatches(), t.Dir() / "no-such-key.pem"); },
       defaultArgs,
       {"UNSIGNED signature: ERROR, the package was made without a usable signing key",
        "VERDICT UNSIGNED: ", "0 package(s) passed, 1 did not"}},
      {"a listed file absent from the package archive",
       [&](Workbench& t) {
         // A directory in the list is skipped by the archive writer but still listed.
         std::vector<PatchZip> zips = t.TwoPatches();
         PatchZip gone = zips[1];
         fs::create_directories(t.Dir() / "gone.zip");
         gone.Path = (t.Dir() / "gone.zip").string();
         gone.OSYmlEntry.Name = makeNode("gone.zip");
         zips.push_back(gone);
         t.Pack(zips, TestKeys().signer.Key());
       },
       defaultArgs,
       {"FAILED   listed gone.zip: not in the package archive"}},
      {"an extra file in the package archive",
       [&](Workbench& t) {
         std::vector<PatchZip> zips = t.TwoPatches();
         t.Pack(zips, TestKeys().signer.Key());
         WriteFile(t.Dir() / "zips" / "payload.exe", "not listed");
         ASSERT_TRUE(utils::ZipFiles({zips[0].Path, zips[1].Path, t.Dir() / "zips" / "payload.exe"}, t.Archive()));
       },
       defaultArgs,
       {"FAILED   member payload.exe: in the package archive but not listed in the manifest"}},
      {"a member of another size than listed",
       [&](Workbench& t) {
         std::vector<PatchZip> zips = t.TwoPatches();
         zips[1].OSYmlEntry.Size += 1;
         t.Pack(zips, TestKeys().signer.Key());
       },
       defaultArgs,
       {"FAILED   member kb5000002_def.zip: "}},
      {"a manifest that is not one",
       [&](Workbench& t) { WriteFile(t.Dir() / "notes" / "notes.yml", "owner: me\n"); },
       [](Workbench& t) {
         return std::vector<std::string>{"--public-key", t.PublicKey().string(), (t.Dir() / "notes").string()};
       },
       {"FAILED   manifest: not a package manifest: line 1: unknown key owner"}},
      {"the package archive missing",
       [&](Workbench& t) {
         signedPackage(t);
         fs::remove(t.Archive());
       },
       defaultArgs,
       {"FAILED   package archive os_patches_package_1_20250114T090000Z.zip: does not exist"}},
      {"a public key that is not RSA",
       [&](Workbench& t) {
         signedPackage(t);
         ASSERT_EQ(RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                                  ShellQuote(t.Dir() / "ec.pem") + " && openssl pkey -in " + ShellQuote(t.Dir() / "ec.pem") +
                                  " -pubout -out " + ShellQuote(t.Dir() / "ec.pub.pem"),
                              true)
                       .exitCode,
                   0);
       },
       [](Workbench& t) {
         return std::vector<std::string>{"--public-key", (t.Dir() / "ec.pub.pem").string(), t.Packages().string()};
       },
       {"FAILED   public key: ", "ec.pub.pem holds a EC key, not an RSA key"}},
      {"the private key given as the public key",
       signedPackage,
       [](Workbench& t) {
         return std::vector<std::string>{"--public-key", TestKeys().signer.Key().string(), t.Packages().string()};
       },
       {"FAILED   public key: ", "holds a private key"}},
      {"a public key file that does not exist",
       signedPackage,
       [](Workbench& t) {
         return std::vector<std::string>{"--public-key", (t.Dir() / "none.pem").string(), t.Packages().string()};
       },
       {"FAILED   public key: cannot read "}},
      {"a path that does not exist",
       signedPackage,
       [](Workbench& t) {
         return std::vector<std::string>{"--public-key", t.PublicKey().string(), (t.Dir() / "nope").string()};
       },
       {"FAILED   ", "nope: does not exist"}},
      {"a folder without manifests",
       [](Workbench& t) { fs::create_directories(t.Dir() / "empty"); },
       [](Workbench& t) {
         return std::vector<std::string>{"--public-key", t.PublicKey().string(), (t.Dir() / "empty").string()};
       },
       {"empty: no package manifest (*.yml) in this folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workbench bench;
    c.make(bench);
    RunResult r = Verify(c.args(bench));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("VERDICT OK"), std::string::npos) << r.out;
  }
}

TEST_F(VerifierTest, CommandLineMistakesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "--public-key <pem> is required"},
      {{"packages"}, "--public-key <pem> is required"},
      {{"--public-key", "k.pem"}, "name at least one package folder or manifest"},
      {{"packages", "--public-key"}, "option --public-key needs a value"},
      {{"--public-key=", "packages"}, "option --public-key needs a file name"},
      {{"--bogus", "packages"}, "unknown option: --bogus"},
      {{"--version=1"}, "option --version takes no value"},
  };
  for (const auto& c : cases) {
    RunResult r = Verify(c.args);
    EXPECT_EQ(r.code, 2) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'pelko-verify-package --help'."), std::string::npos) << r.err;
  }
  RunResult help = Verify({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: pelko-verify-package --public-key <pem>"), std::string::npos) << help.out;
  RunResult version = Verify({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "pelko-verify-package version: 1.0.9\n");
}

// The built program, from outside: its exit codes are what scripts rely on.
TEST_F(VerifierTest, TheProgramExitsWithZeroOneOrTwo) {
  Workbench& b = bench_;
  b.PackSigned();
  auto run = [&](const std::vector<std::string>& args) {
    return test::RunProcess(PELKO_VERIFY_BINARY, args, b.Dir(), std::nullopt);
  };
  auto good = run({"--public-key", b.PublicKey().string(), b.Packages().string()});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("VERDICT OK"), std::string::npos);

  FlipByteNear(b.Archive(), b.Installer().substr(150000, 64));
  auto bad = run({"--public-key", b.PublicKey().string(), b.Packages().string()});
  EXPECT_EQ(bad.exitCode, 1) << bad.out;
  EXPECT_NE(bad.out.find("VERDICT FAILED"), std::string::npos) << bad.out;

  auto usage = run({"--public-key"});
  EXPECT_EQ(usage.exitCode, 2) << usage.err;
}

}  // namespace
}  // namespace pelko::verify
