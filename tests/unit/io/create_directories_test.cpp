#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/platform.h"
#include "support/temp_dir.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

// The folder is tried first and its parents only when that fails: every starting point must
// end in the same folder tree, or in the same error. "Made by this call" is what lets a caller
// skip looking for leftovers in the folder, so it must never be claimed for a folder that was there.
TEST(CreateDirectoriesTest, MakesWhatIsMissingAcceptsWhatExistsAndNamesWhatIsInTheWay) {
  TempDir dir;
  fs::create_directories(dir / "present" / "inner");
  WriteFile(dir / "file", "x");
  struct Case {
    const char* what;
    fs::path path;
    std::string error;  // empty: succeeds and the folder exists afterwards
    bool made = false;   // on success: reported as made by this call
  } cases[] = {
      {"parent exists", dir / "one", "", true},
      {"several levels missing", dir / "a" / "b" / "c", "", true},
      {"already there", dir / "present" / "inner", "", false},
      {"made by the case before", dir / "one", "", false},
      // The last step finds the folder its own parent step made: reported as possibly there.
      {"trailing separator", dir / "d" / "e" / "", "", false},
      {"a file in its place", dir / "file", "mkdir " + (dir / "file").string() + ": File exists"},
      {"a file as a parent", dir / "file" / "sub", "mkdir " + (dir / "file" / "sub").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = CreateDirectories(c.path, 0755);
    if (c.error.empty()) {
      ASSERT_TRUE(made.has_value()) << made.error().text();
      EXPECT_TRUE(fs::is_directory(c.path));
      EXPECT_EQ(*made, c.made);
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text(), c.error);
    }
  }
  // New folders get the mode asked for, less the creation mask.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask);
}

// The same outcome as CreateDirectories of the whole path, from every starting point.
TEST(CreateDirectoriesTest, BelowABaseEndsAsTheWholePathWould) {
  TempDir dir;
  fs::create_directories(dir / "sig" / "old" / "1.0" / "x64");
  WriteFile(dir / "file", "x");
  struct Case {
    const char* what;
    fs::path base;
    std::string first;  // the first level below the base; the others are "1.0", "x64", "en"
    std::string error;  // empty: succeeds and the folder exists afterwards
    bool made = false;
  } cases[] = {
      {"first level new", dir / "sig", "1", "", true},
      {"first level there, the rest missing", dir / "sig", "old", "", true},
      {"everything there", dir / "sig", "1", "", false},
      {"base missing", dir / "new" / "sig", "1", "", true},
      {"a file as the base", dir / "file", "1",
       "mkdir " + (dir / "file" / "1" / "1.0" / "x64" / "en").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = CreateDirectoriesBelow(c.base / c.first / "1.0" / "x64" / "en", 4, 0755);
    if (!c.error.empty()) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(*made, c.made);
    EXPECT_TRUE(fs::is_directory(c.base / c.first / "1.0" / "x64" / "en"));
  }
}

// Records of one patch in several languages make the same upper folders at the same time.
TEST(CreateDirectoriesTest, BelowABaseSeveralThreadsShareTheUpperFolders) {
  TempDir dir;
  constexpr int kThreads = 6;
  for (int id = 0; id < 100; ++id) {
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string language = "lang" + std::to_string(t);
        auto made = CreateDirectoriesBelow(dir / "sig" / std::to_string(id) / "1.0" / "x64" / language, 4, 0755);
        if (!made) {
          errors[t] = made.error().text();
        } else if (!*made) {
          errors[t] = "a new folder reported as there already";
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& error : errors) ASSERT_EQ(error, "") << id;
  }
}

}  // namespace
}  // namespace pelko::io
