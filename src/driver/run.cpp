#include "driver/run.h"

#include <algorithm>
#include <limits>
#include <new>

#include "download/folder_claims.h"
#include "driver/dir_stats.h"
#include "driver/flows.h"
#include "driver/prompt.h"
#include "driver/preflight.h"
#include "packaging/output_layout.h"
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

void run(const std::vector<std::string>& args, RunEnvironment& env) {
  Options options = handleOptions(args, env.cli);
  const utils::RunLock runLock = lockRunFolders(options);
  checkSigningKey(options);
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

  FolderClaims claims;
  const FlowContext flow{options, folders, location, sdkMetadata, resourceIo, env, claims};
  // An early end of the system flow ends the run: the application flow does not start.
  if (options.getSystemPatch) runSystemFlow(flow);
  if (options.getPatch) runAppFlow(flow);

  printSummary(options, folders);
}

}  // namespace

int workerCount(std::int64_t threads) {
  return static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::numeric_limits<int>::max()));
}

void endEarly() { throw RunExit{ExitCode::Ok}; }

void confirmOrEnd(std::istream& input) {
  if (!confirmDownload(input)) {
    utils::Info("Cancelled.");
    endEarly();
  }
}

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
  utils::PrepareStandardStreams();
  std::vector<std::string> args = utils::CommandLineArguments(argc, argv);
  RunEnvironment env = ProcessEnvironment();
  return runTool(args, env);
}

}  // namespace pelko
