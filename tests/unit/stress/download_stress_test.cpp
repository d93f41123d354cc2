// Many small downloads through the worker pool while the status line is redrawn as fast as it
// goes, wired as a run on a terminal wires them: the workers' transfers report bytes to the
// progress model, the redraw thread reads it, and the log lines and the redraws share one
// console. In a ThreadSanitizer build these are the tests that find a race between them.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/logger.h"
#include "console/progress.h"
#include "console/status_console.h"
#include "download/folder_claims.h"
#include "download/os_installer.h"
#include "download/scheduler.h"
#include "driver/live_status.h"
#include "io/clock.h"
#include "net/http.h"
#include "support/fixed_clock.h"
#include "support/records.h"
#include "unit/stress/stress_console.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kErase;
constexpr std::size_t kColumns = 100;

// Passes everything on to the model and keeps its last state of the phase, read just before the
// phase ends (the model forgets the phase then).
class PhaseRecorder final : public console::ProgressObserver {
 public:
  explicit PhaseRecorder(console::ProgressModel& model) : model_(model) {}
  void PhaseStarted(std::string_view phase, std::int64_t items, std::optional<std::int64_t> bytes) override {
    model_.PhaseStarted(phase, items, bytes);
  }
  void ItemStarted() override { model_.ItemStarted(); }
  void BytesMoved(std::int64_t bytes) override { model_.BytesMoved(bytes); }
  void ItemFinished() override { model_.ItemFinished(); }
  void PhaseEnded() override {
    last = model_.Snapshot();
    model_.PhaseEnded();
  }
  console::ProgressSnapshot last;

 private:
  console::ProgressModel& model_;
};

TEST(DownloadStressTest, ManySmallDownloadsWhileTheStatusLineIsRedrawn) {
  test::TempDir dir;
  test::StressConsole terminal(dir / "logs");
  test::StressScreen& screen = terminal.screen;
  console::StatusConsole& statusConsole = terminal.status;

  // Connections are kept and shared between the workers, as with a real download host.
  test::TestServer server(test::TestServer::Scheme::Http, 0, test::TestServer::KeepAlive::Yes);
  constexpr int kRecords = 240;
  constexpr int kWorkers = 8;
  // Waves of as many failing records as there are workers end at the same moment, as when a
  // host stops answering: every worker then reports its outcome at once.
  const auto inWave = [](int i) { return i % (2 * kWorkers) >= kWorkers; };
  std::set<std::string> waveIDs;
  std::vector<OSPatchDetail> records;
  std::map<std::string, std::string> bodies;  // by ID, of the records that must succeed
  std::int64_t servedBytes = 0;
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "p" + std::to_string(i);
    const std::string path = "/d/" + id + "/windows10.0-kb" + std::to_string(5000000 + i) + "-x64.msu";
    const std::string body = test::NumberedBytes(512 + static_cast<std::size_t>(i % 13) * 1000, static_cast<unsigned>(i));
    server.Serve(path, {.body = body});
    servedBytes += static_cast<std::int64_t>(body.size());
    // Besides the waves, every ninth installer does not match its digest: failures among successes.
    const bool corrupt = i % 9 == 4 || inWave(i);
    if (inWave(i)) waveIDs.insert(id);
    records.push_back(test::SystemRecord(id, server.Url(path), corrupt ? test::Sha1Of("other") : test::Sha1Of(body)));
    if (!corrupt) bodies[id] = body;
  }

  net::HttpClient client(30s);
  console::ProgressModel model(io::SteadyClock());
  PhaseRecorder progress(model);
  client.ObserveReceived([&progress](std::size_t bytes) { progress.BytesMoved(static_cast<std::int64_t>(bytes)); });
  const io::Clocks clocks = test::FixedClocks(1ms);
  FolderClaims claims;
  const std::string outputDir = (dir / "windows" / "1103").string();
  std::vector<DownloadOutcome> outcomes;
  std::vector<DownloadedPatch<OSPatchDetail>> done;
  bool statusSeen = false;
  // A worker that fetched a record of a wave waits until every worker has fetched one: the records
  // of a wave go to all the workers, and their outcomes are reported at the same moment.
  std::barrier wave(kWorkers);
  {
    const LiveStatus status(model, statusConsole, [] { return kColumns; }, 1ms);
    done = downloadPatches<OSPatchDetail>(
        records, outputDir, kWorkers, 30s, [](const OSPatchDetail& p) { return p.ID; },
        [&](const std::string& out, const OSPatchDetail& p) {
          // The first record holds its worker until a redraw came, so the redraws surely overlap
          // the downloads, however fast they go.
          if (p.ID == "p0") statusSeen = screen.WaitForStatus(60s);
          DownloadOutcome outcome = downloadOSPatchInstaller(out, p, client, clocks, claims);
          if (waveIDs.contains(p.ID)) wave.arrive_and_wait();
          return outcome;
        },
        DownloadWatch{.progress = progress, .outcomes = &outcomes});
  }
  EXPECT_TRUE(statusSeen) << "no status line was drawn while the downloads ran";

  std::vector<std::string> want;
  for (const OSPatchDetail& r : records) {
    if (bodies.contains(r.ID)) want.push_back(r.ID);
  }
  std::vector<std::string> got;
  for (const auto& d : done) {
    got.push_back(d.Patch.ID);
    SCOPED_TRACE(d.Patch.ID);
    EXPECT_EQ(d.Folder, d.Patch.ID);
    // A failed record handed on as done has no file; the comparison below names it.
    const auto body = bodies.find(d.Patch.ID);
    if (body == bodies.end() || d.File.empty()) continue;
    EXPECT_EQ(test::ReadFile(fs::path(outputDir) / d.Folder / d.File), body->second);
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(outcomes.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(outcomes[i].Err.has_value(), !bodies.contains(records[i].ID)) << records[i].ID;
  }

  EXPECT_EQ(progress.last.phase, "Downloading");
  EXPECT_EQ(progress.last.itemsTotal, kRecords);
  EXPECT_EQ(progress.last.itemsDone, kRecords);
  EXPECT_EQ(progress.last.active, 0);
  EXPECT_EQ(progress.last.bytesDone, servedBytes);

  // No write cut another: between two erases stand whole log lines, then at most the status.
  const std::string text = screen.Text();
  std::size_t statuses = 0;
  std::map<std::string, int> resultLines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t next = text.find(kErase, at);
    if (next == std::string::npos) next = text.size();
    const std::string_view piece(text.data() + at, next - at);
    const std::size_t lastBreak = piece.rfind('\n');
    const std::string_view lines = lastBreak == std::string_view::npos ? std::string_view() : piece.substr(0, lastBreak + 1);
    const std::string_view status = piece.substr(lines.size());
    if (!status.empty()) {
      ++statuses;
      EXPECT_TRUE(status.starts_with("Downloading | ")) << status;
      EXPECT_LT(status.size(), kColumns) << status;
    }
    for (std::size_t from = 0; from < lines.size();) {
      const std::size_t end = lines.find('\n', from);
      const std::string_view line = lines.substr(from, end - from);
      // Every line begins with its time stamp ("2025/10/08 09:15:02 [INFO] ...").
      EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[7] == '/' && line[19] == ' ') << line;
      if (const auto tag = line.find("[INFO] Patch ID: "); tag != std::string_view::npos) {
        ++resultLines[std::string(line.substr(tag + 17))];
      }
      from = end + 1;
    }
    at = next + kErase.size();
  }
  EXPECT_GT(statuses, 0u);
  EXPECT_EQ(resultLines.size(), records.size());
  for (const auto& [id, count] : resultLines) EXPECT_EQ(count, 1) << id;
  // The status line is erased at the end.
  EXPECT_TRUE(text.ends_with(kErase)) << text.substr(text.size() - std::min<std::size_t>(200, text.size()));
}

}  // namespace
}  // namespace pelko
