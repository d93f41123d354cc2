#pragma once

// The two patch flows of a run: each reads the filter file, looks the filters up, asks the
// operator, downloads, and packs with --package. Each returns how it ended, early or not.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/options.h"
#include "console/logger.h"
#include "download/folder_claims.h"
#include "download/scheduler.h"
#include "driver/prompt.h"
#include "driver/run.h"
#include "driver/run_end.h"
#include "driver/run_report.h"
#include "net/http.h"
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
// after "Cancelled.", a Ctrl-C at the prompt stops it as interrupted.
Step<> confirmOrEnd(std::istream& input, AssumeYes assumeYes);

// Between steps: a run the operator interrupted goes no further.
Step<> unlessInterrupted();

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

// The HTTP client of one flow's downloads: its time limit is the download timeout, its workers
// share its connections, and the run's progress sees every body byte it receives.
std::unique_ptr<net::HttpClient> downloadClient(const FlowContext& flow);

// The end both flows share once the operator said yes: `matches` downloaded into `downloadDir`
// on the worker pool with `download`, what each download did noted in the flow's report, then
// with --package the downloaded ones packed into the packages folder by `pack`
// (packSystemPatches or packAppPatches).
template <class Record, class Pack>
Step<> downloadAndPack(const FlowContext& flow, FlowReport* report, const std::vector<Record>& matches,
                       const std::string& downloadDir,
                       const std::type_identity_t<std::function<std::string(const Record&)>>& getId,
                       const std::type_identity_t<DownloadFunc<Record>>& download, Pack pack) {
  console::ProgressObserver& progress = flow.progress();
  std::vector<DownloadOutcome> outcomes;
  std::vector<DownloadedPatch<Record>> successPatches = downloadPatches<Record>(
      matches, downloadDir, workerCount(flow.options.threads), flow.options.downloadTimeout, getId, download,
      DownloadWatch{.progress = progress, .outcomes = report ? &outcomes : nullptr});
  if (report) noteOutcomes(*report, outcomes, downloadDir);
  if (auto going = unlessInterrupted(); !going) return going;

  if (flow.options.packPatches) {
    if (report) report->Stage = "packing";
    auto packages = pack(successPatches, downloadDir, flow.folders.packagesDirPath, flow.options.signingKeyPath,
                         flow.env.clocks.wall, progress);
    if (!packages) return std::unexpected(packages.error());
    // Packing that was interrupted returns the packages it finished.
    if (report) report->Packages = std::move(*packages);
    if (auto going = unlessInterrupted(); !going) return going;
  }
  if (report) report->Stage = "done";
  return {};
}

// The system patches: patch_system_aggregation.json, windows/1103, packages/system.
Step<> runSystemFlow(const FlowContext& flow);

// The application patches: patch_aggregation.json with patch_associations.json, windows,
// packages/app; Office records become Office packages.
Step<> runAppFlow(const FlowContext& flow);

}  // namespace pelko
