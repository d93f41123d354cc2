#include "driver/run.h"

#include <algorithm>
#include <limits>
#include <new>

#include "catalogue/os_lookup.h"
#include "download/os_installer.h"
#include "download/scheduler.h"
#include "driver/dir_stats.h"
#include "driver/preflight.h"
#include "driver/prompt.h"
#include "filters/os_filters.h"
#include "packaging/output_layout.h"
#include "packaging/patch_archives.h"
#include "sync/db_packages.h"
#include "sync/file_sync.h"
#include "sync/sdk_metadata.h"
#include "utils/exit.h"
#include "utils/http.h"
#include "utils/logger.h"
#include "utils/platform.h"

namespace pelko {
namespace {

using utils::ExitCode;
using utils::RunExit;

// The folders of one run, all derived from --output-path.
struct RunFolders {
  std::string outputDirPath;      // <output>/windows
  std::string dbDir;              // <output>/windows/databases
  std::string outputPatchesPath;  // <output>/windows/1103
  std::string packagesDirPath;    // <output>/packages, empty without --package
};

RunFolders MakeFolders(const Options& options) {
  const OutputLayout layout = outputLayout(options.outputDir);
  RunFolders folders;
  folders.outputDirPath = layout.downloadDir;
  folders.dbDir = layout.databaseDir;
  folders.outputPatchesPath = layout.systemPatchesDir;
  if (options.packPatches) folders.packagesDirPath = layout.packagesDir;
  return folders;
}

void printSummary(const Options& options, const RunFolders& folders) {
  utils::Info("Patch installer downloads completed.");
  utils::Info("{}", std::string(60, '='));
  printDirStats("Patch output directory", folders.outputDirPath);
  printDirStats("Database directory", folders.dbDir);
  if (options.packPatches) printDirStats("Packages directory", folders.packagesDirPath);
  utils::Info("Process completed.");
}

// The address a phase needs, or the run ends with an error that names its variable.
std::string requireAddress(const std::string& value, std::string_view variable) {
  auto address = utils::RequireSetting(value, variable);
  if (!address) {
    utils::Error("{}\n", address.error());
    throw RunExit{ExitCode::Failure};
  }
  return *address;
}

// --threads is a 64-bit option; the pool's size is an int (and at least one worker).
int workerCount(std::int64_t threads) {
  return static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::numeric_limits<int>::max()));
}

// Ends the run with exit code 0 after the flow's message: nothing to do or cancelled.
[[noreturn]] void endEarly() { throw RunExit{ExitCode::Ok}; }

void runSystemFlow(const Options& options, const RunFolders& folders, const ResourceLocation& location,
                   const SDKMetadata& sdkMetadata, const ResourceIo& resourceIo, RunEnvironment& env) {
  utils::Info("Checking patch system aggregation...\n");
  if (auto updated = updateCatalogueFile(location, systemCatalogueFile, sdkMetadata, resourceIo); !updated) {
    utils::Error("Failed to get latest {}: {}\n", systemCatalogueFile, updated.error());
  }

  const FilterLayout layout = filterLayoutFromMode(options.mode);
  auto osPatchesFilter = readOSPatchFilters(options.inputFile, layout);
  if (!osPatchesFilter) {
    utils::Error("Reading CSV: {}\n", osPatchesFilter.error());
    throw RunExit{ExitCode::Failure};
  }
  if (osPatchesFilter->empty()) {
    utils::Error("No valid filters in CSV. Exiting.");
    endEarly();
  }

  if (auto created = utils::CreateDirectories(folders.outputPatchesPath); !created) {
    utils::Error("Error creating output directory: {}\n", created.error());
    throw RunExit{ExitCode::Failure};
  }

  utils::Info("Patch found results:");
  auto matches = lookUpOSPatches(std::string(systemCatalogueFile), *osPatchesFilter, layout);
  if (!matches) {
    utils::Error("Error processing JSON: {}\n", matches.error());
    throw RunExit{ExitCode::Failure};
  }
  if (matches->empty()) {
    utils::Info("No matching patches found. Exiting.");
    endEarly();
  }
  utils::Info("-------------------------------------");
  utils::Info("Found {} patches\n", matches->size());

  if (!confirmDownload(*env.input)) {
    utils::Info("Cancelled.");
    endEarly();
  }

  // One client for the whole flow: its time limit is the download timeout and its workers
  // share its connections.
  utils::HttpClient client(options.downloadTimeout, TrustAnchorsOf(env.settings));
  std::vector<DownloadedPatch<OSPatchDetail>> successPatches = downloadPatches<OSPatchDetail>(
      *matches, folders.outputPatchesPath, workerCount(options.threads), options.downloadTimeout,
      [](const OSPatchDetail& patch) { return patch.ID; },
      [&client, &clocks = env.clocks](const std::string& outputDir, const OSPatchDetail& patch) {
        return downloadOSPatchInstaller(outputDir, patch, client, clocks);
      });

  if (options.packPatches) {
    packSystemPatches(successPatches, folders.outputPatchesPath, folders.packagesDirPath,
                      options.signingKeyPath, env.clocks.wall);
  }
}

void run(const std::vector<std::string>& args, RunEnvironment& env) {
  Options options = handleOptions(args, env.cli);
  const utils::RunLock runLock = lockRunFolders(options);
  checkSigningKey(options);
  if (options.getPatch) {
    // Refused before anything is fetched, so no half run is left behind.
    utils::Error("The application patch flow (--get-app-patch) is not available in this version.\n");
    throw RunExit{ExitCode::Failure};
  }
  RunFolders folders = MakeFolders(options);

  ResourceLocation location{requireAddress(env.settings.resourceStoreUrl, "PELKO_RESOURCE_STORE_URL"),
                            options.dbDate};
  const ResourceIo resourceIo{*env.http, env.clocks.wall, env.retryWait};
  SDKMetadata sdkMetadata = fetchSdkMetadata(location, resourceIo.client);
  updateDatabaseFiles(location, folders.dbDir, sdkMetadata, resourceIo);

  if (options.packPatches) {
    downloadDatabasePackages(requireAddress(env.settings.packageStoreUrl, "PELKO_PACKAGE_STORE_URL"),
                             folders.packagesDirPath, resourceIo.client);
  }

  if (options.getSystemPatch) runSystemFlow(options, folders, location, sdkMetadata, resourceIo, env);

  printSummary(options, folders);
}

}  // namespace

int runTool(const std::vector<std::string>& args, RunEnvironment& env) {
  utils::InitLogger(std::string(kToolName));
  utils::EnableDebugLog(true);
  utils::Debug("========================================== Pelko Patching Tool ==========================================");
  utils::Debug("{} version: {}", kToolName, kToolVersion);
  try {
    run(args, env);
  } catch (const RunExit& exit) {
    return static_cast<int>(exit.code);
  } catch (const std::bad_alloc&) {
    // The readers of large inputs report their own shortage; this is the net under the rest.
    try {
      utils::Error("Out of memory: the run cannot go on.\n");
    } catch (...) {
    }
    return static_cast<int>(ExitCode::Failure);
  }
  return static_cast<int>(ExitCode::Ok);
}

utils::TrustAnchors TrustAnchorsOf(const utils::Settings& settings) {
  return utils::TrustAnchors{.caFile = settings.caFile, .caDir = settings.caDir};
}

RunEnvironment ProcessEnvironment() {
  RunEnvironment env;
  env.cli = DefaultCliIo();
  env.input = &std::cin;
  env.settings = utils::LoadSettings();
  env.clocks = utils::SystemClocks();
  env.http = std::make_unique<utils::HttpClient>(std::chrono::nanoseconds::zero(), TrustAnchorsOf(env.settings));
  env.retryWait = sleepBetweenAttempts;
  return env;
}

int runMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  RunEnvironment env = ProcessEnvironment();
  return runTool(args, env);
}

}  // namespace pelko
