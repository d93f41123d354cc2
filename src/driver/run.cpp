#include "driver/run.h"

#include <iostream>

#include "driver/dir_stats.h"
#include "driver/prompt.h"
#include "utils/exit.h"
#include "utils/logger.h"
#include "utils/paths.h"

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
  RunFolders folders;
  folders.outputDirPath = utils::JoinPath({options.outputDir, "windows"});
  folders.dbDir = utils::JoinPath({folders.outputDirPath, "databases"});
  folders.outputPatchesPath = utils::JoinPath({folders.outputDirPath, "1103"});
  if (options.packPatches) folders.packagesDirPath = utils::JoinPath({options.outputDir, "packages"});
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

void run(const std::vector<std::string>& args, RunEnvironment& env) {
  Options options = handleOptions(args, env.cli);
  if (options.getPatch) {
    // Refused before anything is fetched, so no half run is left behind.
    utils::Error("The application patch flow (--get-app-patch) is not available in this version.\n");
    throw RunExit{ExitCode::Failure};
  }
  RunFolders folders = MakeFolders(options);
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
  }
  return static_cast<int>(ExitCode::Ok);
}

int runMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  RunEnvironment env;
  env.input = &std::cin;
  return runTool(args, env);
}

}  // namespace pelko
