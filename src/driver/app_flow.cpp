/*
 * Runs the app flow from catalogue to archives: it updates the two catalogue files, reads the
 * filters, looks up the matching records, passes the confirmation step, then downloads and packs
 * the matches. An error from any of these steps is returned to the caller at once, and the later
 * steps do not run. The HTTP client is made only after the confirmation. Installer downloads and
 * the Office package function share that client through one context, which lives in the frame of
 * the flow function.
 */
#include <string>

#include "catalogue/app_lookup.h"
#include "console/logger.h"
#include "download/app_installer.h"
#include "download/office_package.h"
#include "download/scheduler.h"
#include "driver/flows.h"
#include "driver/settings.h"
#include "filters/app_filters.h"
#include "net/http.h"
#include "net/retry.h"
#include "packaging/patch_archives.h"
#include "sync/file_sync.h"

namespace pelko {
namespace {

// The Office package download of this run. An Office address that is not set fails only the
// Office records, each with an error naming the variable: the other records need neither.
OfficeDownload officeDownload(net::HttpClient& client, const Settings& settings, const io::Clock& clock) {
  // The addresses and the clock are captured by value but the client by reference, so the returned
  // function must not outlive the client.
  return [&client, cdnUrl = settings.officeCdnUrl, fileListUrl = settings.officeFilelistUrl, clock](
             const PatchFolder& folder, const ThirdPartyPatchDetail& patch) -> DownloadOutcome {
    auto cdn = RequireSetting(cdnUrl, "PELKO_OFFICE_CDN_URL");
    auto fileList = RequireSetting(fileListUrl, "PELKO_OFFICE_FILELIST_URL");
    if (!cdn || !fileList) {
      DownloadOutcome refused;
      // With both addresses unset, the CDN one alone is given as the cause.
      refused.Err = Fault(fmt::format("cannot build the Office package of {}", patch.ProductName),
                                 !cdn ? cdn.error() : fileList.error());
      return refused;
    }
    const OfficeSources sources{.client = client, .cdnUrl = *cdn, .fileListUrl = *fileList, .clock = clock,
                                .fileListTimeout = kOfficeFileListTimeout};
    return downloadOfficePackage(folder, patch, sources);
  };
}

}  // namespace

Step<> runAppFlow(const FlowContext& flow) {
  const Options& options = flow.options;
  const RunFolders& folders = flow.folders;
  RunEnvironment& env = flow.env;

  // Null when the run keeps no report: uses below check it first, and the confirmation and
  // download steps are handed it as it is.
  FlowReport* report = flow.report ? &flow.report->AddFlow("app") : nullptr;

  console::Info("Checking 3rd apps patch database...\n");
  for (std::string_view file : {appCatalogueFile, appAssociationsFile}) {
    auto updated = updateCatalogueFile(flow.location, file, flow.sdkMetadata, flow.resourceIo);
    if (!updated) return std::unexpected(updated.error());
    // A set `kept` does not end the flow: the cause is logged and the loop goes on, unlike the
    // error return above.
    if (updated->kept) console::Error("Failed to get latest {}: {}\n", file, *updated->kept);
  }

  const FilterLayout layout = filterLayoutFromMode(options.mode);
  const auto appPatchFilter =
      filtersOrEnd(readAppPatchFilters(options.inputFile, layout, report ? &report->SkippedRows : nullptr));
  if (!appPatchFilter) return std::unexpected(appPatchFilter.error());
  if (report) {
    noteFilters(*report, *appPatchFilter);
    // Set before the lookup, so an error return from it leaves the report at this stage.
    report->Stage = "lookup";
  }

  console::Info("Patch found results:");
  const auto matches = matchesOrEnd(
      lookUpAppPatches(std::string(appCatalogueFile), std::string(appAssociationsFile), *appPatchFilter, layout));
  if (!matches) return std::unexpected(matches.error());
  console::Info("-------------------------------------");
  console::Info("Found {} patches.\n", matches->size());
  if (auto confirmed = confirmMatchesOrEnd(flow, report, *matches); !confirmed) return confirmed;

  // This local has to stay until the function returns: `client`, the context and the Office
  // function all refer to what it owns.
  const auto ownedClient = downloadClient(flow);
  net::HttpClient& client = *ownedClient;
  // An empty `retryWait` falls back to SleepBetweenAttempts, so the downloads get a callable wait
  // either way.
  const AppDownloadContext context{
      .client = client,
      .token = env.settings.downloadToken,
      .wait = env.retryWait ? env.retryWait : net::RetryWait(net::SleepBetweenAttempts),
      .clock = env.clocks.wall,
      .claims = flow.claims,
      .office = officeDownload(client, env.settings, env.clocks.wall),
  };
  return downloadAndPack(
      flow, report, *matches, folders.outputDirPath,
      [](const ThirdPartyPatchDetail& patch) { return std::to_string(patch.ID); },
      [&context](const std::string& outputDir, const ThirdPartyPatchDetail& patch) {
        // `context` is captured by reference, so each call must happen before this function
        // returns.
        return downloadAppPatchInstaller(outputDir, patch, context);
      },
      packAppPatches);
}

}  // namespace pelko
