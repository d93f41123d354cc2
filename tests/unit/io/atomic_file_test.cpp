#include "io/atomic_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

int CountEntries(const fs::path& dir) {
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  return entries;
}

TEST(AtomicFileTest, StreamsUnderATemporaryNameUntilCommit) {
  test::TempDir dir;
  const fs::path target = dir / "installer.msi";
  test::WriteFile(target, "old");

  auto file = AtomicFile::Create(target);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->Write("new ").has_value());
  ASSERT_TRUE(file->Write(std::string(300000, 'x')).has_value());
  EXPECT_EQ(file->BytesWritten(), 300004u);
  EXPECT_TRUE(IsTemporaryName(file->TemporaryPath().filename().string()));
  EXPECT_EQ(test::ReadFile(target), "old");  // readers still see the earlier file

  ASSERT_TRUE(file->Commit().has_value());
  EXPECT_EQ(test::ReadFile(target).size(), 300004u);
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

TEST(AtomicFileTest, LeavingWithoutCommitRemovesTheTemporaryAndKeepsTheTarget) {
  test::TempDir dir;
  const fs::path target = dir / "catalogue.json";
  test::WriteFile(target, "good copy");
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Write("half of a bad cop").has_value());
    EXPECT_EQ(CountEntries(dir.path()), 2);
  }
  EXPECT_EQ(test::ReadFile(target), "good copy");
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

// Each failure names its step and the file; callers that name the file in their own words take
// the system's text alone.
TEST(AtomicFileTest, FailuresNameTheirStepAndTheSystemsReason) {
  test::TempDir dir;
  auto missing = AtomicFile::Create(dir / "no-such-folder" / "f");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("open " + (dir / "no-such-folder" / "f.").string()))
      << missing.error().text();
  EXPECT_EQ(SystemReason(missing.error()), "No such file or directory");
  EXPECT_TRUE(missing.error().text().ends_with(": No such file or directory")) << missing.error().text();

  test::WriteFile(dir / "blocked" / "keep.txt", "kept");
  auto blocked = AtomicFile::Create(dir / "blocked");
  ASSERT_TRUE(blocked.has_value());
  const std::string temporary = blocked->TemporaryPath().string();
  auto committed = blocked->Commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().text().starts_with("rename " + temporary + " to " + (dir / "blocked").string() + ": "))
      << committed.error().text();
  EXPECT_FALSE(SystemReason(committed.error()).empty());
  EXPECT_TRUE(committed.error().text().ends_with(": " + SystemReason(committed.error())));
  EXPECT_EQ(CountEntries(dir.path()), 1);  // the folder, and no temporary beside it
}

// A link put under a target's name (or under the temporary's, which is made new) is never
// written through: the rename replaces the link itself, and the file it pointed to stays.
TEST(AtomicFileTest, ALinkUnderTheTargetsNameIsReplacedAsItselfNeverWrittenThrough) {
  test::TempDir dir;
  test::WriteFile(dir / "outside", "not the tool's");
  if (!test::MakeSymlink(dir / "outside", dir / "report.json")) GTEST_SKIP() << "no symbolic links here";
  ASSERT_TRUE(WriteFileAtomic(dir / "report.json", "the report").has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "report.json"));
  EXPECT_EQ(test::ReadFile(dir / "report.json"), "the report");
  EXPECT_EQ(test::ReadFile(dir / "outside"), "not the tool's");
}

TEST(AtomicFileTest, StaleTemporariesOfOneTargetAreRemoved) {
  test::TempDir dir;
  const char* names[] = {
      "patch.dat.0123abcd.part",  // a killed run's temporary: removed
      "patch.dat.ffffffff.part",  // another one: removed
      "patch.dat",                // the file itself: kept
      "patch.dat.part",           // not our pattern: kept
      "patch.dat.89ABCDEF.part",  // upper-case digits are not ours: kept (a name of its own where case is ignored)
      "wuo.dat.0123abcd.part",    // another target's: kept
  };
  for (const char* name : names) test::WriteFile(dir / name, "x");
  RemoveStaleTemporaries(dir / "patch.dat");
  EXPECT_FALSE(fs::exists(dir / "patch.dat.0123abcd.part"));
  EXPECT_FALSE(fs::exists(dir / "patch.dat.ffffffff.part"));
  EXPECT_EQ(CountEntries(dir.path()), 4);
}

TEST(AtomicFileTest, SweepBelowAFolderRemovesOnlyTemporaryNamesAtAnyDepth) {
  test::TempDir dir;
  const fs::path root = dir / "system";
  const char* stale[] = {"temp/kb1_a.zip.0badcafe.part", "20250101T000000Z/os_patches_package_1_x.zip.12345678.part",
                         "x.yml.abcdef01.part"};
  const char* kept[] = {"20250101T000000Z/os_patches_package_1_x.zip", "temp/a.zip.part", "temp/a.zip.1234567.part",
                        "temp/a.zip.ABCDEF01.part", "notes.part"};
  for (const char* name : stale) test::WriteFile(root / name, "stale");
  for (const char* name : kept) test::WriteFile(root / name, "kept");

  RemoveTemporariesBelow(root);
  for (const char* name : stale) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(root / name)) << name;
  RemoveTemporariesBelow(dir / "missing");  // nothing to sweep is no failure
}

}  // namespace
}  // namespace pelko::io
