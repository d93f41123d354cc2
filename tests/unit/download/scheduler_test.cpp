/*
 * Drives the templated downloadPatches pool with download functions written as lambdas, so no
 * network is involved. The scheduler tests hand in a list of small records, a thread count and a
 * timeout, then check what comes out: the successes returned, the console lines captured by the
 * fixture and, with a watch, the outcomes and the progress state. Small helpers build outcomes and
 * reduce records or results to their identifiers, so that order can be compared as lists of
 * strings. Where workers have to meet or wait for a report, the wait is bounded, so a pool that
 * runs too few of them gives a failed expectation instead of a hang.
 */
#include "download/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

using namespace std::chrono_literals;

// The message stays empty because the scheduler prints the error's text in its place: `text` is
// what follows "[INFO] Result: " on the console.
DownloadOutcome Failed(const std::string& text) { return DownloadOutcome{"", 0, 0ns, Fault(text), {}, {}}; }

// `fail` means nothing to the scheduler. It is read by the tests' own download functions, which
// turn it into an outcome with an error.
struct Rec {
  std::string id;
  bool fail = false;
};

std::string RecID(const Rec& r) { return r.id; }

// Size is in bytes and time in nanoseconds, while the console shows MB and seconds with two
// decimals. Folder and file stay empty, so this suits tests that check order or reporting.
DownloadOutcome Ok(std::int64_t size = 0, std::chrono::nanoseconds time = 0ns) {
  return DownloadOutcome{"ok", size, time, std::nullopt, {}, {}};
}

std::vector<std::string> IDs(const std::vector<Rec>& recs) {
  std::vector<std::string> out;
  for (const Rec& r : recs) out.push_back(r.id);
  return out;
}

// Same reduction for the returned successes, so IDs(got) can be compared directly with IDs(recs).
std::vector<std::string> IDs(const std::vector<DownloadedPatch<Rec>>& done) {
  std::vector<std::string> out;
  for (const auto& d : done) out.push_back(d.Patch.id);
  return out;
}

// Console lines of one result block, as the operator sees them.
std::vector<std::string> ResultBlock(const std::string& id, const std::string& message, const std::string& sizeLine) {
  // The block ends with a rule of 60 dashes. Callers match the four lines as one unbroken run, so
  // a line of another block printed between them would fail the match.
  return {"[INFO] Patch ID: " + id, "[INFO] Result: " + message, "[INFO] " + sizeLine, "[INFO] " + std::string(60, '-')};
}

class SchedulerTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Members are built in declaration order, so dir_ has to stay above log_, whose initializer
  // calls dir_.path(). Destruction runs the other way: the capture ends before its folder's owner
  // does.
  test::LogCapture log_{dir_.path()};
};

TEST(FormatDurationTest, PrintsLeadingNonZeroUnits) {
  // Units above the largest non-zero one are dropped, while those below it stay even at zero: 300
  // s is 5 minutes and 0 seconds, "5m0s". 36061 s splits into 10 h, 1 min and 1 s. Fractions of a
  // second are cut, not rounded: 1500 ms gives "1s".
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},      {45s, "45s"},       {90s, "1m30s"},      {300s, "5m0s"},    {60s, "1m0s"},
      {3600s, "1h0m0s"}, {3605s, "1h0m5s"}, {36000s + 61s, "10h1m1s"}, {1500ms, "1s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST_F(SchedulerTest, EmptyInputReportsNothingToPackage) {
  int calls = 0;
  // The braces offer nothing to deduce a record type from, so it is named. The header line still
  // shows the 8 threads asked for, although there is no work for them.
  auto got = downloadPatches<Rec>({}, "out", 8, 0s, RecID, [&](const std::string&, const Rec&) {
    ++calls;
    return Ok();
  });
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[INFO] Downloading patches... [threads=8, timeout=0s]",
                                                     "[INFO] Download Results:",
                                                     "[INFO] No successfully downloaded patches to package."}));
}

TEST_F(SchedulerTest, OneThreadRunsInListOrderAndPrintsEachResult) {
  const std::vector<Rec> recs = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}};
  std::vector<std::string> seen;  // only one worker touches it
  std::vector<std::string> dirs;
  auto got = downloadPatches<Rec>(recs, "out/windows/1103", 1, 300s, RecID, [&](const std::string& dir, const Rec& r) {
    seen.push_back(r.id);
    dirs.push_back(dir);
    // 1572864 bytes are 1.5 x 1048576, hence "1.50 MB" below, and 2500 ms become "2.50 s".
    return DownloadOutcome{"Successfully downloaded: " + r.id, 1572864, 2500ms, std::nullopt, {}, {}};
  });
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(dirs, std::vector<std::string>(5, "out/windows/1103"));

  std::vector<std::string> want = {"[INFO] Downloading patches... [threads=1, timeout=5m0s]", "[INFO] Download Results:"};
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    // With one worker the blocks follow list order, so the whole console can be compared exactly.
    // That also proves that a run without failures prints no warning list and no closing line
    // after the last block.
    for (auto& line : ResultBlock(id, std::string("Successfully downloaded: ") + id,
                                  "Size: 1.50 MB, Download time: 2.50 s")) {
      want.push_back(line);
    }
  }
  EXPECT_EQ(log_.Lines(), want);
}

TEST_F(SchedulerTest, FailuresAreListedAndLeftOutKeepingInputOrder) {
  const std::vector<Rec> recs = {{"a"}, {"b", true}, {"c"}, {"d", true}, {"e"}};
  auto got = downloadPatches<Rec>(recs, "out", 1, 45s, RecID, [](const std::string&, const Rec& r) {
    // 2048 / 1048576 is about 0.002, so the block for "a" shows "0.00 MB".
    if (!r.fail) return Ok(2048, 0ns);
    // A message returned with an error is dropped in favour of the error's text.
    return DownloadOutcome{"ignored", 7, 1s, Fault("failed to download " + r.id, Fault("boom")), {},
                           {}};
  });
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"a", "c", "e"}));

  const auto lines = log_.Lines();
  // Stops the test here if there are too few lines, since lines[0] and lines.end() - 3 below would
  // otherwise reach outside the vector.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO] Downloading patches... [threads=1, timeout=45s]");
  // The wrapped cause is appended after a colon, giving "failed to download b: boom". The time of
  // a failed download is still printed, 1 s here, and its 7 bytes round to 0.00 MB.
  const auto b = ResultBlock("b", "failed to download b: boom", "Size: 0.00 MB, Download time: 1.00 s");
  EXPECT_NE(std::search(lines.begin(), lines.end(), b.begin(), b.end()), lines.end()) << log_.Console();
  const auto a = ResultBlock("a", "ok", "Size: 0.00 MB, Download time: 0.00 s");
  EXPECT_NE(std::search(lines.begin(), lines.end(), a.begin(), a.end()), lines.end()) << log_.Console();
  // The failure list closes the output and follows input order. With three successes left, the
  // line about nothing to package does not appear.
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "[WARNING] The following patches failed to download and will not be packaged:",
                      "[WARNING]   - b", "[WARNING]   - d"}));
}

// Each returned record travels with its own download's folder, file and size, whichever worker
// ran it and in whatever order the downloads ended.
TEST_F(SchedulerTest, EachSuccessCarriesWhatItsDownloadEstablished) {
  std::vector<Rec> recs;
  // i % 7 == 3 holds for 3, 10 and 17, so three of the twenty records fail and 17 come back.
  for (int i = 0; i < 20; ++i) recs.push_back({"r" + std::to_string(i), i % 7 == 3});
  auto got = downloadPatches<Rec>(recs, "out", 4, 0s, RecID, [](const std::string&, const Rec& r) {
    // The failed outcome also names a folder and a file; the checks below would catch them if they
    // turned up beside another record.
    if (r.fail) return DownloadOutcome{"", 0, 0ns, Fault("bad"), "left/" + r.id, "x"};
    // "r0" to "r9" have two characters and sleep, "r10" to "r19" have three and do not. Downloads
    // therefore tend to end in another order than they started.
    if (r.id.size() % 2 == 0) std::this_thread::sleep_for(1ms);
    // Folder, file and size all derive from the identifier ("r12" gives 300 bytes), so a result
    // paired with the wrong record shows up. Size alone would not tell "r12" from "r13".
    return DownloadOutcome{"ok", static_cast<std::int64_t>(r.id.size()) * 100, 0ns, std::nullopt, "dir/" + r.id,
                           r.id + ".msu"};
  });
  ASSERT_EQ(got.size(), 17u);
  for (const auto& d : got) {
    EXPECT_FALSE(d.Patch.fail) << d.Patch.id;
    EXPECT_EQ(d.Folder, "dir/" + d.Patch.id);
    EXPECT_EQ(d.File, d.Patch.id + ".msu");
    EXPECT_EQ(d.Size, static_cast<std::int64_t>(d.Patch.id.size()) * 100);
  }
}

TEST_F(SchedulerTest, WatchersSeeEveryOutcomeInRecordOrderAndEachRecordStartAndEnd) {
  std::vector<Rec> recs;
  // i % 5 == 1 marks 1, 6 and 11 as failing. "r6" throws before its flag is looked at, so r1 and
  // r11 cover the returned error and r6 the exception.
  for (int i = 0; i < 12; ++i) recs.push_back({"r" + std::to_string(i), i % 5 == 1});
  std::chrono::steady_clock::time_point now{};
  // The model takes its time from this function. `now` is never moved, so nothing here depends on
  // how long the downloads take.
  console::ProgressModel progress([&now] { return now; });
  std::vector<DownloadOutcome> outcomes;
  // Three workers increment this at the same time, so it has to be atomic.
  std::atomic<int> activeSeenInside{0};
  downloadPatches<Rec>(
      recs, "out", 3, 0s, RecID,
      [&](const std::string&, const Rec& r) -> DownloadOutcome {
        // Each record counts as active while its download function runs.
        if (progress.Snapshot().active >= 1) ++activeSeenInside;
        progress.BytesMoved(10);
        if (r.id == "r6") throw std::runtime_error("thrown");
        if (r.fail) return Failed("failed " + r.id);
        return DownloadOutcome{"ok " + r.id, 7, 2ns, std::nullopt, "dir/" + r.id, r.id + ".bin", r.id == "r4"};
      },
      DownloadWatch{.progress = progress, .outcomes = &outcomes});

  // There is one outcome per record at the record's own index, failures included. The assertion
  // guards the indexing in the loop below.
  ASSERT_EQ(outcomes.size(), recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(recs[i].id);
    if (recs[i].id == "r6") {
      // An exception leaving the download function is turned into an ordinary outcome whose error
      // is its what() text behind "download failed: ".
      EXPECT_EQ(outcomes[i].Err->text(), "download failed: thrown");
    } else if (recs[i].fail) {
      EXPECT_EQ(outcomes[i].Err->text(), "failed " + recs[i].id);
    } else {
      EXPECT_FALSE(outcomes[i].Err);
      EXPECT_EQ(outcomes[i].File, recs[i].id + ".bin");
      EXPECT_EQ(outcomes[i].AlreadyPresent, recs[i].id == "r4");
    }
  }
  // All twelve calls count, also the two that return an error and the one that throws.
  EXPECT_EQ(activeSeenInside.load(), 12);
  // The phase is over once the pool returns: nothing is shown any more.
  EXPECT_EQ(progress.Snapshot().phase, "");
}

TEST_F(SchedulerTest, AllFailedOrThrownReturnsEmpty) {
  const std::vector<Rec> recs = {{"a"}, {"b"}};
  auto got = downloadPatches<Rec>(recs, "out", 2, 0s, RecID, [](const std::string&, const Rec& r) -> DownloadOutcome {
    // Thrown on a worker thread: if the pool let it escape, the process would be terminated. It
    // becomes a failure of "a" alone, and "b" still gets its own result.
    if (r.id == "a") throw std::runtime_error("disk on fire");
    return Failed("no SHA1 provided for x");
  });
  EXPECT_TRUE(got.empty());
  const std::string console = log_.Console();
  EXPECT_NE(console.find("[INFO] Result: download failed: disk on fire\n"), std::string::npos) << console;
  EXPECT_NE(console.find("[INFO] Result: no SHA1 provided for x\n"), std::string::npos) << console;
  EXPECT_NE(console.find("[WARNING]   - a\n"), std::string::npos);
  EXPECT_NE(console.find("[WARNING]   - b\n"), std::string::npos);
  EXPECT_TRUE(console.ends_with("[INFO] No successfully downloaded patches to package.\n")) << console;
}

// Failures are matched by identifier, not by position. The first "x" succeeds and the second
// fails, yet both are left out, because the failure list names "x" without telling the two apart.
TEST_F(SchedulerTest, DuplicateIdentifierFailingOnceDropsBoth) {
  const std::vector<Rec> recs = {{"x"}, {"y"}, {"x", true}, {"z"}};
  auto got = downloadPatches<Rec>(recs, "out", 3, 0s, RecID, [](const std::string&, const Rec& r) {
    return r.fail ? Failed("bad") : Ok();
  });
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"y", "z"}));
}

// Zero and negative counts are raised to one worker, and the header line printed shows that raised
// value: "threads=1".
TEST_F(SchedulerTest, ThreadCountBelowOneStillDownloadsEverything) {
  for (int threads : {0, -3}) {
    std::atomic<int> calls{0};
    const std::vector<Rec> recs = {{"a"}, {"b", true}, {"c"}};
    auto got = downloadPatches<Rec>(recs, "out", threads, 0s, RecID, [&](const std::string&, const Rec& r) {
      ++calls;
      return r.fail ? Failed("bad") : Ok();
    });
    EXPECT_EQ(calls.load(), 3) << threads;
    EXPECT_EQ(IDs(got), (std::vector<std::string>{"a", "c"})) << threads;
  }
  EXPECT_NE(log_.Console().find("[INFO] Downloading patches... [threads=1, timeout=0s]"), std::string::npos);
}

// Waits (bounded) until `n` downloads are inside the function at once; reports the peak seen.
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  // The wait looks at peak_, which never falls, rather than at inside_. Once `n` callers have met,
  // later ones pass straight through; waiting on inside_ would hold the last callers for the full
  // 10 seconds whenever fewer than `n` records remain.
  void Enter() {
    std::unique_lock lock(m_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return peak_ >= n_; });
  }
  // No notification is needed, because leaving cannot change peak_, the one value the waiters look
  // at.
  void Leave() {
    std::lock_guard lock(m_);
    --inside_;
  }
  int Peak() {
    std::lock_guard lock(m_);
    return peak_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_;
  int inside_ = 0;
  int peak_ = 0;
};

TEST_F(SchedulerTest, RunsExactlyThreadsDownloadsAtOnce) {
  std::vector<Rec> recs;
  for (int i = 0; i < 12; ++i) recs.push_back({"r" + std::to_string(i)});
  Gate gate(3);
  auto got = downloadPatches<Rec>(recs, "out", 3, 0s, RecID, [&](const std::string&, const Rec&) {
    gate.Enter();
    // Staying inside a little longer gives a surplus worker the chance to enter as well, which
    // would raise the peak to 4.
    std::this_thread::sleep_for(1ms);
    gate.Leave();
    return Ok();
  });
  EXPECT_EQ(gate.Peak(), 3);  // three reached together, never a fourth
  EXPECT_EQ(IDs(got), IDs(recs));
}

TEST_F(SchedulerTest, MoreThreadsThanRecords) {
  const std::vector<Rec> recs = {{"a"}, {"b"}, {"c"}};
  std::atomic<int> calls{0};
  // Three records and a gate for three: the peak reaches 3 only if each record gets a worker of
  // its own at the same time.
  Gate gate(3);
  auto got = downloadPatches<Rec>(recs, "out", 8, 0s, RecID, [&](const std::string&, const Rec&) {
    ++calls;
    gate.Enter();
    gate.Leave();
    return Ok();
  });
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(gate.Peak(), 3);
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"a", "b", "c"}));
  int patchLines = 0;
  for (const auto& line : log_.Lines()) patchLines += line.starts_with("[INFO] Patch ID: ");
  EXPECT_EQ(patchLines, 3);
}

// The threads of this process, where Linux lists them; nullopt elsewhere (under Wine, the list
// would also hold Wine's own threads, which come and go).
std::optional<std::size_t> ProcessThreads() {
#ifdef _WIN32
  return std::nullopt;
#else
  // With an error code, a system without this directory gives nullopt instead of an exception.
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) return std::nullopt;
  // The directory has one entry per thread, so the distance to the end iterator is the thread
  // count.
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
#endif
}

TEST_F(SchedulerTest, StartsNoMoreWorkersThanRecords) {
  if (!ProcessThreads()) GTEST_SKIP() << "this system does not list a process's threads in /proc";
  const std::vector<Rec> recs = {{"only"}};
  // The threads of the process while the one record downloads, with `threads` workers asked for.
  // Compared with a run that asks for one worker, so that threads of a runtime (a sanitizer's
  // own, started with the first thread) count on both sides.
  auto threadsDuring = [&](int threads) {
    // Set on the worker and read after downloadPatches has returned. If the download never ran it
    // stays empty and becomes 0, which the check on withOne catches.
    std::optional<std::size_t> during;
    auto got = downloadPatches<Rec>(recs, "out", threads, 0s, RecID, [&](const std::string&, const Rec&) {
      during = ProcessThreads();
      return Ok();
    });
    EXPECT_EQ(IDs(got), IDs(recs));
    return during.value_or(0);
  };
  const std::size_t withOne = threadsDuring(1);
  const std::size_t withFifty = threadsDuring(50);
  ASSERT_GT(withOne, 0u);
  // One worker and the thread that closes the results; not fifty workers waiting for nothing.
  EXPECT_LE(withFifty, withOne);
  // The line tells the setting asked for, as before.
  EXPECT_NE(log_.Console().find("[INFO] Downloading patches... [threads=50, timeout=0s]"), std::string::npos);
}

TEST_F(SchedulerTest, ResultsAreReportedAsTheyArrive) {
  // "slow" holds its worker until the report of "fast" has been printed, so the report must
  // come from results as they finish rather than after all downloads.
  const std::vector<Rec> recs = {{"slow"}, {"fast"}};
  bool sawFast = false;
  auto got = downloadPatches<Rec>(recs, "out", 2, 0s, RecID, [&](const std::string&, const Rec& r) {
    if (r.id == "slow") {
      // At most 1000 rounds of 10 ms, about ten seconds. If reports came only after all downloads,
      // the loop would run out and sawFast stay false.
      for (int i = 0; i < 1000 && !sawFast; ++i) {
        sawFast = log_.Console().find("Patch ID: fast") != std::string::npos;
        if (!sawFast) std::this_thread::sleep_for(10ms);
      }
    }
    return Ok();
  });
  EXPECT_TRUE(sawFast);
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"slow", "fast"}));  // input order, not finishing order
}

// The routine is written once for any record type; numeric identifiers are written in decimal.
TEST_F(SchedulerTest, WorksForAnotherRecordType) {
  struct App {
    std::int64_t ID;
  };
  // The repeated identifier succeeds both times, so both copies are returned. Duplicates are not
  // merged; they drop out only when one of them fails.
  const std::vector<App> recs = {{3029}, {17}, {3029}};
  auto got = downloadPatches<App>(recs, "out/windows", 2, 0s, [](const App& a) { return std::to_string(a.ID); },
                                  [](const std::string&, const App& a) {
                                    return a.ID == 17 ? Failed("bad") : Ok();
                                  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Patch.ID, 3029);
  EXPECT_EQ(got[1].Patch.ID, 3029);
  EXPECT_NE(log_.Console().find("[WARNING]   - 17\n"), std::string::npos);
}

}  // namespace
}  // namespace pelko
