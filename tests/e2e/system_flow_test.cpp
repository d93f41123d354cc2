// The built binary, run in a temporary working folder against a generated sample store.

#include <algorithm>
#include <regex>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ProcessResult;

// Source tree root, from which the sample filters and the golden files are read; the runs
// themselves work in a temporary folder.
const fs::path kSourceDir = PELKO_SOURCE_DIR;
const fs::path kTool = test::ProgramUnderTest("PELKO_TEST_TOOL", PELKO_TOOL_BINARY);
const fs::path kManualFilters = kSourceDir / "tools/sample-filters-manual.csv";
const fs::path kExportedFilters = kSourceDir / "tools/sample-filters-exported.csv";

// Installers the manual sample filters select (the catalogue's ids).
const std::vector<std::string> kManualIds = {
    "a8e2a19d-8448-4601-b4ee-65c7a4466239", "b9e3e1d1-faf2-4781-bda8-273c53fccecc",
    "94e206f7-c8b1-4d2e-9963-398eb3b2365a", "ec919a6e-7578-45ed-ab90-aac337dfc4f4",
    "0742c744-d82c-49c7-9fd7-b9c06a580c62", "ca9796fd-dd20-496d-9cc2-3d45c1340239",
    "38f5cf89-9da9-48ce-8344-bd76d290d878", "41f4ed75-2431-4ef1-a8e1-5972035f6901",
    "47f99ab1-0e7e-44a2-982a-6f2600d6269d", "1c4a84a3-bf7a-48cf-9d8b-3fa0b925c4c8",
    "15e8244b-3db9-41d6-ae09-335e95fc1fb1"};

// Runs a command line under /bin/sh with workDir as its current folder, so relative names such as
// key.pem or public.pem mean the same files the tool sees in its own runs there.
ProcessResult RunShell(const std::string& command, const fs::path& workDir) {
  return test::RunProcess("/bin/sh", {"-c", command}, workDir, std::nullopt);
}

// Gives each test a fresh temporary folder, a local server and a generated store. Tests call Run,
// then compare its output through Console or UpToPrompt and check what the server was asked for.
class SystemFlowTest : public ::testing::Test {
 protected:
  // The server's address is needed before the store is generated, because the generator takes the
  // base URL; the folder is served only once it has been filled. A failed generation stops the
  // test here.
  void SetUp() override {
    fs::create_directories(work_);
    ProcessResult generated = test::GenerateSampleStore(server_.BaseUrl(), store_, dir_.path());
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    server_.ServeFolder("/", store_);
  }

  // Runs the tool in the working folder against the store.
  ProcessResult Run(std::vector<std::string> args, const std::optional<std::string>& input = "\n") {
    // The package store gets its own path prefix on the same server, so a recorded request
    // containing "sample-bucket" can be told apart from a resource request.
    return test::RunProcess(kTool, std::move(args), work_, input,
                            {{"PELKO_RESOURCE_STORE_URL", server_.BaseUrl()},
                             {"PELKO_PACKAGE_STORE_URL", server_.BaseUrl() + "/sample-bucket"}});
  }

  // Standard output without time headers, with the store's address as {BASE} and paths with '/'.
  std::string Console(const ProcessResult& result) const {
    std::string text = test::ForwardSlashes(test::StripHeaders(result.out));
    std::string base = server_.BaseUrl();
    // Each replacement removes one occurrence and the search resumes at the same position. It ends
    // because "{BASE}" does not contain the address. Without this, golden files would depend on
    // the address of the server in the current run.
    for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at)) {
      text.replace(at, base.size(), "{BASE}");
    }
    return text;
  }

  // The console text up to and including the confirmation prompt.
  std::string UpToPrompt(const ProcessResult& result) const {
    std::string text = Console(result);
    const std::string prompt = "Press Enter or 'y' to download (any other key to cancel): \n";
    auto at = text.find(prompt);
    // When the prompt is missing, the whole text is returned, so the golden comparison fails and
    // shows everything the run printed.
    return at == std::string::npos ? text : text.substr(0, at + prompt.size());
  }

  // Compares with a file under tests/e2e/golden; PELKO_UPDATE_GOLDEN=1 rewrites it instead.
  void ExpectGolden(const std::string& actual, const std::string& goldenName) const {
    fs::path golden = kSourceDir / "tests/e2e/golden" / goldenName;
    // The comparison below still runs after a rewrite and reads the file just written, so an
    // update run checks the text against itself.
    if (std::getenv("PELKO_UPDATE_GOLDEN") != nullptr) test::WriteFile(golden, actual);
    EXPECT_EQ(actual, test::ReadFile(golden)) << "golden file " << goldenName;
  }

  // Counts requests, not distinct files: an installer fetched twice counts twice. Equality with
  // the number of expected ids therefore also rules out repeated downloads, while zero means that
  // no installer was asked for.
  std::size_t InstallerRequests() const {
    auto requests = server_.Requests();
    return static_cast<std::size_t>(std::ranges::count_if(
        requests, [](const test::RecordedRequest& r) { return r.path.starts_with("/downloads/"); }));
  }

  // Members are initialized in declaration order, so dir_ must stay ahead of store_ and work_,
  // whose paths are built from it.
  test::TempDir dir_;
  fs::path store_ = dir_ / "store";
  fs::path work_ = dir_ / "work";
  test::TestServer server_;
};

// Three runs share one working folder, and their order matters: the first fills it, the second
// must find everything present, and the third packs again after a foreign file has been added.
TEST_F(SystemFlowTest, ManualLayoutDownloadsPacksAndSignsThenASecondRunFetchesNothing) {
  // The private key signs the packages by way of --signing-key; the public half is kept for the
  // openssl check further down.
  ASSERT_EQ(RunShell("openssl genrsa -out key.pem 2048 && openssl rsa -in key.pem -pubout -out public.pem",
                     work_).exitCode, 0);

  ProcessResult first = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--package",
                             "--signing-key", "key.pem"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  ExpectGolden(UpToPrompt(first), "manual_up_to_prompt.txt");

  std::string console = Console(first);
  EXPECT_THAT(console, HasSubstr("[INFO] Downloading patches... [threads=8, timeout=0s]\n"));
  EXPECT_THAT(console, HasSubstr("[INFO] Packing system patches...\n"));
  // windows/: 11 installers with their metadata.json, 3 databases with theirs.
  EXPECT_THAT(console, HasSubstr("[INFO] Patch output directory  : windows\n[INFO]   Total files           : 26\n"));
  // packages/: 4 database packages, one package archive and its manifest.
  EXPECT_THAT(console, HasSubstr("[INFO] Packages directory      : packages\n[INFO]   Total files           : 6\n"));
  EXPECT_THAT(console, ::testing::EndsWith("[INFO] Process completed.\n"));
  for (const auto& id : kManualIds) {
    fs::path folder = work_ / "windows/1103" / id;
    EXPECT_TRUE(fs::exists(folder / "metadata.json")) << id;
    EXPECT_THAT(console, HasSubstr("[INFO] Patch ID: " + id + "\n")) << id;
  }
  // Eleven ids and eleven requests: together with the folder checks above, each installer was
  // fetched once.
  EXPECT_EQ(InstallerRequests(), kManualIds.size());
  for (const char* name : {"patch.zip", "patch.yml", "vulnerability.zip", "vulnerability.yml"}) {
    EXPECT_TRUE(fs::exists(work_ / "packages" / name)) << name;
  }

  // Each package: the archive holds the per-patch archives, the manifest's digest is the
  // archive's, and its signature verifies over every line but the last.
  std::vector<fs::path> manifests;
  // The manifest lies in a subfolder of packages/system, hence the recursive walk; the subfolder's
  // name is not assumed.
  for (const auto& entry : fs::recursive_directory_iterator(work_ / "packages/system")) {
    if (entry.path().extension() == ".yml") manifests.push_back(entry.path());
  }
  // Has to be an ASSERT, since the code below indexes manifests[0].
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_FALSE(fs::exists(work_ / "packages/system/temp"));
  // The archive is expected beside the manifest under the same name, differing only in the
  // extension.
  fs::path archive = fs::path(manifests[0]).replace_extension(".zip");
  // The steps are joined by &&, so the first failure decides the exit code. The manifest is split
  // into all lines but the last (the signed bytes) and the last line, whose "signature: " prefix
  // is cut before base64 decoding. grep -qx demands that a whole line equals the computed digest,
  // and the final test counts 11 archive entries, one per selected patch.
  std::string check = fmt::format(
      "head -n -1 '{0}' > signed.bytes && tail -n 1 '{0}' | sed 's/^signature: //' | base64 -d > sig.bin && "
      "openssl dgst -sha256 -verify public.pem -signature sig.bin signed.bytes && "
      "grep -qx \"hash_sha256: $(sha256sum '{1}' | cut -d' ' -f1)\" '{0}' && "
      "unzip -tq '{1}' && test \"$(unzip -Z1 '{1}' | wc -l)\" -eq 11",
      manifests[0].string(), archive.string());
  ProcessResult verified = RunShell(check, work_);
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  // Parses the manifest with an independent YAML reader. An analog_id made only of digits and
  // written without quotes would load as an integer, so the isinstance check requires such values
  // to be quoted.
  ProcessResult yaml = RunShell(fmt::format("python3 -c \"import yaml,sys; m=yaml.safe_load(open('{}')); "
                                            "assert len(m['windows_os_installer'])==11; "
                                            "assert all(isinstance(e['analog_id'],str) for e in m['windows_os_installer'])\"",
                                            manifests[0].string()),
                                work_);
  EXPECT_EQ(yaml.exitCode, 0) << yaml.err;

  // Forgets the first run's requests, so that the counts below belong to the second run alone.
  server_.ClearRequests();
  ProcessResult second = Run({"--get-system-patch", "--input-file", kManualFilters.string()});
  ASSERT_EQ(second.exitCode, 0) << second.out;
  std::string again = Console(second);
  EXPECT_EQ(InstallerRequests(), 0u);
  for (const char* name : {"patch.dat", "wuo.dat", "vmod-zq.dat"}) {
    EXPECT_THAT(again, HasSubstr(fmt::format("[INFO] windows/databases/{} is up to date.\n", name)));
  }
  EXPECT_THAT(again, HasSubstr("[INFO] patch_system_aggregation.json is up to date.\n"));
  for (const auto& id : kManualIds) {
    EXPECT_THAT(again, HasSubstr("File already exists: windows/1103/" + id + "/")) << id;
  }
  // Without --package nothing asks the package store.
  for (const auto& request : server_.Requests()) EXPECT_THAT(request.path, Not(HasSubstr("sample-bucket")));

  // A library planted beside an installer after the download is not packed with it, and the
  // run says so; every other patch archive is as before.
  test::WriteFile(work_ / "windows/1103" / kManualIds[0] / "version.dll", "MZ planted");
  // The packages of the first run have to go: the Python check below opens the first archive its
  // glob finds, which must be the one from the third run.
  fs::remove_all(work_ / "packages/system");
  ProcessResult third = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--package",
                             "--signing-key", "key.pem"});
  ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
  const std::string leftOut = "[WARNING] Leaving out windows/1103/" + kManualIds[0] +
                              "/version.dll from the archive of patch " + kManualIds[0] +
                              ": not written by this tool\n";
  EXPECT_THAT(Console(third), HasSubstr(leftOut));
  // The first and the last occurrence are at the same position, so exactly one file was left out;
  // the check above has already shown that the warning is there.
  EXPECT_EQ(Console(third).find("[WARNING] Leaving out"), Console(third).rfind("[WARNING] Leaving out"));
  // Per patch archive: its entries, which are the installer and metadata.json.
  ProcessResult members = RunShell(
      "python3 -c 'import glob,io,zipfile; outer=zipfile.ZipFile(glob.glob(\"packages/system/*/*.zip\")[0]); "
      "inner=[zipfile.ZipFile(io.BytesIO(outer.read(m))).namelist() for m in outer.namelist()]; "
      "print(len(inner), sorted({len(i) for i in inner}), any(\"version.dll\" in i for i in inner))'",
      work_);
  // Eleven patch archives, a set of entry counts holding only 2, and no version.dll in any of
  // them. One archive with three entries would print [2, 3] instead.
  EXPECT_EQ(members.out, "11 [2] False\n") << members.err;
}

// Answers "n" at the prompt: declining counts as a normal end with exit code 0, and no installer
// may be requested.
TEST_F(SystemFlowTest, ExportedLayoutStopsAtTheDeclinedPrompt) {
  ProcessResult result = Run({"--get-system-patch", "--mode", "1", "--input-file", kExportedFilters.string()}, "n\n");
  EXPECT_EQ(result.exitCode, 0);
  ExpectGolden(UpToPrompt(result), "exported_up_to_prompt.txt");
  // Full equality, not a suffix check: nothing may be printed between the prompt and the cancel
  // message, or after it.
  EXPECT_EQ(Console(result), UpToPrompt(result) + "[INFO] Cancelled.\n");
  EXPECT_EQ(InstallerRequests(), 0u);
  // is_empty throws when the path does not exist, so this also requires that the folder was
  // created before the prompt.
  EXPECT_TRUE(fs::is_empty(work_ / "windows/1103"));
}

// With no input to read, the run must go on as if the download had been confirmed, unlike the
// explicit "n" above. It also shows that --threads replaces the 8 threads seen in the default run.
TEST_F(SystemFlowTest, ClosedStandardInputProceeds) {
  ProcessResult result = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--threads", "2"},
                             std::nullopt);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_THAT(Console(result), HasSubstr("[INFO] Downloading patches... [threads=2, timeout=0s]\n"));
  EXPECT_EQ(InstallerRequests(), kManualIds.size());
}

// The prompt is declined in the first run because only the resource requests matter here. A date
// adds a folder to the resource path, and each of the two files must be asked for there exactly
// once.
TEST_F(SystemFlowTest, DatedResourcesAndMissingDates) {
  ProcessResult dated = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--db-date", "20251007"},
                            "n\n");
  EXPECT_EQ(dated.exitCode, 0) << dated.out;
  EXPECT_THAT(Console(dated), HasSubstr("[INFO] Using SDK resources at date: 20251007\n"));
  EXPECT_EQ(server_.RequestCount("/tarvin/windows/daily_update_resource/20251007/daily_sdk_resource_metadata.json"), 1u);
  EXPECT_EQ(server_.RequestCount("/tarvin/windows/daily_update_resource/20251007/patch_system_aggregation.json"), 1u);

  // One day later than the date above: the run must end with exit code 1 and name the date, not
  // fall back to other resources.
  ProcessResult missing = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--db-date", "20251008"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(Console(missing),
              ::testing::EndsWith("[ERROR] No patches resources found for date 20251008. Please try another date.\n"));
}

// Runs that end before any download. An unreadable file gives exit code 1, while a readable file
// that leaves nothing to do gives 0, even where the last line is marked [ERROR].
TEST_F(SystemFlowTest, EarlyEndsAndFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string lastLine;
  };
  // "abc" is no usable KB number, so no filter remains; 999999 in the next file is well formed but
  // matches no patch. The two lead to different messages.
  test::WriteFile(work_ / "nothing.csv", "kb_id,architecture\nabc,x86_64\n");
  test::WriteFile(work_ / "nomatch.csv", "kb_id,architecture\n999999,x86_64\n");
  const Case cases[] = {
      {"unreadable filter file", {"--get-system-patch", "--input-file", "absent.csv"}, 1,
       "[ERROR] Reading CSV: cannot open CSV file: open absent.csv: No such file or directory\n"},
      {"no usable filter", {"--get-system-patch", "--input-file", "nothing.csv"}, 0,
       "[ERROR] No valid filters in CSV. Exiting.\n"},
      {"no match", {"--get-system-patch", "--input-file", "nomatch.csv"}, 0,
       "[INFO] No matching patches found. Exiting.\n"},
  };
  for (const auto& c : cases) {
    ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.out;
    EXPECT_THAT(Console(result), ::testing::EndsWith(c.lastLine)) << c.name;
    EXPECT_THAT(Console(result), Not(HasSubstr("Process completed."))) << c.name;
  }
}

// Arguments reach the tool as UTF-8 on every platform (Windows hands them over as UTF-16): a
// filter file with a non-ASCII name is found, and one that is missing is named as it was typed.
TEST_F(SystemFlowTest, NonAsciiFileNamesInArguments) {
  const std::string name = "Filtres système ü 日本 😀.csv";
  // Goes through std::u8string because a path built from plain char is read in the native narrow
  // encoding on Windows, which need not be UTF-8.
  fs::copy_file(kExportedFilters, work_ / fs::path(std::u8string(name.begin(), name.end())));
  ProcessResult found = Run({"--get-system-patch", "--mode", "1", "--input-file", name}, "n\n");
  EXPECT_EQ(found.exitCode, 0) << found.out;
  // The same golden file as in the declined-prompt test, so the output up to the prompt must not
  // depend on the filter file's name.
  ExpectGolden(UpToPrompt(found), "exported_up_to_prompt.txt");

  ProcessResult missing = Run({"--get-system-patch", "--input-file", "absent-é.csv"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(Console(missing),
              EndsWith("[ERROR] Reading CSV: cannot open CSV file: open absent-é.csv: No such file or directory\n"));
}

// The server has nothing to serve. x.csv does not exist either, yet the expected error is about
// the download, so the resource metadata must be requested before the filter file is opened.
TEST_F(SystemFlowTest, AStoreThatFailsEndsTheRun) {
  test::TestServer empty;
  ProcessResult result = test::RunProcess(kTool, {"--get-system-patch", "--input-file", "x.csv"}, work_,
                                          "\n", {{"PELKO_RESOURCE_STORE_URL", empty.BaseUrl()}});
  EXPECT_EQ(result.exitCode, 1);
  // Uses StripHeaders instead of Console, which would replace the address of server_, not that of
  // the empty server used here.
  EXPECT_EQ(test::StripHeaders(result.out),
            fmt::format("[ERROR] Failed to download latest daily_sdk_resource_metadata.json: bad status downloading "
                        "{}/tarvin/windows/daily_update_resource/daily_sdk_resource_metadata.json: 404 Not Found\n",
                        empty.BaseUrl()));
  EXPECT_FALSE(fs::exists(work_ / "windows"));
}

TEST_F(SystemFlowTest, CommandLineEndsBeforeAnyRequest) {
  // The tool's own help text is the reference for the cases below, so only its first line is fixed
  // here.
  const std::string help = Run({"--help"}).out;
  ASSERT_THAT(help, ::testing::StartsWith("Patch Downloader Tool\n"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // standard output without time headers
    std::string err;
  };
  // Exit code 1 is for a broken rule, reported on standard output; 2 is for arguments that cannot
  // be parsed, reported on standard error with the help on standard output. --version wins over
  // the other option given with it.
  const Case cases[] = {
      {{}, 0, help, ""},
      {{"--version", "--mode", "7"}, 0, "PelkoPatchingTool version: 1.0.9\n", ""},
      // The rule's error line comes before the help text on the same stream.
      {{"--get-system-patch"}, 1, "[ERROR] Error: --input-file is required\n" + help, ""},
      {{"--mode", "abc"}, 2, help, "invalid value \"abc\" for option --mode: not an integer\n"},
      {{"---mode", "1"}, 2, help, "malformed option: ---mode (too many dashes)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult result = Run(c.args);
    // Adds the arguments to any failure message in this iteration, as the checks themselves do not
    // say which case they belong to.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(test::StripHeaders(result.out), c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // Covers the help run and all cases together, since the recorded requests are never cleared in
  // this test.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(work_ / "windows"));
}

}  // namespace
}  // namespace pelko
