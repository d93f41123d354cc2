/*
 * Prints the console lines of a download phase and turns a caught exception into a Fault. The
 * templates in the header call these functions in order: the start line before any worker runs,
 * the results heading, groups of results while downloads may still be going on, then the failures
 * or the line saying nothing is left to package. Nothing here keeps state between calls.
 */
#include "download/scheduler.h"

#include <fmt/format.h>

#include "console/logger.h"

namespace pelko {

std::string FormatDuration(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  auto total = duration_cast<std::chrono::seconds>(d).count();
  // The cast truncates toward zero, so -0.5 s also ends here, without a sign.
  if (total == 0) return "0s";
  std::string sign;
  if (total < 0) {
    sign = "-";
    // Division and remainder then work on a positive count: -90 s gives "-1m30s".
    total = -total;
  }
  const auto hours = total / 3600;
  const auto minutes = total / 60 % 60;
  const auto seconds = total % 60;
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

namespace detail {

void ReportStart(int threads, std::chrono::nanoseconds downloadTimeout) {
  console::Info("Downloading patches... [threads={}, timeout={}]", threads, FormatDuration(downloadTimeout));
}

void ReportResultsHeading() { console::Info("Download Results:"); }

void ReportResults(const std::deque<DownloadPatchResult>& results) {
  // Written line by line, thousands of small installers made the printing thread's system
  // calls a good part of the run.
  const console::LogBatch batch;
  for (const DownloadPatchResult& result : results) {
    console::Info("Patch ID: {}\n", result.UUID);
    console::Info("Result: {}\n", result.Message);
    // 1572864 bytes in 2500000000 ns print as 1.50 MB and 2.50 s.
    console::Info("Size: {:.2f} MB, Download time: {:.2f} s\n", static_cast<double>(result.PatchSize) / 1048576.0,
                static_cast<double>(result.DownloadTime.count()) / 1e9);
    console::Info("{}", std::string(60, '-'));
  }
}

void ReportFailures(const std::vector<std::string>& ids) {
  const console::LogBatch batch;
  console::Warning("The following patches failed to download and will not be packaged:");
  // One entry per failed record, so an identifier shared by two failed records is listed twice.
  for (const std::string& id : ids) console::Warning("  - {}", id);
}

void ReportNothingToPackage() { console::Info("No successfully downloaded patches to package."); }

Fault ThrownError(std::exception_ptr thrown) {
  try {
    // Rethrowing lets the handlers below tell the type apart; `thrown` must not be null.
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Fault(fmt::format("download failed: {}", e.what()));
  } catch (...) {
    return Fault("download failed: unknown exception");
  }
}

}  // namespace detail
}  // namespace pelko
