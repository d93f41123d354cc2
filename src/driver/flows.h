#pragma once

// The two patch flows of a run: each reads the filter file, looks the filters up, asks the
// operator, downloads, and packs with --package. Each returns how it ended, early or not.

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/options.h"
#include "console/logger.h"
#include "download/folder_claims.h"
#include "driver/prompt.h"
#include "driver/run.h"
#include "driver/run_end.h"
#include "driver/run_report.h"
#include "packaging/output_layout.h"
#include "sync/resource_fetch.h"
#include "sync/sdk_metadata.h"

namespace pelko {

// What both flows of one run share, set up by the driver before the first flow starts.
struct FlowContext {
  const Options& options;
  const RunFolders& folders;
  const ResourceLocation& location;
  const SDKMetadata& sdkMetadata;
  const ResourceIo& resourceIo;
  RunEnvironment& env;
  // One for the whole run: no two records of either flow write into one folder.
  FolderClaims& claims;
  // The run's report with --report, else none; each flow adds its own section.
  RunReport* report = nullptr;

  console::ProgressObserver& progress() const { return env.progress ? *env.progress : console::NoProgress(); }
};

// --threads is a 64-bit option; the pool's size is an int (and at least one worker).
int workerCount(std::int64_t threads);

// The filters a flow read, or the run stops: failing with "Reading CSV: …" when the file could
// not be read, ending early after "No valid filters in CSV. Exiting." when it held none.
template <class Filter>
Step<std::vector<Filter>> filtersOrEnd(Result<std::vector<Filter>> filters) {
  if (!filters) return Wrap(filters.error(), "Reading CSV");
  if (filters->empty()) {
    console::Error("No valid filters in CSV. Exiting.");
    return std::unexpected(EndedEarly{});
  }
  return std::move(*filters);
}

// The records a lookup matched, or the run stops: failing with "Error processing JSON: …",
// ending early after "No matching patches found. Exiting.".
template <class Record>
Step<std::vector<Record>> matchesOrEnd(Result<std::vector<Record>> matches) {
  if (!matches) return Wrap(matches.error(), "Error processing JSON");
  if (matches->empty()) {
    console::Info("No matching patches found. Exiting.");
    return std::unexpected(EndedEarly{});
  }
  return std::move(*matches);
}

// Asks the operator (or answers yes itself with --yes); a declined prompt ends the run early
// after "Cancelled.".
Step<> confirmOrEnd(std::istream& input, AssumeYes assumeYes);

// Notes the matches in the flow's report, then asks the operator as confirmOrEnd does; the
// report's stage follows the question.
template <class Record>
Step<> confirmMatchesOrEnd(const FlowContext& flow, FlowReport* report, const std::vector<Record>& matches) {
  if (report) {
    noteMatches(*report, matches);
    report->Stage = "confirmation";
  }
  if (auto confirmed = confirmOrEnd(*flow.env.input, flow.options.assumeYes ? AssumeYes::Yes : AssumeYes::No);
      !confirmed) {
    return confirmed;
  }
  if (report) report->Stage = "download";
  return {};
}

// Lets the run's progress see every body byte `client` receives.
void observeReceivedBytes(net::HttpClient& client, console::ProgressObserver& progress);

// The system patches: patch_system_aggregation.json, windows/1103, packages/system.
Step<> runSystemFlow(const FlowContext& flow);

// The application patches: patch_aggregation.json with patch_associations.json, windows,
// packages/app; Office records become Office packages.
Step<> runAppFlow(const FlowContext& flow);

}  // namespace pelko
