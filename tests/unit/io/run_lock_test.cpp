/*
 * Checks a lock that a run takes on a set of folders by means of a lock file in each. Acquire
 * yields one lock for the folders given or one failure, whose busy flag tells a folder held by
 * another run from one that cannot be locked; Add extends a held lock, and Release or the end of
 * the process frees it. Most conflicts are staged within one process, so a second holder must be
 * refused there too, and one test forks a child to see what a killed holder leaves.
 */
#include "io/run_lock.h"

#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace pelko::io {
namespace {

constexpr std::string_view kLockName = ".Test.lock";

namespace fs = std::filesystem;

TEST(RunLockTest, ASecondHolderIsRefusedWithTheFolderAndTheFirstHoldersId) {
  test::TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);

  auto first = RunLock::Acquire({dir.path(), out}, kLockName);
  ASSERT_TRUE(first.has_value()) << first.error().fault.text();

  // Each folder on its own is refused while the first run holds both.
  for (const fs::path& folder : {dir.path(), out}) {
    // Both holders are in this process, so the lock has to be of a kind that conflicts even there;
    // a classic POSIX record lock would be granted again to its own process. The id reported is
    // therefore our own.
    auto second = RunLock::Acquire({folder}, kLockName);
    ASSERT_FALSE(second.has_value()) << folder;
    EXPECT_TRUE(second.error().busy);
    EXPECT_EQ(second.error().holder, static_cast<long>(::getpid()));
    EXPECT_EQ(second.error().folder, folder.string());
    EXPECT_EQ(second.error().fault.text(),
              "another run (process " + std::to_string(::getpid()) + ") is using the folder " + second.error().folder);
  }

  // The object stays in scope, so it is this call that frees both folders.
  first->Release();
  EXPECT_TRUE(RunLock::Acquire({dir.path(), out}, kLockName).has_value());
}

TEST(RunLockTest, AFolderAddedLaterIsHeldWithTheOthersAndARefusalKeepsThem) {
  test::TempDir dir;
  const fs::path out = dir / "out";
  const fs::path taken = dir / "taken";
  fs::create_directories(out);
  fs::create_directories(taken);
  auto other = RunLock::Acquire({taken}, kLockName);
  ASSERT_TRUE(other.has_value());

  auto lock = RunLock::Acquire({dir.path()}, kLockName);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->Add(out).has_value());
  EXPECT_TRUE(lock->Add(out / ".").has_value());  // held already, under another name
  auto refused = lock->Add(taken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().busy);
  EXPECT_EQ(refused.error().folder, taken.string());
  // The refused Add must not have given up what was held before, nor the folder added in between.
  for (const fs::path& folder : {dir.path(), out}) EXPECT_FALSE(RunLock::Acquire({folder}, kLockName).has_value()) << folder;

  lock->Release();
  EXPECT_TRUE(RunLock::Acquire({dir.path(), out}, kLockName).has_value());
}

TEST(RunLockTest, OneFolderUnderTwoNamesIsLockedOnce) {
  test::TempDir dir;
  // Declared after dir and so destroyed before it, while the temporary folder still exists.
  test::ScopedCurrentDir inside(dir.path());
  // Three spellings of one folder. Since a second lock on a held folder is refused even within a
  // process, a list that was not reduced to distinct folders would make the call refuse itself.
  auto lock = RunLock::Acquire({".", dir.path(), "./"}, kLockName);
  ASSERT_TRUE(lock.has_value()) << lock.error().fault.text();
  EXPECT_TRUE(fs::exists(dir / std::string(kLockName)));
}

TEST(RunLockTest, AKilledHolderLeavesNoStaleLock) {
  test::TempDir dir;
  // The child writes one byte once it has tried to lock; the parent's read blocks until then, so
  // no sleep is needed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = RunLock::Acquire({dir.path()}, kLockName);
    char ok = lock ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // pause returns after a handled signal, hence the loop. The child never leaves this block, so
    // it neither runs the rest of the test nor destroys dir.
    for (;;) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  auto refused = RunLock::Acquire({dir.path()}, kLockName);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().holder, static_cast<long>(child));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The lock file stays behind, but the kernel dropped the lock with the process.
  EXPECT_TRUE(fs::exists(dir / std::string(kLockName)));
  // A leftover file must not count as a held lock. The waitpid above makes sure the child is
  // really gone before this attempt.
  EXPECT_TRUE(RunLock::Acquire({dir.path()}, kLockName).has_value());
}

// The holder's id is written into the lock file: never through a link planted under its name,
// nor into a FIFO, which would hold the run. Such a lock file cannot be used (the run goes on
// unguarded, as in a read-only folder), and what it points to stays as it was.
TEST(RunLockTest, ALockFileThatIsNoRegularFileIsNeitherWrittenThroughNorWaitedOn) {
  test::TempDir dir;
  fs::create_directories(dir / "linked");
  fs::create_directories(dir / "fifo");
  test::WriteFile(dir / "outside", "not the tool's");
  ASSERT_TRUE(test::MakeSymlink(dir / "outside", dir / "linked" / std::string(kLockName)));
  ASSERT_TRUE(test::MakeFifo(dir / "fifo" / std::string(kLockName)));
  for (const char* folder : {"linked", "fifo"}) {
    SCOPED_TRACE(folder);
    // The optional says whether the call ran, the expected inside it how it ended;
    // `lock->has_value()` below asks the latter.
    std::optional<std::expected<RunLock, RunLockFailure>> lock;
    ASSERT_TRUE(test::EndsWithoutWaitingOn(dir / "fifo" / std::string(kLockName),
                                           [&] { lock = RunLock::Acquire({dir / folder}, kLockName); }));
    ASSERT_FALSE(lock->has_value());
    EXPECT_FALSE(lock->error().busy);
  }
  EXPECT_EQ(test::ReadFile(dir / "outside"), "not the tool's");
}

TEST(RunLockTest, AFolderThatCannotHoldALockFileIsReportedNotBusy) {
  test::TempDir dir;
  // The folder does not exist, so the lock file cannot be created. Callers need busy to be false
  // here, as nobody else is holding it.
  auto lock = RunLock::Acquire({dir / "missing"}, kLockName);
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().busy);
  EXPECT_NE(lock.error().fault.text().find("cannot lock folder"), std::string::npos);
}

}  // namespace
}  // namespace pelko::io
