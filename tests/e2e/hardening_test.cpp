// The built binary against a generated sample store, under the faults a hostile operator
// environment brings: a second run on the same folders, a bad signing key, hostile input.

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/preflight.h"
#include "io/run_lock.h"
#include "support/log_capture.h"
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
const fs::path kManualFilters = kSourceDir / "tools/sample-filters-manual.csv";
const fs::path kVerifier = test::ProgramUnderTest("PELKO_TEST_VERIFIER", PELKO_VERIFY_BINARY);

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
  auto held = io::RunLock::Acquire({out}, kRunLockFileName);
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

// Inputs an operator names must be regular files: an endless device would be read until memory
// runs out, and a FIFO nobody writes to held the run for good. A report path that names the
// signing key replaced the key with the report. Each ends at once with a clear line; every run
// is bounded, so that a run that waits fails the test instead of hanging it.
TEST_F(HardeningTest, InputsThatAreNoRegularFileAndAReportOverTheKeyEndTheRunAtOnceWithAClearError) {
  ASSERT_EQ(Shell("openssl genrsa -out key.pem 2048 2>/dev/null && mkfifo filters.fifo key.fifo").exitCode, 0);
  const std::string key = test::ReadFile(work_ / "key.pem");
  struct Case {
    const char* what;
    std::string args;
    int exitCode;
    std::string line;  // the run's first line, or its last when it is an error
    bool fifo = false;  // under Wine a FIFO is left out: its server may open it blocking
  };
  const Case cases[] = {
      {"an endless device as the filter file", "--input-file /dev/zero", 1,
       "[ERROR] Reading CSV: cannot open CSV file: open /dev/zero: not a regular file\n"},
      {"a FIFO as the filter file", "--input-file filters.fifo", 1,
       "[ERROR] Reading CSV: cannot open CSV file: open filters.fifo: not a regular file\n", true},
      {"a FIFO as the signing key", "--input-file \"$FILTERS\" --package --signing-key key.fifo", 0,
       "[WARNING] The signing key cannot sign: cannot read signing key key.fifo: not a regular file. Package "
       "manifests will be unsigned (signature: ERROR).\n",
       true},
      {"the signing key as the report", "--input-file \"$FILTERS\" --package --signing-key key.pem --report key.pem", 1,
       "[ERROR] The report cannot be written to key.pem: it is the signing key (--signing-key). Give --report a file "
       "of its own.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fifo && test::WindowsUnderTest()) continue;
    server_.ClearRequests();
    ProcessResult run = Shell(fmt::format(
        "printf 'n\\n' | timeout 120 \"$TOOL\" --get-system-patch {} >run.out 2>&1; echo \"exit=$?\"", c.args));
    const std::string console = test::ForwardSlashes(test::StripHeaders(test::ReadFile(work_ / "run.out")));
    EXPECT_EQ(run.out, fmt::format("exit={}\n", c.exitCode)) << console;
    if (c.exitCode == 0) {
      EXPECT_TRUE(console.starts_with(c.line)) << console;
    } else {
      EXPECT_THAT(console, EndsWith(c.line));
    }
  }
  EXPECT_EQ(test::ReadFile(work_ / "key.pem"), key);
}

// The sample store with installer names that Windows cannot store or that the tool keeps its
// own files under, from plain links, a signed link's query, a Content-Disposition header and a
// redirect's final address.
constexpr char kHostileNames[] = R"(
def system(kb):
    return next(p for p in d["system_patches"] if p["kb_id"] == kb and p["arch"] == "x64")
def download(name):
    return next(x for p in d["app_patches"] for x in p["downloads"] if x.get("file") == name)
system(5034123)["link_query"] = "sv=2024&sig=c2lnbmVk"
system(5034441)["file"] = "CON.msu"
system(5034129)["file"] = "windows10.0-kb5034129-x64.msu."
download("npp.8.6.9.Installer.x64.exe")["file"] = "npp.8.6.9.Installer.x64.partial"
download("putty-64bit-0.81-installer.msi")["file"] = "putty-64bit-0.81-installer.msi.partial.validator"
download("vlc-3.0.21-win64.exe")["file"] = "vlc-3.0.21-win64-" + "x" * 227 + ".exe"
)";

// Each such name fails its own patch before its installer is fetched, and never as a success
// whose installer is then swept away: every package verifies with every installer it lists.
TEST(HostileNamesTest, InstallerNamesThatCannotBeKeptFailTheirPatchAndEveryPackageVerifies) {
  test::TempDir dir;
  test::TestServer server;
  const fs::path store = dir / "store";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  test::ServeSampleStore(server, store);
  ProcessResult described = test::EditSampleDescription(kHostileNames, dir / "store.json", dir.path());
  ASSERT_EQ(described.exitCode, 0) << described.err;
  ProcessResult generated = test::GenerateSampleStore(server.BaseUrl(), store, dir.path(), dir / "store.json");
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  const std::map<std::string, std::string> env = test::SampleStoreSettings(generated);
  test::WriteFile(work / "filters.csv",
                  "kb_id,os_id,architecture,tag,name,language,product_release_id,channel,exclude_apps\n"
                  "5034123,76,x86_64,win11,,,,,\n"
                  "5034441,59,x86_64,win10,,,,,\n"
                  "5034129,80,x86_64,servers,,,,,\n"
                  ",,64-bit,,7-Zip,en-US,,,\n"
                  ",,32-bit,,7-Zip,n/a,,,\n"
                  ",,64-bit,,Notepad++ (x64),en-US,,,\n"
                  ",,64-bit,,PuTTY,en-US,,,\n"
                  ",,64-bit,,VLC media player,en-US,,,\n");
  const test::TestSigningKey key;
  const std::vector<std::string> args{"--get-system-patch", "--get-app-patch", "--input-file", "filters.csv",
                                      "--yes"};

  // The second run finds nothing of them either: no installer was ever kept under such a name.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    server.ClearRequests();
    std::vector<std::string> roundArgs = args;
    if (round == 1) roundArgs.insert(roundArgs.end(), {"--package", "--signing-key", key.Key().string()});
    ProcessResult run = test::RunProcess(kTool, roundArgs, work, std::nullopt, env);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string console = test::ForwardSlashes(run.out);
    for (const std::string refused : {
             "name \"CON.msu\" is not a plain name: it is a device name on Windows",
             "name \"windows10.0-kb5034129-x64.msu.\" is not a plain name: it ends with a dot or blank, which "
             "Windows drops",
             "name \"npp.8.6.9.Installer.x64.partial\" is the name an interrupted download is kept under",
             "name \"putty-64bit-0.81-installer.msi.partial.validator\" is the name an interrupted download is kept "
             "under",
             "x.exe\" is longer than 237 bytes, which leaves no room for the kept part of an interrupted download",
         }) {
      EXPECT_THAT(console, HasSubstr(refused)) << console;
    }
    EXPECT_THAT(console, Not(HasSubstr("File already exists: windows/1103/94e206f7")));
    EXPECT_THAT(console, Not(HasSubstr(".partial\n")));
    EXPECT_THAT(console, EndsWith("[INFO] Process completed.\n"));
    // A name the link gives is refused without a request; the others after the head that names them.
    for (const test::RecordedRequest& r : server.Requests()) {
      EXPECT_THAT(r.path, Not(HasSubstr("CON.msu")));
      EXPECT_THAT(r.path, Not(HasSubstr("kb5034129-x64.msu.")));
      EXPECT_THAT(r.path, Not(HasSubstr("Installer.x64.partial")));
    }
  }

  // The signed link's query is not part of the name, in the folder or in metadata.json.
  const fs::path signedLink = work / "windows/1103/a8e2a19d-8448-4601-b4ee-65c7a4466239";
  EXPECT_TRUE(fs::is_regular_file(signedLink / "windows11.0-kb5034123-x64.msu"));
  EXPECT_THAT(test::ReadFile(signedLink / "metadata.json"),
              HasSubstr("\"filename\": \"windows11.0-kb5034123-x64.msu\","));
  for (const char* flow : {"system", "app"}) {
    ProcessResult verified = test::RunProcess(
        kVerifier, {"--public-key", key.PublicKey().string(), (work / "packages" / flow).string()}, work,
        std::nullopt);
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("VERDICT OK")) << verified.out;
  }
}

}  // namespace
}  // namespace pelko
