#include "console/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelko::console {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A model whose clock the test moves by hand.
struct SteppedModel {
  std::chrono::steady_clock::time_point now{};
  ProgressModel model{[this] { return now; }};
};

TEST(ProgressModelTest, CountsItemsBytesAndActiveTransfers) {
  SteppedModel m;
  EXPECT_EQ(m.model.Snapshot().phase, "");  // nothing runs yet
  m.model.PhaseStarted("Downloading", 3, std::nullopt);
  m.model.ItemStarted();
  m.model.ItemStarted();
  m.model.BytesMoved(1000);
  m.model.ItemFinished();
  m.now += 2s;
  ProgressSnapshot s = m.model.Snapshot();
  EXPECT_EQ(s.phase, "Downloading");
  EXPECT_EQ(s.itemsDone, 1);
  EXPECT_EQ(s.itemsTotal, 3);
  EXPECT_EQ(s.bytesDone, 1000);
  EXPECT_EQ(s.active, 1);
  EXPECT_EQ(s.elapsed, 2s);
  EXPECT_DOUBLE_EQ(s.bytesPerSecond, 500.0);
  // No byte total: the rest is estimated from the items, 2 s per item for 2 more.
  ASSERT_TRUE(s.remaining.has_value());
  EXPECT_EQ(*s.remaining, 4s);

  m.model.PhaseEnded();
  EXPECT_EQ(m.model.Snapshot().phase, "");
}

TEST(ProgressModelTest, RateFollowsTheRecentWindowAndTheEstimateUsesTheByteTotal) {
  SteppedModel m;
  m.model.PhaseStarted("Packing", 2, 10'000'000);
  // A fast start, then a slow trickle: the rate follows the last seconds, not the average.
  m.model.BytesMoved(4'000'000);
  m.now += 1s;
  m.model.Snapshot();
  for (int i = 0; i < 10; ++i) {
    m.now += 1s;
    m.model.BytesMoved(1000);
    m.model.Snapshot();
  }
  ProgressSnapshot s = m.model.Snapshot();
  EXPECT_NEAR(s.bytesPerSecond, 1000.0, 1.0);
  ASSERT_TRUE(s.remaining.has_value());
  // (10,000,000 - 4,010,000) bytes at 1000 bytes a second.
  EXPECT_NEAR(std::chrono::duration<double>(*s.remaining).count(), 5990.0, 10.0);
}

TEST(ProgressModelTest, ANewPhaseStartsFromZero) {
  SteppedModel m;
  m.model.PhaseStarted("Downloading", 5, std::nullopt);
  m.model.ItemStarted();
  m.model.BytesMoved(77);
  m.model.ItemFinished();
  m.model.PhaseEnded();
  m.now += 10s;
  m.model.PhaseStarted("Packing", 1, 50);
  ProgressSnapshot s = m.model.Snapshot();
  EXPECT_EQ(s.itemsDone, 0);
  EXPECT_EQ(s.bytesDone, 0);
  EXPECT_EQ(s.active, 0);
  EXPECT_EQ(s.elapsed, 0s);
  EXPECT_FALSE(s.remaining.has_value());  // nothing measured yet
}

TEST(FormatStatusLineTest, ShowsEveryFigureAndFitsTheWidth) {
  ProgressSnapshot s;
  s.phase = "Downloading";
  s.itemsDone = 3;
  s.itemsTotal = 11;
  s.bytesDone = 47'395'635;     // 45.20 MB
  s.expectedBytes = 125'829'120;  // 120.00 MB
  s.active = 2;
  s.elapsed = 21s;
  s.bytesPerSecond = 2.1 * 1048576;
  s.remaining = 3723s;
  const std::string line = FormatStatusLine(s, 200);
  EXPECT_EQ(line, "Downloading | 3/11 files | 45.20/120.00 MB | 2.10 MB/s | 0:21 elapsed, ~1:02:03 left | 2 active");
  EXPECT_EQ(FormatStatusLine(s, 30), line.substr(0, 30));

  s.expectedBytes.reset();
  s.remaining.reset();
  EXPECT_EQ(FormatStatusLine(s, 200), "Downloading | 3/11 files | 45.20 MB | 2.10 MB/s | 0:21 elapsed | 2 active");
  EXPECT_EQ(FormatStatusLine(ProgressSnapshot{}, 200), "");
}

}  // namespace
}  // namespace pelko::console
