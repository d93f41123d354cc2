#include "console/status_console.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelko::console {
namespace {

constexpr std::string_view kErase = "\r\x1b[K";

TEST(StatusConsoleTest, WithoutAStatusLinesPassThroughUntouched) {
  std::string written;
  StatusConsole console([&](std::string_view text) {
    written += text;
    return true;
  });
  EXPECT_TRUE(console.Write("a line\n"));
  console.SetStatus("");  // erasing a status that is not shown writes nothing
  EXPECT_EQ(written, "a line\n");
}

TEST(StatusConsoleTest, LinesGoAboveTheStatusWhichIsRedrawnAndErasedAtTheEnd) {
  std::vector<std::string> writes;
  StatusConsole console([&](std::string_view text) {
    writes.emplace_back(text);
    return true;
  });
  console.SetStatus("1/2 files");
  console.SetStatus("1/2 files");  // unchanged: no redraw
  EXPECT_TRUE(console.Write("line\n"));
  console.SetStatus("2/2 files");
  console.SetStatus("");
  console.Write("after\n");
  const std::vector<std::string> expected = {
      std::string(kErase) + "1/2 files",
      std::string(kErase) + "line\n1/2 files",
      std::string(kErase) + "2/2 files",
      std::string(kErase),
      "after\n",
  };
  EXPECT_EQ(writes, expected);
}

TEST(StatusConsoleTest, ConcurrentWritersNeverSplitALine) {
  std::vector<std::string> writes;
  StatusConsole console([&](std::string_view text) {
    writes.emplace_back(text);
    return true;
  });
  console.SetStatus("status");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        console.Write(std::string(10, static_cast<char>('a' + t)) + "\n");
        if (i % 50 == 0) console.SetStatus("status " + std::to_string(t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& write : writes) {
    ASSERT_TRUE(write.starts_with(kErase)) << write;
    const std::string_view rest = std::string_view(write).substr(kErase.size());
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos) continue;  // a redraw of the status alone
    const std::string_view line = rest.substr(0, newline);
    EXPECT_EQ(line, std::string(10, line.front()));
    EXPECT_TRUE(rest.substr(newline + 1).starts_with("status"));
  }
}

}  // namespace
}  // namespace pelko::console
