/*
 * Follows an Office file list from the request address to the decoded result. The first tests
 * build the query URL, the next feed bodies straight to the decoder, and the last fetch over HTTP
 * from a local test server. Fetching relies on the same decoding, so a bad body surfaces there
 * with a further prefix on the decoder's error. The prefixes differ by the stage that failed:
 * getting a response, reading its body or parsing it.
 */
#include "download/office_filelist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

// The files of a decoded list, one "url|name|relativePath" line each.
std::string FilesOf(const OfficeMetaData& meta) {
  std::string out;
  // Empty fields still leave their bars, so a null element shows as "||" and cannot be mistaken
  // for a missing one.
  for (const OfficeMetaFile& f : meta.Files) out += f.Url + "|" + f.Name + "|" + f.RelativePath + "\n";
  return out;
}

TEST(OfficeFileListUrlTest, OrdinaryValuesUnchangedOthersPercentEncoded) {
  struct Case {
    const char* base;
    const char* channel;
    const char* arch;
    const char* version;
    const char* language;
    const char* url;
  };
  // An "x" goes before whatever architecture is given: "64" becomes "x64", "arm64" becomes
  // "xarm64" and an empty value leaves just "x". Encoding works on bytes, so a two-byte letter
  // yields two escapes, and a space becomes %20, not "+".
  const Case cases[] = {
      {"https://fl.example", "Current", "64", "16.0.17928.20114", "en-us",
       "https://fl.example/api/filelist?Channel=Current&Arch=x64&version=16.0.17928.20114&lid=en-us"},
      {"https://fl.example/", "PerpetualVL2021", "86", "16.0.1.2", "de-de",  // one trailing slash tolerated
       "https://fl.example/api/filelist?Channel=PerpetualVL2021&Arch=x86&version=16.0.1.2&lid=de-de"},
      {"http://127.0.0.1:8080", "Monthly Enterprise", "6&4", "1#2", "50%",
       "http://127.0.0.1:8080/api/filelist?Channel=Monthly%20Enterprise&Arch=x6%264&version=1%232&lid=50%25"},
      {"https://fl.example", "a+b=c/d?e", "", "", "fr-\xC3\xA9",
       "https://fl.example/api/filelist?Channel=a%2Bb%3Dc%2Fd%3Fe&Arch=x&version=&lid=fr-%C3%A9"},
      {"https://fl.example", "Beta_Channel~1", "arm64", "16.0", "en-US",
       "https://fl.example/api/filelist?Channel=Beta_Channel~1&Arch=xarm64&version=16.0&lid=en-US"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(officeFileListUrl(c.base, c.channel, c.arch, c.version, c.language), c.url);
  }
  // The explicit length keeps the zero byte, where construction from a plain literal would stop
  // after "a".
  EXPECT_EQ(encodeQueryValue(std::string("a\0b\n", 4)), "a%00b%0A");
}

TEST(OfficeFileListDecodeTest, AcceptedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string files;
    std::string channel;
  };
  // In the raw string the doubled backslash is a JSON escape, so the decoded path holds one, the
  // same as the ordinary literal in the expected text below.
  const std::string list =
      R"({"channel":"Current","files":[{"url":"http://c/a.cab","name":"a.cab","relativePath":"office\\data"},)"
      R"({"url":"http://c/b.dat","name":"b.dat","relativePath":""}]})";
  const std::string listFiles = "http://c/a.cab|a.cab|office\\data\nhttp://c/b.dat|b.dat|\n";
  // White space may stand on either side of a single byte-order mark. A repeated member replaces
  // the earlier one even when the case differs: with "files" and then "FILES", the second list
  // stands alone and is not appended.
  const Case cases[] = {
      {"plain", list, listFiles, "Current"},
      {"byte-order mark", "\xEF\xBB\xBF" + list, listFiles, "Current"},
      {"white space around", " \r\n\t" + list + "\n\n ", listFiles, "Current"},
      {"white space, then byte-order mark", "\n \xEF\xBB\xBF" + list + " ", listFiles, "Current"},
      {"byte-order mark, then white space", "\xEF\xBB\xBF \n" + list, listFiles, "Current"},
      {"member names in any case", R"({"CHANNEL":"Beta","Files":[{"URL":"u","NaMe":"n","RELATIVEPATH":"p"}]})",
       "u|n|p\n", "Beta"},
      {"unknown members of any type ignored",
       R"({"extra":{"x":[1,true]},"files":[{"url":"u","size":17,"name":"n","hashes":null}],"n":-1.5e3})", "u|n|\n",
       ""},
      {"unused members read when they are strings",
       R"({"version":"16","architecture":"x64","lcids":"1033","baseUrl":"http://b","files":[{"url":"u",)"
       R"("hashLocation":"h","hashAlgorithm":"sha256","lcid":"0"}]})",
       "u||\n", ""},
      {"null members stay empty", R"({"channel":null,"files":[{"url":null,"name":"n"}]})", "|n|\n", ""},
      {"null element is an empty file", R"({"files":[null,{"url":"u"}]})", "||\nu||\n", ""},
      {"null list", R"({"files":null})", "", ""},
      {"null document", "null", "", ""},
      {"repeated member: the last wins", R"({"files":[{"url":"a"}],"FILES":[{"url":"b"}],"channel":"1","Channel":"2"})",
       "b||\n", "2"},
      {"empty object", "{}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeOfficeFileList(c.body);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(FilesOf(*decoded), c.files);
    EXPECT_EQ(decoded->Channel, c.channel);
  }
}

TEST(OfficeFileListDecodeTest, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // exact, or the start followed by "*"
  };
  // Errors give the path to the offending value, with list positions counted from zero, so the
  // second element is files[1]. The member is named in its usual spelling even if the body wrote
  // it otherwise: NAME is reported as name. Members that no test reads back, such as lcid, are
  // type-checked too.
  const Case cases[] = {
      {"files not an array", R"({"files":{"url":"u"}})", "cannot decode files: object is not an array"},
      {"files a string", R"({"files":"a.cab"})", "cannot decode files: string is not an array"},
      {"element not an object", R"({"files":[{"url":"u"},"b"]})", "cannot decode files[1]: string is not an object"},
      {"url a number", R"({"files":[{"url":1}]})", "cannot decode files[0].url: number is not a string"},
      {"name a boolean, any case", R"({"files":[{"NAME":true}]})",
       "cannot decode files[0].name: boolean is not a string"},
      {"relativePath an array", R"({"files":[{"relativePath":["a"]}]})",
       "cannot decode files[0].relativePath: array is not a string"},
      {"unused member of the wrong type", R"({"channel":5,"files":[]})",
       "cannot decode channel: number is not a string"},
      {"unused file member of the wrong type", R"({"files":[{"lcid":1033}]})",
       "cannot decode files[0].lcid: number is not a string"},
      {"document an array", R"([{"url":"u"}])", "cannot decode file list: array is not an object"},
      {"document a string", R"("files")", "cannot decode file list: string is not an object"},
      {"empty body", "", "invalid JSON: *"},
      {"only white space and a byte-order mark", " \xEF\xBB\xBF ", "invalid JSON: *"},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "invalid JSON: *"},
      {"cut off", R"({"files":[{"url":"u")", "invalid JSON: *"},
      {"trailing text", R"({} {})", "invalid JSON: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeOfficeFileList(c.body);
    ASSERT_FALSE(decoded);
    // A trailing star stands for the JSON parser's own wording, which is left open; the text
    // before it must match.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(decoded.error().text().starts_with(c.error.substr(0, c.error.size() - 1))) << decoded.error().text();
    } else {
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
}

class OfficeFileListFetchTest : public ::testing::Test {
 protected:
  TestServer server_;
  // Ten seconds is ample for a local server; the time limit test makes its own shorter client.
  net::HttpClient client_{10s};
};

TEST_F(OfficeFileListFetchTest, DecodesTheWholeBody) {
  std::string files;
  // The entries add up to roughly 53,000 bytes, so at 777 bytes a chunk the body arrives in dozens
  // of pieces, with entries split between them.
  for (int i = 0; i < 2000; ++i) {
    files += std::string(i ? "," : "") + R"({"url":"u)" + std::to_string(i) + R"(","name":"n"})";
  }
  server_.ServeStream("/api/filelist", {.body = "\xEF\xBB\xBF{\"files\":[" + files + "]}\n",
                                        .contentType = "application/json", .chunkSize = 777});
  auto got = fetchOfficeFileList(client_, server_.Url("/api/filelist?Channel=Current"));
  ASSERT_TRUE(got) << got.error().text();
  // Stops the test on a wrong size, since back() on an empty list is undefined.
  ASSERT_EQ(got->Files.size(), 2000u);
  EXPECT_EQ(got->Files.back().Url, "u1999");
  // One request also shows that the fetch did not repeat itself, and makes the index below valid.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].query, "Channel=Current");
}

TEST_F(OfficeFileListFetchTest, Failures) {
  // The body is a valid list, so only the status can cause the failure.
  server_.Serve("/500", {.status = 500, .body = "{\"files\":[]}"});
  server_.Serve("/bad", {.body = "<html>"});
  // Ten bytes are sent where 5000 are declared, so the error must come from reading the body and
  // not from parsing the cut JSON.
  server_.ServeStream("/cut", {.body = "{\"files\":[", .declaredLength = 5000});
  // Nothing is expected to listen on this loopback port, so the connection fails before there is a
  // response.
  const std::string badPort = "http://127.0.0.1:1/api/filelist";

  auto status = fetchOfficeFileList(client_, server_.Url("/500"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "unexpected status code 500 from " + server_.Url("/500"));

  auto bad = fetchOfficeFileList(client_, server_.Url("/bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to parse metadata JSON: invalid JSON: ")) << bad.error().text();

  auto cut = fetchOfficeFileList(client_, server_.Url("/cut"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("failed to read metadata response: ")) << cut.error().text();

  auto none = fetchOfficeFileList(client_, badPort);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("failed to get metadata from " + badPort + ": ")) << none.error().text();
}

TEST_F(OfficeFileListFetchTest, ClientTimeLimitEndsASilentService) {
  // The server holds back even the response head for three seconds, well past the 200 ms limit but
  // within the fixture client's ten. The error therefore carries the prefix for getting a
  // response, not the one for reading a body.
  server_.ServeStream("/slow", {.body = "{}", .delayBeforeHead = 3s});
  net::HttpClient quick(200ms);
  auto got = fetchOfficeFileList(quick, server_.Url("/slow"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("failed to get metadata from ")) << got.error().text();
}

}  // namespace
}  // namespace pelko
