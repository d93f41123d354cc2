// A run interrupted while every thread it has is busy: the download workers each in a transfer,
// the archive writer deflating on its helper and hashing on its thread, and the status line being
// redrawn. Everything must stop and join, keep or remove what it had under way, and leave the
// screen without a status line. In a ThreadSanitizer build this is the test that finds a race
// between the interrupt and the threads that ask for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/logger.h"
#include "console/progress.h"
#include "console/status_console.h"
#include "download/folder_claims.h"
#include "download/os_installer.h"
#include "download/scheduler.h"
#include "driver/live_status.h"
#include "io/clock.h"
#include "io/interrupt.h"
#include "net/http.h"
#include "packaging/patch_archives.h"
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
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Text that Deflate works on: the archive writer's helper thread deflates it in pieces.
std::string HexText(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size, '\0');
  for (char& c : text) c = kDigits[gen() % 16];
  return text;
}

// Holds packing at its first patch until released, and counts the patches it started.
class PackingGate final : public console::ProgressObserver {
 public:
  void PhaseStarted(std::string_view, std::int64_t, std::optional<std::int64_t>) override {}
  void ItemStarted() override {
    std::unique_lock lock(mutex_);
    ++started_;
    released_.wait(lock, [this] { return open_; });
  }
  void BytesMoved(std::int64_t) override {}
  void ItemFinished() override {}
  void PhaseEnded() override {}

  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  int started_ = 0;
};

// The size of the archive being written below `folder` (its temporary), 0 while there is none.
std::uintmax_t ArchiveBeingWritten(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".part") return it->file_size(ec);
  }
  return 0;
}

TEST(CancelledRunStressTest, AnInterruptWhileDownloadsPackingAndRedrawsAreBusyStopsAndJoinsThemAll) {
  io::ClearInterrupt();
  test::TempDir dir;
  test::StressConsole terminal(dir / "logs");
  test::StressScreen& screen = terminal.screen;
  console::StatusConsole& statusConsole = terminal.status;

  // Every installer sends its first bytes, then holds its connection: each worker stays in a
  // transfer that only the interrupt ends.
  test::TestServer server(test::TestServer::Scheme::Http, 0, test::TestServer::KeepAlive::Yes);
  constexpr int kRecords = 40;
  constexpr int kWorkers = 8;
  constexpr std::size_t kSent = 4096;
  std::vector<OSPatchDetail> records;
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "p" + std::to_string(i);
    const std::string path = "/d/" + id + "/windows10.0-kb" + std::to_string(5000000 + i) + "-x64.msu";
    const std::string body = test::NumberedBytes(64 * 1024, static_cast<unsigned>(i));
    server.ServeRanged(path, {.body = body, .etag = "\"" + id + "\"", .breaks = 1, .breakAfter = kSent,
                              .holdAtBreak = 10min});
    records.push_back(test::SystemRecord(id, server.Url(path), test::Sha1Of(body)));
  }

  // Patches already downloaded, to pack while the downloads run: a large text file each.
  const fs::path downloaded = dir / "downloaded";
  std::vector<DownloadedPatch<OSPatchDetail>> toPack;
  constexpr int kPatches = 4;
  for (int i = 0; i < kPatches; ++i) {
    const std::string id = "packed" + std::to_string(i);
    test::WriteFile(downloaded / id / "a.msu", HexText(20 * kMiB, static_cast<unsigned>(i)));
    test::WriteFile(downloaded / id / "metadata.json", "{\"filename\": \"a.msu\"}");
    DownloadedPatch<OSPatchDetail> patch;
    patch.Patch = test::SystemRecord(id, "http://127.0.0.1/unused", "");
    patch.Folder = id;
    patch.File = "a.msu";
    patch.Size = static_cast<std::int64_t>(20 * kMiB);
    toPack.push_back(std::move(patch));
  }
  const fs::path packages = dir / "packages";

  net::HttpClient client(0s);
  console::ProgressModel model(io::SteadyClock());
  client.ObserveReceived([&model](std::size_t bytes) { model.BytesMoved(static_cast<std::int64_t>(bytes)); });
  const io::Clocks clocks = test::FixedClocks(1ms);
  FolderClaims claims;
  const std::string outputDir = (dir / "windows" / "1103").string();
  std::vector<DownloadOutcome> outcomes;
  std::vector<DownloadedPatch<OSPatchDetail>> done;
  PackingGate gate;
  Result<std::vector<PackageMade>> packed;
  {
    const LiveStatus status(model, statusConsole, [] { return std::size_t{100}; }, 1ms);
    std::thread downloads([&] {
      done = downloadPatches<OSPatchDetail>(
          records, outputDir, kWorkers, 0s, [](const OSPatchDetail& p) { return p.ID; },
          [&](const std::string& out, const OSPatchDetail& p) {
            return downloadOSPatchInstaller(out, p, client, clocks, claims);
          },
          DownloadWatch{.progress = model, .outcomes = &outcomes});
    });
    std::thread packing([&] { packed = packSystemPatches(toPack, downloaded, packages, dir / "no-key.pem", {}, gate); });

    // Every worker is in a transfer once each has its first bytes.
    for (int i = 0; i < 60000; ++i) {
      const console::ProgressSnapshot now = model.Snapshot();
      if (now.active == kWorkers && now.bytesDone >= static_cast<std::int64_t>(kWorkers * kSent)) break;
      std::this_thread::sleep_for(1ms);
    }
    // Then packing starts, and the interrupt comes once its first archive is being written.
    gate.Open();
    for (int i = 0; i < 60000 && ArchiveBeingWritten(packages) < kMiB; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(model.Snapshot().active, kWorkers) << "a transfer ended before the interrupt";
    io::RequestInterrupt();

    downloads.join();
    packing.join();
  }
  const std::string text = screen.Text();
  io::ClearInterrupt();

  // Downloads: nothing handed on; every worker's transfer stopped with its bytes kept, and no
  // other record started.
  EXPECT_TRUE(done.empty());
  ASSERT_EQ(outcomes.size(), records.size());
  int underWay = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].ID);
    const fs::path folder = fs::path(outputDir) / records[i].ID;
    const std::string file = "windows10.0-kb" + std::to_string(5000000 + i) + "-x64.msu";
    EXPECT_FALSE(fs::exists(folder / file));
    if (outcomes[i].Interrupted == DownloadOutcome::Interruption::UnderWay) {
      ++underWay;
      EXPECT_EQ(fs::file_size(folder / (file + ".partial")), kSent);
    } else {
      EXPECT_EQ(outcomes[i].Interrupted, DownloadOutcome::Interruption::NotStarted);
    }
  }
  EXPECT_EQ(underWay, kWorkers);

  // Packing: stopped before its last patch, no package, nothing of an archive left.
  ASSERT_TRUE(packed.has_value()) << packed.error().text();
  EXPECT_TRUE(packed->empty());
  EXPECT_LT(gate.Started(), kPatches);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(packages)) {
    if (!entry.is_directory() || entry.path().filename() == "temp") left.push_back(entry.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "packing left files or its temp folder";

  // No result or failure line for a stopped record, and the status line is erased at the end.
  EXPECT_EQ(text.find("Patch ID: "), std::string::npos);
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(kErase)) << text.substr(text.size() - std::min<std::size_t>(200, text.size()));
}

}  // namespace
}  // namespace pelko
