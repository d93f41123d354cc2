#pragma once

// The worker pool that runs one flow's installer downloads and reports their outcomes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "catalogue/downloaded_patch.h"
#include "console/progress.h"
#include "io/interrupt.h"

namespace pelko {

// What a per-record download function hands back: on success a message and where the file
// lies, otherwise an error (a message given alongside an error is ignored).
struct DownloadOutcome {
  std::string Message;
  std::int64_t Size = 0;
  std::chrono::nanoseconds Duration{0};
  std::optional<Fault> Err;
  // The patch folder relative to the flow's download folder and the file's name in it, as
  // DownloadedPatch carries them on.
  std::string Folder;
  std::string File;
  // The installer was there already and verified; nothing was fetched.
  bool AlreadyPresent = false;
  // Where the run's interrupt met the record: its transfer under way (stopped, its bytes kept
  // for the next run; Err says how it ended) or before it started.
  enum class Interruption { None, UnderWay, NotStarted };
  Interruption Interrupted = Interruption::None;

  // A fetch that ended in `file` (of `size` bytes) in `folder`, after `duration`.
  static DownloadOutcome Success(std::string message, std::int64_t size, std::chrono::nanoseconds duration,
                                 std::string folder, std::string file) {
    return DownloadOutcome{.Message = std::move(message),
                           .Size = size,
                           .Duration = duration,
                           .Err = std::nullopt,
                           .Folder = std::move(folder),
                           .File = std::move(file)};
  }
  // A verified `file` found in `folder` from an earlier run: nothing fetched, no time spent.
  static DownloadOutcome Present(std::string message, std::int64_t size, std::string folder, std::string file) {
    DownloadOutcome kept = Success(std::move(message), size, std::chrono::nanoseconds::zero(), std::move(folder),
                                   std::move(file));
    kept.AlreadyPresent = true;
    return kept;
  }
  // A failure; `duration` is the time of a fetch that did succeed before a later step failed.
  static DownloadOutcome Failure(Fault error, std::chrono::nanoseconds duration = std::chrono::nanoseconds::zero()) {
    return DownloadOutcome{.Message = "", .Size = 0, .Duration = duration, .Err = std::move(error), .Folder = {},
                           .File = {}, .AlreadyPresent = false, .Interrupted = Interruption::None};
  }
};

// The reported outcome of one record.
struct DownloadPatchResult {
  std::string UUID;
  std::int64_t PatchSize = 0;
  std::chrono::nanoseconds DownloadTime{0};
  std::string Message;
};

// A per-record download function: (flow download folder, record) -> outcome.
template <class T>
using DownloadFunc = std::function<DownloadOutcome(const std::string& outputDir, const T& patch)>;

// Who else follows a download phase besides the console.
struct DownloadWatch {
  // Told when each record starts and ends; the flow's HTTP client reports the bytes.
  console::ProgressObserver& progress = console::NoProgress();
  // When set, receives every record's outcome, in the order of the records, once all have ended.
  std::vector<DownloadOutcome>* outcomes = nullptr;
};

// Whole seconds as hours, minutes and seconds with leading zero units left out: "0s", "45s",
// "1m30s", "1h0m5s". Fractions of a second are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

namespace detail {

// A first-in-first-out queue that can be closed; Pop waits for an item and gives nullopt once
// the queue is closed and empty. Unbounded: the scheduler sizes its use so no one waits to push.
template <class V>
class ClosableQueue {
 public:
  void Push(V value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    closing_.notify_all();
  }
  // Waits at most `interval` for the queue to be closed, not woken by items pushed meanwhile.
  void WaitForClose(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    closing_.wait_for(lock, interval, [&] { return closed_; });
  }
  std::optional<V> Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    V value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // Waits like Pop and takes every item there is; empty once the queue is closed and empty.
  std::deque<V> PopAll() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable closing_;
  std::deque<V> items_;
  bool closed_ = false;
};

// Counts running workers; Wait returns once the count is back at zero.
class CompletionCounter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void Done() {
    bool zero = false;
    {
      std::lock_guard lock(mutex_);
      zero = --count_ == 0;
    }
    if (zero) zeroed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    zeroed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zeroed_;
  int count_ = 0;
};

void ReportStart(int threads, std::chrono::nanoseconds downloadTimeout);
void ReportResultsHeading();
// Each result as a block of four lines; all of them in one console write and one log write.
void ReportResults(const std::deque<DownloadPatchResult>& results);
void ReportFailures(const std::vector<std::string>& ids);
void ReportNothingToPackage();
// The error a download function that threw is recorded with.
Fault ThrownError(std::exception_ptr thrown);

// What the workers of one download phase share with the thread that started them.
template <class T>
struct DownloadPhase {
  DownloadPhase(const std::vector<T>& patches, const std::string& outputDir,
                const std::function<std::string(const T&)>& getID, const DownloadFunc<T>& downloadFunc,
                const DownloadWatch& watch)
      : patches(patches),
        outputDir(outputDir),
        getID(getID),
        downloadFunc(downloadFunc),
        watch(watch),
        downloaded(patches.size()),
        outcomes(watch.outcomes ? patches.size() : 0) {}

  // One worker: takes records until the work queue is closed and empty, downloads each, keeps
  // what a success established in the record's slot or notes the failure, and hands the result
  // on for printing. Once the run is interrupted it starts no record; one it stopped is noted
  // as such, neither printed nor counted as failed.
  void Work() {
    struct Leave {
      CompletionCounter& counter;
      ~Leave() { counter.Done(); }
    } leave{running};
    while (std::optional<std::size_t> index = patchChan.Pop()) {
      if (io::InterruptRequested()) {
        if (watch.outcomes) outcomes[*index].Interrupted = DownloadOutcome::Interruption::NotStarted;
        continue;
      }
      const T& patch = patches[*index];
      DownloadOutcome outcome;
      watch.progress.ItemStarted();
      try {
        outcome = downloadFunc(outputDir, patch);
      } catch (...) {
        outcome = DownloadOutcome{};
        outcome.Err = ThrownError(std::current_exception());
      }
      // A failure while the run is interrupted is the transfer the interrupt stopped.
      if (outcome.Err && io::InterruptRequested()) outcome.Interrupted = DownloadOutcome::Interruption::UnderWay;
      watch.progress.ItemFinished();
      if (watch.outcomes) outcomes[*index] = outcome;
      if (outcome.Interrupted != DownloadOutcome::Interruption::None) continue;
      DownloadPatchResult result{getID(patch), outcome.Size, outcome.Duration, std::move(outcome.Message)};
      if (!outcome.Err) {
        DownloadedPatch<T>& slot = downloaded[*index];
        slot.Folder = std::move(outcome.Folder);
        slot.File = std::move(outcome.File);
        slot.Size = outcome.Size;
      } else {
        {
          std::lock_guard lock(mu);
          downloadFailedList.push_back(*index);
        }
        result.Message = outcome.Err->text();
      }
      resultChan.Push(std::move(result));
    }
  }

  // Prints the results as they arrive until the last worker has ended.
  void PrintResults() {
    ReportResultsHeading();
    // Results are printed in groups a few times a second: waking the printing thread for each
    // of thousands of small installers cost each of them a thread switch and two writes.
    for (std::deque<DownloadPatchResult> results = resultChan.PopAll(); !results.empty();
         results = resultChan.PopAll()) {
      ReportResults(results);
      resultChan.WaitForClose(std::chrono::milliseconds(50));
    }
  }

  // Once every worker has ended: prints the failures, and returns the records whose identifier
  // never failed, in input order, each with what its download established.
  std::vector<DownloadedPatch<T>> CollectSuccesses() {
    std::unordered_set<std::string> failedIDs;
    if (!downloadFailedList.empty()) {
      std::vector<std::string> ids;
      ids.reserve(downloadFailedList.size());
      for (std::size_t index : downloadFailedList) ids.push_back(getID(patches[index]));
      ReportFailures(ids);
      failedIDs.insert(ids.begin(), ids.end());
    }

    std::vector<DownloadedPatch<T>> successfulPatches;
    for (std::size_t i = 0; i < patches.size(); ++i) {
      if (failedIDs.contains(getID(patches[i]))) continue;
      downloaded[i].Patch = patches[i];
      successfulPatches.push_back(std::move(downloaded[i]));
    }
    if (successfulPatches.empty()) {
      ReportNothingToPackage();
      return {};
    }
    return successfulPatches;
  }

  const std::vector<T>& patches;
  const std::string& outputDir;
  const std::function<std::string(const T&)>& getID;
  const DownloadFunc<T>& downloadFunc;
  const DownloadWatch& watch;
  // Records travel as positions in `patches`, which stays unchanged while the workers run.
  ClosableQueue<std::size_t> patchChan;
  ClosableQueue<DownloadPatchResult> resultChan;
  CompletionCounter running;
  std::mutex mu;
  std::vector<std::size_t> downloadFailedList;
  // One slot per record, written only by the worker that took that record.
  std::vector<DownloadedPatch<T>> downloaded;
  std::vector<DownloadOutcome> outcomes;
};

// The threads of one download phase: the workers and one that closes the results once they
// have all ended. Destruction closes the work queue and joins every thread, so every worker
// ends even when the phase is left early.
template <class T>
class DownloadPool {
 public:
  explicit DownloadPool(DownloadPhase<T>& phase) : phase_(phase) {}
  DownloadPool(const DownloadPool&) = delete;
  DownloadPool& operator=(const DownloadPool&) = delete;
  ~DownloadPool() {
    phase_.patchChan.Close();
    for (std::thread& t : pool_) t.join();
    if (closer_) closer_->join();
  }

  // Starts `workers` worker threads and the closing one. A thread the system refuses is done
  // without: with no worker, Feed works on the calling thread; without the closing thread, Feed
  // closes the results itself.
  void Start(int workers) {
    pool_.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
      phase_.running.Add();
      try {
        pool_.emplace_back([this] { phase_.Work(); });
      } catch (const std::system_error&) {
        // The system refused another thread: go on with those already running.
        phase_.running.Done();
        break;
      }
    }
    if (pool_.empty()) phase_.running.Add();
    try {
      closer_.emplace([this] {
        phase_.running.Wait();
        phase_.resultChan.Close();
      });
    } catch (const std::system_error&) {
      closer_.reset();
    }
  }

  // Hands every record to the workers and closes the work queue.
  void Feed() {
    for (std::size_t i = 0; i < phase_.patches.size(); ++i) phase_.patchChan.Push(i);
    phase_.patchChan.Close();
    if (pool_.empty()) phase_.Work();
    if (!closer_) {
      phase_.running.Wait();
      phase_.resultChan.Close();
    }
  }

 private:
  DownloadPhase<T>& phase_;
  std::vector<std::thread> pool_;
  std::optional<std::thread> closer_;
};

}  // namespace detail

// Downloads every record of `patches` with `downloadFunc` on `threads` worker threads (at least
// one, and no more than there are records), prints each outcome as it arrives and the failures,
// and returns the records whose identifier never failed, in input order, each with what its
// download established. Returns only after every thread it started has ended. When the run is
// interrupted (io/interrupt.h) no further record starts, transfers under way stop, and nothing
// is returned: the next run takes up every record that did not finish.
template <class T>
std::vector<DownloadedPatch<T>> downloadPatches(
    const std::vector<T>& patches, const std::string& outputDir, int threads, std::chrono::nanoseconds downloadTimeout,
    const std::type_identity_t<std::function<std::string(const T&)>>& getID,
    const std::type_identity_t<DownloadFunc<T>>& downloadFunc, const DownloadWatch& watch = {}) {
  // With no worker nothing would be downloaded, yet every record would come back as done.
  const int workers = std::max(threads, 1);
  detail::ReportStart(workers, downloadTimeout);
  // A worker without a record would only wait for the queue to close.
  const int started = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(workers),
                                                              std::max<std::size_t>(patches.size(), 1)));
  // Record sizes are not in the catalogue, so the amount to fetch is unknown beforehand.
  watch.progress.PhaseStarted("Downloading", static_cast<std::int64_t>(patches.size()), std::nullopt);
  struct EndPhase {
    console::ProgressObserver& progress;
    ~EndPhase() { progress.PhaseEnded(); }
  } endPhase{watch.progress};

  detail::DownloadPhase<T> phase(patches, outputDir, getID, downloadFunc, watch);
  {
    detail::DownloadPool<T> pool(phase);
    pool.Start(started);
    pool.Feed();
    phase.PrintResults();
  }
  if (watch.outcomes) *watch.outcomes = std::move(phase.outcomes);
  if (io::InterruptRequested()) return {};
  return phase.CollectSuccesses();
}

}  // namespace pelko
