#pragma once

// The two patch flows of a run: each reads the filter file, looks the filters up, asks the
// operator, downloads, and packs with --package. Every early end throws utils::RunExit.

#include <cstdint>
#include <string>

#include "cli/options.h"
#include "download/folder_claims.h"
#include "driver/run.h"
#include "sync/resource_fetch.h"
#include "sync/sdk_metadata.h"

namespace pelko {

// The folders of one run, all derived from --output-path.
struct RunFolders {
  std::string outputDirPath;      // <output>/windows
  std::string dbDir;              // <output>/windows/databases
  std::string outputPatchesPath;  // <output>/windows/1103
  std::string packagesDirPath;    // <output>/packages, empty without --package
};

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
};

// --threads is a 64-bit option; the pool's size is an int (and at least one worker).
int workerCount(std::int64_t threads);

// Ends the run with exit code 0 after the flow's message: nothing to do or cancelled.
[[noreturn]] void endEarly();

// The system patches: patch_system_aggregation.json, windows/1103, packages/system.
void runSystemFlow(const FlowContext& flow);

// The application patches: patch_aggregation.json with patch_associations.json, windows,
// packages/app; Office records become Office packages.
void runAppFlow(const FlowContext& flow);

}  // namespace pelko
