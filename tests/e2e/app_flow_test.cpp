// The built binary's application flow, run in a temporary working folder against a generated
// sample store: installers behind a token, links named by Content-Disposition or a redirect,
// and Office packages built from the store's CDN and file-list service.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/package_check.h"
#include "support/process.h"
#include "support/sample_store.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ProcessResult;

const fs::path kSourceDir = PELKO_SOURCE_DIR;
const fs::path kTool = test::ProgramUnderTest("PELKO_TEST_TOOL", PELKO_TOOL_BINARY);
const fs::path kVerifier = test::ProgramUnderTest("PELKO_TEST_VERIFIER", PELKO_VERIFY_BINARY);
const fs::path kManualFilters = kSourceDir / "tools/sample-app-filters-manual.csv";
const fs::path kExportedFilters = kSourceDir / "tools/sample-app-filters-exported.csv";
const fs::path kBothManualFilters = kSourceDir / "tools/sample-filters-both-manual.csv";
// Matched byte for byte, line break included: UpToPrompt cuts the golden text after it, and the
// test of both switches orders and counts its occurrences.
const std::string kPrompt = "[INFO] Press Enter or 'y' to download (any other key to cancel): \n";
// OfficeFolders looks only below these signature folders. 3244 is in none of the expected sets, so
// a package built there by mistake shows up as a difference.
const std::set<std::string> kOfficeSignatures = {"3029", "3242", "3244", "3676"};

// One ordinary installer the flow is expected to leave: its folder below windows/ and its name.
struct Installer {
  // Signature, analog id, version, architecture and language, as in 1045/101/24.08/64-bit/en-US.
  // The same file may be expected in two folders, as under 1310 and 1311.
  std::string folder;
  std::string file;
};

// Row 7 (Firefox for arm64) has only a macOS link; row 6 (Firefox ESR) also matches Firefox,
// and the ESR association lists two signatures, so that record lands twice.
const std::vector<Installer> kManualInstallers = {
    {"1045/101/24.08/64-bit/en-US", "7z2408-x64.exe"},
    {"1045/101/24.08/32-bit/en-US", "7z2408.exe"},
    {"2210/102/8.6.9/64-bit/en-US", "npp.8.6.9.Installer.x64.exe"},
    {"1301/103/131.0.3/64-bit/de-DE", "firefox-131.0.3.de.win64.exe"},
    {"1301/103/131.0.3/64-bit/en-US", "firefox-131.0.3.en-US.win64.exe"},
    {"1310/104/128.3.1/64-bit/en-US", "firefox-128.3.1esr.en-US.win64.exe"},
    {"1311/104/128.3.1/64-bit/en-US", "firefox-128.3.1esr.en-US.win64.exe"},
    {"2301/105/0.81/64-bit/en-US", "putty-64bit-0.81-installer.msi"},
    {"2402/106/3.0.21/64-bit/en-US", "vlc-3.0.21-win64.exe"},
};
// Only two of the three Office packages: the manual test adds the one under 3029 from what it
// finds on disk.
const std::set<std::string> kManualOffices = {"3676/301/16.0.14332.20763/64-bit/en-US",
                                              "3242/301/16.0.14332.20763/32-bit/en-US"};

// Row 10 names an analog id the catalogue does not have; "103; 103" with two languages gives
// Firefox twice.
const std::vector<Installer> kExportedInstallers = {
    {"1045/101/24.08/64-bit/en-US", "7z2408-x64.exe"},
    {"2210/102/8.6.9/64-bit/en-US", "npp.8.6.9.Installer.x64.exe"},
    {"1301/103/131.0.3/64-bit/en-US", "firefox-131.0.3.en-US.win64.exe"},
    {"1301/103/131.0.3/64-bit/fr-FR", "firefox-131.0.3.fr.win64.exe"},
    {"1310/104/128.3.1/32-bit/en-US", "firefox-128.3.1esr.en-US.win32.exe"},
    {"2301/105/0.81/64-bit/en-US", "putty-64bit-0.81-installer.msi"},
    {"2402/106/3.0.21/64-bit/en-US", "vlc-3.0.21-win64.exe"},
};
const std::set<std::string> kExportedOffices = {"3676/301/16.0.14332.20763/64-bit/en-US",
                                                "3029/302/16.0.17928.20114/64-bit/de-DE"};

ProcessResult RunShell(const std::string& command, const fs::path& workDir) {
  return test::RunProcess("/bin/sh", {"-c", command}, workDir, std::nullopt);
}

// Checks a metadata.json with Python's json module; prints what differs, nothing when it holds.
// Ordinary form: five members, sorted, filename and size of the installer beside it.
// Office form: fourteen members, sorted, the archive named, its digest and size.
const char* kMetadataCheck = R"(
import hashlib, json, os, sys
path = sys.argv[1]
folder = os.path.dirname(path)
text = open(path, encoding="utf-8").read()
doc = json.loads(text)
keys = list(doc)
problems = []
if keys != sorted(keys): problems.append("members not sorted")
if not text.startswith('{\n  "') or text.endswith("\n"): problems.append("not the indented form")
target = os.path.join(folder, doc.get("filename", ""))
if not os.path.isfile(target): problems.append("filename names no file")
elif doc["size"] != os.path.getsize(target): problems.append("size differs")
if sys.argv[2] == "office":
    want = ["analog_id", "architecture", "channel", "exclude_apps", "filename", "language", "last_updated",
            "latest_version", "product_id", "product_name", "release_date", "sha256", "signature", "size"]
    if keys != want: problems.append("members %s" % keys)
    elif hashlib.sha256(open(target, "rb").read()).hexdigest() != doc["sha256"]: problems.append("sha256 differs")
    elif not isinstance(doc["analog_id"], int) or not isinstance(doc["release_date"], int): problems.append("types")
else:
    if keys != ["filename", "last_updated", "latest_version", "sha256", "size"]: problems.append("members %s" % keys)
print("; ".join(problems))
)";

// Gives each test a fresh store, server and working folder, then runs the real binary there as a
// separate process. The tests look at three things: the console text, the files left below work_
// and the requests the server recorded. A failed ASSERT in SetUp keeps the test body from running.
class AppFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    // The server comes into play first because the generator is given its address for the store it
    // writes.
    test::ServeSampleStore(server_, store_);
    ProcessResult generated = test::GenerateSampleStore(server_.BaseUrl(), store_, dir_.path());
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    env_ = test::SampleStoreSettings(generated);
    token_ = env_["PATCH_DOWNLOAD_TOKEN"];
    ASSERT_EQ(token_, test::SampleStoreToken(store_));
    // An empty token is part of every string, so ExpectTokenNowhere would fail for the wrong
    // reason.
    ASSERT_FALSE(token_.empty());
  }

  // Runs the tool in the working folder against the store; every run is kept for the token grep.
  ProcessResult Run(std::vector<std::string> args, const std::optional<std::string>& input = "\n") {
    // env_ is read at each run, so a test can change the settings between SetUp and Run. The
    // default input, a bare line break, accepts one prompt.
    ProcessResult result = test::RunProcess(kTool, std::move(args), work_, input, env_);
    runs_.push_back(result);
    return result;
  }

  // Standard output without time headers, with the store's address as {BASE} and paths with '/'.
  std::string Console(const ProcessResult& result) const {
    std::string text = test::ForwardSlashes(test::StripHeaders(result.out));
    std::string base = server_.BaseUrl();
    // Going on from `at` is enough, as the placeholder put there does not contain the address. A
    // link to /pr/x on the server becomes {BASE}/pr/x, so golden files do not depend on where it
    // listens.
    for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at)) {
      text.replace(at, base.size(), "{BASE}");
    }
    return text;
  }

  // The console text up to and including the first confirmation prompt.
  std::string UpToPrompt(const ProcessResult& result) const {
    std::string text = Console(result);
    auto at = text.find(kPrompt);
    // Without a prompt the whole text is given, so the golden comparison fails and shows what the
    // tool printed instead.
    return at == std::string::npos ? text : text.substr(0, at + kPrompt.size());
  }

  // Compares with a file under tests/e2e/golden; PELKO_UPDATE_GOLDEN=1 rewrites it instead.
  void ExpectGolden(const std::string& actual, const std::string& goldenName) const {
    fs::path golden = kSourceDir / "tests/e2e/golden" / goldenName;
    // Only the variable's presence counts: an empty value or 0 rewrites the file too. The
    // comparison below then reads back what was just written.
    if (std::getenv("PELKO_UPDATE_GOLDEN") != nullptr) test::WriteFile(golden, actual);
    EXPECT_EQ(actual, test::ReadFile(golden)) << "golden file " << goldenName;
  }

  // The store's copy of an installer, found by its file name.
  std::string StoreFile(const std::string& name) const {
    for (const auto& entry : fs::recursive_directory_iterator(store_)) {
      if (entry.is_regular_file() && entry.path().filename() == name) return test::ReadFile(entry.path());
    }
    return "";
  }

  std::string MetadataProblems(const fs::path& metadata, const char* form) const {
    // Python's print adds a line break, so metadata that holds gives "\n", and callers compare
    // with that, not with an empty text. `form` picks the member list: "office" for the fourteen
    // members, anything else for the five.
    ProcessResult checked = test::RunProcess("/usr/bin/python3", {"-c", kMetadataCheck, metadata.string(), form},
                                             work_, std::nullopt);
    return checked.exitCode == 0 ? checked.out : "python failed: " + checked.err;
  }

  // Requests that fetch an installer, an Office file, the deployment tool or a file list.
  std::size_t FetchRequests() const {
    auto requests = server_.Requests();
    // Requests for other paths, such as patch_aggregation.json, are left out, so a count of 0 does
    // not mean that the server was never asked.
    return static_cast<std::size_t>(std::ranges::count_if(requests, [](const test::RecordedRequest& r) {
      return r.path.starts_with("/downloads/apps/") || r.path.starts_with("/secure/apps/") ||
             r.path.starts_with("/pr/") || r.path.starts_with("/api/filelist");
    }));
  }

  // Office package folders (below windows/) that hold a metadata.json.
  std::set<std::string> OfficeFolders() const {
    std::set<std::string> folders;
    for (const std::string& signature : kOfficeSignatures) {
      fs::path top = work_ / "windows" / signature;
      // A signature folder may be missing, and iterating over a missing folder would throw.
      if (!fs::exists(top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (entry.path().filename() == "metadata.json") {
          // windows/3676/301/16.0.14332.20763/64-bit/en-US/metadata.json gives
          // 3676/301/16.0.14332.20763/64-bit/en-US, the form of the expected sets. A folder
          // without metadata.json, as an incomplete package leaves it, is not counted.
          folders.insert(fs::relative(entry.path().parent_path(), work_ / "windows").generic_string());
        }
      }
    }
    return folders;
  }

  void ExpectInstallers(const std::vector<Installer>& installers) const {
    for (const Installer& installer : installers) {
      fs::path folder = work_ / "windows" / installer.folder;
      ASSERT_TRUE(fs::exists(folder / installer.file)) << installer.folder << "/" << installer.file;
      EXPECT_EQ(test::ReadFile(folder / installer.file), StoreFile(installer.file)) << installer.file;
      EXPECT_EQ(MetadataProblems(folder / "metadata.json", "ordinary"), "\n") << installer.folder;
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
      // Exactly two names, so a partial or renamed download left beside the installer is caught.
      // Folders outside the list are not looked at here; the manual test covers them with its file
      // count.
      EXPECT_EQ(names, (std::set<std::string>{installer.file, "metadata.json"})) << installer.folder;
    }
  }

  // Each Office folder holds the archive and metadata.json only; the archive holds config.xml
  // for its product, the deployment tool and Office files in nested folders.
  void ExpectOfficePackages(const std::set<std::string>& expected) const {
    EXPECT_EQ(OfficeFolders(), expected);
    for (const std::string& relative : expected) {
      fs::path folder = work_ / "windows" / relative;
      EXPECT_EQ(MetadataProblems(folder / "metadata.json", "office"), "\n") << relative;
      EXPECT_FALSE(fs::exists(folder / "temp")) << relative;
      // Each step runs only if the one before succeeded. The folder must hold two files, one of
      // them a .zip that unzip finds intact; its config.xml must parse and name the product_id of
      // metadata.json; setup.exe must lie at the top (grep -x compares the whole line), and
      // Office/Data must have a folder below it. $$ is the shell's process number, which keeps the
      // temporary files of parallel runs apart.
      std::string check = fmt::format(
          "cd '{}' && zip=$(ls *.zip) && test \"$(ls | wc -l)\" -eq 2 && unzip -tq \"$zip\" >/dev/null && "
          "unzip -p \"$zip\" config.xml > /tmp/config.$$.xml && "
          "xmllint --noout /tmp/config.$$.xml && "
          "test \"$(xmllint --xpath 'string(/Configuration/Add/Product/@ID)' /tmp/config.$$.xml)\" = "
          "\"$(python3 -c 'import json; print(json.load(open(\"metadata.json\"))[\"product_id\"])')\" && "
          "rm /tmp/config.$$.xml && unzip -Z1 \"$zip\" | grep -qx setup.exe && "
          "unzip -Z1 \"$zip\" | grep -q '^Office/Data/.*/'",
          folder.string());
      ProcessResult checked = RunShell(check, work_);
      EXPECT_EQ(checked.exitCode, 0) << relative << "\n" << checked.out << checked.err;
    }
  }

  // The token in no console output, no log and no file of the working folder.
  void ExpectTokenNowhere() const {
    for (const ProcessResult& run : runs_) {
      EXPECT_THAT(run.out, Not(HasSubstr(token_)));
      EXPECT_THAT(run.err, Not(HasSubstr(token_)));
    }
    // -F takes the token literally, and -- lets it begin with a dash. The store lies beside work_,
    // not in it, so its own copy of the token is not found.
    ProcessResult grep = RunShell(fmt::format("grep -rlF -- '{}' .", token_), work_);
    // grep exits with 0 on a match, 1 on none and 2 on an error, so asking for 1 also catches a
    // search that could not run.
    EXPECT_EQ(grep.exitCode, 1) << "files holding the token:\n" << grep.out << grep.err;
  }

  // The order matters: store_ and work_ are built from dir_, and since members are destroyed in
  // reverse, server_ goes before the folder it serves from.
  test::TempDir dir_;
  fs::path store_ = dir_ / "store";
  fs::path work_ = dir_ / "work";
  test::TestServer server_;
  std::map<std::string, std::string> env_;
  std::string token_;
  std::vector<ProcessResult> runs_;
};

// Covers a full first run and an identical second one in the same folder, which must report each
// expected file and package as existing and fetch nothing.
TEST_F(AppFlowTest, ManualLayoutDownloadsInstallersAndOfficePackagesThenARerunFetchesNothing) {
  ProcessResult first = Run({"--get-app-patch", "--input-file", kManualFilters.string()});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  ExpectGolden(UpToPrompt(first), "app_manual_up_to_prompt.txt");
  std::string console = Console(first);
  // The nine installers of kManualInstallers and three Office packages; row 7 adds none.
  EXPECT_THAT(console, HasSubstr("[INFO] Found 12 patches.\n"));
  EXPECT_THAT(console, HasSubstr("No patch found for the following CSV row(s): [7]"));
  EXPECT_THAT(console, Not(HasSubstr("Packing")));
  EXPECT_THAT(console, EndsWith("[INFO] Process completed.\n"));
  // This folder comes from the system flow, which was not asked for here; the test of both
  // switches expects it to exist.
  EXPECT_FALSE(fs::exists(work_ / "windows/1103"));
  EXPECT_FALSE(fs::exists(work_ / "packages"));
  ExpectInstallers(kManualInstallers);
  // Office 365 is the third Office product; which catalogue record serves it is the lookup's
  // business, so only its signature folder is fixed here.
  std::set<std::string> offices = OfficeFolders();
  ASSERT_EQ(offices.size(), 3u) << console;
  std::set<std::string> expectedOffices = kManualOffices;
  // Takes over whatever lies under 3029. With three folders in all, the set comparison then holds
  // only if the other two are those of kManualOffices and just one is under 3029.
  for (const std::string& folder : offices) {
    if (folder.starts_with("3029/")) expectedOffices.insert(folder);
  }
  ExpectOfficePackages(expectedOffices);
  // Everything under windows/ is what the flow wrote, plus the databases folder.
  std::size_t leaves = 0;
  for (const auto& entry : fs::recursive_directory_iterator(work_ / "windows")) {
    if (entry.is_regular_file() && !entry.path().string().contains("/databases/")) ++leaves;
  }
  // Each of the 9 + 3 folders holds its file and a metadata.json, 24 files in all, so a stray file
  // elsewhere below windows/, outside databases, is caught.
  EXPECT_EQ(leaves, 2 * (kManualInstallers.size() + 3));

  server_.ClearRequests();
  ProcessResult second = Run({"--get-app-patch", "--input-file", kManualFilters.string()});
  ASSERT_EQ(second.exitCode, 0) << second.out;
  EXPECT_EQ(FetchRequests(), 0u);
  std::string again = Console(second);
  for (const Installer& installer : kManualInstallers) {
    EXPECT_THAT(again, HasSubstr(fmt::format("File already exists: windows/{}/{}", installer.folder, installer.file)));
  }
  for (const std::string& folder : expectedOffices) {
    EXPECT_THAT(again, HasSubstr("Office package already exists: windows/" + folder + "\n"));
  }
  ExpectTokenNowhere();
}

// Downloads, packs and signs in one run, then has the package checked twice, by the test's own
// CheckPackages and by the verifier binary, each given only the public key.
TEST_F(AppFlowTest, ExportedLayoutWithPackagesSignsTheApplicationPackage) {
  test::TestSigningKey key;
  ProcessResult result = Run({"--get-app-patch", "--mode", "1", "--input-file", kExportedFilters.string(),
                              "--package", "--signing-key", key.Key().string()});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  ExpectGolden(UpToPrompt(result), "app_exported_up_to_prompt.txt");
  std::string console = Console(result);
  EXPECT_THAT(console, HasSubstr("[INFO] Found 9 patches.\n"));
  EXPECT_THAT(console, HasSubstr("No patch found for the following CSV row(s): [10]"));
  EXPECT_THAT(console, HasSubstr("[INFO] Packing app patches...\n"));
  EXPECT_THAT(console, Not(HasSubstr("Packing system patches")));
  ExpectInstallers(kExportedInstallers);
  ExpectOfficePackages(kExportedOffices);

  // One package of all nine patch archives, its manifest signed and its digests right.
  std::string packages = test::CheckPackages(work_ / "packages/app", key.PublicKey());
  EXPECT_THAT(packages, HasSubstr(": 9 entries, digest ok, signature verified, members ok")) << packages;
  EXPECT_FALSE(fs::exists(work_ / "packages/app/temp"));
  EXPECT_FALSE(fs::exists(work_ / "packages/system"));
  ProcessResult verified =
      test::RunProcess(kVerifier, {"--public-key", key.PublicKey().string(), "packages/app"}, work_,
                       std::nullopt);
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  ExpectTokenNowhere();
}

TEST_F(AppFlowTest, AnOfficeFileThatAnswers404FailsThatPackageOnly) {
  // The first file of the Office 365 list for 64-bit German.
  fs::path list = store_ / "office-filelists/MonthlyEnterprise/x64/16.0.17928.20114/de-de.json";
  // utf-8-sig drops a byte order mark if the list has one, and end='' keeps a line break out of
  // the output, which serves below both as the path to break and as part of the expected warning.
  ProcessResult url = RunShell(
      fmt::format("python3 -c \"import json,urllib.parse; "
                  "print(urllib.parse.urlsplit(json.load(open('{}', encoding='utf-8-sig'))"
                  "['files'][0]['url']).path, end='')\"",
                  list.string()),
      work_);
  ASSERT_EQ(url.exitCode, 0) << url.err;
  // Has to come after SetUp, which puts the store on the server, and before the run, which would
  // otherwise get the file.
  server_.Serve(url.out, {.status = 404});

  ProcessResult result = Run({"--get-app-patch", "--mode", "1", "--input-file", kExportedFilters.string()});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  std::string console = Console(result);
  EXPECT_THAT(console, HasSubstr("[WARNING] Failed to download {BASE}" + url.out));
  EXPECT_THAT(console, HasSubstr("Office package incomplete"));
  EXPECT_THAT(console, HasSubstr("[WARNING] The following patches failed to download and will not be packaged:"));
  // The incomplete package has neither archive nor metadata.json; the other Office package is built.
  fs::path broken = work_ / "windows/3029/302/16.0.17928.20114/64-bit/de-DE";
  EXPECT_FALSE(fs::exists(broken / "metadata.json"));
  // The folder itself must still be there, since iterating over a missing one throws.
  for (const auto& entry : fs::directory_iterator(broken)) EXPECT_NE(entry.path().extension(), ".zip");
  EXPECT_EQ(OfficeFolders(), (std::set<std::string>{"3676/301/16.0.14332.20763/64-bit/en-US"}));
  ExpectInstallers(kExportedInstallers);
}

TEST_F(AppFlowTest, BothSwitchesRunTheSystemFlowFirstWithAPromptEach) {
  // The input holds one line break for each prompt; the positions found below then show which flow
  // asked first.
  ProcessResult both = Run({"--get-system-patch", "--get-app-patch", "--input-file", kBothManualFilters.string()},
                           "\n\n");
  ASSERT_EQ(both.exitCode, 0) << both.out << both.err;
  std::string console = Console(both);
  auto systemFound = console.find("[INFO] Checking patch system aggregation...\n");
  auto appCheck = console.find("[INFO] Checking 3rd apps patch database...\n");
  auto appFound = console.find("[INFO] Found 12 patches.\n");
  auto completed = console.find("[INFO] Patch installer downloads completed.\n");
  auto firstPrompt = console.find(kPrompt);
  // If the first prompt is missing, npos + 1 wraps to 0 and this search fails too, so the one
  // assertion on secondPrompt covers both prompts.
  auto secondPrompt = console.find(kPrompt, firstPrompt + 1);
  ASSERT_NE(systemFound, std::string::npos) << console;
  ASSERT_NE(secondPrompt, std::string::npos) << console;
  EXPECT_LT(systemFound, firstPrompt);
  EXPECT_LT(firstPrompt, appCheck);
  EXPECT_LT(appCheck, appFound);
  EXPECT_LT(appFound, secondPrompt);
  EXPECT_LT(secondPrompt, completed);
  EXPECT_EQ(console.find(kPrompt, secondPrompt + 1), std::string::npos);
  EXPECT_TRUE(fs::exists(work_ / "windows/1103"));
  ExpectInstallers(kManualInstallers);
  ExpectTokenNowhere();
}

TEST_F(AppFlowTest, DecliningTheFirstPromptEndsTheRunBeforeTheApplicationFlow) {
  // The n declines the first prompt. The line break after it would accept a second one, so a flow
  // that wrongly went on would show in the output and the requests instead of running out of
  // input.
  ProcessResult result = Run({"--get-system-patch", "--get-app-patch", "--input-file", kBothManualFilters.string()},
                             "n\n\n");
  EXPECT_EQ(result.exitCode, 0);
  std::string console = Console(result);
  EXPECT_THAT(console, EndsWith(kPrompt + "[INFO] Cancelled.\n"));
  EXPECT_THAT(console, Not(HasSubstr("Checking 3rd apps patch database")));
  EXPECT_EQ(server_.RequestCount("/tarvin/windows/daily_update_resource/patch_aggregation.json"), 0u);
  EXPECT_EQ(FetchRequests(), 0u);
}

TEST_F(AppFlowTest, WithoutATokenNoTokenLinkIsRequested) {
  env_.erase("PATCH_DOWNLOAD_TOKEN");
  ProcessResult result = Run({"--get-app-patch", "--mode", "1", "--input-file", kExportedFilters.string()});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  std::string console = Console(result);
  EXPECT_THAT(console, HasSubstr("PATCH_DOWNLOAD_TOKEN is not set"));
  for (const auto& request : server_.Requests()) EXPECT_THAT(request.path, Not(HasSubstr("/secure/apps/")));
  // The pair shows that only the token's links are skipped: the first file lies behind one, the
  // second does not, and the run still ends with 0.
  EXPECT_FALSE(fs::exists(work_ / "windows/2210/102/8.6.9/64-bit/en-US/npp.8.6.9.Installer.x64.exe"));
  EXPECT_TRUE(fs::exists(work_ / "windows/1045/101/24.08/64-bit/en-US/7z2408-x64.exe"));
}

TEST_F(AppFlowTest, EarlyEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string lastLine;
  };
  test::WriteFile(work_ / "nothing.csv", "name,architecture,language,product_release_id,channel\n"
                                         "Microsoft Office 2021,64-bit,en-US,,\n");
  test::WriteFile(work_ / "nomatch.csv", "name,architecture,language\nNo Such Product,64-bit,en-US\n");
  test::WriteFile(work_ / "nocolumns.csv", "name,architecture\n7-Zip,64-bit\n");
  test::WriteFile(work_ / "nosystem.csv", "kb_id,architecture,name,language\nabc,x86_64,7-Zip,en-US\n");
  // The exit code tells the cases apart: 1 when the filter file cannot be used at all, 0 when it
  // was read but left nothing to do, or when the user declined. "Y" counts as declining, as only
  // Enter and a small y accept.
  const Case cases[] = {
      {"unreadable filter file", {"--get-app-patch", "--input-file", "absent.csv"}, "\n", 1,
       "[ERROR] Reading CSV: cannot open CSV file: open absent.csv: No such file or directory\n"},
      {"missing columns", {"--get-app-patch", "--input-file", "nocolumns.csv"}, "\n", 1,
       "[ERROR] Reading CSV: CSV missing 'name', 'architecture', 'language' columns\n"},
      {"no usable filter", {"--get-app-patch", "--input-file", "nothing.csv"}, "\n", 0,
       "[ERROR] No valid filters in CSV. Exiting.\n"},
      {"no match", {"--get-app-patch", "--input-file", "nomatch.csv"}, "\n", 0,
       "[INFO] No matching patches found. Exiting.\n"},
      {"declined", {"--get-app-patch", "--input-file", kManualFilters.string()}, "Y\n", 0,
       kPrompt + "[INFO] Cancelled.\n"},
      {"no system filter ends both flows",
       {"--get-system-patch", "--get-app-patch", "--input-file", "nosystem.csv"}, "\n\n", 0,
       "[ERROR] No valid filters in CSV. Exiting.\n"},
  };
  // The cases share one fixture, and each run starts in work_, so the relative file names above
  // resolve there. The checks after the loop therefore speak for all six cases at once.
  for (const auto& c : cases) {
    ProcessResult result = Run(c.args, c.input);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.out;
    EXPECT_THAT(Console(result), EndsWith(c.lastLine)) << c.name;
    EXPECT_THAT(Console(result), Not(HasSubstr("Process completed."))) << c.name;
  }
  EXPECT_EQ(FetchRequests(), 0u);
  // 1045 is the folder of an installer that kManualFilters brings when accepted, so this shows
  // that the declined case left nothing there.
  EXPECT_FALSE(fs::exists(work_ / "windows/1045"));
}

}  // namespace
}  // namespace pelko
