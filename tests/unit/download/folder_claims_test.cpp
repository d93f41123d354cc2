/*
 * Checks that one record owns an output folder and that a later claim on it fails with an error
 * naming the first owner. Folder names match whatever the case of their ASCII letters, and claims
 * may come from several threads at once.
 */
#include "download/folder_claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pelko {
namespace {

TEST(FolderClaimsTest, SecondRecordForTheSameFolderNamesTheFirst) {
  FolderClaims claims;
  ASSERT_TRUE(claims.Claim("out/3029/17/1.0/x64/en-us", "patch 17"));
  ASSERT_TRUE(claims.Claim("out/3029/18/1.0/x64/en-us", "patch 18"));

  auto again = claims.Claim("out/3029/17/1.0/x64/en-us", "patch 99");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "folder out/3029/17/1.0/x64/en-us is already used by patch 17");
  // Differing only in letter case is the same folder once extracted on Windows.
  auto cased = claims.Claim("out/3029/18/1.0/X64/EN-US", "patch 18b");
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().text(), "folder out/3029/18/1.0/X64/EN-US is already used by patch 18");
  // Non-ASCII letters are not folded: they are distinct names.
  EXPECT_TRUE(claims.Claim("out/\xC3\xA9", "a"));
  EXPECT_TRUE(claims.Claim("out/\xC3\x89", "b"));
}

TEST(FolderClaimsTest, ExactlyOneOfManyThreadsWinsAFolder) {
  FolderClaims claims;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop goes on changing it while threads run. The
      // counter is atomic so that, should two claims wrongly succeed together, both would be
      // counted.
      if (claims.Claim("out/same", "patch " + std::to_string(i))) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace pelko
