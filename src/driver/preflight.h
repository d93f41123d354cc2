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

// With --report, refuses before the run starts a report path the run must not write over: one
// that names no regular file (a folder, a device, a FIFO, a symbolic link), or a file the run
// reads or keeps (the filter file, the signing key, the log files, the run locks, the catalogue
// files in the working directory) or anything below the output folder's windows and packages
// folders, which the tool owns. The error is the run's error line:
// "The report cannot be written to <path>: it is <what>. Give --report a file of its own."
Status checkReportPath(const Options& options);

// At the moment the report is written: whether `path` still names a regular file or nothing,
// with the same error text as checkReportPath.
Status checkReportTarget(const std::string& path);

// With --package, loads the signing key once and warns at the start when manifests would go
// unsigned (no key, or one that cannot sign) or the key is too weak. Never ends the run.
void checkSigningKey(const Options& options);

}  // namespace pelko
