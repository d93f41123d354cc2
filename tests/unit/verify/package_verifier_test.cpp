/*
 * Runs the package verifier end to end, comparing its exit code and report lines with what was
 * done to the package. A Workbench lays out patch folders, zips them and packs them with the real
 * packing code under a fixed clock and a test key; a test damages or changes something before or
 * after that step, then calls Verify. The moment of the change decides which check must notice:
 * before packing, the digests and the signature still agree and only the content checks can
 * object, while after it the outer checks do. Packages that the packing code would not produce are
 * forged entry by entry. The last tests cover the command line, in the process and through the
 * built program.
 */
#include "verify/verifier_run.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/zip_writer.h"
#include "crypto/digest.h"
#include "download/office_config.h"
#include "download/office_package.h"
#include "packaging/package_groups.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"
#include "support/zip_forge.h"
#include "text/json_writer.h"

namespace pelko::verify {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// The same instant as FixedClock gives, in the form the packing code puts into folder and file
// names. The two must change together, along with the names written out in the expected lines, or
// the tests look for a manifest that is not there.
constexpr const char* kStamp = "20250114T090000Z";

// Gives 14 January 2025, 09:00 UTC on every call.
PackingClock FixedClock() {
  return [] { return std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 14} + std::chrono::hours(9); };
}

// The C++ standard fixes the sequence of mt19937, so a size and a seed give the same bytes on
// every platform. Tests rely on that to compute a digest again without keeping the content: size
// 300 * 1024 and seed 7 is the installer of patch abc. Such bytes do not compress, which lets
// FlipByteNear find them unchanged inside an archive.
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
  // If the archive had compressed the content, there would be nothing to flip. The assertion
  // leaves only this function; the caller goes on, with the test already marked as failed.
  ASSERT_NE(at, std::string::npos) << "content not stored verbatim in " << path;
  // Flipping the lowest bit always changes the byte and never the length, so sizes still agree and
  // only checksums can notice. With a piece of 64 bytes, the byte hit is the one at offset 32
  // within it.
  bytes[at + near.size() / 2] ^= 0x01;
  WriteFile(path, bytes);
}

struct RunResult {
  // A value that is none of the expected exit codes 0, 1 and 2.
  int code = -1;
  std::string out;
  std::string err;
};

// The key pairs of all tests: making RSA keys takes a moment.
struct Keys {
  // Signs the packages that should verify; its public half is what Workbench::PublicKey hands to
  // the verifier.
  test::TestSigningKey signer;
  // Signs with a valid key that does not belong to that public key.
  test::TestSigningKey other;
};
// The static is built on the first call and shared by all later ones, so a test that needs no key
// does not pay for making them.
Keys& TestKeys() {
  static Keys keys;
  return keys;
}

// Runs the verifier inside the test process and collects its two output streams separately. The
// arguments start after the program name. The callbacks refer to the local result, which is fine
// because they are used only while runVerifier is running.
RunResult Verify(const std::vector<std::string>& args) {
  RunResult r;
  VerifierIo io{[&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; }};
  r.code = runVerifier(args, io);
  return r;
}

std::string Sha1Of(std::string_view bytes) {
  auto h = crypto::Hasher::Sha1();
  h.Update(bytes);
  return h.HexDigest().value();
}
std::string Sha256Of(std::string_view bytes) {
  auto h = crypto::Hasher::Sha256();
  h.Update(bytes);
  return h.HexDigest().value();
}

// Changes the ASCII letters a to z only, independent of the locale; the digits of a hexadecimal
// digest stay as they are.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// An Office record as the lookup hands it to the Office download.
ThirdPartyPatchDetail OfficeRecord(const std::string& product, const std::string& channel, const std::string& version,
                                   const std::string& architecture, const std::string& language) {
  // The parameters are what the cases vary, and the archive name, config.xml and the names of the
  // data files follow from them. The rest is fixed, with ID 301 matching the analog id that AppZip
  // puts into the manifest.
  ThirdPartyPatchDetail record;
  record.ProductName = product;
  record.Title = product;
  record.ReleaseDate = "09/10/2024";
  record.Signature = "3029";
  record.ID = 301;
  record.LatestVersion = version;
  record.Channel = channel;
  record.ProductReleaseID = "ProPlus2021Volume";
  record.ExcludeApps = "Groove,Lync";
  record.Architecture = architecture;
  record.Language = language;
  return record;
}

// Patch folders in a temporary folder, as the download steps leave them (the installer and
// metadata.json beside it), packages made from them by the real packing code (per-patch
// archives by ZipFolder, packages by makePackages), and the verifier run on them.
class Workbench {
 public:
  // Every bench starts with two good system patches. The installer of abc is 307200 bytes of
  // random content, large enough to flip bytes at chosen offsets; that of def is a text of 15
  // bytes. Tests that change these folders do so before packing.
  Workbench() {
    installer_ = RandomBytes(300 * 1024, 7);
    SystemPatch("abc", 5000001, "windows10.0-kb5000001-x64.msu", installer_);
    SystemPatch("def", 5000002, "setup.exe", "small installer");
  }

  fs::path PatchDir(const std::string& id) const { return dir_ / "windows" / "1103" / id; }
  // Replaces the whole metadata.json, so a test passes the complete object with its changes, not
  // just the changed keys.
  void WriteMetadata(const std::string& id, const text::JsonObject& meta) const {
    WriteFile(PatchDir(id) / "metadata.json", meta.Render());
  }

  // A system patch folder; gives its metadata.json for a test to change and write again.
  text::JsonObject SystemPatch(const std::string& id, std::int64_t kb, const std::string& name,
                                const std::string& bytes) const {
    // Size and digests are computed from the same bytes as are written, so the folder is
    // consistent until a test overwrites one side. The object returned is separate from the file:
    // a change to it has no effect until it goes through WriteMetadata.
    WriteFile(PatchDir(id) / name, bytes);
    text::JsonObject meta;
    meta.Set("filename", name)
        .Set("kb_id", kb)
        .Set("last_updated", "2025-01-14T09:00:00Z")
        .Set("release_date", std::int64_t{1736812800})
        .Set("sha1", Sha1Of(bytes))
        .Set("sha256", Sha256Of(bytes))
        .Set("size", static_cast<std::int64_t>(bytes.size()))
        .Set("tag", "");
    WriteMetadata(id, meta);
    return meta;
  }

  // An application patch folder.
  text::JsonObject AppPatch(const std::string& id, const std::string& name, const std::string& bytes) const {
    // Unlike a system patch this lists no sha1 and no kb_id, so the report for it speaks of
    // SHA-256 alone.
    WriteFile(PatchDir(id) / name, bytes);
    text::JsonObject meta;
    meta.Set("filename", name)
        .Set("last_updated", "2025-01-14T09:00:00Z")
        .Set("latest_version", "2.1")
        .Set("sha256", Sha256Of(bytes))
        .Set("size", static_cast<std::int64_t>(bytes.size()));
    WriteMetadata(id, meta);
    return meta;
  }

  // An Office package folder as the Office download builds it: the deployment tool, config.xml
  // from the real writer and the source files the file list names (laid out as the sample
  // store's lists lay them out) zipped into the Office archive, then the Office form of
  // metadata.json. `alter` changes the working folder before it is zipped. Gives the Office
  // archive's name.
  std::string OfficePatch(const std::string& id, const ThirdPartyPatchDetail& record,
                          const std::function<void(const fs::path&)>& alter = {}) const {
    // The working folder lies outside the patch folder, so that only the finished archive and
    // metadata.json end up in the package.
    const fs::path work = dir_ / "office-work" / id;
    const std::string& v = record.LatestVersion;
    // The edition appears in two spellings within the file names: a 32-bit record gives v32_ and
    // i320.cab for the cabinets but x86 for the streams; any other architecture gives 64 and x64.
    const std::string bits = record.Architecture == "32-bit" ? "32" : "64";
    const std::string arch = bits == "32" ? "x86" : "x64";
    const std::string language = officeLanguage(record.Language);
    WriteFile(work / "setup.exe", RandomBytes(12288, 3));
    WriteFile(work / "config.xml", RenderOfficeConfig(officeConfigValues(record)));
    // Four files of 8192 bytes make the 32768 bytes that the expected Office data lines mention.
    // Together with setup.exe and config.xml they are the six entries of the archive.
    for (const std::string& file :
         {"Office/Data/v" + bits + "_" + v + ".cab", "Office/Data/" + v + "/i" + bits + "0.cab",
          "Office/Data/" + v + "/stream." + arch + ".x-none.dat",
          "Office/Data/" + v + "/stream." + arch + "." + language + ".dat"}) {
      WriteFile(work / file, RandomBytes(8192, static_cast<unsigned>(file.size())));
    }
    // Runs when the folder is complete and before the archive exists. Size and digest in
    // metadata.json are taken from the altered archive, so it passes as an installer and only the
    // checks of its Office content can fail.
    if (alter) alter(work);
    const std::string zipName = officeZipName(record);
    fs::create_directories(PatchDir(id));
    // An expectation, not an assertion, since a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(archive::ZipFolder(work, PatchDir(id) / zipName).has_value());
    const std::string zip = ReadFile(PatchDir(id) / zipName);
    text::JsonObject meta;
    meta.Set("analog_id", record.ID)
        .Set("architecture", record.Architecture)
        .Set("channel", record.Channel)
        .Set("exclude_apps", record.ExcludeApps)
        .Set("filename", zipName)
        .Set("language", record.Language)
        .Set("last_updated", "2025-01-14T09:00:00Z")
        .Set("latest_version", record.LatestVersion)
        .Set("product_id", record.ProductReleaseID)
        .Set("product_name", record.ProductName)
        .Set("release_date", std::int64_t{1725926400})
        .Set("sha256", Sha256Of(zip))
        .Set("signature", record.Signature)
        .Set("size", static_cast<std::int64_t>(zip.size()));
    WriteMetadata(id, meta);
    return zipName;
  }

  // The per-patch archive of patch folder `id`, as packing makes it, with its entry;
  // `damage` changes the archive before its size and digest are taken.
  PatchZip Patch(const std::string& id, std::int64_t kb, const std::function<void(const fs::path&)>& damage = {}) {
    PatchZip z = Zip(id, "kb" + std::to_string(kb) + "_" + id + ".zip", damage);
    // Size and digest are read from the file after any damage was done, so the manifest describes
    // the damaged archive correctly and the outer checks pass.
    z.OSYmlEntry.Size = z.Size;
    z.OSYmlEntry.HashSHA256 = makeNode(crypto::GenerateSHA256(z.Path).value());
    z.OSYmlEntry.Name = makeNode(z.Name);
    z.OSYmlEntry.Location = makeNode("windows/1103/" + id);
    z.OSYmlEntry.KBID = kb;
    z.OSYmlEntry.AnalogID = makeNode(id);
    // The quotes in the title make the manifest writer escape them, so a package that verifies
    // also proves that reading.
    z.OSYmlEntry.Title = makeNode("Update \"" + id + "\"");
    return z;
  }

  // The same for an application patch folder.
  PatchZip AppZip(const std::string& id, const std::string& zipName) {
    // Takes no damage function; a test that wants a bad application patch changes the patch folder
    // first.
    PatchZip z = Zip(id, zipName, {});
    z.AppYmlEntry.Size = z.Size;
    z.AppYmlEntry.HashSHA256 = makeNode(crypto::GenerateSHA256(z.Path).value());
    z.AppYmlEntry.Name = makeNode(z.Name);
    z.AppYmlEntry.Location = makeNode("windows/" + id);
    z.AppYmlEntry.AnalogID = 301;
    z.AppYmlEntry.Title = makeNode("Patch " + id);
    z.AppYmlEntry.ProductName = makeNode("Product " + id);
    return z;
  }

  // Zips the folders anew on each call, so it picks up whatever a test changed in them before, and
  // not what it changes afterwards.
  std::vector<PatchZip> TwoPatches() { return {Patch("abc", 5000001), Patch("def", 5000002)}; }

  void Pack(const std::vector<PatchZip>& zips, const fs::path& key, PackageFlow flow = PackageFlow::System) {
    // Has to come first: Packages, Manifest and Archive all choose their path by this field, and
    // the call below already uses it.
    flow_ = flow;
    makePackages(zips, Packages(), flow, key, FixedClock());
    // The result is judged by the manifest's existence, with the captured log as the message. A
    // key that cannot be used does not fail here, as the package is then still written, marked
    // unsigned.
    ASSERT_TRUE(fs::exists(Manifest())) << log_.Console();
  }
  void PackSigned() { Pack(TwoPatches(), TestKeys().signer.Key()); }

  fs::path Dir() const { return dir_.path(); }
  fs::path Packages() const { return dir_ / "packages" / (flow_ == PackageFlow::System ? "system" : "app"); }
  fs::path Manifest() const {
    // For the system flow this gives
    // packages/system/20250114T090000Z/os_patches_package_1_20250114T090000Z.yml below the
    // temporary folder. It names one package, the one a test's few patches make.
    return Packages() / kStamp /
           ((flow_ == PackageFlow::System ? "os_patches_package_1_" : "app_patches_package_1_") + std::string(kStamp) +
            ".yml");
  }
  // The archive differs from its manifest in the extension only. The copy is needed because
  // replace_extension changes the path it is called on.
  fs::path Archive() const { return fs::path(Manifest()).replace_extension(".zip"); }
  const std::string& Installer() const { return installer_; }

  // Static, so the tests with forged packages can use the key without a bench.
  static fs::path PublicKey() { return TestKeys().signer.PublicKey(); }
  // Names the folder, not a manifest, which leaves it to the verifier to find the manifests below
  // it.
  std::vector<std::string> ArgsForAll() const { return {"--public-key", PublicKey().string(), Packages().string()}; }

 private:
  PatchZip Zip(const std::string& id, const std::string& zipName, const std::function<void(const fs::path&)>& damage) {
    fs::path zip = dir_ / "zips" / zipName;
    fs::create_directories(zip.parent_path());
    EXPECT_TRUE(archive::ZipFolder(PatchDir(id), zip).has_value());
    // Before the size is taken below, and before the callers compute the digest.
    if (damage) damage(zip);
    PatchZip z;
    z.Path = zip.string();
    z.Name = zip.filename().string();
    z.Size = static_cast<std::int64_t>(fs::file_size(zip));
    return z;
  }

  // Declared first because log_ below is built from its path. Members are destroyed in reverse
  // order, so the log capture ends before the folder goes.
  TempDir dir_;
  LogCapture log_{dir_ / "logs"};
  std::string installer_;
  PackageFlow flow_ = PackageFlow::System;
};

class VerifierTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees another's files. The tests
  // driven by a table make a further bench per case for the same reason.
  Workbench bench_;
};

TEST_F(VerifierTest, AGoodPackagePassesEveryCheckAndIsLeftAsItWas) {
  Workbench& b = bench_;
  b.PackSigned();
  // Maps each file to its digest and its last write time. Comparing the whole map at the end also
  // catches a file that was added or removed, and the time catches one rewritten with the same
  // bytes.
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
  for (const auto& e : fs::recursive_directory_iterator(b.Packages())) {
    if (e.is_regular_file()) before[e.path()] = {crypto::GenerateSHA256(e.path()).value(), e.last_write_time()};
  }

  RunResult r = Verify(b.ArgsForAll());
  EXPECT_EQ(r.code, 0) << r.out;
  std::string archive = b.Archive().filename().string();
  // The leading blanks and the line feed at the end pin the full form of a line where it is given
  // in full. Two entries per inner archive are the installer and metadata.json; 307200 and 15
  // bytes are the sizes set by the constructor.
  for (std::string line : {std::string("  OK       signature: verified\n"),
                           "  OK       package archive " + archive + ": " +
                               std::to_string(fs::file_size(b.Archive())) + " bytes, SHA-256 as listed\n",
                           std::string("  OK       member kb5000001_abc.zip: "),
                           std::string("  OK       inner archive kb5000001_abc.zip: 2 entries, CRC-32 of each read\n"),
                           std::string("  OK       inner archive kb5000002_def.zip: 2 entries, CRC-32 of each read\n"),
                           std::string("  OK       installer kb5000001_abc.zip/windows10.0-kb5000001-x64.msu: 307200 "
                                       "bytes, SHA-1 and SHA-256 as listed in metadata.json\n"),
                           std::string("  OK       installer kb5000002_def.zip/setup.exe: 15 bytes, SHA-1 and SHA-256 "
                                       "as listed in metadata.json\n"),
                           "VERDICT OK: " + b.Manifest().string() + "\n",
                           std::string("1 package(s) passed, 0 did not\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  std::map<fs::path, std::pair<std::string, fs::file_time_type>> after;
  for (const auto& e : fs::recursive_directory_iterator(b.Packages())) {
    if (e.is_regular_file()) after[e.path()] = {crypto::GenerateSHA256(e.path()).value(), e.last_write_time()};
  }
  EXPECT_EQ(before, after);
}

TEST_F(VerifierTest, AManifestWithCrlfLineEndsOrNamedDirectlyStillVerifies) {
  Workbench& b = bench_;
  b.PackSigned();
  std::string crlf;
  // Every LF becomes CRLF, as a copy through Windows may do. The signed bytes are the form with
  // LF, so the verifier has to undo this before it checks the signature.
  for (char c : ReadFile(b.Manifest())) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  WriteFile(b.Manifest(), crlf);
  // Covers two more forms of the call at once: the key joined to its option by an equals sign, and
  // a manifest given in place of the folder.
  RunResult r = Verify({"--public-key=" + b.PublicKey().string(), b.Manifest().string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("VERDICT OK: "), std::string::npos) << r.out;
}

// Every kind of damage or tampering gives its own named line, exit code 1, and never "OK" as
// the verdict.
TEST_F(VerifierTest, EachBadInputIsNamedOnItsOwnLine) {
  struct Case {
    // The arguments are made by a function because they contain paths of a bench that does not
    // exist yet when the table is built. A case lists only the lines it is about; further failed
    // lines in the report are allowed.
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
         // The directory of a ZIP file is at its end, so half a file has none. No member can then
         // be found, which is why the listed patches are reported as absent too.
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
         // This needs the content stored uncompressed at both levels, the installer in the patch
         // archive and that archive in the package. One flipped bit must show twice, in the
         // member's checksum and in the digest of the whole archive.
         FlipByteNear(t.Archive(), t.Installer().substr(100000, 64));
       },
       defaultArgs,
       {"FAILED   member kb5000001_abc.zip: CRC-32 does not match (the data is damaged)",
        "FAILED   package archive os_patches_package_1_20250114T090000Z.zip: SHA-256 "}},
      {"an inner archive damaged before it was packed and signed",
       [&](Workbench& t) {
         // Here the bit is flipped before the digests are taken and the manifest is signed.
         // Everything outside agrees, so only reading the entries of the inner archive reveals it.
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
         // The search runs from the end, as the signature is the last line. The key with its blank
         // is 11 characters long, so an offset of 20 lands on the tenth character of the Base64
         // text.
         std::size_t at = m.rfind("signature: ") + 20;
         // One Base64 letter replaces another, so the text still decodes and the failure is the
         // mismatch, not the encoding.
         m[at] = m[at] == 'A' ? 'B' : 'A';
         WriteFile(t.Manifest(), m);
       },
       defaultArgs,
       {"FAILED   signature: the signature does not match (the manifest was changed, or signed with another key)"}},
      {"a signature line that is not Base64",
       [&](Workbench& t) {
         signedPackage(t);
         std::string m = ReadFile(t.Manifest());
         // The asterisk is outside the Base64 alphabet, so decoding fails before any comparison
         // with the key.
         WriteFile(t.Manifest(), m.substr(0, m.rfind("signature: ")) + "signature: not*base64\n");
       },
       defaultArgs,
       {"FAILED   signature: the signature is not Base64"}},
      {"an edited title",
       [&](Workbench& t) {
         signedPackage(t);
         std::string m = ReadFile(t.Manifest());
         // Changes the first title only and leaves the signature line alone: the manifest stays
         // well formed, but its signed bytes are no longer those that were signed.
         m.replace(m.find("Update"), 6, "Upgrade");
         WriteFile(t.Manifest(), m);
       },
       defaultArgs,
       {"FAILED   signature: the signature does not match"}},
      {"the signature line removed",
       [&](Workbench& t) {
         signedPackage(t);
         std::string m = ReadFile(t.Manifest());
         // Everything up to the signature stays as it was; the manifest must not count as merely
         // unsigned, which is kept for the ERROR text.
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
        "UNSIGNED package archive os_patches_package_1_20250114T090000Z.zip: not read, the manifest is not signed",
        "VERDICT UNSIGNED: ", "0 package(s) passed, 1 did not"}},
      {"a listed file absent from the package archive",
       [&](Workbench& t) {
         // A directory in the list is skipped by the archive writer but still listed.
         std::vector<PatchZip> zips = t.TwoPatches();
         // A copy of a good patch, with its path and listed name replaced; its size and digest do
         // not matter, as no member will be there to compare them with.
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
         // Writes over the archive after the manifest was signed, with both listed patches still
         // inside, so that the third file is the one that is not listed.
         ASSERT_TRUE(archive::ZipFiles({zips[0].Path, zips[1].Path, t.Dir() / "zips" / "payload.exe"}, t.Archive()));
       },
       defaultArgs,
       {"FAILED   member payload.exe: in the package archive but not listed in the manifest"}},
      {"a member of another size than listed",
       [&](Workbench& t) {
         std::vector<PatchZip> zips = t.TwoPatches();
         // The listed size is one byte too large while the digest stays right, so the member's
         // size alone is at fault.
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
         // Needs the openssl command line tool. It makes an elliptic curve key and writes its
         // public half, a well-formed PEM file of the wrong key type.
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
         // Gives the very key that signed the package, so the key material fits; it is refused for
         // being the private half.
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
         // A folder that exists but holds nothing counts as a failure, not as zero packages
         // passed.
         return std::vector<std::string>{"--public-key", t.PublicKey().string(), (t.Dir() / "empty").string()};
       },
       {"empty: no package manifest (*.yml) in this folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workbench bench;
    // A bench per case, since most cases damage their package. The preparation has to run before
    // the arguments are asked for.
    c.make(bench);
    RunResult r = Verify(c.args(bench));
    // Unsigned packages and unusable paths or keys end with 1 as well; 2 is kept for a wrong
    // command line.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The lines above show that the fault was seen; this one shows that it also counted in the
    // verdict.
    EXPECT_EQ(r.out.find("VERDICT OK"), std::string::npos) << r.out;
  }
}

// Each kind of patch archive, its installer ahead of metadata.json in the archive or after it,
// passes with the lines that say what was checked inside it.
TEST_F(VerifierTest, GoodPatchArchivesOfEveryKindPassWithTheirContentLines) {
  // These archive names come from officeZipName for the records used below, written out here so
  // that a change in the naming shows up as a failure.
  const std::string office2021 = "microsoft_office_2021_perpetualvl2021_16.0.14332.20763.zip";
  const std::string runtime = "access_runtime_current_16.0.17928.20114.zip";
  struct Case {
    const char* what;
    std::function<void(Workbench&)> make;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"a system installer named ahead of metadata.json, listed with SHA-1 only (no sha256 in the catalogue)",
       [](Workbench& t) {
         // Removes the folder that the constructor filled; otherwise the installer in lower case
         // would stay beside the new one as a second file.
         fs::remove_all(t.PatchDir("abc"));
         // In byte order a capital W sorts before the m of metadata.json, while the usual
         // lower-case w sorts after it. The installer then comes first in the archive, before the
         // verifier has read which size and digest to expect.
         text::JsonObject meta = t.SystemPatch("abc", 5000001, "Windows10.0-KB5000001-x64.msu", t.Installer());
         // The catalogue's text as it came: upper case and blanks around it.
         t.WriteMetadata("abc", meta.Set("sha1", " " + Upper(Sha1Of(t.Installer())) + " ")
                                    .Set("sha256", ""));
         t.Pack({t.Patch("abc", 5000001)}, TestKeys().signer.Key());
       },
       {"  OK       installer kb5000001_abc.zip/Windows10.0-KB5000001-x64.msu: 307200 bytes, SHA-1 as listed in "
        "metadata.json\n"}},
      {"an application installer named ahead of metadata.json",
       [](Workbench& t) {
         // The capital S likewise puts this installer ahead of metadata.json.
         t.AppPatch("app", "Setup-App-2.1.exe", RandomBytes(70000, 5));
         t.Pack({t.AppZip("app", "app_2.1_64-bit_en-US_301.zip")}, TestKeys().signer.Key(), PackageFlow::App);
       },
       {"  OK       installer app_2.1_64-bit_en-US_301.zip/Setup-App-2.1.exe: 70000 bytes, SHA-256 as listed in "
        "metadata.json\n"}},
      {"a 64-bit Office package",
       [](Workbench& t) {
         // The record has the language as en-US while the expected lines show en-us, the form that
         // config.xml and the stream names use.
         t.OfficePatch("office", OfficeRecord("Microsoft Office 2021", "PerpetualVL2021", "16.0.14332.20763", "64-bit",
                                              "en-US"));
         t.Pack({t.AppZip("office", "office_2021.zip")}, TestKeys().signer.Key(), PackageFlow::App);
       },
       {"  OK       installer office_2021.zip/" + office2021 + ": ",
        " bytes, SHA-256 as listed in metadata.json\n",
        "  OK       Office archive office_2021.zip/" + office2021 + ": 6 entries, CRC-32 of each read\n",
        "  OK       Office setup office_2021.zip/" + office2021 + "/setup.exe: 12288 bytes\n",
        "  OK       Office config office_2021.zip/" + office2021 +
            "/config.xml: OfficeClientEdition 64, Version 16.0.14332.20763, languages en-us\n",
        "  OK       Office data office_2021.zip/" + office2021 +
            "/Office/Data: 4 files, 32768 bytes, with the 64-bit Version 16.0.14332.20763 cabinet and streams\n"}},
      {"a 32-bit Office package whose archive comes ahead of metadata.json",
       [](Workbench& t) {
         // Covers the other branch of the edition, with x86 streams and 32 in the cabinet names.
         // The archive's name starts with an a and so sorts ahead of metadata.json.
         t.OfficePatch("office", OfficeRecord("Access Runtime", "Current", "16.0.17928.20114", "32-bit", "de-DE"));
         t.Pack({t.AppZip("office", "runtime.zip")}, TestKeys().signer.Key(), PackageFlow::App);
       },
       {"  OK       Office config runtime.zip/" + runtime +
            "/config.xml: OfficeClientEdition 32, Version 16.0.17928.20114, languages de-de\n",
        "  OK       Office data runtime.zip/" + runtime +
            "/Office/Data: 4 files, 32768 bytes, with the 32-bit Version 16.0.17928.20114 cabinet and streams\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workbench bench;
    c.make(bench);
    RunResult r = Verify(bench.ArgsForAll());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  }
}

// A signed package whose patch archive lacks what its patch needs, or holds something else
// than metadata.json lists, is refused with a line that names it. Only the patch folder differs
// from a good one: the packing and the signature are the real ones.
TEST_F(VerifierTest, APatchArchiveWithoutWhatItsPatchNeedsIsRefused) {
  const std::string abc = "kb5000001_abc.zip/windows10.0-kb5000001-x64.msu";
  const std::string office = "office.zip/microsoft_office_2021_perpetualvl2021_16.0.14332.20763.zip";
  const std::string v = "16.0.14332.20763";
  const ThirdPartyPatchDetail record = OfficeRecord("Microsoft Office 2021", "PerpetualVL2021", v, "64-bit", "en-US");
  auto packSystem = [](Workbench& t) { t.PackSigned(); };
  // Turns a change of the Office working folder into the preparation of a case. The inner function
  // holds its own copy of alter, since the parameter is gone once this call returns; the record is
  // a local of the test and outlives the table.
  auto packOffice = [&record](const std::function<void(const fs::path&)>& alter) {
    return [&record, alter](Workbench& t) {
      t.OfficePatch("office", record, alter);
      t.Pack({t.AppZip("office", "office.zip")}, TestKeys().signer.Key(), PackageFlow::App);
    };
  };
  // The installer of abc with one bit changed at byte 1000. The length stays 307200, so the size
  // check passes and the digest has to find it.
  const std::string changed = [] {
    std::string bytes = RandomBytes(300 * 1024, 7);
    bytes[1000] ^= 0x01;
    return bytes;
  }();
  struct Case {
    const char* what;
    std::function<void(Workbench&)> make;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"the installer deleted before packing",
       [&](Workbench& t) {
         // As in the cases below, the change comes before packing. PackSigned zips the folder as
         // it stands then, so archive, manifest and signature agree with one another and only
         // metadata.json contradicts the content.
         fs::remove(t.PatchDir("abc") / "windows10.0-kb5000001-x64.msu");
         packSystem(t);
       },
       {"FAILED   installer " + abc + ": not in the patch archive"}},
      {"an installer of another size",
       [&](Workbench& t) {
         // One byte more than listed: 307201 against 307200. The line gives the sizes, not the
         // digests, which would differ too.
         WriteFile(t.PatchDir("abc") / "windows10.0-kb5000001-x64.msu", t.Installer() + "x");
         packSystem(t);
       },
       {"FAILED   installer " + abc + ": 307201 bytes, metadata.json lists 307200"}},
      {"an installer with another SHA-1",
       [&](Workbench& t) {
         WriteFile(t.PatchDir("abc") / "windows10.0-kb5000001-x64.msu", changed);
         packSystem(t);
       },
       {"FAILED   installer " + abc + ": SHA-1 " + Sha1Of(changed) + ", metadata.json lists " +
        Sha1Of(RandomBytes(300 * 1024, 7))}},
      {"a system installer whose SHA-1 matches but not the SHA-256 listed beside it",
       [&](Workbench& t) {
         text::JsonObject meta = t.SystemPatch("abc", 5000001, "windows10.0-kb5000001-x64.msu", t.Installer());
         // The sha1 stays right and the sha256 is that of another text. A match of the first must
         // not excuse the second: when both are listed, both have to hold.
         t.WriteMetadata("abc", meta.Set("sha256", Sha256Of("another installer")));
         packSystem(t);
       },
       {"FAILED   installer " + abc + ": SHA-256 " + Sha256Of(RandomBytes(300 * 1024, 7)) +
        ", metadata.json lists " + Sha256Of("another installer")}},
      {"an application installer ahead of metadata.json with another SHA-256",
       [&](Workbench& t) {
         std::string bytes = RandomBytes(70000, 5);
         t.AppPatch("app", "Setup-App-2.1.exe", bytes);
         // metadata.json was written from the unchanged bytes, so it lists their digest while the
         // folder then gets the changed ones.
         bytes[7] ^= 0x01;
         WriteFile(t.PatchDir("app") / "Setup-App-2.1.exe", bytes);
         t.Pack({t.AppZip("app", "app.zip")}, TestKeys().signer.Key(), PackageFlow::App);
       },
       {"FAILED   installer app.zip/Setup-App-2.1.exe: SHA-256 ", ", metadata.json lists " +
                                                                      Sha256Of(RandomBytes(70000, 5))}},
      {"no metadata.json",
       [&](Workbench& t) {
         fs::remove(t.PatchDir("abc") / "metadata.json");
         packSystem(t);
       },
       {"FAILED   metadata kb5000001_abc.zip/metadata.json: missing or unreadable: not at the top of the patch "
        "archive"}},
      {"metadata.json that is not JSON",
       [&](Workbench& t) {
         // Ends after a comma without the closing brace, as a file cut short would.
         WriteFile(t.PatchDir("abc") / "metadata.json", "{\"filename\": \"windows10.0-kb5000001-x64.msu\",");
         packSystem(t);
       },
       {"FAILED   metadata kb5000001_abc.zip/metadata.json: missing or unreadable: not JSON: "}},
      {"metadata.json that names no installer",
       [&](Workbench& t) {
         // Valid JSON without a filename, so there is nothing to look up in the patch archive.
         WriteFile(t.PatchDir("abc") / "metadata.json", "{\"kb\": 5000001}");
         packSystem(t);
       },
       {"FAILED   metadata kb5000001_abc.zip/metadata.json: missing or unreadable: it names no installer"}},
      {"metadata.json that lists no digest",
       [&](Workbench& t) {
         text::JsonObject meta = t.SystemPatch("abc", 5000001, "windows10.0-kb5000001-x64.msu", t.Installer());
         // An empty text and a single blank both count as no digest. An installer that nothing
         // vouches for is a failure, not a check to skip.
         t.WriteMetadata("abc", meta.Set("sha1", "").Set("sha256", " "));
         packSystem(t);
       },
       {"FAILED   installer " + abc + ": metadata.json lists neither sha1 nor sha256"}},
      {"an Office archive without setup.exe",
       packOffice([](const fs::path& work) { fs::remove(work / "setup.exe"); }),
       {"OK       Office config " + office + "/config.xml: ",
        "FAILED   Office setup " + office + "/setup.exe: not at the top of the Office archive"}},
      {"an Office archive without config.xml",
       packOffice([](const fs::path& work) { fs::remove(work / "config.xml"); }),
       {"FAILED   Office config " + office + "/config.xml: not at the top of the Office archive",
        "FAILED   Office data " + office + "/Office/Data: not checked, config.xml is missing or unreadable"}},
      {"an Office archive without its Office data",
       packOffice([](const fs::path& work) { fs::remove_all(work / "Office"); }),
       {"OK       Office setup " + office + "/setup.exe: 12288 bytes",
        "FAILED   Office data " + office + "/Office/Data: Office/Data/v64_" + v + ".cab, Office/Data/" + v +
            "/stream.x64.x-none.dat, Office/Data/" + v + "/stream.x64.en-us.dat missing or empty"}},
      {"an Office archive without the stream of its language",
       packOffice([&v](const fs::path& work) { fs::remove(work / "Office/Data" / v / "stream.x64.en-us.dat"); }),
       {"FAILED   Office data " + office + "/Office/Data: Office/Data/" + v +
        "/stream.x64.en-us.dat missing or empty"}},
      {"an Office archive whose data is of another version",
       packOffice([&v](const fs::path& work) { fs::rename(work / "Office/Data" / v, work / "Office/Data/16.0.1.2"); }),
       {"FAILED   Office data " + office + "/Office/Data: Office/Data/" + v + "/stream.x64.x-none.dat, Office/Data/" +
        v + "/stream.x64.en-us.dat missing or empty"}},
      {"an Office config.xml without the edition",
       packOffice([](const fs::path& work) {
         // The version and a language are given, so the missing edition is the only fault in this
         // configuration.
         WriteFile(work / "config.xml", "<Configuration><Add Version=\"16.0.14332.20763\"><Product ID=\"X\">"
                                        "<Language ID=\"en-us\"/></Product></Add></Configuration>");
       }),
       {"FAILED   Office config " + office + "/config.xml: not a configuration as PelkoPatchingTool writes it: the "
        "Add element names no OfficeClientEdition"}},
      {"an Office config.xml for another version than metadata.json's",
       packOffice([&record](const fs::path& work) {
         ThirdPartyPatchDetail other = record;
         // config.xml is made by the real writer from a changed copy of the record, so it is well
         // formed in itself and disagrees only with metadata.json and the data files.
         other.LatestVersion = "16.0.1.2";
         WriteFile(work / "config.xml", RenderOfficeConfig(officeConfigValues(other)));
       }),
       // The data is still checked, against the version config.xml asks for.
       {"FAILED   Office config " + office + "/config.xml: Version 16.0.1.2, metadata.json lists latest_version " + v,
        "FAILED   Office data " + office + "/Office/Data: Office/Data/v64_16.0.1.2.cab, Office/Data/16.0.1.2/"
        "stream.x64.x-none.dat, Office/Data/16.0.1.2/stream.x64.en-us.dat missing or empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workbench bench;
    c.make(bench);
    RunResult r = Verify(bench.ArgsForAll());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Proves that the refusal comes from the content: the signature of each of these packages is
    // good.
    EXPECT_NE(r.out.find("  OK       signature: verified\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VERDICT FAILED: "), std::string::npos) << r.out;
  }
}

// Packages written byte by byte and signed with the test key, as a leaked key or a packer run
// on a tampered folder could make them: each is refused with a line that names what would be
// unsafe to extract, before anything past a listed size is inflated; names with control
// characters are shown escaped, so no name can print a verdict of its own.
TEST_F(VerifierTest, ASignedPackageThatWouldBeUnsafeToExtractIsRefused) {
  using test::ForgedEntry;
  // Makes an entry from a name and its data, then applies any number of changes to it in the order
  // given; with none, the entry is an ordinary one.
  auto entry = [](std::string name, std::string data, auto... change) {
    ForgedEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    (change(e), ...);
    return e;
  };
  const std::string installer = RandomBytes(20000, 9);
  // Lists the size and digest of the 20000-byte installer under whatever name is given, so a case
  // can pair right values with an unusual set of entries.
  auto metadata = [&](const std::string& name, bool office = false) {
    text::JsonObject meta;
    meta.Set("filename", name).Set("sha256", Sha256Of(installer)).Set("size", std::int64_t{20000});
    if (office) meta.Set("channel", "Current").Set("product_id", "O365ProPlusRetail");
    return entry("metadata.json", meta.Render());
  };
  // The Deflate stream of 64 MiB of zeros, made once. Being static, it can be used in the function
  // below without a capture.
  static const std::string bomb = test::DeflatedZeros(std::uint64_t{64} << 20);
  // Sets data and stream apart: the listed values describe the five bytes, while the stream stored
  // in the archive inflates to 64 MiB.
  auto listedFive = [](ForgedEntry& e) {
    e.data = "12345";
    e.rawData = bomb;
  };
  // The upper 16 bits of the external attributes hold the Unix mode; octal 0120777 is the type of
  // a symbolic link with all permission bits set.
  auto symlink = [](ForgedEntry& e) { e.external = 0120777u << 16; };
  // A patch archive of `entries`, the one member of a package.
  auto patch = [&entry](const std::vector<ForgedEntry>& entries) {
    return std::vector<ForgedEntry>{entry("kb.zip", test::ForgeZip(entries))};
  };
  // A patch archive with nothing wrong in it. The cases add to it or replace one part, and the end
  // of the test uses it as it is.
  const std::vector<ForgedEntry> good = {metadata("setup.exe"), entry("setup.exe", installer)};
  std::vector<test::ForgedAlias> thousand;
  // A thousand further directory records, copy0.zip to copy999.zip, that all point to member 0.
  // The file stays small while its directory promises a thousand members.
  for (int i = 0; i < 1000; ++i) thousand.push_back({0, "copy" + std::to_string(i) + ".zip"});
  // 40000 letters and the four characters of the extension make the 40004 bytes in the expected
  // line, which must show the name shortened.
  const std::string longName = std::string(40000, 'k') + ".zip";

  struct Case {
    const char* what;
    std::vector<ForgedEntry> members;
    std::vector<std::string> lines;
    // The last two fields have defaults, so only the cases with shared records or a bad signature
    // name them.
    std::vector<test::ForgedAlias> aliases = {};
    bool signedWell = true;
  };
  const std::string archive = "FAILED   package archive forged.zip: ";
  std::vector<Case> cases = {
      {"a member name with a parent folder", {entry("../kb.zip", "x")},
       {archive + "entry ../kb.zip: name \"..\" is not a plain name"}},
      {"an absolute member name", {entry("/kb.zip", "x")}, {archive + "entry /kb.zip: name \"\" is not a plain name"}},
      {"a drive letter", {entry("C:kb.zip", "x")}, {archive + "entry C:kb.zip: ", "which Windows does not allow"}},
      {"a backslash", {entry("sub\\kb.zip", "x")}, {archive + "entry sub\\kb.zip: ", "it holds a path separator"}},
      {"a line feed and a forged verdict in a name", {entry("kb.zip\nVERDICT OK: all good", "x")},
       {archive + "entry kb.zip\\nVERDICT OK: all good: ", "it holds a control character"}},
      {"a terminal escape in a name", {entry("kb\x1b]0;owned\x07.zip", "x")},
       {archive + "entry kb\\x1b]0;owned\\x07.zip: "}},
      {"a name of 40 kB", {entry(longName, "x")}, {"... (40004 bytes): its name is 40004 bytes long"}},
      {"two members equal but for case", {entry("kb.zip", "x"), entry("KB.zip", "y")},
       {archive + "entries kb.zip and KB.zip have names equal but for letter case"}},
      {"one member twice", {entry("kb.zip", "x"), entry("kb.zip", "x")}, {archive + "entry kb.zip appears more than once"}},
      {"a member with symbolic-link mode bits", {entry("kb.zip", "x", symlink)},
       {archive + "entry kb.zip: it is a symbolic link"}},
      {"an encrypted member", {entry("kb.zip", "x", [](ForgedEntry& e) { e.flags = 1; })},
       {archive + "entry kb.zip: it is encrypted"}},
      {"compression method 99", {entry("kb.zip", "x", [](ForgedEntry& e) { e.method = 99; })},
       {archive + "entry kb.zip: compression method 99"}},
      {"a central-directory name other than its local header's",
       {entry("kb.zip", "x", [](ForgedEntry& e) { e.centralName = "other.zip"; })},
       {"FAILED   member other.zip: its local header names it kb.zip"}},
      {"1,000 directory records sharing one member's Deflate stream", {entry("kb.zip", std::string(100000, 'z'))},
       {archive + "entry copy0.zip: its bytes overlap entry kb.zip"}, thousand},
      {"a member listed as 5 bytes that inflates to 64 MiB", {entry("kb.zip", "", listedFive)},
       {"FAILED   member kb.zip: it inflates to more than the 5 bytes listed for it"}},
      {"a patch archive entry with a parent folder", patch({good[0], good[1], entry("../evil.exe", "x")}),
       {"FAILED   inner archive kb.zip: entry ../evil.exe: name \"..\" is not a plain name"}},
      {"a patch archive entry with symbolic-link mode bits", patch({good[0], entry("setup.exe", installer, symlink)}),
       {"FAILED   inner archive kb.zip: entry setup.exe: it is a symbolic link"}},
      {"a file named like the installer but for case beside it",
       patch({good[0], good[1], entry("SETUP.EXE", "payload")}),
       {"FAILED   inner archive kb.zip: entries setup.exe and SETUP.EXE have names equal but for letter case"}},
      {"an entry metadata.json does not name", patch({good[0], good[1], entry("payload.exe", "payload")}),
       {"FAILED   entry kb.zip/payload.exe: in the patch archive, but metadata.json does not name it",
        "OK       installer kb.zip/setup.exe: 20000 bytes"}},
      {"two filename keys in metadata.json",
       patch({entry("metadata.json", "{\"filename\":\"setup.exe\",\"filename\":\"payload.exe\",\"size\":20000,"
                                     "\"sha256\":\"" + Sha256Of(installer) + "\"}"),
              good[1], entry("payload.exe", "payload")}),
       {"FAILED   metadata kb.zip/metadata.json: missing or unreadable: the key \"filename\" appears more than once"}},
      {"an installer listed as 5 bytes that inflates to 64 MiB", patch({good[0], entry("setup.exe", "", listedFive)}),
       {"FAILED   inner archive kb.zip: entry setup.exe: it inflates to more than the 5 bytes listed for it"}},
      {"a nested bomb: an Office archive whose entries are listed as 5 bytes and inflate to 64 MiB each",
       [&] {
         const std::string office = test::ForgeZip({entry("setup.exe", "", listedFive), entry("config.xml", "", listedFive),
                                                    entry("Office/Data/v64.cab", "", listedFive)});
         // The size and digest are those of the forged Office archive itself, so it passes as an
         // installer; the failure can come only from looking at its entries one level further
         // down.
         text::JsonObject meta;
         meta.Set("channel", "Current").Set("filename", "office.zip").Set("product_id", "O365ProPlusRetail")
             .Set("sha256", Sha256Of(office)).Set("size", static_cast<std::int64_t>(office.size()));
         return patch({entry("metadata.json", meta.Render()), entry("office.zip", office)});
       }(),
       {"OK       installer kb.zip/office.zip: ",
        "FAILED   Office archive kb.zip/office.zip: entry setup.exe: it inflates to more than the 5 bytes listed for it"}},
      {"a manifest whose signature fails, over 1,000 records sharing one Deflate stream",
       {entry("kb.zip", std::string(100000, 'z'))},
       {"FAILED   signature: the signature does not match",
        archive + "not read, the manifest's signature did not verify"},
       thousand,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<test::ForgedMember> listed;
    // The manifest lists the name from the central directory where a case sets one. The member is
    // then found as listed, and the disagreement with the local header is all that remains.
    for (const auto& m : c.members) listed.push_back({m.centralName.value_or(m.name), m.data});
    const fs::path manifest = test::ForgePackage(dir.path(), "forged", listed, test::ForgeZip(c.members, c.aliases),
                                                 c.signedWell ? TestKeys().signer.Key() : TestKeys().other.Key());
    RunResult r = Verify({"--public-key", Workbench::PublicKey().string(), manifest.string()});
    EXPECT_EQ(r.code, 1) << r.out;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Looks for the verdict at the start of a line only. The case with the forged verdict rightly
    // prints those words, but escaped and in the middle of a failed line.
    EXPECT_FALSE(r.out.starts_with("VERDICT OK") || r.out.find("\nVERDICT OK") != std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nVERDICT FAILED: "), std::string::npos) << r.out;
    // No raw escape byte may reach the output, since a terminal would act on it.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // With a signature that fails, the report must hold no line about a member at all, which shows
    // that the archive was left unopened.
    if (!c.signedWell) {
      EXPECT_EQ(r.out.find("member "), std::string::npos) << "the archive was read:\n" << r.out;
    }
  }

  // The forge makes packages the verifier passes when nothing in them is wrong, with the patch
  // archive deflated or stored (as the tool stores archives of incompressible installers, whose
  // directory the verifier then reads straight from the file); a stored one is still read whole.
  for (const unsigned method : {8u, 0u}) {
    // Method 8 is Deflate and 0 is stored, the two numbers the ZIP format gives them.
    SCOPED_TRACE(method);
    auto packed = [&](const std::vector<ForgedEntry>& entries, const fs::path& dir) {
      std::vector<ForgedEntry> members = patch(entries);
      // Changes only how the patch archive is held in the package; the data listed in the manifest
      // is the same for both methods.
      members[0].method = method;
      return test::ForgePackage(dir, "forged", {{"kb.zip", members[0].data}}, test::ForgeZip(members),
                                TestKeys().signer.Key());
    };
    TempDir dir;
    RunResult r = Verify({"--public-key", Workbench::PublicKey().string(), packed(good, dir.path()).string()});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("  OK       installer kb.zip/setup.exe: 20000 bytes, SHA-256 as listed in metadata.json\n"),
              std::string::npos)
        << r.out;

    // A folder of its own, because both packages are called forged.
    TempDir twins;
    // On a file system that ignores letter case, extracting both would leave one file in place of
    // two, so the clash is refused even though the listed installer itself is intact.
    r = Verify({"--public-key", Workbench::PublicKey().string(),
                packed({metadata("setup.exe"), entry("setup.exe", installer), entry("SETUP.exe", "MZ planted")},
                       twins.path())
                    .string()});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("FAILED   inner archive kb.zip: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("have names equal but for letter case"), std::string::npos) << r.out;
  }
}

TEST_F(VerifierTest, CommandLineMistakesAreUsageErrors) {
  struct Case {
    // The arguments are given without the program name; an empty list is a call with nothing after
    // it.
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "--public-key <pem> is required"},
      {{"packages"}, "--public-key <pem> is required"},
      {{"--public-key", "k.pem"}, "name at least one package folder or manifest"},
      {{"--public-key", "k.pem", "--"}, "name at least one package folder or manifest"},
      {{"--", "--public-key", "k.pem"}, "--public-key <pem> is required"},  // after "--" only packages
      {{"packages", "--public-key"}, "option --public-key needs a value"},
      {{"packages", "-public-key"}, "option -public-key needs a value"},
      {{"--public-key=", "packages"}, "option --public-key needs a file name"},
      {{"-public-key", "", "packages"}, "option --public-key needs a file name"},
      {{"--bogus", "packages"}, "unknown option: --bogus"},
      {{"--bogus=1", "packages"}, "unknown option: --bogus"},
      {{"-h", "--bogus"}, "unknown option: --bogus"},  // a help request does not end the options
      {{"---public-key", "k.pem", "packages"}, "unknown option: ---public-key"},
      {{"-=1", "packages"}, "unknown option: -"},
      {{"--version=1"}, "option --version takes no value"},
      {{"--help=yes"}, "option --help takes no value"},
      {{"-h="}, "option --h takes no value"},
  };
  for (const auto& c : cases) {
    RunResult r = Verify(c.args);
    EXPECT_EQ(r.code, 2) << c.error;
    // A wrong command line leaves standard output empty, so a script that reads the report gets
    // nothing from it, and the whole message on the error stream is fixed word for word.
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, std::string("pelko-verify-package: ") + c.error + "\nTry 'pelko-verify-package --help'.\n");
  }
  // The option lines come from the option table; the text around them is fixed.
  const std::string optionBlock =
      "names (size and digests) and, for an Office package, setup.exe, config.xml and the\n"
      "Office data config.xml asks for; one line per check, then a verdict per package.\n"
      "\n"
      "Options:\n"
      "  --public-key <pem>      PEM file with the RSA public key that matches the signing key. (Required)\n"
      "  --help                  Show this help.\n"
      "  --version               Show current version.\n"
      "\n"
      "Exit codes: 0 every package passed, 1 a check failed, 2 the command line is wrong.\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"packages", "-help", "--public-key", "k.pem"}, {"--help", "--version"}}) {
    // Help is given even without the required key and when other arguments or --version are
    // present. The three matches below pin the start, the option table and the end, and leave the
    // text between them free.
    RunResult r = Verify(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, ::testing::StartsWith(
                           "Verifies packages made by PelkoPatchingTool --package before they are uploaded.\n\n"
                           "Usage: pelko-verify-package --public-key <pem> <package folder or manifest>...\n"));
    EXPECT_THAT(r.out, ::testing::HasSubstr(optionBlock));
    EXPECT_THAT(r.out, ::testing::EndsWith(
                           "Example:\n  pelko-verify-package --public-key signing-key.pub.pem /media/usb/packages/system\n"));
    EXPECT_EQ(r.err, "");
  }
  // Like help, this needs neither the key nor a package that exists.
  RunResult version = Verify({"--version", "packages"});
  EXPECT_EQ(version.code, 0);
  // The number is written out, so it has to change together with the program's version.
  EXPECT_EQ(version.out, "pelko-verify-package version: 1.0.9\n");
}

// The built program, from outside: its exit codes are what scripts rely on.
TEST_F(VerifierTest, TheProgramExitsWithZeroOneOrTwo) {
  Workbench& b = bench_;
  b.PackSigned();
  auto run = [&](const std::vector<std::string>& args) {
    // The path of the program comes from a macro that the build has to define.
    return test::RunProcess(PELKO_VERIFY_BINARY, args, b.Dir(), std::nullopt);
  };
  // The good run has to come first, because the same package is damaged in place for the second
  // one.
  auto good = run({"--public-key", b.PublicKey().string(), b.Packages().string()});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("VERDICT OK"), std::string::npos);

  FlipByteNear(b.Archive(), b.Installer().substr(150000, 64));
  auto bad = run({"--public-key", b.PublicKey().string(), b.Packages().string()});
  EXPECT_EQ(bad.exitCode, 1) << bad.out;
  EXPECT_NE(bad.out.find("VERDICT FAILED"), std::string::npos) << bad.out;

  // The option lacks its value, so the program stops at the command line without looking at a
  // package.
  auto usage = run({"--public-key"});
  EXPECT_EQ(usage.exitCode, 2) << usage.err;
}

}  // namespace
}  // namespace pelko::verify
