#include "download/scheduler.h"

#include <fmt/format.h>

#include "utils/logger.h"

namespace pelko {

std::string FormatDuration(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  auto total = duration_cast<std::chrono::seconds>(d).count();
  if (total == 0) return "0s";
  std::string sign;
  if (total < 0) {
    sign = "-";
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
  utils::Info("Downloading patches... [threads={}, timeout={}]", threads, FormatDuration(downloadTimeout));
}

void ReportResultsHeading() { utils::Info("Download Results:"); }

void ReportResults(const std::deque<DownloadPatchResult>& results) {
  // Written line by line, thousands of small installers made the printing thread's system
  // calls a good part of the run.
  const utils::LogBatch batch;
  for (const DownloadPatchResult& result : results) {
    utils::Info("Patch ID: {}\n", result.UUID);
    utils::Info("Result: {}\n", result.Message);
    utils::Info("Size: {:.2f} MB, Download time: {:.2f} s\n", static_cast<double>(result.PatchSize) / 1048576.0,
                static_cast<double>(result.DownloadTime.count()) / 1e9);
    utils::Info("{}", std::string(60, '-'));
  }
}

void ReportFailures(const std::vector<std::string>& ids) {
  const utils::LogBatch batch;
  utils::Warning("The following patches failed to download and will not be packaged:");
  for (const std::string& id : ids) utils::Warning("  - {}", id);
}

void ReportNothingToPackage() { utils::Info("No successfully downloaded patches to package."); }

utils::Fault ThrownError(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return utils::Fault(fmt::format("download failed: {}", e.what()));
  } catch (...) {
    return utils::Fault("download failed: unknown exception");
  }
}

}  // namespace detail
}  // namespace pelko
