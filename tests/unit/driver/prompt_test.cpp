#include "driver/prompt.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

TEST(PromptTest, AnswersThatProceedAndThatDecline) {
  struct Case {
    std::string input;
    bool proceeds;
  };
  const Case cases[] = {
      {"\n", true},
      {"y\n", true},
      {"  y \t\n", true},
      {"y\r\n", true},
      {"", true},  // end of input counts as an empty answer
      {"y", true},  // last line without a line break
      {"Y\n", false},
      {"yes\n", false},
      {"n\n", false},
      {"x\n", false},
      {std::string(65535, ' ') + "\n", true},   // 65,536 bytes with the line break: still read
      {std::string(65535, 'n') + "\n", false},
      {std::string(65536, 'n') + "\n", true},   // one byte more: unreadable, counts as empty
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::LogCapture log(dir / "logs");
    std::istringstream in(c.input);
    EXPECT_EQ(confirmDownload(in), c.proceeds) << "input of " << c.input.size() << " bytes: " << c.input.substr(0, 10);
    EXPECT_EQ(log.Console(), "[INFO] Press Enter or 'y' to download (any other key to cancel): \n");
  }
}

TEST(PromptTest, ReadsOneLinePerPrompt) {
  test::TempDir dir;
  test::LogCapture log(dir / "logs");
  std::istringstream in("y\nno\n");
  EXPECT_TRUE(confirmDownload(in));
  EXPECT_FALSE(confirmDownload(in));
  EXPECT_TRUE(confirmDownload(in));
}

TEST(PromptTest, AReadErrorCountsAsEmpty) {
  test::TempDir dir;
  test::LogCapture log(dir / "logs");
  std::istringstream in("n\n");
  in.setstate(std::ios::badbit);
  EXPECT_TRUE(confirmDownload(in));
}

TEST(PromptTest, AssumedYesWritesTheAnswerAndLeavesTheInputUnread) {
  test::TempDir dir;
  test::LogCapture log(dir / "logs");
  std::istringstream in("n\n");
  EXPECT_TRUE(confirmDownload(in, AssumeYes::Yes));
  EXPECT_EQ(log.Console(), "[INFO] Press Enter or 'y' to download (any other key to cancel): y (--yes)\n");
  // The declining line is still there for whoever reads next.
  EXPECT_FALSE(confirmDownload(in));
}

}  // namespace
}  // namespace pelko
