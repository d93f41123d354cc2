#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelko::test {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `workDir`, with the current environment plus `env`, and waits
// for it. `input` is written to its standard input, which is then closed; nullopt starts the
// program with standard input already closed.
ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, const std::optional<std::string>& input,
                         const std::map<std::string, std::string>& env = {});

// Writes the sample store for a server at `baseUrl` into `out` with tools/make_sample_store.py,
// run in `workDir`, from `description` (empty: the bundled tools/sample-store.json); its
// standard output holds the settings that point the tool at the store.
ProcessResult GenerateSampleStore(const std::string& baseUrl, const std::filesystem::path& out,
                                  const std::filesystem::path& workDir,
                                  const std::filesystem::path& description = {});

// Writes into `out` the bundled tools/sample-store.json as the Python statements `edit` leave it:
// they find the description as `d` and `args` as sys.argv[3:]. Run in `workDir`.
ProcessResult EditSampleDescription(const std::string& edit, const std::filesystem::path& out,
                                    const std::filesystem::path& workDir, const std::vector<std::string>& args = {});

// The settings a generator run printed ("NAME=value" lines), for the tool's environment.
std::map<std::string, std::string> SampleStoreSettings(const ProcessResult& generated);

// The program the end-to-end tests run: `builtIn`, unless the environment variable `variable`
// names another (scripts/test-windows.sh points them at the Windows executables under Wine).
std::filesystem::path ProgramUnderTest(const char* variable, const std::filesystem::path& builtIn);

// Whether the program under test is the Windows build under Wine (PELKO_TEST_WINDOWS=1, set by
// scripts/test-windows.sh).
bool WindowsUnderTest();

// `console` with the path separators of the program under test written as '/', so one expectation
// fits both builds: the Windows build (PELKO_TEST_WINDOWS=1, set by scripts/test-windows.sh) names
// its paths with '\\'.
std::string ForwardSlashes(std::string console);

}  // namespace pelko::test
