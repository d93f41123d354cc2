#include <fmt/format.h>

#include "catalogue/os_lookup.h"
#include "download/os_installer.h"
#include "download/scheduler.h"
#include "driver/flows.h"
#include "filters/os_filters.h"
#include "packaging/patch_archives.h"
#include "sync/file_sync.h"
#include "utils/exit.h"
#include "utils/http.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/platform.h"

namespace pelko {

void runSystemFlow(const FlowContext& flow) {
  const Options& options = flow.options;
  const RunFolders& folders = flow.folders;
  RunEnvironment& env = flow.env;

  FlowReport* report = flow.report ? &flow.report->AddFlow("system") : nullptr;

  utils::Info("Checking patch system aggregation...\n");
  if (auto updated = updateCatalogueFile(flow.location, systemCatalogueFile, flow.sdkMetadata, flow.resourceIo);
      !updated) {
    utils::Error("Failed to get latest {}: {}\n", systemCatalogueFile, updated.error());
  }

  const FilterLayout layout = filterLayoutFromMode(options.mode);
  const auto osPatchesFilter =
      filtersOrEnd(readOSPatchFilters(options.inputFile, layout, report ? &report->SkippedRows : nullptr));
  if (report) {
    noteFilters(*report, osPatchesFilter);
    report->Stage = "lookup";
  }

  if (auto created = utils::CreateDirectories(folders.outputPatchesPath); !created) {
    utils::Error("Error creating output directory: {}\n", created.error());
    throw utils::RunExit{utils::ExitCode::Failure};
  }

  utils::Info("Patch found results:");
  const auto matches = matchesOrEnd(lookUpOSPatches(std::string(systemCatalogueFile), osPatchesFilter, layout));
  utils::Info("-------------------------------------");
  utils::Info("Found {} patches\n", matches.size());
  confirmMatchesOrEnd(flow, report, matches);

  // One client for the whole flow: its time limit is the download timeout and its workers
  // share its connections.
  utils::HttpClient client(options.downloadTimeout, TrustAnchorsOf(env.settings), env.http->transferFloor());
  utils::ProgressObserver& progress = flow.progress();
  observeReceivedBytes(client, progress);
  std::vector<DownloadOutcome> outcomes;
  std::vector<DownloadedPatch<OSPatchDetail>> successPatches = downloadPatches<OSPatchDetail>(
      matches, folders.outputPatchesPath, workerCount(options.threads), options.downloadTimeout,
      [](const OSPatchDetail& patch) { return patch.ID; },
      [&client, &clocks = env.clocks, &claims = flow.claims](const std::string& outputDir, const OSPatchDetail& patch) {
        // IDs that differ only in letter case would share one folder once extracted.
        if (auto claimed = claims.Claim(utils::JoinPath({outputDir, patch.ID}), fmt::format("patch {}", patch.ID));
            !claimed) {
          DownloadOutcome refused;
          refused.Err = claimed.error();
          return refused;
        }
        return downloadOSPatchInstaller(outputDir, patch, client, clocks);
      },
      DownloadWatch{.progress = progress, .outcomes = report ? &outcomes : nullptr});
  if (report) noteOutcomes(*report, outcomes, folders.outputPatchesPath);

  if (options.packPatches) {
    if (report) report->Stage = "packing";
    auto packages = packSystemPatches(successPatches, folders.outputPatchesPath, folders.packagesDirPath,
                                      options.signingKeyPath, env.clocks.wall, progress);
    if (report) report->Packages = std::move(packages);
  }
  if (report) report->Stage = "done";
}

}  // namespace pelko
