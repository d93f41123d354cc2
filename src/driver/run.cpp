#include "driver/run.h"

#include "utils/exit.h"
#include "utils/logger.h"

namespace pelko {

int runMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  utils::InitLogger("PelkoPatchingTool");
  utils::EnableDebugLog(true);
  utils::Debug("========================================== Pelko Patching Tool ==========================================");
  utils::Debug("PelkoPatchingTool version: {}", "1.0.9");
  return static_cast<int>(utils::ExitCode::Ok);
}

}  // namespace pelko
