/*
 * Checks how patch archives are divided into packages and how those packages are written, signed
 * and logged. The grouping tests work on bare sizes with a callback that records what it is given,
 * so they touch no files. The tests on disk write small archives, claim larger sizes for the
 * grouping, and pass in a hand-made clock so that folder and file names can be stated exactly.
 * Their results are compared through the returned list, the captured log lines and the report
 * CheckPackages makes of the package folder.
 */
#include "packaging/package_groups.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/package_check.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::CheckPackages;
using test::LogCapture;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// A binary megabyte: 1024 of these make the package limit, which is why two archives of 512 * MB
// fill a package exactly.
constexpr std::int64_t MB = 1048576;

// Names follow the input position (p0, p1, ...), so a test can still tell archives apart after the
// grouping has sorted them. Path and manifest entries stay empty, since only names and sizes are
// looked at here.
std::vector<PatchZip> ZipsOfSizes(const std::vector<std::int64_t>& sizes) {
  std::vector<PatchZip> zips;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    PatchZip z;
    z.Name = "p" + std::to_string(i);
    z.Size = sizes[i];
    zips.push_back(z);
  }
  return zips;
}

// The packages the rule makes, each as the list of its archives' sizes.
std::vector<std::vector<std::int64_t>> Groups(const std::vector<std::int64_t>& sizes) {
  std::vector<std::vector<std::int64_t>> groups;
  // The callback's answer tells the grouping whether the package was made. Answering true each
  // time means no archive is carried over into a later group.
  groupPatchZips(ZipsOfSizes(sizes), [&](const std::vector<PatchZip>& group) {
    groups.emplace_back();
    for (const auto& z : group) groups.back().push_back(z.Size);
    return true;
  });
  return groups;
}

// Archives are taken smallest first, and a package is closed when the next one would take it past
// the limit. In the worked example 100 + 300 + 400 = 800 MB fits, 500 more would make 1300 and so
// starts a new package, and 1536 MB is over the limit by itself and travels alone. A total equal
// to the limit still fits; one byte more splits.
TEST(GroupingTest, PackagesHoldConsecutiveSortedArchivesUpToOneGibibyte) {
  const std::int64_t GiB = kPackageSizeLimit;
  struct Case {
    const char* what;
    std::vector<std::int64_t> sizes;
    std::vector<std::vector<std::int64_t>> packages;
  } cases[] = {
      {"nothing to pack", {}, {}},
      {"worked example", {300 * MB, 500 * MB, 400 * MB, 1536 * MB, 100 * MB},
       {{100 * MB, 300 * MB, 400 * MB}, {500 * MB}, {1536 * MB}}},
      {"exactly the limit and one byte", {GiB, 1}, {{1}, {GiB}}},
      {"two halves fill one package", {512 * MB, 512 * MB}, {{512 * MB, 512 * MB}}},
      {"one byte over in total", {512 * MB, 512 * MB + 1}, {{512 * MB}, {512 * MB + 1}}},
      {"one archive", {7}, {{7}}},
      {"every large archive alone", {3 * GiB, 2 * GiB, GiB + 1}, {{GiB + 1}, {2 * GiB}, {3 * GiB}}},
      {"sorting puts the small ones first",
       {2 * GiB, 1, 2},
       {{1, 2}, {2 * GiB}}},
      {"many of one size", {300 * MB, 300 * MB, 300 * MB, 300 * MB, 300 * MB},
       {{300 * MB, 300 * MB, 300 * MB}, {300 * MB, 300 * MB}}},
      {"empty archives", {0, 0, GiB}, {{0, 0, GiB}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Groups(c.sizes), c.packages) << c.what;
  }
}

// The sort by size has to be stable. The sizes 5, 3, 5, 3 belong to p0 to p3, so the threes come
// out as p1, p3 and the fives as p0, p2. The total is far below the limit, so the order seen comes
// from the sort alone.
TEST(GroupingTest, EqualSizesKeepTheirPackingOrder) {
  auto zips = ZipsOfSizes({5, 3, 5, 3});
  std::vector<std::string> order;
  groupPatchZips(zips, [&](const std::vector<PatchZip>& group) {
    for (const auto& z : group) order.push_back(z.Name);
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p3", "p0", "p2"}));
}

TEST(GroupingTest, AFailedPackageIsTriedAgainWithTheArchivesAddedMeanwhile) {
  // The first package fails: its archive joins the next attempt, which passes the limit.
  std::vector<std::vector<std::string>> calls;
  int failuresLeft = 1;
  groupPatchZips(ZipsOfSizes({600 * MB, 600 * MB, 600 * MB}), [&](const std::vector<PatchZip>& group) {
    calls.emplace_back();
    for (const auto& z : group) calls.back().push_back(z.Name);
    // The counter is compared before it is lowered: the first call sees 1 and answers false, the
    // second sees 0 and answers true, and later calls see negative numbers and answer true as
    // well.
    return failuresLeft-- <= 0;
  });
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"p0"}, {"p0", "p1"}, {"p2"}}));

  // When every attempt fails, the archives gather up and end in no package.
  calls.clear();
  // Both archives fit together, so the only attempt is the one made at the end of the list. It is
  // not repeated when it fails.
  groupPatchZips(ZipsOfSizes({1, 2}), [&](const std::vector<PatchZip>& group) {
    calls.emplace_back();
    for (const auto& z : group) calls.back().push_back(z.Name);
    return false;
  });
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"p0", "p1"}}));
}

TEST(GroupingTest, StampIsCompactUtc) {
  using namespace std::chrono;
  // Fractions of a second are cut off, not rounded: 5 s and 999 ms still gives 05.
  EXPECT_EQ(packageStamp(sys_days{2025y / January / 14} + 9h + 30min + 5s + 999ms), "20250114T093005Z");
  EXPECT_EQ(packageStamp(sys_days{1999y / December / 31} + 23h + 59min + 59s), "19991231T235959Z");
}

// Packages made from small real files; the sizes the grouping sees are set apart from the
// file sizes so that several packages come out without writing gigabytes.
class MakePackagesTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite. Because it is static, it has to be released in
  // TearDownTestSuite to end with the suite instead of with the program.
  static void SetUpTestSuite() { keys_ = std::make_unique<test::TestSigningKey>(); }
  static void TearDownTestSuite() { keys_.reset(); }

  static fs::path Key() { return keys_->Key(); }
  static fs::path PublicKey() { return keys_->PublicKey(); }

  // A per-patch archive stand-in with its system entry; `groupedSize` is what grouping sees.
  PatchZip Patch(const std::string& name, std::int64_t groupedSize) {
    fs::path path = dir_ / "temp" / name;
    WriteFile(path, "archive bytes of " + name);
    PatchZip z;
    z.Path = path.string();
    z.Name = name;
    z.Size = groupedSize;
    // The manifest entry gets the true size and digest of the file on disk; only z.Size, read by
    // the grouping, is made up.
    z.OSYmlEntry.Size = static_cast<std::int64_t>(fs::file_size(path));
    z.OSYmlEntry.HashSHA256 = makeNode(crypto::GenerateSHA256(path).value());
    z.OSYmlEntry.Name = makeNode(name);
    z.OSYmlEntry.Location = makeNode("windows/1103/" + name);
    z.OSYmlEntry.KBID = 5000001;
    z.OSYmlEntry.AnalogID = makeNode(name);
    z.OSYmlEntry.Title = makeNode("Update \"" + name + "\"");
    // A system package is listed from OSYmlEntry, so this name should not matter there. The
    // application test replaces the whole AppYmlEntry.
    z.AppYmlEntry.Name = makeNode("unused");
    return z;
  }

  // A clock that starts at 2025-01-14 09:30:05 UTC and moves `step` on at every reading.
  static PackingClock Clock(std::chrono::seconds step) {
    // The time sits behind a shared pointer so that copies of the clock continue from one common
    // time, and so that the lambda can move it on without being mutable.
    auto next = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{
        std::chrono::year{2025} / std::chrono::January / 14} + std::chrono::hours(9) + std::chrono::minutes(30) +
                                                                        std::chrono::seconds(5));
    return [next, step] {
      // The time before the step is returned, so the first reading is 09:30:05 itself and, with a
      // step of one second, the second is 09:30:06.
      auto now = *next;
      *next += step;
      return now;
    };
  }

  fs::path Packages() const { return dir_ / "system"; }

  // Must stay declared before log_, which is built from it. Members are destroyed in reverse
  // order, so the log capture also ends before its folder object does.
  TempDir dir_;
  LogCapture log_{dir_ / "logs"};
  static inline std::unique_ptr<test::TestSigningKey> keys_;
};

TEST_F(MakePackagesTest, PackagesOfTheSameSecondShareTheFolderAndDifferByNumber) {
  // Sorted by claimed size, 300 + 700 = 1000 MB share package 1, and 800 MB more would pass 1024,
  // so kb3_c.zip goes into package 2. Inside package 1 the smaller kb2_b.zip comes first although
  // it was passed second.
  auto a = Patch("kb1_a.zip", 700 * MB);
  auto b = Patch("kb2_b.zip", 300 * MB);
  auto c = Patch("kb3_c.zip", 800 * MB);
  const std::vector<PackageMade> made =
      makePackages({a, b, c}, Packages(), PackageFlow::System, Key(), Clock(std::chrono::seconds(0)));

  // A clock with step zero gives both packages the same stamp, so the number is all that keeps
  // their file names apart.
  const std::string folder = (Packages() / "20250114T093005Z").string();
  const std::string zip1 = folder + "/os_patches_package_1_20250114T093005Z.zip";
  const std::string zip2 = folder + "/os_patches_package_2_20250114T093005Z.zip";
  auto digest1 = crypto::GenerateSHA256(zip1).value();
  auto digest2 = crypto::GenerateSHA256(zip2).value();
  // What is handed back describes the files as they lie on disk.
  ASSERT_EQ(made.size(), 2u);
  for (const auto& [package, zip, digest] : {std::tuple{made[0], zip1, digest1}, std::tuple{made[1], zip2, digest2}}) {
    EXPECT_EQ(package.Archive, zip);
    // Dropping the four characters of ".zip" leaves the stem that archive and manifest share.
    EXPECT_EQ(package.Manifest, zip.substr(0, zip.size() - 4) + ".yml");
    EXPECT_EQ(package.Size, static_cast<std::int64_t>(fs::file_size(zip)));
    EXPECT_EQ(package.SHA256, digest);
    EXPECT_TRUE(package.Signed);
  }
  // The whole list is compared, which fixes the order of archive, digest, manifest for each
  // package and shows that debug lines are not part of the captured lines.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "[INFO] Created group zip: " + zip1,
                              "[INFO] SHA256 for " + zip1 + ": " + digest1,
                              "[INFO] Wrote group YML file: " + folder + "/os_patches_package_1_20250114T093005Z.yml",
                              "[INFO] Created group zip: " + zip2,
                              "[INFO] SHA256 for " + zip2 + ": " + digest2,
                              "[INFO] Wrote group YML file: " + folder + "/os_patches_package_2_20250114T093005Z.yml",
                          }));
  EXPECT_EQ(CheckPackages(Packages(), PublicKey()),
            "20250114T093005Z/os_patches_package_1_20250114T093005Z.yml: 2 entries, digest ok, signature verified, "
            "members ok\n"
            "  kb2_b.zip\n"
            "  kb1_a.zip\n"
            "20250114T093005Z/os_patches_package_2_20250114T093005Z.yml: 1 entries, digest ok, signature verified, "
            "members ok\n"
            "  kb3_c.zip\n");
  // The debug lines reach the log file only. They give the size used for the grouping, not the
  // size on disk.
  std::string logFile = ReadFile(dir_ / "logs" / "PelkoPatchingTool.log");
  EXPECT_NE(logFile.find("[DEBUG] Including patch in group 1: kb2_b.zip (size: 300.00 MB)\n"), std::string::npos);
  EXPECT_NE(logFile.find("[DEBUG] Including patch in group 1: kb1_a.zip (size: 700.00 MB)\n"), std::string::npos);
  EXPECT_NE(logFile.find("[DEBUG] Including patch in group 2: kb3_c.zip (size: 800.00 MB)\n"), std::string::npos);
  // The manifest file is the canonical form plus the signature line, nothing else.
  std::string manifest = ReadFile(folder + "/os_patches_package_2_20250114T093005Z.yml");
  EXPECT_TRUE(manifest.starts_with("schema_version: 1\nwindows_os_installer:\n    - size: ")) << manifest;
  EXPECT_NE(manifest.find("\nhash_sha256: " + digest2 + "\nsignature: "), std::string::npos) << manifest;
}

TEST_F(MakePackagesTest, AnUnreadableKeyStillGivesEveryPackageItsManifest) {
  // An endless device must not be read whole while the packages wait.
  for (const fs::path& key : {fs::path(), dir_ / "missing.pem", dir_.path(), fs::path("/dev/zero")}) {
    SCOPED_TRACE(key.string());
    // Each round starts its clock anew and would reuse the folder names of the round before, so
    // the old packages are cleared first.
    fs::remove_all(Packages());
    const auto made = makePackages({Patch("kb1_a.zip", 700 * MB), Patch("kb2_b.zip", 700 * MB)}, Packages(),
                                   PackageFlow::System, key, Clock(std::chrono::seconds(1)));
    // 700 + 700 MB passes the limit, hence two packages. Without a usable key they are still made
    // and returned, only marked as not signed.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_FALSE(made[0].Signed);
    EXPECT_FALSE(made[1].Signed);
    EXPECT_EQ(CheckPackages(Packages(), PublicKey()),
              "20250114T093005Z/os_patches_package_1_20250114T093005Z.yml: 1 entries, digest ok, signature ERROR, "
              "members ok\n"
              "  kb1_a.zip\n"
              "20250114T093006Z/os_patches_package_2_20250114T093006Z.yml: 1 entries, digest ok, signature ERROR, "
              "members ok\n"
              "  kb2_b.zip\n");
  }
  // The log is not cleared between rounds: four keys times two packages gives eight lines, with
  // the same text whatever made the key unusable.
  auto lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ERROR] Error signing YAML: failed to decode PEM private key"),
            8);
}

TEST_F(MakePackagesTest, AFailedPackageArchiveKeepsItsNumberAndMembersForTheNextPackage) {
  // The first stamp's folder cannot be made: a file stands in its place.
  WriteFile(Packages() / "20250114T093005Z", "in the way");
  const auto made =
      makePackages({Patch("kb1_a.zip", 600 * MB), Patch("kb2_b.zip", 600 * MB), Patch("kb3_c.zip", 600 * MB)},
                   Packages(), PackageFlow::System, Key(), Clock(std::chrono::seconds(1)));
  // The package whose archive could not be written is not among those made.
  ASSERT_EQ(made.size(), 2u);
  // The clock is read once per attempt. The attempt at 09:30:05 fails, the next at 09:30:06 still
  // has number 1 and now holds two archives, 1200 MB in all and so past the limit, and the third
  // archive follows at 09:30:07 as number 2.
  EXPECT_EQ(made[0].Archive,
            (Packages() / "20250114T093006Z" / "os_patches_package_1_20250114T093006Z.zip").string());
  auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[ERROR] Error creating package directory: ")) << lines[0];
  const std::string failedZip = (Packages() / "20250114T093005Z" / "os_patches_package_1_20250114T093005Z.zip").string();
  // A folder that cannot be made does not stop the attempt by itself: the archive is still tried,
  // and its failure is the second error line.
  EXPECT_TRUE(lines[1].starts_with("[ERROR] Error zipping group 1: error creating ZIP file " + failedZip + ": "))
      << lines[1];
  EXPECT_EQ(CheckPackages(Packages(), PublicKey()),
            "20250114T093006Z/os_patches_package_1_20250114T093006Z.yml: 2 entries, digest ok, signature verified, "
            "members ok\n"
            "  kb1_a.zip\n"
            "  kb2_b.zip\n"
            "20250114T093007Z/os_patches_package_2_20250114T093007Z.yml: 1 entries, digest ok, signature verified, "
            "members ok\n"
            "  kb3_c.zip\n");
}

TEST_F(MakePackagesTest, ApplicationPackagesUseTheirNamesAndList) {
  auto z = Patch("editor_1.0_64-bit_en-us_42.zip", 10);
  // Starts from an empty entry so that nothing of the "unused" name is left, then takes size,
  // digest and name from the system entry, which describes the same file.
  z.AppYmlEntry = AppPatchEntry{};
  z.AppYmlEntry.Size = z.OSYmlEntry.Size;
  z.AppYmlEntry.HashSHA256 = z.OSYmlEntry.HashSHA256;
  z.AppYmlEntry.Name = z.OSYmlEntry.Name;
  z.AppYmlEntry.AnalogID = 42;
  makePackages({z}, dir_ / "app", PackageFlow::App, Key(), Clock(std::chrono::seconds(0)));
  EXPECT_EQ(CheckPackages(dir_ / "app", PublicKey()),
            "20250114T093005Z/app_patches_package_1_20250114T093005Z.yml: 1 entries, digest ok, signature verified, "
            "members ok\n"
            "  editor_1.0_64-bit_en-us_42.zip\n");
  std::string manifest = ReadFile(dir_ / "app" / "20250114T093005Z" / "app_patches_package_1_20250114T093005Z.yml");
  // An application manifest must not carry the list that system packages use.
  EXPECT_EQ(manifest.find("windows_os_installer"), std::string::npos);
}

TEST_F(MakePackagesTest, NoArchivesMakeNoPackage) {
  // With an empty list not even the output folder is created, and nothing is logged.
  makePackages({}, Packages(), PackageFlow::System, Key());
  EXPECT_FALSE(fs::exists(Packages()));
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace pelko
