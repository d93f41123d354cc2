// The sample store generator (tools/make_sample_store.py) and its server
// (tools/sample_store_server.cpp), checked from outside: the generator's files are fetched over
// loopback HTTP and hashed with sha1sum/sha256sum, archives read with unzip and YAML with PyYAML.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

extern char** environ;

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

const fs::path kTools = fs::path(PELKO_SOURCE_DIR) / "tools";
const std::string kResourceDir = "/tarvin/windows/daily_update_resource/";

std::string Quote(const std::string& text) { return ShellQuote(text); }

// Runs `command` through the shell; the output holds standard error too, for failure messages.
CommandResult Shell(const std::string& command) { return RunCommand(command, /*mergeStderr=*/true); }

CommandResult Generate(const std::string& baseUrl, const fs::path& out, const std::string& extra = "") {
  return Shell("python3 " + Quote((kTools / "make_sample_store.py").string()) + " --base-url " + Quote(baseUrl) +
             " --out " + Quote(out.string()) + " " + extra);
}

// First field of `sha1sum`/`sha256sum` output: an oracle independent of our digest code.
std::string DigestOf(const std::string& tool, const fs::path& file) {
  std::string out = Shell(tool + " " + Quote(file.string())).output;
  return out.substr(0, out.find(' '));
}

std::string TrimLower(std::string text) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// GETs `url` (which must be on `server`) over loopback and saves the body in `dest`.
int Fetch(const std::string& url, const fs::path& dest) {
  std::smatch m;
  std::regex pattern(R"(^(http://127\.0\.0\.1:\d+)(/.*)$)");
  if (!std::regex_match(url, m, pattern)) return -1;
  httplib::Client client(m[1].str());
  auto response = client.Get(m[2].str());
  if (!response) return 0;
  WriteFile(dest, response->body);
  return response->status;
}

std::map<std::string, std::string> EnvLines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::regex line(R"((PELKO_[A-Z_]+)=(\S+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    values[(*it)[1]] = (*it)[2];
  }
  return values;
}

// Relative path -> content of every file below `root`.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
  }
  return files;
}

// Facts read from a JSON file by Python's json module: `rows` is a Python expression over the
// decoded document `d` giving tuples, returned one per line with their fields split at tabs.
// The expression must not contain single quotes.
std::vector<std::vector<std::string>> JsonRows(const fs::path& file, const std::string& rows) {
  std::string script = "import json,sys\nd=json.load(open(sys.argv[1],encoding=\"utf-8\"))\nfor r in (" + rows +
                       "):\n print(\"\\t\".join(str(x) for x in r))";
  CommandResult result = Shell("python3 -c " + Quote(script) + " " + Quote(file.string()));
  std::vector<std::vector<std::string>> out;
  if (result.exitCode != 0) {
    ADD_FAILURE() << result.output;
    return out;
  }
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    out.push_back(std::move(fields));
  }
  return out;
}

// One generated store, served over loopback, shared by the tests that only read it.
class GeneratedStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new TestServer();
    server_->ServeFolder("/", dir_->path() / "store");
    CommandResult generated = Generate(server_->BaseUrl(), dir_->path() / "store");
    generatorOutput_ = new CommandResult(generated);
    env_ = new std::map<std::string, std::string>(EnvLines(generated.output));
  }
  static void TearDownTestSuite() {
    delete env_;
    delete generatorOutput_;
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(generatorOutput_->exitCode, 0) << generatorOutput_->output; }

  static fs::path Resource(const std::string& name) {
    return dir_->path() / "store" / "tarvin/windows/daily_update_resource" / name;
  }
  static std::string BaseUrl() { return server_->BaseUrl(); }
  static fs::path Scratch(const std::string& name) { return dir_->path() / name; }
  static std::string Env(const std::string& name) { return env_->at(name); }

  static inline TempDir* dir_ = nullptr;
  static inline TestServer* server_ = nullptr;
  static inline CommandResult* generatorOutput_ = nullptr;
  static inline std::map<std::string, std::string>* env_ = nullptr;
};

TEST_F(GeneratedStoreTest, PrintsTheTwoServiceAddresses) {
  EXPECT_EQ(Env("PELKO_RESOURCE_STORE_URL"), BaseUrl());
  EXPECT_EQ(Env("PELKO_PACKAGE_STORE_URL"), BaseUrl() + "/sample-bucket");
}

TEST_F(GeneratedStoreTest, MetadataListsEveryResourceOfEachSetWithItsServedDigest) {
  const std::set<std::string> expected = {"patch.dat",          "wuo.dat",
                                          "vmod-zq.dat",        "patch_system_aggregation.json",
                                          "patch_aggregation.json", "patch_associations.json"};
  std::map<std::string, std::string> patchDatDigest;
  for (std::string set : {"", "20251007/"}) {
    SCOPED_TRACE("set '" + set + "'");
    std::set<std::string> listed;
    auto members = JsonRows(Resource(set + "daily_sdk_resource_metadata.json"),
                            "(k, v[\"sha256\"], type(v[\"published_time\"]).__name__, v[\"published_time\"]) "
                            "for k, v in d.items()");
    for (const auto& member : members) {
      ASSERT_EQ(member.size(), 4u);
      const std::string& name = member[0];
      listed.insert(name);
      fs::path fetched = Scratch("fetched");
      ASSERT_EQ(Fetch(BaseUrl() + kResourceDir + set + name, fetched), 200) << name;
      EXPECT_EQ(member[1], DigestOf("sha256sum", fetched)) << name;
      EXPECT_EQ(member[2], "int") << name;
      EXPECT_GT(std::stoll(member[3]), 1'700'000'000) << name;
      if (name == "patch.dat") patchDatDigest[set] = member[1];
    }
    EXPECT_EQ(listed, expected);
  }
  // --db-date must be observable: the dated set's database files are not the latest ones.
  EXPECT_NE(patchDatDigest[""], patchDatDigest["20251007/"]);
}

TEST_F(GeneratedStoreTest, SystemInstallersAreServedAtTheirLinksWithTheListedSha1) {
  auto records = JsonRows(Resource("patch_system_aggregation.json"),
                          "(k, r[\"_id\"], r[\"download_link\"][\"link\"], r[\"download_link\"][\"sha1\"], "
                          "r[\"download_link\"][\"sha256\"]) "
                          "for e in d[\"tarvin\"] for k, r in e[\"patch_system_aggregation\"].items()");
  EXPECT_EQ(records.size(), 12u);
  for (const auto& record : records) {
    ASSERT_EQ(record.size(), 5u);
    SCOPED_TRACE(record[0]);
    EXPECT_EQ(record[0], record[1]) << "map key and _id differ";
    const std::string& link = record[2];
    ASSERT_TRUE(link.starts_with(BaseUrl() + "/")) << link;
    fs::path fetched = Scratch("installer");
    ASSERT_EQ(Fetch(link, fetched), 200) << link;
    EXPECT_EQ(TrimLower(record[3]), DigestOf("sha1sum", fetched));
    EXPECT_EQ(record[4], DigestOf("sha256sum", fetched));
    // Small by default, so the demo and the tests stay quick.
    EXPECT_LT(fs::file_size(fetched), 100u * 1024);
  }
}

TEST_F(GeneratedStoreTest, ApplicationCatalogueLinksResolveAndAssociationsNameRealPatches) {
  auto links = JsonRows(Resource("patch_aggregation.json"),
                        "(r[\"_id\"], l[\"link\"], l[\"sha256\"]) for e in d[\"tarvin\"] "
                        "for r in e[\"patch_aggregations\"].values() for l in r[\"download_links\"]");
  ASSERT_FALSE(links.empty());
  std::set<std::string> ids;
  for (const auto& link : links) {
    ASSERT_EQ(link.size(), 3u);
    ids.insert(link[0]);
    std::string url = link[1];
    if (auto at = url.find("<marvek_token>"); at != std::string::npos) url.replace(at, 14, "any-token");
    fs::path fetched = Scratch("app-installer");
    ASSERT_EQ(Fetch(url, fetched), 200) << url;
    EXPECT_EQ(link[2], DigestOf("sha256sum", fetched)) << url;
  }
  auto associated = JsonRows(Resource("patch_associations.json"),
                             "(a[\"patch_id\"],) for e in d[\"tarvin\"] for m in (\"patch_associations\", "
                             "\"patch_associations_1.1\", \"patch_associations_1.2\") for a in e[m].values()");
  std::set<std::string> associatedIds;
  for (const auto& row : associated) associatedIds.insert(row.at(0));
  EXPECT_EQ(associatedIds, ids);
}

TEST_F(GeneratedStoreTest, DatabasePackagesAreValidArchivesDescribedByTheirYaml) {
  for (std::string package : {"patch", "vulnerability"}) {
    SCOPED_TRACE(package);
    std::string base = Env("PELKO_PACKAGE_STORE_URL") + "/production/" + package + "/" + package;
    fs::path zip = Scratch(package + ".zip");
    fs::path yml = Scratch(package + ".yml");
    ASSERT_EQ(Fetch(base + ".zip", zip), 200);
    ASSERT_EQ(Fetch(base + ".yml", yml), 200);
    CommandResult test = Shell("unzip -t " + Quote(zip.string()));
    EXPECT_EQ(test.exitCode, 0) << test.output;
    CommandResult listed = Shell("python3 -c 'import sys,yaml; print(yaml.safe_load(open(sys.argv[1]))[\"hash_sha256\"])' " +
                               Quote(yml.string()));
    EXPECT_EQ(listed.output, DigestOf("sha256sum", zip) + "\n");
  }
}

// Filter fixtures: rows are matched against the catalogue by KB number (manual layout) and by
// analog id (exported layout); each file is meant to name most records and miss exactly one row.
TEST_F(GeneratedStoreTest, SampleFiltersNameCatalogueRecordsAndMissOneRow) {
  std::set<std::string> analogIds;
  std::set<std::string> kbIds;
  for (const auto& row : JsonRows(Resource("patch_system_aggregation.json"),
                                  "(k, r[\"kb_id\"]) for e in d[\"tarvin\"] "
                                  "for k, r in e[\"patch_system_aggregation\"].items()")) {
    analogIds.insert(row.at(0));
    kbIds.insert(row.at(1));
  }
  struct Fixture {
    const char* file;
    const std::set<std::string>* known;
  };
  for (const Fixture& fixture : {Fixture{"sample-filters-manual.csv", &kbIds},
                                 Fixture{"sample-filters-exported.csv", &analogIds}}) {
    SCOPED_TRACE(fixture.file);
    CommandResult firstCells = Shell("python3 -c 'import csv,sys; [print(r[0]) for r in list(csv.reader(open(sys.argv[1])))[1:]]' " +
                                   Quote((kTools / fixture.file).string()));
    ASSERT_EQ(firstCells.exitCode, 0) << firstCells.output;
    int rows = 0;
    int missing = 0;
    std::istringstream lines(firstCells.output);
    for (std::string cell; std::getline(lines, cell); ++rows) missing += fixture.known->count(cell) == 0 ? 1 : 0;
    EXPECT_GE(rows, 8);
    EXPECT_EQ(missing, 1);
  }
}

TEST(MakeSampleStoreTest, SameInputsGiveTheSameBytesAndTheBaseAddressOnlyChangesLinks) {
  TempDir dir;
  ASSERT_EQ(Generate("http://127.0.0.1:4000", dir / "a").exitCode, 0);
  ASSERT_EQ(Generate("http://127.0.0.1:4000/", dir / "b").exitCode, 0);
  ASSERT_EQ(Generate("http://127.0.0.1:4001", dir / "c").exitCode, 0);
  auto a = Snapshot(dir / "a");
  EXPECT_EQ(a, Snapshot(dir / "b"));
  auto c = Snapshot(dir / "c");
  ASSERT_EQ(a.size(), c.size());
  for (const auto& [name, content] : a) {
    ASSERT_TRUE(c.contains(name)) << name;
    bool holdsLinks = name.ends_with(".json") && name.find("patch_") != std::string::npos;
    bool describesCatalogue = name.ends_with("daily_sdk_resource_metadata.json");
    if (!holdsLinks && !describesCatalogue) {
      EXPECT_EQ(content, c[name]) << name;
    }
    if (holdsLinks && name.find("associations") == std::string::npos) {
      EXPECT_NE(content, c[name]) << name;
    }
  }
}

TEST(MakeSampleStoreTest, SizeScaleMultipliesInstallerSizes) {
  TempDir dir;
  ASSERT_EQ(Generate("http://127.0.0.1:4000", dir / "one").exitCode, 0);
  ASSERT_EQ(Generate("http://127.0.0.1:4000", dir / "ten", "--size-scale 10").exitCode, 0);
  const std::string installer = "downloads/2024/01/windows11.0-kb5034123-x64.msu";
  EXPECT_EQ(fs::file_size(dir / "ten" / installer), 10 * fs::file_size(dir / "one" / installer));
}

TEST(MakeSampleStoreTest, RejectsUnusableInputWithAMessage) {
  TempDir dir;
  WriteFile(dir / "occupied" / "keep.txt", "mine");
  WriteFile(dir / "dup.json", R"({"latest_date": "20251014", "system_patches": [
    {"id": "x", "kb_id": 1, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "a.msu", "size": 10},
    {"id": "x", "kb_id": 2, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "b.msu", "size": 10}]})");
  WriteFile(dir / "kb-in-link.json", R"({"latest_date": "20251014", "system_patches": [
    {"id": "x", "kb_id": 5034123, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "a.msu", "size": 10},
    {"id": "y", "kb_id": 5000001, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "kb5034123-b.msu", "size": 10}]})");
  WriteFile(dir / "escape.json", R"({"latest_date": "20251014", "system_patches": [
    {"id": "x", "kb_id": 1, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "../a.msu", "size": 10}]})");
  struct Case {
    const char* why;
    std::string base;
    fs::path out;
    std::string extra;
    const char* message;
  };
  const std::string ok = "http://127.0.0.1:4000";
  const Case cases[] = {
      {"folder holds files", ok, dir / "occupied", "", "is not empty"},
      {"not http", "ftp://127.0.0.1:4000", dir / "o1", "", "base address"},
      {"query in base", ok + "/?a=1", dir / "o2", "", "base address"},
      {"zero scale", ok, dir / "o3", "--size-scale 0", "--size-scale"},
      {"duplicate id", ok, dir / "o4", "--description " + Quote((dir / "dup.json").string()), "used twice"},
      {"link names another KB", ok, dir / "o5", "--description " + Quote((dir / "kb-in-link.json").string()),
       "contains KB number 5034123"},
      {"file name leaves the folder", ok, dir / "o6", "--description " + Quote((dir / "escape.json").string()),
       "file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CommandResult result = Generate(c.base, c.out, c.extra);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
  EXPECT_EQ(ReadFile(dir / "occupied" / "keep.txt"), "mine");
}

// ---- the server binary -------------------------------------------------------------------

// The server started as its own process, its standard output on a pipe.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), SAMPLE_STORE_SERVER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  // The first line of standard output, without its line break; empty when the process ended.
  std::string FirstLine() {
    std::array<char, 256> line{};
    if (out_ == nullptr || std::fgets(line.data(), line.size(), out_) == nullptr) return {};
    std::string text(line.data());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Sends `signal` and returns the exit code (-1 when it did not exit normally).
  int Stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits for a process that is expected to end by itself.
  int Wait() { return Stop(0); }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

TEST(SampleStoreServerTest, ServesFilesWrittenAfterStartAndLogsRequestsWithoutTokens) {
  TempDir dir;
  fs::path root = dir / "not-yet-there";
  ServerProcess server({"--root", root.string(), "--request-log", (dir / "requests.log").string()});
  std::string base = server.FirstLine();
  ASSERT_TRUE(std::regex_match(base, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << base;

  WriteFile(root / "downloads" / "a.bin", "payload");
  httplib::Client client(base);
  auto found = client.Get("/downloads/a.bin?token=s3cret&lang=en");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "payload");
  auto missing = client.Get("/downloads/b.bin");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(ReadFile(dir / "requests.log"),
            "GET /downloads/a.bin?token=REDACTED&lang=en\n"
            "GET /downloads/b.bin\n");
}

TEST(SampleStoreServerTest, StopsCleanlyOnInterrupt) {
  TempDir dir;
  ServerProcess server({"--root", dir.path().string()});
  ASSERT_FALSE(server.FirstLine().empty());
  EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST(SampleStoreServerTest, BindsTheGivenPort) {
  int port = 0;
  {
    // A port that was free a moment ago; another process could take it, which is rare enough.
    TestServer probe;
    port = probe.Port();
  }
  TempDir dir;
  ServerProcess server({"--root", dir.path().string(), "--port", std::to_string(port)});
  EXPECT_EQ(server.FirstLine(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(SampleStoreServerTest, ServesHttpsWithTheAuthorityItWrites) {
  TempDir dir;
  WriteFile(dir / "root" / "x.txt", "over tls");
  ServerProcess server({"--root", (dir / "root").string(), "--https", "--ca-file", (dir / "ca.pem").string()});
  std::string base = server.FirstLine();
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  CommandResult fetched = Shell("curl -sS --cacert " + Quote((dir / "ca.pem").string()) + " " + base + "/x.txt");
  EXPECT_EQ(fetched.output, "over tls");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(SampleStoreServerTest, RejectsBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                     // no --root
      {"--root"},                             // value missing
      {"--root", ".", "--port", "70000"},     // port out of range
      {"--root", ".", "--port", "12ab"},      // not a number
      {"--root", ".", "--https"},             // no file for the authority
      {"--root", ".", "--verbose"},           // unknown
  };
  for (const auto& args : cases) {
    ServerProcess server(args);
    EXPECT_EQ(server.FirstLine(), "");
    EXPECT_EQ(server.Wait(), 2);
  }
}

}  // namespace
}  // namespace pelko::test
