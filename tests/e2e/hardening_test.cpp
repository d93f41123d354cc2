// The built binary against a generated sample store, under the faults a hostile operator
// environment brings: a second run on the same folders, a bad signing key, hostile input.

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "utils/run_lock.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ProcessResult;

const fs::path kSourceDir = PELKO_SOURCE_DIR;
const fs::path kTool = test::ProgramUnderTest("PELKO_TEST_TOOL", PELKO_TOOL_BINARY);
const fs::path kManualFilters = kSourceDir / "tools/sample-filters-manual.csv";

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    ProcessResult generated = test::GenerateSampleStore(server_.BaseUrl(), store_, dir_.path());
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    server_.ServeFolder("/", store_);
  }

  std::map<std::string, std::string> Env() const {
    return {{"PELKO_RESOURCE_STORE_URL", server_.BaseUrl()},
            {"PELKO_PACKAGE_STORE_URL", server_.BaseUrl() + "/sample-bucket"},
            {"TOOL", kTool.string()},
            {"FILTERS", kManualFilters.string()}};
  }

  ProcessResult Run(std::vector<std::string> args, const std::optional<std::string>& input = "\n") {
    return test::RunProcess(kTool, std::move(args), work_, input, Env());
  }

  // A shell script run in the working folder, with $TOOL and $FILTERS set.
  ProcessResult Shell(const std::string& script) {
    return test::RunProcess("/bin/sh", {"-c", script}, work_, std::nullopt, Env());
  }

  test::TempDir dir_;
  fs::path store_ = dir_ / "store";
  fs::path work_ = dir_ / "work";
  test::TestServer server_;
};

TEST_F(HardeningTest, ASecondRunOnTheSameFoldersIsRefusedAtOnceAndTheFirstCompletes) {
  ASSERT_EQ(Shell("openssl genrsa -out key.pem 2048 2>/dev/null && openssl rsa -in key.pem -pubout -out public.pem "
                  "2>/dev/null").exitCode, 0);
  // The first run waits at its prompt (its input is a pipe nobody has written to yet) while
  // the second one starts; then the first is answered and finishes.
  ProcessResult both = Shell(R"sh(
    mkfifo answer
    "$TOOL" --get-system-patch --input-file "$FILTERS" --package --signing-key key.pem <answer >first.out 2>&1 &
    first=$!
    exec 3>answer
    i=0
    while ! grep -q "Press Enter" first.out && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
    "$TOOL" --get-system-patch --input-file "$FILTERS" --package --signing-key key.pem </dev/null >second.out 2>&1
    echo "second=$?"
    echo "firstpid=$first"
    echo >&3
    exec 3>&-
    wait $first
    echo "first=$?"
  )sh");
  ASSERT_THAT(both.out, HasSubstr("second=1\n")) << both.out << test::ReadFile(work_ / "second.out");
  ASSERT_THAT(both.out, HasSubstr("first=0\n")) << test::ReadFile(work_ / "first.out");
  std::string firstPid = both.out.substr(both.out.find("firstpid=") + 9);
  firstPid = firstPid.substr(0, firstPid.find('\n'));
  EXPECT_EQ(test::StripHeaders(test::ReadFile(work_ / "second.out")),
            fmt::format("[ERROR] Another run (process {}) is using the folder {}. Only one run at a time may use a "
                        "folder; try again when it has ended.\n",
                        firstPid, work_.lexically_normal().string()));
  EXPECT_THAT(test::ReadFile(work_ / "first.out"), EndsWith("[INFO] Process completed.\n"));

  // The first run's package is whole: signature, digest and archive verify.
  ProcessResult verified = Shell(R"sh(
    set -e
    yml=$(ls packages/system/*/*.yml); zip=${yml%.yml}.zip
    head -n -1 "$yml" > signed.bytes
    tail -n 1 "$yml" | sed 's/^signature: //' | base64 -d > sig.bin
    openssl dgst -sha256 -verify public.pem -signature sig.bin signed.bytes
    grep -qx "hash_sha256: $(sha256sum "$zip" | cut -d' ' -f1)" "$yml"
    unzip -tq "$zip"
  )sh");
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
}

TEST_F(HardeningTest, AHeldOutputFolderEndsTheRunBeforeAnyRequest) {
  const fs::path out = work_ / "out";
  fs::create_directories(out);
  auto held = utils::RunLock::Acquire({out});
  ASSERT_TRUE(held.has_value()) << held.error().fault.text();

  ProcessResult refused = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--output-path", "out"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(test::StripHeaders(refused.out),
            fmt::format("[ERROR] Another run (process {}) is using the folder {}. Only one run at a time may use a "
                        "folder; try again when it has ended.\n",
                        ::getpid(), out.lexically_normal().string()));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(out / "windows"));
  EXPECT_FALSE(fs::exists(work_ / "daily_sdk_resource_metadata.json"));

  held->Release();
  ProcessResult free = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--output-path", "out"},
                           "n\n");
  EXPECT_EQ(free.exitCode, 0) << free.out;
  EXPECT_THAT(free.out, EndsWith("[INFO] Cancelled.\n"));
}

TEST_F(HardeningTest, ArchiveTemporariesOfAKilledRunAreRemovedWhenPackingStartsAgain) {
  const fs::path system = work_ / "packages/system";
  const fs::path stale[] = {system / "20250101T000000Z/os_patches_package_1_20250101T000000Z.zip.0badcafe.part",
                            system / "temp/kb5034441_x.zip.12345678.part"};
  for (const auto& path : stale) test::WriteFile(path, "half an archive");

  ProcessResult result = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--package"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  std::size_t archives = 0;
  for (const auto& entry : fs::recursive_directory_iterator(system)) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
    if (entry.path().extension() == ".zip") ++archives;
  }
  EXPECT_EQ(archives, 1u);
}

TEST_F(HardeningTest, ASigningKeyThatCannotSignOrIsWeakIsReportedAtTheStart) {
  ASSERT_EQ(Shell("openssl genrsa -out weak.pem 1024 2>/dev/null && "
                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem").exitCode, 0);
  struct Case {
    std::vector<std::string> keyArgs;
    std::string warning;
  };
  const Case cases[] = {
      {{}, "[WARNING] No signing key given (--signing-key): package manifests will be unsigned (signature: ERROR).\n"},
      {{"--signing-key", "absent.pem"},
       "[WARNING] The signing key cannot sign: cannot read signing key absent.pem: No such file or directory. "
       "Package manifests will be unsigned (signature: ERROR).\n"},
      {{"--signing-key", "ec.pem"},
       "[WARNING] The signing key cannot sign: private key is not an RSA key. Package manifests will be unsigned "
       "(signature: ERROR).\n"},
      {{"--signing-key", "weak.pem"},
       "[WARNING] The signing key weak.pem is a 1024-bit RSA key, too weak to protect the manifests: use at least "
       "2048 bits.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--get-system-patch", "--input-file", kManualFilters.string(), "--package"};
    args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
    server_.ClearRequests();
    ProcessResult result = Run(args, "n\n");
    EXPECT_EQ(result.exitCode, 0) << result.out;
    // The first line of the run, before anything is fetched.
    EXPECT_TRUE(test::StripHeaders(result.out).starts_with(c.warning)) << result.out;
  }
  // Without --package the key is not looked at.
  ProcessResult plain = Run({"--get-system-patch", "--input-file", kManualFilters.string(), "--signing-key",
                             "absent.pem"}, "n\n");
  EXPECT_THAT(plain.out, Not(HasSubstr("signing key")));
}

TEST_F(HardeningTest, AnEndlessFilterFileEndsTheRunWithAClearError) {
  ProcessResult result = Run({"--get-system-patch", "--input-file", "/dev/zero"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(test::StripHeaders(result.out),
              EndsWith("[ERROR] Reading CSV: cannot read CSV: read /dev/zero: the file is larger than 64 MiB\n"));
}

}  // namespace
}  // namespace pelko
