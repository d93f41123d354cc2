// The sample store generator (tools/make_sample_store.py) and its server
// (tools/sample_store_server.cpp, tests/support/sample_store.h), checked from outside: the
// generator's files are fetched over loopback HTTP and hashed with sha1sum/sha256sum, archives
// read with unzip, YAML with PyYAML and JSON with simdjson.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <simdjson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
#include "support/sample_store.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

// POSIX leaves this declaration to the program. ServerProcess passes it to posix_spawn so that the
// server inherits the environment of the test.
extern char** environ;

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

// The scripts and sample files are used straight from the source tree, whose path the build
// supplies as PELKO_SOURCE_DIR.
const fs::path kTools = fs::path(PELKO_SOURCE_DIR) / "tools";
const std::string kResourceDir = "/tarvin/windows/daily_update_resource/";
// Stands in catalogue links where the download token belongs. Tests replace it before a request;
// sent as it is, it must be refused.
const std::string kPlaceholder = "<marvek_token>";
// Used in two ways: as a complete set, to recognise the click-to-run association, and for
// membership, to pick the Office rows of a filter file.
const std::set<std::int64_t> kOfficeSignatures = {3029, 3242, 3244, 3676};

std::string Quote(const std::string& text) { return ShellQuote(text); }

// Runs `command` through the shell; the output holds standard error too, for failure messages.
CommandResult Shell(const std::string& command) { return RunCommand(command, /*mergeStderr=*/true); }

// `extra` goes into the command unquoted so that it can hold several options. Paths inside it must
// therefore be quoted by the caller.
CommandResult Generate(const std::string& baseUrl, const fs::path& out, const std::string& extra = "") {
  return Shell("python3 " + Quote((kTools / "make_sample_store.py").string()) + " --base-url " + Quote(baseUrl) +
             " --out " + Quote(out.string()) + " " + extra);
}

// First field of `sha1sum`/`sha256sum` output: an oracle independent of our digest code.
std::string DigestOf(const std::string& tool, const fs::path& file) {
  // The tools print the digest, blanks and then the file name, so the text up to the first blank
  // is the digest.
  std::string out = Shell(tool + " " + Quote(file.string())).output;
  return out.substr(0, out.find(' '));
}

// Digests in the catalogue may be written with surrounding blanks or in upper case, while sha1sum
// and sha256sum print plain lower case. Both sides must have the same form before they are
// compared.
std::string TrimLower(std::string text) {
  // Takes an unsigned char because std::isspace is undefined for negative values, which a plain
  // char can have for bytes above 127.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  // base() of the reverse iterator points just behind the last character that is not a blank, so
  // exactly the trailing blanks are erased.
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// GETs `url` (which must be on `server`) over loopback and saves the body in `dest`.
int Fetch(const std::string& url, const fs::path& dest) {
  std::smatch m;
  std::regex pattern(R"(^(http://127\.0\.0\.1:\d+)(/.*)$)");
  // Anything but a loopback address gives -1 without a connection, so a wrong link in the
  // catalogue cannot make a test reach out to the network. No answer at all gives 0.
  if (!std::regex_match(url, m, pattern)) return -1;
  httplib::Client client(m[1].str());
  auto response = client.Get(m[2].str());
  if (!response) return 0;
  // The body is saved whatever the status, so a caller must check for 200 before it trusts the
  // file.
  WriteFile(dest, response->body);
  return response->status;
}

// One GET over loopback, redirects not followed.
struct Answer {
  int status = 0;  // 0: no answer; -1: not an address of the loopback server
  std::string body;
  std::string disposition;  // Content-Disposition
  std::string location;
};

// Unlike Fetch, keeps the body in memory and returns two headers as well. A 302 reaches the caller
// as it is, which lets a test look at the address before following it.
Answer Get(const std::string& url) {
  std::smatch m;
  static const std::regex pattern(R"(^(http://127\.0\.0\.1:\d+)(/.*)$)");
  Answer answer;
  if (!std::regex_match(url, m, pattern)) {
    answer.status = -1;
    return answer;
  }
  httplib::Client client(m[1].str());
  auto response = client.Get(m[2].str());
  // The default status 0 stands for no answer.
  if (!response) return answer;
  answer.status = response->status;
  answer.body = response->body;
  answer.disposition = response->get_header_value("Content-Disposition");
  answer.location = response->get_header_value("Location");
  return answer;
}

// The search goes on behind the inserted text, so a replacement that contains `what` does not
// loop: the placeholder can even be replaced by itself. `what` must not be empty, as an empty text
// is found at every position.
std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The installer's file name as the tool takes it from a link: the first dotted name that ends
// at '&', '?', '$' or the end.
std::string NameInLink(const std::string& link) {
  // The name cannot cross a slash, and its extension must have 2 to 8 letters or digits. From
  // /secure/apps/npp.8.6.9.Installer.x64.exe?token=... the match starts behind the last slash and
  // grows past the earlier dots until ".exe" is followed by the question mark.
  static const RE2 pattern(R"((?:file=)?([^/\\?&]+?\.[a-zA-Z0-9]{2,8})(?:[&?$]|$))");
  std::string name;
  // Without a match `name` stays empty, which callers take to mean that the link names no file.
  RE2::PartialMatch(link, pattern, &name);
  return name;
}

// Overwrites `scratch` on each call, so one scratch name can serve a whole loop. The digest comes
// from sha256sum, as in DigestOf, and not from the project's own code.
std::string Sha256Of(const std::string& bytes, const fs::path& scratch) {
  WriteFile(scratch, bytes);
  std::string out = RunCommand("sha256sum " + ShellQuote(scratch)).output;
  return out.substr(0, out.find(' '));
}

// One member of "download_links" with the record it belongs to.
struct AppLink {
  // The texts are copies, because the views simdjson returns point into the parser's memory, which
  // AppLinks gives up when it returns.
  std::int64_t id = 0;
  std::string link;
  std::string architecture;
  std::string language;
  std::string sha256;
};

// Flattens three levels into one list: entries of "tarvin", their records, and the links of each
// record. A record without links adds nothing. simdjson throws when a value read here is missing
// or of another type, so a malformed catalogue fails the calling test.
std::vector<AppLink> AppLinks(const fs::path& aggregation) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.load(aggregation.string());
  std::vector<AppLink> links;
  for (simdjson::dom::element entry : doc["tarvin"].get_array()) {
    for (auto member : entry["patch_aggregations"].get_object()) {
      for (simdjson::dom::element l : member.value["download_links"].get_array()) {
        links.push_back({member.value["_id"].get_int64(), std::string(l["link"].get_string().value()),
                         std::string(l["architecture"].get_string().value()),
                         std::string(l["language"].get_string().value()),
                         std::string(l["sha256"].get_string().value())});
      }
    }
  }
  return links;
}

// Collects NAME=value pairs from the generator's output, for example PELKO_PACKAGE_STORE_URL with
// its address. The match is not tied to the start of a line, a value ends at the first white
// space, and a repeated name keeps its last value.
std::map<std::string, std::string> EnvLines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::regex line(R"(((?:PELKO_|PATCH_)[A-Z_]+)=(\S+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    values[(*it)[1]] = (*it)[2];
  }
  return values;
}

// Relative path -> content of every file below `root`.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Relative paths make the stores of two different folders comparable. Folders themselves are not
  // recorded, so an empty one would go unnoticed.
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
  // Joins the fields of a row with tabs and puts one row on each line, so a field that held a tab
  // or a line break would be split wrongly. Python's str() drops the type of a value; a caller who
  // needs it has to ask for it as a field of its own.
  std::string script = "import json,sys\nd=json.load(open(sys.argv[1],encoding=\"utf-8\"))\nfor r in (" + rows +
                       "):\n print(\"\\t\".join(str(x) for x in r))";
  CommandResult result = Shell("python3 -c " + Quote(script) + " " + Quote(file.string()));
  std::vector<std::vector<std::string>> out;
  if (result.exitCode != 0) {
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here,
    // and the caller goes on with no rows.
    ADD_FAILURE() << result.output;
    return out;
  }
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each round takes the text up to the next tab; what follows the last tab is added after the
    // loop. "a\t\tb" thus gives "a", "" and "b", so empty fields keep their place.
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
  // The server has to start first, because the generator writes its address into the catalogue
  // links. The store folder is registered before the generator fills it, so its files must be
  // found when they are requested.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new TestServer();
    ServeSampleStore(*server_, dir_->path() / "store");
    CommandResult generated = Generate(server_->BaseUrl(), dir_->path() / "store");
    // The exit code is not checked here but in SetUp, so each test of the suite reports a failed
    // generator run.
    generatorOutput_ = new CommandResult(generated);
    env_ = new std::map<std::string, std::string>(EnvLines(generated.output));
  }
  // Releases in reverse order of creation, so the server stops before the folder it serves is
  // removed.
  static void TearDownTestSuite() {
    delete env_;
    delete generatorOutput_;
    delete server_;
    delete dir_;
  }
  // Fails with the generator's own output, which says more than the missing files that the test
  // would otherwise trip over.
  void SetUp() override { ASSERT_EQ(generatorOutput_->exitCode, 0) << generatorOutput_->output; }

  static fs::path Store() { return dir_->path() / "store"; }
  static fs::path Resource(const std::string& name) {
    return dir_->path() / "store" / "tarvin/windows/daily_update_resource" / name;
  }
  static std::string BaseUrl() { return server_->BaseUrl(); }
  // Lies beside the store and not inside it, so files saved by a test are never served or taken
  // for generated ones.
  static fs::path Scratch(const std::string& name) { return dir_->path() / name; }
  // at() throws for a name the generator did not print, which fails the test instead of continuing
  // with an empty address.
  static std::string Env(const std::string& name) { return env_->at(name); }

  // Static because the whole suite shares one store. The tests must treat it as read-only, since
  // their order is not something they may depend on.
  static inline TempDir* dir_ = nullptr;
  static inline TestServer* server_ = nullptr;
  static inline CommandResult* generatorOutput_ = nullptr;
  static inline std::map<std::string, std::string>* env_ = nullptr;
};

// The token printed for the client must be the same one that the server side reads from the store,
// or guarded downloads would fail although both look well formed.
TEST_F(GeneratedStoreTest, PrintsTheServiceAddressesAndTheSampleToken) {
  EXPECT_EQ(Env("PELKO_RESOURCE_STORE_URL"), BaseUrl());
  EXPECT_EQ(Env("PELKO_PACKAGE_STORE_URL"), BaseUrl() + "/sample-bucket");
  EXPECT_EQ(Env("PELKO_OFFICE_CDN_URL"), BaseUrl());
  EXPECT_EQ(Env("PELKO_OFFICE_FILELIST_URL"), BaseUrl());
  // Shaped like the real thing: a compact JSON Web Token of 158 characters.
  EXPECT_TRUE(std::regex_match(Env("PATCH_DOWNLOAD_TOKEN"),
                               std::regex(R"([A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)")));
  EXPECT_EQ(Env("PATCH_DOWNLOAD_TOKEN").size(), 158u);
  EXPECT_EQ(Env("PATCH_DOWNLOAD_TOKEN"), SampleStoreToken(Store()));
}

TEST_F(GeneratedStoreTest, MetadataListsEveryResourceOfEachSetWithItsServedDigest) {
  // Compared as a set at the end of each round, so a missing resource and an unexpected one both
  // fail.
  const std::set<std::string> expected = {"patch.dat",          "wuo.dat",
                                          "vmod-zq.dat",        "patch_system_aggregation.json",
                                          "patch_aggregation.json", "patch_associations.json"};
  std::map<std::string, std::string> patchDatDigest;
  // The empty prefix is the latest set; the other is the folder of the dated one.
  for (std::string set : {"", "20251007/"}) {
    SCOPED_TRACE("set '" + set + "'");
    std::set<std::string> listed;
    // The type name is asked for as its own field because the rows arrive as text: 1759881600 and
    // "1759881600" would look alike, and just the first is a number.
    auto members = JsonRows(Resource(set + "daily_sdk_resource_metadata.json"),
                            "(k, v[\"sha256\"], type(v[\"published_time\"]).__name__, v[\"published_time\"]) "
                            "for k, v in d.items()");
    for (const auto& member : members) {
      ASSERT_EQ(member.size(), 4u);
      const std::string& name = member[0];
      listed.insert(name);
      fs::path fetched = Scratch("fetched");
      ASSERT_EQ(Fetch(BaseUrl() + kResourceDir + set + name, fetched), 200) << name;
      // The digest is taken from the bytes that came over HTTP, so the check covers the generator
      // and the server together.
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

// Follows each system record from the catalogue to the bytes its link delivers, and checks both
// digests against external tools.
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
    // Just the SHA-1 is trimmed and lowered before the comparison. The SHA-256 below has to match
    // exactly as it is listed.
    EXPECT_EQ(TrimLower(record[3]), DigestOf("sha1sum", fetched));
    EXPECT_EQ(record[4], DigestOf("sha256sum", fetched));
    // Small by default, so the demo and the tests stay quick.
    EXPECT_LT(fs::file_size(fetched), 100u * 1024);
  }
}

// A file name can come from three places: the link, the address a redirect leads to, or the
// Content-Disposition header. The test tries them in this order and requires a plain name at the
// end, whichever one supplied it.
TEST_F(GeneratedStoreTest, ApplicationInstallersAreServedUnderTheNamesTheToolFinds) {
  const std::string token = Env("PATCH_DOWNLOAD_TOKEN");
  auto links = AppLinks(Resource("patch_aggregation.json"));
  ASSERT_GE(links.size(), 10u);
  int withToken = 0;
  int redirected = 0;
  int named = 0;
  for (const AppLink& link : links) {
    SCOPED_TRACE(link.link);
    ASSERT_TRUE(link.link.starts_with(BaseUrl() + "/"));
    if (link.link.find(kPlaceholder) != std::string::npos) ++withToken;
    // Links without the placeholder pass through unchanged, so public and guarded downloads take
    // the same path from here on.
    std::string url = Replaced(link.link, kPlaceholder, token);
    std::string name = NameInLink(url);
    Answer answer = Get(url);
    if (answer.status == 302) {
      // The link names no file; the address it leads to does, and carries no token.
      EXPECT_EQ(name, "");
      ASSERT_TRUE(answer.location.starts_with("/")) << answer.location;
      EXPECT_EQ(answer.location.find(token), std::string::npos);
      name = NameInLink(BaseUrl() + answer.location);
      // From here on `answer` is the one for the file itself, so the checks below hold for direct
      // and redirected links alike.
      answer = Get(BaseUrl() + answer.location);
      ++redirected;
    }
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(Sha256Of(answer.body, Scratch("app-installer")), TrimLower(link.sha256));
    if (name.empty()) {
      // Neither the link nor a redirect gave a name, so the header has to. The pattern admits no
      // quotes, slashes or backslashes in it.
      std::string announced;
      ASSERT_TRUE(RE2::FullMatch(answer.disposition, R"re(attachment; filename="([^"/\\]+)")re", &announced))
          << answer.disposition;
      name = announced;
      ++named;
    } else {
      // A header beside a name in the link could contradict it, so none may be sent.
      EXPECT_EQ(answer.disposition, "");
    }
    // MatchesRegex must fit the whole name. The first character has to be a letter or digit, which
    // rules out hidden files and a leading hyphen, and no path separator is allowed.
    EXPECT_THAT(name, ::testing::MatchesRegex(R"([A-Za-z0-9][A-Za-z0-9._+-]*\.[A-Za-z0-9]+)"));
  }
  // These counts show that each way was really taken; without them the loop would also pass on a
  // catalogue of plain links.
  EXPECT_GE(withToken, 3);
  EXPECT_EQ(redirected, 1);
  EXPECT_EQ(named, 1);
}

TEST_F(GeneratedStoreTest, TokenHostAnswers403ToAWrongOrMissingToken) {
  const std::string token = Env("PATCH_DOWNLOAD_TOKEN");
  std::vector<std::string> guarded;
  for (const AppLink& link : AppLinks(Resource("patch_aggregation.json"))) {
    // Takes the links whose query is the token alone, so that cutting at the question mark below
    // removes the token and nothing else.
    if (link.link.ends_with("?token=" + kPlaceholder)) guarded.push_back(link.link);
  }
  ASSERT_GE(guarded.size(), 3u);
  // Changes the last character to one that is certainly different, so the length stays the same
  // and a comparison that stops early would be caught.
  std::string twisted = token;
  twisted.back() = twisted.back() == 'A' ? 'B' : 'A';
  for (const std::string& link : guarded) {
    SCOPED_TRACE(link);
    const std::string bare = link.substr(0, link.find('?'));
    // Each address differs from the accepted one in a single respect. The cut token has 157 of its
    // 158 characters, and the longer one has the right token as its beginning, so neither a prefix
    // nor a partial match may pass.
    const std::string refused[] = {
        bare,                                                // no token
        bare + "?token=",                                    // empty
        Replaced(link, kPlaceholder, "wrong"),               // another value
        Replaced(link, kPlaceholder, twisted),               // one character off
        Replaced(link, kPlaceholder, token.substr(0, 157)),  // cut short
        Replaced(link, kPlaceholder, token + "x"),           // too long
        Replaced(link, kPlaceholder, kPlaceholder),          // the placeholder itself, not replaced
        bare + "?access=" + token,                           // under another name
    };
    for (const std::string& url : refused) {
      Answer answer = Get(url);
      EXPECT_EQ(answer.status, 403) << url;
      // The status alone would not reveal a refusal that still delivers the content of the file.
      EXPECT_EQ(answer.body.find("PELKO SAMPLE FILE"), std::string::npos) << url;
    }
    // Shows that the refusals come from the token and not from a broken address. A redirect counts
    // as accepted too.
    EXPECT_THAT(Get(Replaced(link, kPlaceholder, token)).status, ::testing::AnyOf(200, 302));
  }
  // Public links need no token, and the server's own rules are not served.
  EXPECT_EQ(Get(BaseUrl() + "/downloads/apps/7z2408.exe").status, 200);
  EXPECT_EQ(Get(BaseUrl() + "/" + std::string(kSampleStoreRulesFile)).status, 404);
}

// What the application flow meets in the sample: each kind of record and association once at least.
TEST_F(GeneratedStoreTest, ApplicationCatalogueHoldsTheRecordShapesTheFlowHandles) {
  simdjson::dom::parser aggregationParser;
  simdjson::dom::element aggregation = aggregationParser.load(Resource("patch_aggregation.json").string());
  // A parser of its own, because a simdjson parser owns the document it loaded and a second load
  // would invalidate `aggregation`.
  simdjson::dom::parser associationParser;
  simdjson::dom::element associations = associationParser.load(Resource("patch_associations.json").string());

  // The first loop gathers facts by record id and the second looks them up for each association,
  // so the catalogue has to be read completely first.
  std::set<std::int64_t> ids;
  std::map<std::int64_t, std::string> signatureOf;
  std::map<std::int64_t, std::string> productOf;
  std::map<std::int64_t, std::size_t> linkCount;
  bool macLink = false;
  bool severalArchitecturesAndLanguages = false;
  for (simdjson::dom::element entry : aggregation["tarvin"].get_array()) {
    for (auto member : entry["patch_aggregations"].get_object()) {
      std::int64_t id = member.value["_id"].get_int64();
      EXPECT_EQ(std::string(member.key), std::to_string(id));
      ids.insert(id);
      signatureOf[id] = std::string(member.value["signature"].get_string().value());
      productOf[id] = std::string(member.value["product_name"].get_string().value());
      std::set<std::string> architectures;
      std::set<std::string> languages;
      for (simdjson::dom::element l : member.value["download_links"].get_array()) {
        std::string link(l["link"].get_string().value());
        // Recognises a macOS download by a .pkg or .dmg ending before the query or the end, or by
        // a query parameter os=osx. The parameter must follow ? or &, so "pos=osx" does not count.
        macLink = macLink || RE2::PartialMatch(link, R"(\.(pkg|dmg)(\?|$)|[?&]os=osx([&#]|$))");
        architectures.insert(std::string(l["architecture"].get_string().value()));
        languages.insert(std::string(l["language"].get_string().value()));
        // Reached just for records with links. Looking up any other id below creates the entry
        // with 0, which is what the test for a record without links relies on.
        ++linkCount[id];
      }
      // Both conditions must hold within one record: at least two architectures and at least three
      // languages.
      severalArchitecturesAndLanguages =
          severalArchitecturesAndLanguages || (architectures.size() >= 2 && languages.size() >= 3);
    }
  }
  EXPECT_TRUE(macLink);
  EXPECT_TRUE(severalArchitecturesAndLanguages);

  std::set<std::int64_t> associated;
  bool copiesForAnOrdinaryProduct = false;
  bool clickToRunFamily = false;
  bool office365WithChannels = false;
  for (simdjson::dom::element entry : associations["tarvin"].get_array()) {
    // Associations are spread over three maps of the same shape; a record may be named in any of
    // them.
    for (const char* map : {"patch_associations", "patch_associations_1.1", "patch_associations_1.2"}) {
      for (auto member : entry[map].get_object()) {
        std::int64_t patch = member.value["patch_id"].get_int64();
        associated.insert(patch);
        std::set<std::int64_t> signatures;
        for (simdjson::dom::element sig : member.value["v4_signatures"].get_array()) {
          signatures.insert(std::int64_t(sig.get_int64()));
        }
        std::string pattern(member.value["channel_pattern"].get_string().value());
        // An unknown id gives an empty product here. It does not go unnoticed, because
        // `associated` would then differ from `ids` at the end.
        const std::string& product = productOf[patch];
        // Two signatures on a product without "Office" in its name show that multiple copies are
        // not just an Office matter.
        if (signatures.size() == 2 && product.find("Office") == std::string::npos) copiesForAnOrdinaryProduct = true;
        // Needs the full Office signature set, a record with links, and a channel pattern that
        // tells channels apart: it has to match "Current" and must not match "PerpetualVL2021".
        if (signatures == kOfficeSignatures && product == "Microsoft Office C2R" && linkCount[patch] > 0 &&
            RE2::PartialMatch("Current", pattern) && !RE2::PartialMatch("PerpetualVL2021", pattern)) {
          clickToRunFamily = true;
        }
        // The counterpart: exactly one signature, equal to that of the record itself, and no links
        // at all, so there is nothing in the catalogue to download directly. The association
        // writes the signature as a number and the record as text.
        if (signatures == std::set<std::int64_t>{3029} && signatureOf[patch] == "3029" && linkCount[patch] == 0 &&
            RE2::PartialMatch("MonthlyEnterprise", pattern)) {
          office365WithChannels = true;
        }
      }
    }
  }
  // Equality works in both directions: each record has an association, and no association points
  // to a record that does not exist.
  EXPECT_EQ(associated, ids);
  EXPECT_TRUE(copiesForAnOrdinaryProduct);
  EXPECT_TRUE(clickToRunFamily);
  EXPECT_TRUE(office365WithChannels);
}

// Checks the setup tool first, then follows file lists to the files they name, and finally sends
// queries the service has to turn down.
TEST_F(GeneratedStoreTest, OfficeCdnServesTheSetupToolAndTheFileListItsFiles) {
  Answer setup = Get(Env("PELKO_OFFICE_CDN_URL") + "/pr/wsus/setup.exe");
  ASSERT_EQ(setup.status, 200);
  std::string setupDigest = Sha256Of(setup.body, Scratch("setup.exe"));
  bool linked = false;
  for (const AppLink& link : AppLinks(Resource("patch_aggregation.json"))) {
    // Address and digest must match in the same link, so a link to the setup tool with an outdated
    // digest does not count.
    linked = linked || (link.link == Env("PELKO_OFFICE_CDN_URL") + "/pr/wsus/setup.exe" && link.sha256 == setupDigest);
  }
  EXPECT_TRUE(linked) << "the click-to-run record links the setup tool";

  struct Query {
    const char* channel;
    const char* arch;
    const char* version;
    const char* lid;
  };
  // The cases differ in channel, architecture, version and language between them, so a service
  // that ignored its query and sent one fixed list would fail.
  for (const Query& q : {Query{"Current", "x64", "16.0.17928.20114", "en-us"},
                         Query{"MonthlyEnterprise", "x64", "16.0.17928.20114", "de-de"},
                         Query{"PerpetualVL2019", "x86", "16.0.14332.20763", "en-us"}}) {
    std::string url = fmt::format("{}/api/filelist?Channel={}&Arch={}&version={}&lid={}",
                                  Env("PELKO_OFFICE_FILELIST_URL"), q.channel, q.arch, q.version, q.lid);
    SCOPED_TRACE(url);
    Answer answer = Get(url);
    ASSERT_EQ(answer.status, 200);
    // The service puts a byte-order mark before its JSON.
    ASSERT_TRUE(answer.body.starts_with("\xEF\xBB\xBF"));
    simdjson::dom::parser parser;
    // The three bytes of the mark are cut off before parsing. The temporary padded text may go
    // away after this statement, because simdjson's DOM keeps the parsed strings in the parser.
    simdjson::dom::element list = parser.parse(simdjson::padded_string(answer.body.substr(3)));
    EXPECT_EQ(list["channel"].get_string().value(), q.channel);
    EXPECT_EQ(list["version"].get_string().value(), q.version);
    EXPECT_EQ(list["architecture"].get_string().value(), q.arch);
    EXPECT_TRUE(list["lcids"].is_string());
    EXPECT_TRUE(list["baseUrl"].is_string());
    std::set<std::string> folders;
    bool languageFile = false;
    std::size_t files = 0;
    for (simdjson::dom::element file : list["files"].get_array()) {
      ++files;
      for (const char* key : {"hashLocation", "hashAlgorithm", "lcid"}) EXPECT_TRUE(file[key].is_string()) << key;
      std::string name(file["name"].get_string().value());
      std::string relative(file["relativePath"].get_string().value());
      EXPECT_THAT(name, ::testing::MatchesRegex(R"([A-Za-z0-9][A-Za-z0-9._-]*)"));
      EXPECT_THAT(relative, ::testing::MatchesRegex(R"(office\\data\\([0-9.]+\\)?)"));
      folders.insert(relative);
      // For en-us this looks for a name ending in ".en-us.dat", which shows that the language of
      // the query reached the list.
      languageFile = languageFile || name.ends_with(std::string(".") + q.lid + ".dat");
      Answer fetched = Get(std::string(file["url"].get_string().value()));
      ASSERT_EQ(fetched.status, 200) << name;
      // Follows the listed address and compares the digest of what arrives, so list, address and
      // file have to agree.
      EXPECT_EQ(Sha256Of(fetched.body, Scratch("office-file")), file["sha256"].get_string().value()) << name;
    }
    EXPECT_GE(files, 4u);
    // The pattern above admits the data folder and folders below it; two different values show
    // that nesting occurs in each list.
    EXPECT_EQ(folders.size(), 2u) << "files in nested folders";
    EXPECT_TRUE(languageFile);
  }

  const std::string service = Env("PELKO_OFFICE_FILELIST_URL") + "/api/filelist?";
  // A well-formed query for something that is not there gives 404, while a missing or malformed
  // parameter gives 400. %2F is an encoded slash, so the value has to be judged after decoding, or
  // "Current/.." would get through as a folder name.
  const std::pair<std::string, int> unusable[] = {
      {"Channel=Current&Arch=x64&version=16.0.1.2&lid=en-us", 404},       // no such build
      {"Channel=Current&Arch=arm64&version=16.0.17928.20114&lid=en-us", 404},
      {"Channel=Current&Arch=x64&version=16.0.17928.20114", 400},         // lid missing
      {"Channel=..&Arch=x64&version=16.0.17928.20114&lid=en-us", 400},    // leaves its folder
      {"Channel=Current%2F..&Arch=x64&version=16.0.17928.20114&lid=en-us", 400},
  };
  for (const auto& [query, status] : unusable) EXPECT_EQ(Get(service + query).status, status) << query;
}

// Fetches each archive and its YAML description separately and lets unzip and PyYAML judge them.
TEST_F(GeneratedStoreTest, DatabasePackagesAreValidArchivesDescribedByTheirYaml) {
  for (std::string package : {"patch", "vulnerability"}) {
    SCOPED_TRACE(package);
    std::string base = Env("PELKO_PACKAGE_STORE_URL") + "/production/" + package + "/" + package;
    fs::path zip = Scratch(package + ".zip");
    fs::path yml = Scratch(package + ".yml");
    ASSERT_EQ(Fetch(base + ".zip", zip), 200);
    ASSERT_EQ(Fetch(base + ".yml", yml), 200);
    // With -t unzip extracts nothing but reads each member and compares its checksum, so a damaged
    // archive gives a non-zero exit code.
    CommandResult test = Shell("unzip -t " + Quote(zip.string()));
    EXPECT_EQ(test.exitCode, 0) << test.output;
    CommandResult listed = Shell("python3 -c 'import sys,yaml; print(yaml.safe_load(open(sys.argv[1]))[\"hash_sha256\"])' " +
                               Quote(yml.string()));
    // Python's print ends the digest with a line break, which is added to the expected side.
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
    // Field 0 is the key of the record and field 1 its KB number. The two sets serve one filter
    // layout each.
    analogIds.insert(row.at(0));
    kbIds.insert(row.at(1));
  }
  struct Fixture {
    const char* file;
    // The set in which the first cell of each row of this file is looked up.
    const std::set<std::string>* known;
  };
  for (const Fixture& fixture : {Fixture{"sample-filters-manual.csv", &kbIds},
                                 Fixture{"sample-filters-exported.csv", &analogIds}}) {
    SCOPED_TRACE(fixture.file);
    // Prints the first cell of each row behind the header. The [1:] matters, as a header cell
    // would be counted as a second missing row.
    CommandResult firstCells = Shell("python3 -c 'import csv,sys; [print(r[0]) for r in list(csv.reader(open(sys.argv[1])))[1:]]' " +
                                   Quote((kTools / fixture.file).string()));
    ASSERT_EQ(firstCells.exitCode, 0) << firstCells.output;
    int rows = 0;
    int missing = 0;
    std::istringstream lines(firstCells.output);
    // An exact count of one is expected: with none missing, the sample would not show what happens
    // to a row that finds nothing.
    for (std::string cell; std::getline(lines, cell); ++rows) missing += fixture.known->count(cell) == 0 ? 1 : 0;
    EXPECT_GE(rows, 8);
    EXPECT_EQ(missing, 1);
  }
}

// Rows of a CSV file as Python's csv module reads them.
std::vector<std::vector<std::string>> CsvRows(const fs::path& file) {
  // Python handles quoting and commas inside cells; the tab-joined rows are then split as in
  // JsonRows, so a cell must not hold a tab or a line break itself. Empty cells keep their
  // position, which the tests need because they address columns by index.
  const std::string script = "import csv,sys\nfor r in csv.reader(open(sys.argv[1])): print(\"\\t\".join(r))";
  CommandResult result = Shell("python3 -c " + Quote(script) + " " + Quote(file.string()));
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cells.push_back(line.substr(start, tab - start));
    }
    cells.push_back(line.substr(start));
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The filter files and the file-list service use different words for the same thing: "32-bit"
// becomes x86, and any other value is asked for as x64.
std::string OfficeArch(const std::string& architecture) { return architecture == "32-bit" ? "x86" : "x64"; }

// Used for the language in file-list queries and to find "office" in a name whatever its case.
std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Application filter fixtures: the exported rows find records by analog id and all but one row
// does; every Office row of both layouts carries its Office cells and names a channel,
// architecture and language that the file-list service answers for.
TEST_F(GeneratedStoreTest, SampleAppFiltersNameCatalogueRecordsAndOfficeListsTheServiceHas) {
  simdjson::dom::parser parser;
  simdjson::dom::element aggregation = parser.load(Resource("patch_aggregation.json").string());
  // Analog id to latest version. It answers both whether a record exists and which version to ask
  // the file-list service for.
  std::map<std::string, std::string> versionOf;
  for (simdjson::dom::element entry : aggregation["tarvin"].get_array()) {
    for (auto member : entry["patch_aggregations"].get_object()) {
      versionOf[std::string(member.key)] = std::string(member.value["latest_version"].get_string().value());
    }
  }
  // Translates the cells of a filter row into a query and returns just the status: 200 means that
  // the service has a list for this combination.
  auto fileList = [&](const std::string& channel, const std::string& architecture, const std::string& version,
                      const std::string& language) {
    return Get(fmt::format("{}/api/filelist?Channel={}&Arch={}&version={}&lid={}", Env("PELKO_OFFICE_FILELIST_URL"),
                           channel, OfficeArch(architecture), version, Lower(language)))
        .status;
  };

  auto exported = CsvRows(kTools / "sample-app-filters-exported.csv");
  ASSERT_GE(exported.size(), 9u);
  // The code below reads cells by index, so the header is pinned down first; a moved column fails
  // here and not in some confusing later check.
  EXPECT_EQ(exported[0], (std::vector<std::string>{"Analog ID", "Version", "Signature", "Architecture", "Language",
                                                   "Name", "Channels", "Product Release IDs", "Excluded Apps"}));
  int missing = 0;
  int office = 0;
  for (std::size_t i = 1; i < exported.size(); ++i) {
    const auto& row = exported[i];
    ASSERT_EQ(row.size(), 9u) << i;
    std::string ids = row[0];
    // One cell may name several records. "301, 302" becomes two lines, and the blank before 302 is
    // removed below.
    RE2::GlobalReplace(&ids, "[,;]", "\n");
    std::istringstream pieces(ids);
    bool known = true;
    for (std::string id; std::getline(pieces, id);) {
      id.erase(0, id.find_first_not_of(' '));
      // A row counts as known when each of its ids exists; one unknown id is enough to make it a
      // missing row.
      known = known && versionOf.contains(id);
    }
    missing += known ? 0 : 1;
    // std::stoll throws on a cell that does not begin with a number, so each exported row needs a
    // numeric signature.
    if (kOfficeSignatures.contains(std::stoll(row[2]))) {
      ++office;
      SCOPED_TRACE(row[5]);
      // Looks the whole cell up as one key, so an Office row has to name a single record, and its
      // version must be the latest one of that record.
      EXPECT_EQ(row[1], versionOf[row[0]]);
      EXPECT_EQ(fileList(row[6], row[3], row[1], row[4]), 200);
    }
  }
  // One deliberately unmatched row and two Office rows; the exact numbers keep the loop from
  // passing on a file that has lost them.
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(office, 2);

  auto manual = CsvRows(kTools / "sample-app-filters-manual.csv");
  ASSERT_GE(manual.size(), 11u);
  EXPECT_EQ(manual[0], (std::vector<std::string>{"name", "architecture", "language", "product_release_id", "channel",
                                                 "exclude_apps"}));
  office = 0;
  for (std::size_t i = 1; i < manual.size(); ++i) {
    const auto& row = manual[i];
    ASSERT_EQ(row.size(), 6u) << i;
    // This layout has no signature column, so an Office row is recognised by its name.
    if (Lower(row[0]).find("office") == std::string::npos) continue;
    ++office;
    SCOPED_TRACE(row[0]);
    // Product release id, channel and excluded apps must each be filled, or the sample would not
    // exercise these cells.
    EXPECT_FALSE(row[3].empty() || row[4].empty() || row[5].empty());
    // The row's record is the click-to-run one or the Office 365 one; one of their versions has a list.
    EXPECT_THAT((std::set<int>{fileList(row[4], row[1], versionOf["301"], row[2]),
                               fileList(row[4], row[1], versionOf["302"], row[2])}),
                ::testing::Contains(200));
  }
  EXPECT_EQ(office, 3);
}

// Both flows read one filter file, so a run of both takes a file that holds system rows and
// application rows. Each row of the combined files is a row of the single-flow files, cut to
// their columns, so what those find, these find; the other flow's cells of a row stay empty.
TEST(SampleFilterFilesTest, CombinedFilesAreTheSingleFlowRowsSideBySide) {
  // Names one combined file and the two single-flow files it is built from.
  struct Layout {
    const char* combined;
    const char* system;
    const char* application;
    std::size_t systemKey;  // a column that only system rows fill
  };
  for (const Layout& layout : {Layout{"sample-filters-both-manual.csv", "sample-filters-manual.csv",
                                      "sample-app-filters-manual.csv", 0},
                               Layout{"sample-filters-both-exported.csv", "sample-filters-exported.csv",
                                      "sample-app-filters-exported.csv", 0}}) {
    SCOPED_TRACE(layout.combined);
    auto combined = CsvRows(kTools / layout.combined);
    auto system = CsvRows(kTools / layout.system);
    auto application = CsvRows(kTools / layout.application);
    ASSERT_FALSE(combined.empty() || system.empty() || application.empty());
    // The combined row cut to the columns named in `header`; empty when one is missing.
    auto cut = [&](const std::vector<std::string>& row, const std::vector<std::string>& header) {
      std::vector<std::string> cells;
      for (const std::string& name : header) {
        auto at = std::ranges::find(combined[0], name);
        // An empty result marks a missing column. It cannot be confused with a real row, since a
        // header with at least one name gives at least one cell.
        if (at == combined[0].end()) return std::vector<std::string>{};
        // Finds the column by name, so the combined file may order its columns differently: with a
        // combined header a, b, c and the wanted names c, a, the result is the third cell followed
        // by the first.
        cells.push_back(row[static_cast<std::size_t>(at - combined[0].begin())]);
      }
      return cells;
    };
    std::vector<std::string> systemHeader;
    for (const std::string& name : system[0]) {
      if (name != "title") systemHeader.push_back(name);  // a note for the reader, read by no flow
    }
    std::size_t systemCount = 0;
    std::size_t applicationCount = 0;
    for (std::size_t i = 1; i < combined.size(); ++i) {
      const auto& row = combined[i];
      // Must hold before the row is cut, because cut() takes its positions from the header and
      // would read past the end of a shorter row.
      ASSERT_EQ(row.size(), combined[0].size()) << i;
      std::vector<std::string> appCells = cut(row, application[0]);
      std::vector<std::string> systemCells = cut(row, systemHeader);
      ASSERT_FALSE(appCells.empty() || systemCells.empty()) << "every column of both files is there";
      // The key column decides which flow a row belongs to: filled for a system row, empty for an
      // application row.
      if (!row[layout.systemKey].empty()) {
        ++systemCount;
        // Each system row is projected to the same columns, without the title, before it is
        // compared. The two sides therefore have equal length and order.
        bool found = std::ranges::any_of(system, [&](const std::vector<std::string>& r) {
          std::vector<std::string> projected;
          for (const std::string& name : systemHeader) {
            projected.push_back(r[static_cast<std::size_t>(std::ranges::find(system[0], name) - system[0].begin())]);
          }
          return projected == systemCells;
        });
        EXPECT_TRUE(found) << "row " << i + 1 << " is no row of " << layout.system;
        for (const std::string& name : application[0]) {
          // Columns that both layouts have may be filled in a system row; just those that belong
          // to the application layout alone must be empty.
          if (std::ranges::find(systemHeader, name) == systemHeader.end()) {
            EXPECT_EQ(row[static_cast<std::size_t>(std::ranges::find(combined[0], name) - combined[0].begin())], "")
                << "row " << i + 1 << ", " << name;
          }
        }
      } else {
        ++applicationCount;
        // No projection is needed on this side, because `appCells` already has all columns of the
        // application file in that file's own order.
        EXPECT_NE(std::ranges::find(application, appCells), application.end())
            << "row " << i + 1 << " is no row of " << layout.application;
      }
    }
    EXPECT_GE(systemCount, 4u);
    // Every application row, so the application flow finds in the combined file what it finds
    // in its own.
    EXPECT_EQ(applicationCount, application.size() - 1);
  }
}

// Three stores are compared: the second has the same address with a slash at its end, which must
// make no difference, and the third has another port.
TEST(MakeSampleStoreTest, SameInputsGiveTheSameBytesAndTheBaseAddressOnlyChangesLinks) {
  TempDir dir;
  ASSERT_EQ(Generate("http://127.0.0.1:4000", dir / "a").exitCode, 0);
  ASSERT_EQ(Generate("http://127.0.0.1:4000/", dir / "b").exitCode, 0);
  ASSERT_EQ(Generate("http://127.0.0.1:4001", dir / "c").exitCode, 0);
  auto a = Snapshot(dir / "a");
  EXPECT_EQ(a, Snapshot(dir / "b"));
  auto c = Snapshot(dir / "c");
  // Equal counts, together with the name check in the loop, mean that both stores hold exactly the
  // same file names.
  ASSERT_EQ(a.size(), c.size());
  for (const auto& [name, content] : a) {
    ASSERT_TRUE(c.contains(name)) << name;
    // Files that contain addresses: the JSON files with "patch_" in their path and the Office file
    // lists.
    bool holdsLinks = (name.ends_with(".json") && name.find("patch_") != std::string::npos) ||
                      name.starts_with("office-filelists/");
    // The metadata lists digests of files that hold links, so it may change along with them
    // although the address is not written in it.
    bool describesCatalogue = name.ends_with("daily_sdk_resource_metadata.json");
    if (!holdsLinks && !describesCatalogue) {
      EXPECT_EQ(content, c[name]) << name;
    }
    // The associations are exempt from the demand to differ, because they refer to records by id
    // and need not contain an address.
    if (holdsLinks && name.find("associations") == std::string::npos) {
      EXPECT_NE(content, c[name]) << name;
    }
  }
}

// The size must be exactly ten times as large, so the factor applies to the whole file and not
// just to some filler between fixed parts.
TEST(MakeSampleStoreTest, SizeScaleMultipliesInstallerSizes) {
  TempDir dir;
  ASSERT_EQ(Generate("http://127.0.0.1:4000", dir / "one").exitCode, 0);
  ASSERT_EQ(Generate("http://127.0.0.1:4000", dir / "ten", "--size-scale 10").exitCode, 0);
  const std::string installer = "downloads/2024/01/windows11.0-kb5034123-x64.msu";
  EXPECT_EQ(fs::file_size(dir / "ten" / installer), 10 * fs::file_size(dir / "one" / installer));
}

// Each case breaks one rule and has an output folder of its own, so that what one case leaves
// behind cannot make the next fail with "is not empty".
TEST(MakeSampleStoreTest, RejectsUnusableInputWithAMessage) {
  TempDir dir;
  WriteFile(dir / "occupied" / "keep.txt", "mine");
  // Both records have the id x but different KB numbers and files, so the id is the only thing
  // that clashes.
  WriteFile(dir / "dup.json", R"({"latest_date": "20251014", "system_patches": [
    {"id": "x", "kb_id": 1, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "a.msu", "size": 10},
    {"id": "x", "kb_id": 2, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "b.msu", "size": 10}]})");
  // The file of record y carries 5034123 in its name, while the record itself has KB number
  // 5000001.
  WriteFile(dir / "kb-in-link.json", R"({"latest_date": "20251014", "system_patches": [
    {"id": "x", "kb_id": 5034123, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "a.msu", "size": 10},
    {"id": "y", "kb_id": 5000001, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "kb5034123-b.msu", "size": 10}]})");
  WriteFile(dir / "escape.json", R"({"latest_date": "20251014", "system_patches": [
    {"id": "x", "kb_id": 1, "title": "t", "os_info": [], "arch": "x64", "release_date": "01/09/2024", "file": "../a.msu", "size": 10}]})");
  // Writes a description with one application record around the given download and returns the
  // option that selects it, so a case has to spell out just the download.
  auto app = [&](const std::string& name, const std::string& download) {
    WriteFile(dir / name, R"({"latest_date": "20251014", "app_patches": [{"id": 1, "product_name": "p", "title": "t",
      "latest_version": "1", "release_date": "01/09/2024", "association": {"list": "patch_associations"},
      "downloads": [)" + download + "]}]}");
    return "--description " + Quote((dir / name).string());
  };
  // A redirect route must not look like a file. With "get/a.exe" the tool would take its name from
  // the link and not from the address behind the redirect.
  const std::string dottedRoute = app("dotted-route.json",
                                      R"({"file": "a.exe", "size": 10, "host": "redirect", "route": "get/a.exe"})");
  const std::string unknownHost = app("unknown-host.json", R"({"file": "a.exe", "size": 10, "host": "ftp"})");
  const std::string noExtension = app("no-extension.json", R"({"file": "setup", "size": 10, "host": "token"})");
  WriteFile(dir / "bad-token.json", R"({"latest_date": "20251014", "download_token": "two words"})");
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
      {"token with a blank", ok, dir / "o7", "--description " + Quote((dir / "bad-token.json").string()),
       "download_token must be"},
      {"route that names a file", ok, dir / "o8", dottedRoute, "route 'get/a.exe'"},
      {"unknown download host", ok, dir / "o9", unknownHost, "host must be"},
      {"link the tool would not name", ok, dir / "o10", noExtension, "the tool would name the file None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CommandResult result = Generate(c.base, c.out, c.extra);
    // The exit code alone would not show which rule was broken, so the message is checked as well.
    // It can be found in the output because Shell merges standard error into it.
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
  // The refused run must not have touched the folder that already held files.
  EXPECT_EQ(ReadFile(dir / "occupied" / "keep.txt"), "mine");
}

// ---- the server binary -------------------------------------------------------------------

// The server started as its own process, its standard output on a pipe.
class ServerProcess {
 public:
  // Takes the arguments by value because posix_spawn needs pointers to writable strings that stay
  // alive until it returns.
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), SAMPLE_STORE_SERVER_BINARY);
    std::vector<char*> argv;
    // Filled after the binary has been inserted, since a later change to `args` could move the
    // strings and leave these pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Leaves pid_ at -1 and out_ null, so FirstLine returns an empty text and the destructor has
    // nothing to do.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the write end of the pipe. The read end is closed
    // there, as it belongs to the test.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's own write end is closed by now. Were it still open, reading would never reach
    // the end of the output, and FirstLine would hang on a server that exits without printing.
    out_ = ::fdopen(fds[0], "r");
  }
  ~ServerProcess() {
    // Covers a test that ended early, before it called Stop. The check matters, because kill with
    // -1 would signal every process the user may signal. Waiting afterwards keeps the child from
    // remaining as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  // The first line of standard output, without its line break; empty when the process ended.
  std::string FirstLine() {
    std::array<char, 256> line{};
    // Blocks until the server has printed a line or closed its output, which is how the tests wait
    // for the start without sleeping. A line longer than 255 characters would be returned in part.
    if (out_ == nullptr || std::fgets(line.data(), line.size(), out_) == nullptr) return {};
    std::string text(line.data());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Sends `signal` and returns the exit code (-1 when it did not exit normally).
  int Stop(int signal) {
    ::kill(pid_, signal);
    // Waits without a time limit. With signal 0, as Wait uses it, kill delivers nothing, so this
    // simply waits for the process to end by itself.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The id may be reused by the system once the child has been waited for, so the destructor
    // must not send a signal to it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits for a process that is expected to end by itself.
  int Wait() { return Stop(0); }

 private:
  // Positive just while a started child has not been waited for yet.
  pid_t pid_ = -1;
  // Owns the read end of the pipe; fclose in the destructor closes the descriptor too.
  std::FILE* out_ = nullptr;
};

// The root folder does not exist when the server starts, and the file is written afterwards, so
// the server has to look at the disk for each request.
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

  // Stopped before the log is read, so that the log is complete by then. Exit code 0 shows an
  // orderly end and not a death by the signal.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // The value of the token is replaced, while the other parameter and the order of the query stay
  // as they were sent.
  EXPECT_EQ(ReadFile(dir / "requests.log"),
            "GET /downloads/a.bin?token=REDACTED&lang=en\n"
            "GET /downloads/b.bin\n");
}

TEST(SampleStoreServerTest, ServesTheGeneratedHostsAndKeepsTheTokenOutOfItsLog) {
  TempDir dir;
  fs::path root = dir / "store";
  ServerProcess server({"--root", root.string(), "--request-log", (dir / "requests.log").string()});
  std::string base = server.FirstLine();
  ASSERT_FALSE(base.empty());
  // As the demo does it: the address first, then the store generated for it.
  CommandResult generated = Generate(base, root);
  ASSERT_EQ(generated.exitCode, 0) << generated.output;
  const std::string token = EnvLines(generated.output).at("PATCH_DOWNLOAD_TOKEN");

  // The order matters, because the log is compared line by line at the end. The redirect adds one
  // line alone, since Get does not follow it.
  const std::pair<std::string, int> requests[] = {
      {"/secure/apps/npp.8.6.9.Installer.x64.exe?token=" + token, 200},
      {"/secure/apps/npp.8.6.9.Installer.x64.exe?token=wrong", 403},
      {"/secure/apps/npp.8.6.9.Installer.x64.exe", 403},
      {"/secure/getfile/7421?token=" + token, 200},
      {"/secure/latest/vlc-win64?lang=en&token=" + token, 302},
      {"/api/filelist?Channel=Current&Arch=x64&version=16.0.17928.20114&lid=en-us", 200},
      {"/pr/wsus/setup.exe", 200},
      {"/downloads/" + token + "/x.exe?auth=" + token, 404},  // the token where none belongs
  };
  for (const auto& [target, status] : requests) EXPECT_EQ(Get(base + target).status, status) << target;
  // A request of its own, as the loop looks at the status alone. It is the source of the last line
  // in the expected log.
  Answer named = Get(base + "/secure/getfile/7421?token=" + token);
  EXPECT_EQ(named.disposition, "attachment; filename=\"putty-64bit-0.81-installer.msi\"");

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  std::string log = ReadFile(dir / "requests.log");
  // Comes before the full comparison to state the rule by itself: the token may not appear
  // anywhere, not even in a path or under another parameter name.
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log,
            "GET /secure/apps/npp.8.6.9.Installer.x64.exe?token=REDACTED\n"
            "GET /secure/apps/npp.8.6.9.Installer.x64.exe?token=REDACTED\n"
            "GET /secure/apps/npp.8.6.9.Installer.x64.exe\n"
            "GET /secure/getfile/7421?token=REDACTED\n"
            "GET /secure/latest/vlc-win64?lang=en&token=REDACTED\n"
            "GET /api/filelist?Channel=Current&Arch=x64&version=16.0.17928.20114&lid=en-us\n"
            "GET /pr/wsus/setup.exe\n"
            "GET /downloads/REDACTED/x.exe?auth=REDACTED\n"
            "GET /secure/getfile/7421?token=REDACTED\n");
}

// Interrupt has to end the server the same way as SIGTERM does in the other tests, with exit code
// 0.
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
    // The probe is destroyed at the end of this block, which frees the port for the server started
    // below.
    port = probe.Port();
  }
  TempDir dir;
  ServerProcess server({"--root", dir.path().string(), "--port", std::to_string(port)});
  // The printed address must contain the requested port; a server that chose another one would
  // still print a valid address.
  EXPECT_EQ(server.FirstLine(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// curl is told to accept just the authority from the written file, so the body arrives only if the
// server's certificate was issued by it and is valid for 127.0.0.1. On failure the output holds
// curl's message instead.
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

// Bad arguments end the process with code 2 and nothing on standard output. A script that reads
// the first line as the address thus gets an empty text and not an error message.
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
    // Returns once the process has closed its output. A server that started in spite of its
    // arguments would print an address and fail here.
    EXPECT_EQ(server.FirstLine(), "");
    EXPECT_EQ(server.Wait(), 2);
  }
}

}  // namespace
}  // namespace pelko::test
