// What a Windows desk brings that a test machine's own folders do not: a working folder below a
// user folder named in Cyrillic and CJK letters, output folders deep enough that installer paths
// pass 260 characters, and product names with non-ASCII letters in redirected console output.
// Both flows and pelko-verify-package, against the program under test (the Windows executables
// under Wine in scripts/test-windows.sh).

#include <algorithm>
#include <string>
#include <vector>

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
const fs::path kBothFilters = kSourceDir / "tools/sample-filters-both-manual.csv";

class PathsAndConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ServeSampleStore(server_, store_); }

  // Generates the store from `description` (empty: the bundled one).
  void GenerateStore(const fs::path& description = {}) {
    ProcessResult generated = test::GenerateSampleStore(server_.BaseUrl(), store_, dir_.path(), description);
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    env_ = test::SampleStoreSettings(generated);
  }

  test::TempDir dir_;
  fs::path store_ = dir_ / "store";
  test::TestServer server_;
  std::map<std::string, std::string> env_;
};

struct FolderCase {
  const char* name;
  // The working folder, below the test's folder.
  const char* work;
  // --output-path, relative to the working folder; empty: the working folder itself.
  std::string output;
  // The length the longest installer path the run wrote must reach, in UTF-16 units as Windows counts.
  std::size_t longestAtLeast;
};

const FolderCase kFolderCases[] = {
    {"NonLatinUserFolder", "Пользователи/山田 Иван/Загрузки パッチ", "", 0},
    // Three levels of 70 letters and the installer's own folders below them.
    {"LongOutputFolder", "work",
     std::string(70, 'o') + "/" + std::string(70, 'u') + "/" + std::string(70, 't'), 261},
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class FolderTest : public PathsAndConsoleTest, public ::testing::WithParamInterface<FolderCase> {};

INSTANTIATE_TEST_SUITE_P(Folders, FolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both flows download, pack and sign there, and pelko-verify-package passes every package, both
// run from that working folder with paths relative to it.
TEST_P(FolderTest, BothFlowsAndTheVerifierWorkThere) {
  const FolderCase& c = GetParam();
  GenerateStore();
  const fs::path work = dir_ / c.work;
  fs::create_directories(work);
  test::TestSigningKey key;
  // The key is read from the same folder, under a name of the same letters.
  fs::copy_file(key.Key(), work / "ключ 鍵.pem");
  std::vector<std::string> args = {"--get-system-patch", "--get-app-patch", "--input-file", kBothFilters.string(),
                                   "--package", "--signing-key", "ключ 鍵.pem", "--yes"};
  if (!c.output.empty()) args.insert(args.end(), {"--output-path", c.output});
  ProcessResult run = test::RunProcess(kTool, args, work, std::nullopt, env_);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("[INFO] Process completed.\n"));

  const fs::path output = c.output.empty() ? work : work / c.output;
  std::size_t installers = 0;
  std::size_t longest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(output / "windows")) {
    if (!entry.is_regular_file() || entry.path().filename() == "metadata.json") continue;
    ++installers;
    longest = std::max(longest, entry.path().u16string().size());
  }
  EXPECT_GE(installers, 20u);
  EXPECT_GE(longest, c.longestAtLeast);

  const std::string packages = c.output.empty() ? "packages" : c.output + "/packages";
  for (const char* flow : {"system", "app"}) {
    const std::string checked = test::CheckPackages(output / "packages" / flow, key.PublicKey());
    EXPECT_THAT(checked, HasSubstr("digest ok, signature verified, members ok")) << flow << "\n" << checked;
  }
  fs::copy_file(key.PublicKey(), work / "открытый 鍵.pem");
  ProcessResult verified = test::RunProcess(
      kVerifier, {"--public-key", "открытый 鍵.pem", packages + "/system", packages + "/app"}, work, std::nullopt);
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("VERDICT OK"));
  // Its verdicts end in "\n" on Windows too, as the tool's lines do.
  EXPECT_THAT(verified.out, Not(HasSubstr("\r"))) << verified.out;
}

// A product named with a non-ASCII letter, output redirected to a file: the bytes are UTF-8, the
// very bytes the Linux build writes.
TEST_F(PathsAndConsoleTest, RedirectedOutputIsUtf8AsOnLinux) {
  ProcessResult edited = test::EditSampleDescription(
      "p = d['app_patches'][0]\n"
      "p['product_name'] = 'Édit Pro'\n"
      "p['title'] = 'Édit Pro 24.08'\n"
      "p['association']['title'] = 'Édit Pro 24.08 (x64 und x86, für alle)'\n",
      dir_ / "store.json", dir_.path());
  ASSERT_EQ(edited.exitCode, 0) << edited.err;
  GenerateStore(dir_ / "store.json");
  test::WriteFile(dir_ / "filters.csv",
                  "name,architecture,language,product_release_id,channel,exclude_apps\n"
                  "Édit Pro,64-bit,en-US,,,\n");

  std::map<std::string, std::string> shown;
  for (const auto& [name, tool] : {std::pair{"linux", fs::path(PELKO_TOOL_BINARY)}, std::pair{"tested", kTool}}) {
    fs::create_directories(dir_ / name);
    // Answered "n" at the prompt: the lookup's lines are what is compared.
    ProcessResult run = test::RunProcess(
        "/bin/sh", {"-c", "\"$0\" --get-app-patch --input-file \"$1\" >console.txt 2>&1", tool.string(),
                    (dir_ / "filters.csv").string()},
        dir_ / name, "n\n", env_);
    shown[name] = test::StripHeaders(test::ReadFile(dir_ / name / "console.txt"));
    // The Windows build names its paths with '\\'.
    if (tool == kTool) shown[name] = test::ForwardSlashes(shown[name]);
    EXPECT_THAT(shown[name], HasSubstr("[INFO]   Product Name       : \xC3\x89"
                                       "dit Pro\n"))
        << name << " (exit " << run.exitCode << ")\n"
        << shown[name];
    EXPECT_THAT(shown[name], HasSubstr("[INFO]   Title              : \xC3\x89"
                                       "dit Pro 24.08 (x64 und x86, f\xC3\xBCr alle)\n"))
        << name;
    EXPECT_THAT(shown[name], HasSubstr("(name=\xC3\x89"
                                       "dit Pro, architecture=64-bit, language=en-US): found 1 patch(es)"))
        << name;
  }
  EXPECT_EQ(shown["tested"], shown["linux"]);
}

}  // namespace
}  // namespace pelko
