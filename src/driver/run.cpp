#include "driver/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "console/logger.h"
#include "console/progress.h"
#include "console/status_console.h"
#include "download/folder_claims.h"
#include "driver/dir_stats.h"
#include "driver/flows.h"
#include "driver/live_status.h"
#include "driver/preflight.h"
#include "driver/prompt.h"
#include "driver/run_end.h"
#include "driver/run_report.h"
#include "io/interrupt.h"
#include "io/platform.h"
#include "net/http.h"
#include "packaging/output_layout.h"
#include "sync/db_packages.h"
#include "sync/file_sync.h"
#include "sync/sdk_metadata.h"

namespace pelko {
namespace {

void printSummary(const Options& options, const RunFolders& folders) {
  console::Info("Patch installer downloads completed.");
  console::Info("{}", std::string(60, '='));
  printDirStats("Patch output directory", folders.outputDirPath);
  printDirStats("Database directory", folders.dbDir);
  if (options.packPatches) printDirStats("Packages directory", folders.packagesDirPath);
  console::Info("Process completed.");
}

std::chrono::system_clock::time_point Now(const RunEnvironment& env) {
  return env.clocks.wall ? env.clocks.wall() : std::chrono::system_clock::now();
}

// A command line that starts no run: the parser's line goes to standard error (exit code 2), a
// rule's to the log as the run's error line (exit code 1); the help text follows either.
ExitCode refuseOptions(const OptionsRefused& refused, const CliIo& io) {
  ExitCode code = ExitCode::Failure;
  if (const auto* usage = std::get_if<UsageError>(&refused)) {
    io.err(usage->fault.text() + "\n");
    code = ExitCode::Usage;
  } else {
    console::Error("{}\n", std::get<Fault>(refused));
  }
  showHelp(io);
  return code;
}

// How the phases after the options ended, as the exit code; a failed run's error line (and the
// advice after it, if any) is written here and nowhere else, as is an interrupted run's line.
ExitCode endRun(const Step<>& ended) {
  if (ended) return ExitCode::Ok;
  // Work cut short by the interrupt may fail on its way out (a transfer stopped mid-way); the
  // interrupt, not that failure, is what ended the run.
  if (std::holds_alternative<Interrupted>(ended.error()) || io::InterruptRequested()) {
    console::Warning("The run was interrupted. Run the same command again to continue where it stopped.");
    return ExitCode::Interrupted;
  }
  const Fault* failure = std::get_if<Fault>(&ended.error());
  if (failure == nullptr) return ExitCode::Ok;
  if (failure->advice().empty()) {
    console::Error("{}\n", *failure);
  } else {
    console::Error("{}\n{}\n", *failure, failure->advice());
  }
  return ExitCode::Failure;
}

// Windows' TLS reads no folder of hashed certificates. One set for other programs (OpenSSL tools,
// Python) is left aside rather than let it fail every request, and the operator is told why.
void NoteUnusedCertificateFolder(const Settings& settings) {
  if (settings.caDir.empty() || net::CertificateFolderSupported()) return;
  console::Warning("SSL_CERT_DIR is not used on Windows: its TLS reads no folder of certificates; authorities "
                   "are trusted from the Windows certificate store, or from the PEM bundle SSL_CERT_FILE names");
}

// Everything after the options, phase by phase; the first that stops the run ends it.
Step<> runPhases(const Options& options, RunEnvironment& env, RunReport* report) {
  auto runLock = lockRunFolders(options);
  if (!runLock) return std::unexpected(runLock.error());
  checkSigningKey(options);
  NoteUnusedCertificateFolder(env.settings);
  const RunFolders folders = runFolders(options.outputDir, options.packPatches ? Packing::On : Packing::Off);

  auto resourceStore = RequireSetting(env.settings.resourceStoreUrl, "PELKO_RESOURCE_STORE_URL");
  if (!resourceStore) return std::unexpected(resourceStore.error());
  const ResourceLocation location{*resourceStore, options.dbDate};
  const ResourceIo resourceIo{*env.http, env.clocks.wall, env.retryWait};
  auto sdkMetadata = fetchSdkMetadata(location, resourceIo.client);
  if (!sdkMetadata) return std::unexpected(sdkMetadata.error());
  if (auto locked = lockOutputFolder(options, *runLock); !locked) return std::unexpected(locked.error());
  if (auto updated = updateDatabaseFiles(location, folders.dbDir, *sdkMetadata, resourceIo); !updated) {
    return std::unexpected(updated.error());
  }
  if (auto going = unlessInterrupted(); !going) return going;

  if (options.packPatches) {
    auto packageStore = RequireSetting(env.settings.packageStoreUrl, "PELKO_PACKAGE_STORE_URL");
    if (!packageStore) return std::unexpected(packageStore.error());
    downloadDatabasePackages(*packageStore, folders.packagesDirPath, resourceIo.client);
    if (auto going = unlessInterrupted(); !going) return going;
  }

  FolderClaims claims;
  const FlowContext flow{options, folders, location, *sdkMetadata, resourceIo, env, claims, report};
  if (report) report->SetStage("flows");
  // An early end of the system flow ends the run: the application flow does not start.
  if (options.getSystemPatch) {
    if (auto done = runSystemFlow(flow); !done) return done;
  }
  if (options.getPatch) {
    if (auto going = unlessInterrupted(); !going) return going;
    if (auto done = runAppFlow(flow); !done) return done;
  }

  if (report) report->SetStage("summary");
  printSummary(options, folders);
  return {};
}

ExitCode run(const std::vector<std::string>& args, RunEnvironment& env, std::optional<RunReport>& report) {
  auto handled = handleOptions(args, env.cli);
  if (!handled) return refuseOptions(handled.error(), env.cli);
  // The help text or the version line was all that was asked for.
  if (!*handled) return ExitCode::Ok;
  const Options& options = **handled;
  // A report that may not be written is refused before anything else, and no report is written.
  if (auto usable = checkReportPath(options); !usable) return endRun(std::unexpected(usable.error()));
  if (!options.reportPath.empty()) report.emplace(options.reportPath, options, env.settings, Now(env));
  return endRun(runPhases(options, env, report ? &*report : nullptr));
}

}  // namespace

int workerCount(std::int64_t threads) {
  return static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::numeric_limits<int>::max()));
}

Step<> confirmOrEnd(std::istream& input, AssumeYes assumeYes) {
  const bool confirmed = confirmDownload(input, assumeYes);
  // Ctrl-C ends the prompt's read with no answer, which would read as a yes.
  if (auto going = unlessInterrupted(); !going) return going;
  if (confirmed) return {};
  console::Info("Cancelled.");
  return std::unexpected(EndedEarly{});
}

Step<> unlessInterrupted() {
  if (io::InterruptRequested()) return std::unexpected(Interrupted{});
  return {};
}

std::unique_ptr<net::HttpClient> downloadClient(const FlowContext& flow) {
  auto client = std::make_unique<net::HttpClient>(flow.options.downloadTimeout, TrustAnchorsOf(flow.env.settings),
                                                  flow.env.http->transferFloor());
  client->ObserveReceived(
      [&progress = flow.progress()](std::size_t bytes) { progress.BytesMoved(static_cast<std::int64_t>(bytes)); });
  client->UseProxies(flow.env.http->proxies());
  return client;
}

int runTool(const std::vector<std::string>& args, RunEnvironment& env) {
  console::InitLogger(std::string(kToolName));
  console::EnableDebugLog(true);
  console::Debug("========================================== Pelko Patching Tool ==========================================");
  console::Debug("{} version: {}", kToolName, kToolVersion);
  std::optional<RunReport> report;
  int code = static_cast<int>(ExitCode::Ok);
  const std::uint64_t errorsBefore = console::ActiveLogger().ErrorCount();
  try {
    code = static_cast<int>(run(args, env, report));
  } catch (const std::bad_alloc&) {
    // The readers of large inputs report their own shortage; this is the net under the rest.
    try {
      console::Error("Out of memory: the run cannot go on.\n");
    } catch (...) {
    }
    code = static_cast<int>(ExitCode::Failure);
  }
  if (report) {
    std::optional<std::string> lastError;
    if (console::ActiveLogger().ErrorCount() > errorsBefore) lastError = console::ActiveLogger().LastError();
    if (auto written = report->Write(code, Now(env), lastError); !written) {
      console::Error("Failed to write the run report {}: {}\n", report->Path(), written.error());
      // Automation that asked for the report learns of its absence from the exit code too.
      if (code == static_cast<int>(ExitCode::Ok)) code = static_cast<int>(ExitCode::Failure);
    }
  }
  return code;
}

net::TrustAnchors TrustAnchorsOf(const Settings& settings) {
  return net::TrustAnchors{.caFile = settings.caFile, .caDir = settings.caDir};
}

RunEnvironment ProcessEnvironment() {
  RunEnvironment env;
  env.cli = DefaultCliIo();
  env.input = &std::cin;
  env.settings = LoadSettings();
  env.clocks = io::SystemClocks();
  env.http = std::make_unique<net::HttpClient>(std::chrono::nanoseconds::zero(), TrustAnchorsOf(env.settings));
  env.http->proxies()->Announce([](const std::string& line) { console::Debug("{}", line); });
  env.retryWait = net::SleepBetweenAttempts;
  return env;
}

void endUnexpectedly() noexcept {
  std::string what = "an exception of unknown kind";
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  } else {
    what = "the runtime ended it";
  }
  // Straight to the unbuffered standard error: the logger's lock may be held by the thread that
  // threw. The run did not finish, so the exit code must not say it did.
  std::fprintf(stderr, "[ERROR] The run ended unexpectedly: %s\n", what.c_str());
  std::_Exit(static_cast<int>(ExitCode::Failure));
}

int runMain(int argc, char** argv) {
  std::set_terminate(endUnexpectedly);
  io::EndProcessOnCrash(static_cast<int>(ExitCode::Failure), "[ERROR] The run ended unexpectedly: ");
  io::PrepareStandardStreams();
  const bool liveTerminal = console::StdoutIsLiveTerminal();
  // A second Ctrl-C ends the process at once; on a terminal it first erases the status line.
  io::InstallInterruptHandlers(static_cast<int>(ExitCode::Interrupted), liveTerminal ? "\r\x1b[K" : "");
  std::vector<std::string> args = io::CommandLineArguments(argc, argv);
  RunEnvironment env = ProcessEnvironment();
  if (!liveTerminal) return runTool(args, env);

  // On a terminal the log lines share the screen with a status line, so they go through the
  // one writer that keeps it below them. Pipes and files get the lines alone, as before.
  console::StatusConsole console([](std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
  });
  console::LoggerSetup setup;
  setup.console = [&console](std::string_view text) { return console.Write(text); };
  console::Logger logger(std::move(setup));
  const console::ScopedActiveLogger active(logger);
  console::ProgressModel progress(env.clocks.monotonic);
  env.progress = &progress;
  const LiveStatus status(progress, console,
                          [] { return static_cast<std::size_t>(io::TerminalColumns().value_or(80)); });
  return runTool(args, env);
}

}  // namespace pelko
