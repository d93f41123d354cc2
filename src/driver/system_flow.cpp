#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "catalogue/os_lookup.h"
#include "console/logger.h"
#include "crypto/digest.h"
#include "download/os_installer.h"
#include "download/scheduler.h"
#include "driver/flows.h"
#include "filters/os_filters.h"
#include "io/platform.h"
#include "net/http.h"
#include "packaging/patch_archives.h"
#include "sync/file_sync.h"

namespace pelko {

Step<> runSystemFlow(const FlowContext& flow) {
  const Options& options = flow.options;
  const RunFolders& folders = flow.folders;
  RunEnvironment& env = flow.env;

  FlowReport* report = flow.report ? &flow.report->AddFlow("system") : nullptr;

  console::Info("Checking patch system aggregation...\n");
  const FilterLayout layout = filterLayoutFromMode(options.mode);

  // Whether the local catalogue is used at all depends on its digest, which takes a third of
  // this stage's time. So a second thread takes the digest while this one reads the filter
  // file and looks the filters up in the local copy, holding back what that prints until the
  // catalogue's own line is out; a copy that a download then replaces is looked up again.
  const std::filesystem::path catalogue(systemCatalogueFile);
  std::error_code ec;
  const bool ahead = std::filesystem::is_regular_file(catalogue, ec);
  std::future<Result<std::string>> digest;
  if (ahead) digest = std::async(std::launch::async, [&catalogue] { return crypto::GenerateSHA256(catalogue); });
  console::HeldLog filterLines;
  std::vector<SkippedRow> skipped;  // reported, like the lines, once the catalogue is checked
  auto filters = readOSPatchFilters(options.inputFile, layout, report ? &skipped : nullptr);
  filterLines.Stop();
  console::HeldLog lookupLines;
  std::optional<Result<std::vector<OSPatchDetail>>> found;
  if (ahead && filters && !filters->empty()) found = lookUpOSPatches(catalogue, *filters, layout);
  lookupLines.Stop();

  LocalFileCheck check;
  if (ahead) check.digest = [&digest] { return digest.get(); };
  auto updated =
      updateCatalogueFile(flow.location, systemCatalogueFile, flow.sdkMetadata, flow.resourceIo, {}, &check);
  if (!updated) return std::unexpected(updated.error());
  if (updated->kept) console::Error("Failed to get latest {}: {}\n", systemCatalogueFile, *updated->kept);
  if (digest.valid()) digest.wait();

  filterLines.Release();
  if (report) report->SkippedRows.insert(report->SkippedRows.end(), skipped.begin(), skipped.end());
  auto osPatchesFilter = filtersOrEnd(std::move(filters));
  if (!osPatchesFilter) return std::unexpected(osPatchesFilter.error());
  if (report) {
    noteFilters(*report, *osPatchesFilter);
    report->Stage = "lookup";
  }

  if (auto created = io::CreateDirectories(folders.outputPatchesPath); !created) {
    return Wrap(created.error(), "Error creating output directory");
  }

  console::Info("Patch found results:");
  if (found && !check.replaced) {
    lookupLines.Release();
  } else {
    found = lookUpOSPatches(catalogue, *osPatchesFilter, layout);
  }
  const auto matches = matchesOrEnd(std::move(*found));
  if (!matches) return std::unexpected(matches.error());
  console::Info("-------------------------------------");
  console::Info("Found {} patches\n", matches->size());
  if (auto confirmed = confirmMatchesOrEnd(flow, report, *matches); !confirmed) return confirmed;

  const auto ownedClient = downloadClient(flow);
  net::HttpClient& client = *ownedClient;
  return downloadAndPack(
      flow, report, *matches, folders.outputPatchesPath, [](const OSPatchDetail& patch) { return patch.ID; },
      [&client, &clocks = env.clocks, &claims = flow.claims](const std::string& outputDir, const OSPatchDetail& patch) {
        return downloadOSPatchInstaller(outputDir, patch, client, clocks, claims);
      },
      packSystemPatches);
}

}  // namespace pelko
