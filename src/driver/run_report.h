#pragma once

// The machine-readable account of one run (--report): what was asked, what each flow read,
// matched, downloaded and packed, and how the run ended.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalogue/records.h"
#include "cli/options.h"
#include "download/scheduler.h"
#include "driver/settings.h"
#include "filters/app_patch_filter.h"
#include "filters/os_patch_filter.h"
#include "filters/skipped_row.h"
#include "packaging/package_groups.h"

namespace pelko {

// One accepted filter row: its row number and the row's cells that drive the lookup.
struct ReportedFilter {
  std::int64_t Row = 0;
  std::vector<std::pair<std::string, std::string>> Fields;
};

// One matched catalogue record and, once downloads ran, what became of it.
struct ReportedRecord {
  std::string Id;
  std::string Title;
  std::string Link;  // as the catalogue has it: the token placeholder, never the token
  // "downloaded", "already present", "failed" or "interrupted" (its transfer stopped under way);
  // empty while the record was not tried.
  std::string Outcome;
  std::string Path;  // the downloaded file; empty on failure
  std::int64_t Size = 0;
  std::string DigestAlgorithm;  // "sha1" or "sha256"
  std::string Digest;           // the verified digest; empty when the catalogue gives none
  std::chrono::nanoseconds Duration{0};
  std::string Error;
};

// What one flow did. `Stage` is where the flow got to: "filters", "lookup", "confirmation",
// "download", "packing", "done".
struct FlowReport {
  std::string Name;  // "system" or "app"
  std::string Stage = "filters";
  std::vector<ReportedFilter> Filters;
  std::vector<SkippedRow> SkippedRows;
  std::vector<ReportedRecord> Records;
  std::vector<PackageMade> Packages;
};

// Collects a run's account and writes it as JSON. Filled by the driver on the main thread.
class RunReport {
 public:
  RunReport(std::string path, const Options& options, const Settings& settings,
            std::chrono::system_clock::time_point started);

  const std::string& Path() const { return path_; }
  // A new flow section; the reference stays valid for the report's lifetime.
  FlowReport& AddFlow(std::string name);
  // Where the run as a whole got to: "resources", "flows", "summary".
  void SetStage(std::string stage) { stage_ = std::move(stage); }

  // The report's JSON text for a run that ended with `exitCode` at `ended`, whose last error
  // line said `lastError` (none: the run logged no error).
  std::string Render(int exitCode, std::chrono::system_clock::time_point ended,
                     const std::optional<std::string>& lastError = std::nullopt) const;
  // Writes Render's text to the report path atomically.
  Status Write(int exitCode, std::chrono::system_clock::time_point ended,
                      const std::optional<std::string>& lastError = std::nullopt) const;

 private:
  std::string path_;
  Options options_;
  Settings settings_;
  std::chrono::system_clock::time_point started_;
  std::string stage_ = "resources";
  std::deque<FlowReport> flows_;
};

// The accepted filter rows of a flow.
void noteFilters(FlowReport& flow, const std::vector<OSPatchFilter>& filters);
void noteFilters(FlowReport& flow, const std::vector<AppPatchFilter>& filters);

// The matched records of a flow, not yet tried.
void noteMatches(FlowReport& flow, const std::vector<OSPatchDetail>& matches);
void noteMatches(FlowReport& flow, const std::vector<ThirdPartyPatchDetail>& matches);

// What the downloads did, one outcome per matched record in the same order; paths are made
// below `downloadDir`, the flow's download folder.
void noteOutcomes(FlowReport& flow, const std::vector<DownloadOutcome>& outcomes, const std::string& downloadDir);

// `time` in RFC 3339 form, UTC: "2026-12-16T00:47:00Z".
std::string Rfc3339(std::chrono::system_clock::time_point time);

}  // namespace pelko
