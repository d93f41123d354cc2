// POSIX permission bits of the files AtomicFile and ResumableFile write; Windows files have
// none of this kind.

#include "io/atomic_file.h"
#include "io/resumable_file.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

// Even with no creation mask at all, nobody else may write to the file while it is being
// filled, nor after.
TEST(AtomicFileTest, TheTemporaryIsNeverWritableByOthers) {
  test::TempDir dir;
  const fs::path target = dir / "metadata.json";
  const mode_t previous = ::umask(0);
  auto file = AtomicFile::Create(target);
  ::umask(previous);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  const auto perms = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::perms expected = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
  EXPECT_EQ(perms(file->TemporaryPath()), expected);
  ASSERT_TRUE(file->Write("{}").has_value());
  ASSERT_TRUE(file->Commit().has_value());
  EXPECT_EQ(perms(target), expected);
}

TEST(ResumableFileTest, KeptBytesAreNeverWritableByOthers) {
  test::TempDir dir;
  const auto perms = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::perms expected = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
  const mode_t previous = ::umask(0);
  ResumableFile fresh = ResumableFile::Open(dir / "a.exe");
  const bool restarted = fresh.Restart("\"v1\"").has_value();
  ::umask(previous);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(perms(dir / "a.exe.partial"), expected);
  ASSERT_TRUE(fresh.Commit().has_value());
  EXPECT_EQ(perms(dir / "a.exe"), expected);

  // Bytes kept writable for everyone (as older versions could leave them) are narrowed when continued.
  test::WriteFile(dir / "b.exe.partial", "abc");
  test::WriteFile(dir / "b.exe.partial.validator", "\"v1\"");
  fs::permissions(dir / "b.exe.partial", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                            fs::perms::others_exec));
  ResumableFile kept = ResumableFile::Open(dir / "b.exe");
  ASSERT_EQ(kept.KeptBytes(), 3u);
  ASSERT_TRUE(kept.Continue().has_value());
  EXPECT_EQ(perms(dir / "b.exe.partial"), expected);
  ASSERT_TRUE(kept.Write("def").has_value());
  ASSERT_TRUE(kept.Commit().has_value());
  EXPECT_EQ(perms(dir / "b.exe"), expected);
}

}  // namespace
}  // namespace pelko::io
