// Renames, replaces and deletes of files another program holds open (tests/helpers/file_holder in
// a process of its own). Windows refuses them while the file is held without delete sharing, so
// they are tried again for a while; elsewhere an open file stands in no one's way and nothing waits.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "io/atomic_file.h"
#include "io/platform.h"
#include "support/file_holder.h"
#include "support/temp_dir.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kHeldFilesRefused = true;
#else
constexpr bool kHeldFilesRefused = false;
#endif

struct HeldCase {
  const char* name;
  const char* what;
  // The file the holder holds, below the test's folder.
  const char* held;
  // The operation on the test's folder, with the wait between its attempts.
  std::function<std::error_code(const fs::path& dir, const HeldFileWait& wait)> operation;
  // What the folder holds afterwards when the operation succeeded.
  std::function<void(const fs::path& dir)> check;
};

class HeldFileTest : public ::testing::TestWithParam<HeldCase> {
 protected:
  void SetUp() override {
    test::WriteFile(dir_ / "target", "old bytes");
    test::WriteFile(dir_ / "new.part", "new bytes");
    fs::create_directories(dir_ / "tree/sub");
    test::WriteFile(dir_ / "tree/sub/installer.msu", "installer");
  }

  test::TempDir dir_;
};

const HeldCase kHeldCases[] = {
    {"ReplaceHeldTarget", "replacing a held target", "target",
     [](const fs::path& dir, const HeldFileWait& wait) { return RenameOver(dir / "new.part", dir / "target", wait); },
     [](const fs::path& dir) {
       EXPECT_EQ(test::ReadFile(dir / "target"), "new bytes");
       EXPECT_FALSE(fs::exists(dir / "new.part"));
     }},
    {"RenameHeldNewFile", "renaming a held new file", "new.part",
     [](const fs::path& dir, const HeldFileWait& wait) { return RenameOver(dir / "new.part", dir / "target", wait); },
     [](const fs::path& dir) { EXPECT_EQ(test::ReadFile(dir / "target"), "new bytes"); }},
    {"DeleteHeldFile", "deleting a held file", "target",
     [](const fs::path& dir, const HeldFileWait& wait) { return RemoveFile(dir / "target", wait); },
     [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "target")); }},
    {"DeleteFolderAroundHeldFile", "deleting a folder with a held file inside", "tree/sub/installer.msu",
     [](const fs::path& dir, const HeldFileWait& wait) { return RemoveTree(dir / "tree", wait); },
     [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "tree")); }},
};

INSTANTIATE_TEST_SUITE_P(Operations, HeldFileTest, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The holder lets go while the operation waits for its second attempt, which then succeeds.
TEST_P(HeldFileTest, SucceedsOnceTheHolderLetsGo) {
  const HeldCase& c = GetParam();
  test::FileHolder holder(dir_ / c.held);
  ASSERT_TRUE(holder.Holding()) << c.what;
  int waits = 0;
  const std::error_code error = c.operation(dir_.path(), [&](int retry) {
    ++waits;
    EXPECT_EQ(retry, waits) << c.what;
    holder.Release();
    return true;
  });
  EXPECT_FALSE(error) << c.what << ": " << error.message();
  // Windows refused the first attempt; elsewhere the first attempt succeeded while the file was held.
  EXPECT_EQ(waits, kHeldFilesRefused ? 1 : 0) << c.what;
  c.check(dir_.path());
}

// A holder that keeps the file past every attempt: the operation fails, and the reason names the
// file and the holder, not the system's bare refusal.
TEST_P(HeldFileTest, GivesUpWhenTheWaitSaysSoAndNamesTheHeldFile) {
  const HeldCase& c = GetParam();
  test::FileHolder holder(dir_ / c.held);
  ASSERT_TRUE(holder.Holding()) << c.what;
  int waits = 0;
  const std::error_code error = c.operation(dir_.path(), [&](int retry) {
    ++waits;
    return retry <= 3;
  });
  if (!kHeldFilesRefused) {
    EXPECT_FALSE(error) << c.what;
    EXPECT_EQ(waits, 0) << c.what;
    return;
  }
  ASSERT_TRUE(error) << c.what;
  EXPECT_TRUE(HeldByAnotherProgram(error)) << c.what << ": " << error.message();
  EXPECT_EQ(waits, 4) << c.what;
  if (std::string(c.what).starts_with("deleting a folder")) return;  // the folder's error names no one file
  EXPECT_EQ(HeldFileReason(error, {dir_ / "target", dir_ / "new.part"}),
            "another program holds " + (dir_ / c.held).string() + " open")
      << c.what;
}

// The commit of a file written under a temporary name, over a target another program keeps: after
// the usual waits it fails, names the target and its holder, and leaves the target as it was.
TEST(HeldFileCommitTest, ACommitOverATargetHeldForGoodNamesItAndLeavesItWhole) {
  test::TempDir dir;
  const fs::path target = dir / "metadata.json";
  test::WriteFile(target, "old");
  test::FileHolder holder(target);
  ASSERT_TRUE(holder.Holding());
  auto file = AtomicFile::Create(target);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->Write("new").has_value());
  const fs::path temporary = file->TemporaryPath();
  const Status committed = file->Commit();
  holder.Release();
  if (!kHeldFilesRefused) {
    EXPECT_TRUE(committed.has_value()) << committed.error().text();
    EXPECT_EQ(test::ReadFile(target), "new");
    return;
  }
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().text(), "rename " + temporary.string() + " to " + target.string() +
                                          ": another program holds " + target.string() + " open");
  EXPECT_EQ(test::ReadFile(target), "old");
  EXPECT_FALSE(fs::exists(temporary));
}

// What fails for another reason than a holder fails at once, with the system's own words.
TEST(HeldFileCommitTest, OtherFailuresAreNotTriedAgain) {
  test::TempDir dir;
  int waits = 0;
  const HeldFileWait counting = [&](int) {
    ++waits;
    return true;
  };
  const std::error_code missing = RenameOver(dir / "gone.part", dir / "target", counting);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(HeldByAnotherProgram(missing));
  EXPECT_EQ(HeldFileReason(missing, {dir / "target", dir / "gone.part"}), missing.message());
  const std::error_code removed = RemoveFile(dir / "gone", counting);
  EXPECT_EQ(removed, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(RemoveTree(dir / "gone", counting));
  EXPECT_EQ(waits, 0);
}

}  // namespace
}  // namespace pelko::io
