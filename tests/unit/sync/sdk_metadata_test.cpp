/*
 * Checks how SDK metadata is decoded from JSON text, loaded from a file and fetched over HTTP. The
 * decoding tests compare the resulting map as well as the error text, because a failed decode may
 * still leave usable entries behind. The fetch tests run against local test servers and a
 * temporary folder and tell two kinds of failure apart: a failed download comes back as a Fault
 * and leaves the earlier saved copy alone, while a body that cannot be decoded is logged and the
 * fetch still succeeds. The fixture's Fetch() keeps either the result or the advice for the test
 * to read.
 */
#include "sync/sdk_metadata.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pelko {

// GoogleTest finds this printer by argument-dependent lookup, which does not look into unnamed
// namespaces. Moved into the one below, it would no longer be picked up for failure messages.
void PrintTo(const SDKFileMeta& m, std::ostream* os) {
  *os << "{" << m.SHA256 << ", " << m.PublishedTime << ", " << m.Timestamp << ", " << m.Version << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The map and the error are judged independently, so a case can expect decoded values and an error
// at once.
struct DecodeCase {
  const char* name;
  const char* json;
  SDKMetadata expected;     // what the map holds afterwards
  const char* errorPart;    // nullptr: no error expected; else a part of the error text
};

// The braces of an expected entry hold digest, published time, timestamp and version, in that
// order. Problems inside well-formed JSON cost just the field or entry concerned, while broken
// syntax anywhere gives an empty map: in the "text after the value" case the complete first object
// is not kept either.
const std::vector<DecodeCase> kDecodeCases = {
    {"all fields, keys in any case, unknown keys ignored",
     R"({"patch.dat": {"SHA256": "ab", "Published_Time": 1759881600, "TIMESTAMP": -5,
                       "version": "1.2", "size": 99, "extra": {"x": [1, 2]}},
         "wuo.dat": {"sha256": "CD"}})",
     {{"patch.dat", {"ab", 1759881600, -5, "1.2"}}, {"wuo.dat", {"CD", 0, 0, ""}}},
     nullptr},
    {"null values leave fields as they were; a null entry is an empty entry",
     R"({"a": {"sha256": null, "published_time": null, "timestamp": 7}, "b": null})",
     {{"a", {"", 0, 7, ""}}, {"b", {}}},
     nullptr},
    {"a repeated key: the later value wins, field by field and for whole entries",
     R"({"a": {"sha256": "1", "SHA256": "2"}, "b": {"sha256": "x"}, "b": {"timestamp": 3}})",
     {{"a", {"2", 0, 0, ""}}, {"b", {"", 0, 3, ""}}},
     nullptr},
    {"quoted published_time: reported, every other value still decoded",
     R"({"patch.dat": {"sha256": "aa", "published_time": 1},
         "wuo.dat": {"sha256": "bb", "published_time": "1759881600", "timestamp": 4},
         "vmod-zq.dat": {"sha256": "cc", "published_time": 3}})",
     {{"patch.dat", {"aa", 1, 0, ""}}, {"wuo.dat", {"bb", 0, 4, ""}}, {"vmod-zq.dat", {"cc", 3, 0, ""}}},
     "published_time of wuo.dat: string is not an integer"},
    {"a fraction is not an integer",
     R"({"a": {"timestamp": 1.5, "sha256": "s"}})", {{"a", {"s", 0, 0, ""}}},
     "timestamp of a: number is not an integer"},
    {"an exponent is not an integer either", R"({"a": {"published_time": 1e3}})", {{"a", {}}},
     "number is not an integer"},
    {"an integer beyond 64 bits", R"({"a": {"published_time": 18446744073709551615}})", {{"a", {}}},
     "overflows a 64-bit integer"},
    {"a digest that is not text", R"({"a": {"sha256": 12, "timestamp": 2}})", {{"a", {"", 0, 2, ""}}},
     "sha256 of a: number is not a string"},
    {"an entry that is not an object", R"({"a": "x", "b": {"sha256": "y"}})",
     {{"a", {}}, {"b", {"y", 0, 0, ""}}}, "cannot decode a: string is not an object"},
    {"not JSON: nothing decoded", R"({"a": {"sha256": "x"}, )", {}, "invalid JSON"},
    {"text after the value", R"({"a": {"sha256": "x"}} {})", {}, "invalid JSON"},
    {"empty text", "", {}, "invalid JSON"},
    {"an array at the top", R"([{"sha256": "x"}])", {}, "array is not an object"},
    {"null at the top", "null", {}, nullptr},
    {"an empty object", "{}", {}, nullptr},
};

// The map is compared before the status is looked at, so the values that survive a failed decode
// are checked too.
TEST(DecodeSdkMetadata, Table) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    SDKMetadata decoded;
    auto status = decodeSdkMetadata(c.json, decoded);
    EXPECT_EQ(decoded, c.expected);
    if (c.errorPart == nullptr) {
      // The streamed part is evaluated just when the check fails, which is when an error exists to
      // be read.
      EXPECT_TRUE(status.has_value()) << status.error().text();
    } else {
      // Has to be an ASSERT, since error() may not be read from a status that holds a value.
      ASSERT_FALSE(status.has_value());
      EXPECT_THAT(status.error().text(), HasSubstr(c.errorPart));
    }
  }
}

// Both entries have a bad field. The text names the one that comes first in the document, and both
// entries still appear in the map, with defaults in place of the bad values.
TEST(DecodeSdkMetadata, ReportsTheFirstOfSeveralProblems) {
  SDKMetadata decoded;
  auto status = decodeSdkMetadata(R"({"a": {"timestamp": "1"}, "b": {"published_time": true}})", decoded);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "cannot decode timestamp of a: string is not an integer");
  EXPECT_EQ(decoded.size(), 2u);
}

// Opening and parsing are reported separately, so one absent file gives exactly two log lines, in
// this order, and an empty map instead of a failure.
TEST(LoadSdkMetadata, MissingFileIsReportedAsUnopenableAndUnparsable) {
  test::TempDir dir;
  test::LogCapture log(dir / "logs");
  SDKMetadata loaded = loadSdkMetadata(dir / "absent.json");
  EXPECT_THAT(loaded, IsEmpty());
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ERROR] cannot open sdk metadata file: open " + (dir / "absent.json").string() +
                          ": No such file or directory");
  EXPECT_EQ(lines[1], "[ERROR] cannot parse sdk metadata file: no file to read");
}

// --- fetching the metadata ---

constexpr std::string_view kLatest = "/tarvin/windows/daily_update_resource/daily_sdk_resource_metadata.json";
// The same path with "20251007/" put before the file name. Tests pass the date with this trailing
// slash, while the messages show it without.
constexpr std::string_view kDated = "/tarvin/windows/daily_update_resource/20251007/daily_sdk_resource_metadata.json";
constexpr std::string_view kGood = R"({"patch.dat": {"sha256": "ab", "published_time": 1759881600}})";

// Each test gets its own folder, log, server and client, so saved copies and log lines do not
// carry over between tests.
class FetchSdkMetadataTest : public ::testing::Test {
 protected:
  // Runs the fetch; the text of the Fault that fails the run, "" when it goes on.
  std::string Fetch(const std::string& baseUrl, const std::string& dbDate) {
    auto fetched = fetchSdkMetadata({baseUrl, dbDate}, client, dir.path());
    if (!fetched) {
      // Written on failure and left alone on success, just as `result` is left alone on failure. A
      // test that makes several calls must clear it in between to avoid reading an old value.
      advice = fetched.error().advice();
      return fetched.error().text();
    }
    result = std::move(*fetched);
    return "";
  }
  fs::path Saved() const { return dir / "daily_sdk_resource_metadata.json"; }

  // Declared before `log`, whose initializer uses it. Members are destroyed in reverse order, so
  // the log is gone before its folder is removed.
  test::TempDir dir;
  test::LogCapture log{dir / "logs"};
  test::TestServer server;
  net::HttpClient client;
  SDKMetadata result;
  // The advice of the last Fault.
  std::string advice;
};

// An empty date asks for the latest set and "20251007/" for the dated one. The saved copy must
// equal the served bytes exactly, not a re-encoded form, and a successful fetch logs nothing.
TEST_F(FetchSdkMetadataTest, LatestAndDatedSetsAreSavedAndDecoded) {
  server.Serve(std::string(kLatest), {.body = std::string(kGood)});
  server.Serve(std::string(kDated), {.body = R"({"wuo.dat": {"sha256": "cd"}})"});

  EXPECT_EQ(Fetch(server.BaseUrl(), ""), "");
  EXPECT_EQ(result, (SDKMetadata{{"patch.dat", {"ab", 1759881600, 0, ""}}}));
  EXPECT_EQ(test::ReadFile(Saved()), kGood);

  EXPECT_EQ(Fetch(server.BaseUrl(), "20251007/"), "");
  EXPECT_EQ(result, (SDKMetadata{{"wuo.dat", {"cd", 0, 0, ""}}}));
  EXPECT_TRUE(log.Lines().empty());
}

// Covers each kind of failure for both sets where they differ. A missing dated set has its advice
// inside the text and an empty advice field; other dated failures carry it separately, and
// failures of the latest set give none.
TEST_F(FetchSdkMetadataTest, FailedFetchEndsTheRunWithItsMessageAndKeepsTheOlderCopy) {
  std::string deadBase;
  {
    // Started just to obtain a real address. It is destroyed at the end of this scope, so
    // connecting to that address fails afterwards.
    test::TestServer gone;
    deadBase = gone.BaseUrl();
  }
  server.Serve(std::string(kLatest), {.status = 404});
  server.Serve(std::string(kDated), {.status = 404});
  test::TestServer failing;
  failing.Serve(std::string(kLatest), {.status = 500});
  failing.Serve(std::string(kDated), {.status = 500});
  test::TestServer breaking;
  // Sends 3000 of the 90000 bytes it declares, so the transfer breaks after part of the body has
  // already arrived.
  breaking.ServeStream(std::string(kLatest), {.body = std::string(3000, 'x'), .declaredLength = 90000});

  struct Case {
    const char* name;
    std::string base;
    std::string dbDate;
    std::string text;  // the error line, or (ending in "...") its beginning
    std::string advice;
  };
  const std::string tryAgain = "Please try another date.";
  const std::vector<Case> cases = {
      {"dated set missing", server.BaseUrl(), "20251007/",
       "No patches resources found for date 20251007. Please try another date.", ""},
      {"dated set, server error", failing.BaseUrl(), "20251007/",
       "Failed to download daily_sdk_resource_metadata.json for date 20251007: bad status downloading " +
           failing.BaseUrl() + std::string(kDated) + ": 500 Internal Server Error",
       tryAgain},
      {"dated set, store unreachable", deadBase, "20251007/",
       "Failed to download daily_sdk_resource_metadata.json for date 20251007: failed to download from " + deadBase +
           std::string(kDated) + ": ...",
       tryAgain},
      {"latest set missing: no special text", server.BaseUrl(), "",
       "Failed to download latest daily_sdk_resource_metadata.json: bad status downloading " + server.BaseUrl() +
           std::string(kLatest) + ": 404 Not Found",
       ""},
      {"latest set, store unreachable", deadBase, "",
       "Failed to download latest daily_sdk_resource_metadata.json: failed to download from " + deadBase +
           std::string(kLatest) + ": ...",
       ""},
      {"latest set, body broken off", breaking.BaseUrl(), "",
       "Failed to download latest daily_sdk_resource_metadata.json: failed to write to file " + Saved().string() +
           ": ...",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, so that damage done by one case cannot show up in, or be hidden by,
    // the next.
    test::WriteFile(Saved(), kGood);
    advice.clear();
    const auto before = log.Lines().size();

    const std::string text = Fetch(c.base, c.dbDate);

    if (c.text.ends_with("...")) {
      EXPECT_THAT(text, StartsWith(c.text.substr(0, c.text.size() - 3)));
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(advice, c.advice);
    // The driver writes the line of a failed run.
    EXPECT_EQ(log.Lines().size(), before);
    EXPECT_EQ(test::ReadFile(Saved()), kGood);
  }
  // Only the metadata itself was ever asked for.
  for (const auto* s : {&server, &failing, &breaking}) {
    for (const auto& request : s->Requests()) {
      EXPECT_THAT(request.path, ::testing::EndsWith("/daily_sdk_resource_metadata.json"));
    }
  }
  // Lists the folder after all the failures: a leftover partial or temporary download would appear
  // here as a third name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("daily_sdk_resource_metadata.json", "logs"));
}

// Here the fetch itself succeeds, so Fetch() returns "" and the problem shows in the log alone.
// Entries that could be decoded are kept.
TEST_F(FetchSdkMetadataTest, UndecodableMetadataIsReportedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::string body;
    SDKMetadata expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"quoted published_time",
       R"({"patch.dat": {"sha256": "ab", "published_time": "1759881600"}, "wuo.dat": {"sha256": "cd"}})",
       {{"patch.dat", {"ab", 0, 0, ""}}, {"wuo.dat", {"cd", 0, 0, ""}}},
       "[ERROR] cannot parse sdk metadata file: cannot decode published_time of patch.dat: string is not an "
       "integer"},
      {"not JSON", "<html>busy</html>", {}, "[ERROR] cannot parse sdk metadata file: invalid JSON: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serving the same path again replaces the answer of the previous case.
    server.Serve(std::string(kLatest), {.body = c.body});
    const auto before = log.Lines().size();

    EXPECT_EQ(Fetch(server.BaseUrl(), ""), "");

    // The second case expects an empty map, which also shows that the entries of the first case
    // are not left in place.
    EXPECT_EQ(result, c.expected);
    auto lines = log.Lines();
    // Exactly one new line may appear. Its index equals the earlier count, hence lines[before]
    // below.
    ASSERT_EQ(lines.size(), before + 1);
    if (c.line.ends_with("...")) {
      EXPECT_THAT(lines[before], StartsWith(c.line.substr(0, c.line.size() - 3)));
    } else {
      EXPECT_EQ(lines[before], c.line);
    }
  }
}

}  // namespace
}  // namespace pelko
