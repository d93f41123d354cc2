#pragma once

// Checks made once, right after the options, before any network or file work of the run.

#include <string_view>

#include "base/error.h"
#include "cli/options.h"
#include "io/run_lock.h"

namespace pelko {

// The file each locked folder holds while a run uses it.
inline constexpr std::string_view kRunLockFileName = ".PelkoPatchingTool.lock";

// Locks the working directory and, when it is already there, the output folder for this run.
// Another run holding either fails this one with an error naming the folder and that run's
// process id. The locks last as long as the result.
Result<io::RunLock> lockRunFolders(const Options& options);

// Before the run's first write below the output folder: makes the folder when it is missing and
// adds it to `lock` (nothing changes when it is held already), failing as lockRunFolders does
// when another run holds it.
Status lockOutputFolder(const Options& options, io::RunLock& lock);

// With --package, loads the signing key once and warns at the start when manifests would go
// unsigned (no key, or one that cannot sign) or the key is too weak. Never ends the run.
void checkSigningKey(const Options& options);

}  // namespace pelko
