/*
 * Checks how catalogue JSON becomes a CatalogueFile, first from text in memory and then through
 * the file readers. The in-memory tests go through Decode, which asks for all the parts, and
 * mostly wrap one record with SystemDoc and fetch it back with OnlySystemRecord. They pin down
 * field mapping, exact error texts, key matching, repeated keys, nulls and escapes. The
 * CatalogueFiles tests write files into a temporary directory and cover what the readers add:
 * which maps they keep, the keep filters, the wrapped error messages, page boundaries, a reused
 * parser and pipes.
 */
#include "catalogue/catalogue_reader.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns on all three flags, so a decode keeps the system, application and association maps
// together. The file readers keep fewer, as ReadersKeepOnlyTheirMapsButCheckAll shows.
CatalogueParts AllParts() {
  CatalogueParts parts;
  parts.System = true;
  parts.App = true;
  parts.Associations = true;
  return parts;
}

// Goes straight to decodeCatalogue, so its error texts lack the "cannot parse JSON: " prefix that
// the file readers put in front.
Result<CatalogueFile> Decode(std::string_view json) { return decodeCatalogue(json, AllParts()); }

// One system record "k" in one entry, with `body` as the record's members.
std::string SystemDoc(std::string_view body) {
  // The closing braces end, in order, the record, the map and the entry, then the array and the
  // document. The body goes in unchecked, so callers can pass broken JSON on purpose.
  return R"({"tarvin":[{"patch_system_aggregation":{"k":{)" + std::string(body) + "}}}]}";
}

// Returns a reference into the given file, so the file must outlive it. A missing record throws,
// which gtest reports as a failure of that test instead of letting a null pointer be dereferenced.
const OSPatchDetail& OnlySystemRecord(const CatalogueFile& file) {
  const auto* record = file.Tarvin.at(0).PatchSystemAggregation.Find("k");
  if (record == nullptr) throw std::runtime_error("record k missing");
  return *record;
}

// Lists the keys in the map's own iteration order, so an ElementsAre check on the result tests the
// order as well as the contents.
template <class V>
std::vector<std::string> Keys(const CatalogueMap<V>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Gives each field its own value where it can, so that two fields swapped in the mapping would
// show up as a mismatch.
TEST(CatalogueReader, ReadsEverySystemRecordFieldBesideThePatchDetailKeys) {
  auto file = Decode(R"({"tarvin":[{
    "header":{"name":"patch_system_aggregation","timestamp":1706000000,"time":"2024-01-23",
              "copyright":"c","version":"1.1","schema_version":"2","description":"d"},
    "patch_system_aggregation":{
      "0b4e7c1e-1111-2222-3333-444455556666":{
        "schema_version":"1.0","product_name":"Windows Server 2022","release_note_link":"https://notes",
        "release_date":"01/09/2024","title":"2024-01 Cumulative Update for x64-based Systems",
        "description":"desc","requires_reboot":"yes","vulnerabilities":["CVE-1","CVE-2"],
        "architectures":["x86_64"],
        "_id":"0b4e7c1e-1111-2222-3333-444455556666","kb_id":5034441,"severity":"Critical",
        "download_link":{"link":"https://dl/windows-kb5034441-x64.msu","architecture":"x64",
                         "language":"en-us","sha1":"ABCDEF","sha256":"0123"},
        "os_info":["Windows Server 2022 Datacenter","Windows Server 2022 Standard"],
        "vendor":"Microsoft","category":"Security Updates","tag":"catalogue-tag"}}}]})");
  // This has to be an ASSERT: the lines after it dereference the result, which holds an error and
  // no file when decoding failed.
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_EQ(file->Tarvin.size(), 1u);
  const auto& entry = file->Tarvin[0];
  EXPECT_EQ(entry.Header.Name, "patch_system_aggregation");
  EXPECT_EQ(entry.Header.Timestamp, 1706000000);
  EXPECT_EQ(entry.Header.Time, "2024-01-23");
  EXPECT_EQ(entry.Header.Copyright, "c");
  EXPECT_EQ(entry.Header.Version, "1.1");
  EXPECT_EQ(entry.Header.SchemaVersion, "2");
  EXPECT_EQ(entry.Header.Description, "d");
  const auto* r = entry.PatchSystemAggregation.Find("0b4e7c1e-1111-2222-3333-444455556666");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SchemaVersion, "1.0");
  EXPECT_EQ(r->ProductName, "Windows Server 2022");
  EXPECT_EQ(r->ReleaseNoteLink, "https://notes");
  EXPECT_EQ(r->ReleaseDate, "01/09/2024");
  EXPECT_EQ(r->Title, "2024-01 Cumulative Update for x64-based Systems");
  EXPECT_EQ(r->Description, "desc");
  EXPECT_EQ(r->RequiresReboot, "yes");
  EXPECT_THAT(r->Vulnerabilities, ElementsAre("CVE-1", "CVE-2"));
  EXPECT_THAT(r->Architectures, ElementsAre("x86_64"));
  EXPECT_EQ(r->ID, "0b4e7c1e-1111-2222-3333-444455556666");
  // kb_id is a JSON number and _id is text in a system record. In an application record _id is a
  // number instead, as the next test shows.
  EXPECT_EQ(r->KBID, 5034441);
  EXPECT_EQ(r->Severity, "Critical");
  EXPECT_EQ(r->DownloadLink.Link, "https://dl/windows-kb5034441-x64.msu");
  EXPECT_EQ(r->DownloadLink.Architecture, "x64");
  EXPECT_EQ(r->DownloadLink.Language, "en-us");
  EXPECT_EQ(r->DownloadLink.SHA1, "ABCDEF");
  EXPECT_EQ(r->DownloadLink.SHA256, "0123");
  EXPECT_THAT(r->OSInfo, ElementsAre("Windows Server 2022 Datacenter", "Windows Server 2022 Standard"));
  EXPECT_EQ(r->Vendor, "Microsoft");
  EXPECT_EQ(r->Category, "Security Updates");
  EXPECT_EQ(r->Tag, "catalogue-tag");
}

TEST(CatalogueReader, ReadsApplicationAndAssociationRecords) {
  // One entry carries application records and all three association maps, so this also shows that
  // the maps of one entry are filled independently of each other.
  auto file = Decode(R"({"tarvin":[{
    "patch_aggregations":{"3029":{
      "product_name":"Firefox","title":"Firefox 120","architectures":["x86_64"],
      "signature":"3029","language":"en-US","architecture":"x64","download_link":"https://x",
      "sha256":"aa","_id":3029,"eula_link":"e","language_default":"en-US","latest_version":"120.0.1",
      "requires_uninstall_first":"no","fresh_installable":1,"channel":"c","product_release_id":"p",
      "exclude_apps":"x","extension":"msi",
      "download_links":[{"link":"https://a/<marvek_token>","architecture":"x64","language":"","sha256":"s1"},
                        {"link":"https://b","architecture":"x86","language":"de_DE","sha1":"h"}]}},
    "patch_associations":{"1":{"_id":7,"is_latest":true,"v4_pid":9,"v4_signatures":[3029,-4],
      "patch_id":3029,"title":"T","schema_version":"s","os_deny":"o","channel_pattern":"^Current$","arch":"x64"}},
    "patch_associations_1.1":{"2":{"patch_id":1}},
    "patch_associations_1.2":{"3":{"patch_id":2},"4":{"patch_id":3}}}]})");
  ASSERT_TRUE(file) << file.error().text();
  const auto& entry = file->Tarvin.at(0);
  const auto* app = entry.PatchAggregation.Find("3029");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ProductName, "Firefox");
  EXPECT_THAT(app->Architectures, ElementsAre("x86_64"));
  EXPECT_EQ(app->Signature, "3029");
  EXPECT_EQ(app->Language, "en-US");
  EXPECT_EQ(app->Architecture, "x64");
  // In an application record download_link is plain text, and the link objects sit in the
  // download_links list. In a system record download_link is itself an object.
  EXPECT_EQ(app->DownloadLink, "https://x");
  EXPECT_EQ(app->SHA256, "aa");
  EXPECT_EQ(app->ID, 3029);
  EXPECT_EQ(app->EULALink, "e");
  EXPECT_EQ(app->LanguageDefault, "en-US");
  EXPECT_EQ(app->LatestVersion, "120.0.1");
  EXPECT_EQ(app->RequiresUninstallFirst, "no");
  EXPECT_EQ(app->FreshInstallable, 1);
  EXPECT_EQ(app->Channel, "c");
  EXPECT_EQ(app->ProductReleaseID, "p");
  EXPECT_EQ(app->ExcludeApps, "x");
  EXPECT_EQ(app->Extension, "msi");
  ASSERT_EQ(app->DownloadLinks.size(), 2u);
  // The part in angle brackets comes through exactly as written; decoding does not substitute
  // anything in a link.
  EXPECT_EQ(app->DownloadLinks[0].Link, "https://a/<marvek_token>");
  EXPECT_EQ(app->DownloadLinks[0].SHA256, "s1");
  EXPECT_EQ(app->DownloadLinks[1].Architecture, "x86");
  EXPECT_EQ(app->DownloadLinks[1].Language, "de_DE");
  EXPECT_EQ(app->DownloadLinks[1].SHA1, "h");

  const auto* assoc = entry.PatchAssociation.Find("1");
  ASSERT_NE(assoc, nullptr);
  EXPECT_EQ(assoc->ID, 7);
  EXPECT_TRUE(assoc->IsLatest);
  EXPECT_EQ(assoc->V4PID, 9);
  // Negative numbers are valid in the signature list and keep their sign.
  EXPECT_THAT(assoc->V4Signatures, ElementsAre(3029, -4));
  EXPECT_EQ(assoc->PatchID, 3029);
  EXPECT_EQ(assoc->Title, "T");
  EXPECT_EQ(assoc->SchemaVersion, "s");
  EXPECT_EQ(assoc->OSDeny, "o");
  EXPECT_EQ(assoc->ChannelPattern, "^Current$");
  EXPECT_EQ(assoc->Arch, "x64");
  // The two versioned keys fill separate maps. They are given one and two members so that mixing
  // them up would change the sizes.
  EXPECT_EQ(entry.PatchAssociationV1_1.size(), 1u);
  EXPECT_EQ(entry.PatchAssociationV1_2.size(), 2u);
}

// One row of a table of failing documents, shared by the two tests below. The name only labels the
// row when a check fails.
struct FaultCase {
  const char* name;
  std::string json;
  std::string error;  // the whole message, or its start when it ends with "..."
};

// A value of the wrong JSON type fails the whole read; the message names where.
TEST(CatalogueReader, WrongTypesFailTheWholeRead) {
  // The path to the record, ending in a dot so that a field name can be appended. The row for a
  // record that is not an object cuts that dot off again, because there the fault lies in the
  // record itself.
  const std::string sys = R"(at tarvin[0].patch_system_aggregation["k"].)";
  // The expected texts fix the form of the path: list positions count from zero, so the 7 in
  // ["a",7] is os_info[1]; map keys appear quoted in brackets; and a field is spelled as the
  // document spells it, so KB_ID stays in capitals. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer can hold. 1e3 is refused although its value is whole, because the
  // notation itself is not accepted.
  const std::vector<FaultCase> cases = {
      {"string for an integer", SystemDoc(R"("kb_id":"5034441")"), sys + "kb_id: expected an integer, found a string"},
      {"fraction for an integer", SystemDoc(R"("kb_id":1.5)"),
       sys + "kb_id: expected an integer, found the number 1.5 with a fraction or exponent"},
      {"exponent for an integer", SystemDoc(R"("kb_id":1e3)"),
       sys + "kb_id: expected an integer, found the number 1e3 with a fraction or exponent"},
      {"integer beyond 64 bits", SystemDoc(R"("kb_id":9223372036854775808)"),
       sys + "kb_id: expected an integer, found the number 9223372036854775808 outside the 64-bit range"},
      {"boolean for an integer", SystemDoc(R"("kb_id":true)"), sys + "kb_id: expected an integer, found a boolean"},
      {"number for a string", SystemDoc(R"("title":5)"), sys + "title: expected a string, found a number"},
      {"object for a string", SystemDoc(R"("title":{})"), sys + "title: expected a string, found an object"},
      {"string for a list", SystemDoc(R"("os_info":"Windows 10")"), sys + "os_info: expected an array, found a string"},
      {"number in a list of text", SystemDoc(R"("os_info":["a",7])"), sys + "os_info[1]: expected a string, found a number"},
      {"string for the nested link object", SystemDoc(R"("download_link":"https://x")"),
       sys + "download_link: expected an object, found a string"},
      {"wrong type inside the nested link", SystemDoc(R"("download_link":{"sha1":[]})"),
       sys + "download_link.sha1: expected a string, found an array"},
      {"upper-case key takes the field's type", SystemDoc(R"("KB_ID":"x")"), sys + "KB_ID: expected an integer, found a string"},
      {"record that is not an object", R"({"tarvin":[{"patch_system_aggregation":{"k":5}}]})",
       sys.substr(0, sys.size() - 1) + ": expected an object, found a number"},
      {"map that is an array", R"({"tarvin":[{"patch_system_aggregation":[]}]})",
       "at tarvin[0].patch_system_aggregation: expected an object, found an array"},
      {"tarvin that is an object", R"({"tarvin":{}})", "at tarvin: expected an array, found an object"},
      {"entry that is a string", R"({"tarvin":[{},"x"]})", "at tarvin[1]: expected an object, found a string"},
      {"header timestamp as text", R"({"tarvin":[{"header":{"timestamp":"now"}}]})",
       "at tarvin[0].header.timestamp: expected an integer, found a string"},
      {"application id as text", R"({"tarvin":[{"patch_aggregations":{"1":{"_id":"1"}}}]})",
       R"(at tarvin[0].patch_aggregations["1"]._id: expected an integer, found a string)"},
      {"fraction in a list of integers", R"({"tarvin":[{"patch_associations_1.1":{"a":{"v4_signatures":[1,2.5]}}}]})",
       R"(at tarvin[0].patch_associations_1.1["a"].v4_signatures[1]: expected an integer, found the number 2.5 with a fraction or exponent)"},
      {"string for a boolean", R"({"tarvin":[{"patch_associations":{"a":{"is_latest":"true"}}}]})",
       R"(at tarvin[0].patch_associations["a"].is_latest: expected a boolean, found a string)"},
  };
  // A document that is wrongly accepted stops the test, since there is no error to read. A wrong
  // message is only recorded, and the remaining rows still run.
  for (const auto& c : cases) {
    auto file = Decode(c.json);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().text(), c.error) << c.name;
  }
}

// Malformed text anywhere, even under keys nobody reads, fails the read.
TEST(CatalogueReader, MalformedDocumentsFail) {
  // A valid document that some rows cut short, so that the cut is the only thing wrong with them.
  const std::string good = SystemDoc(R"("kb_id":5,"title":"t")");
  // Values under unknown keys are skipped but still checked, so their faults come with a path such
  // as "at x.y". A bad escape in a key has no path, as the key could not be read. A byte-order
  // mark is not skipped and counts as a wrong start. The last row opens 1100 arrays, past the
  // nesting limit of 1024 in its name.
  const std::vector<FaultCase> cases = {
      {"empty", "", "no JSON value found"},
      {"blanks only", " \n\t ", "no JSON value found"},
      {"array at the top", "[]", "the top-level value is not an object but an array"},
      {"string at the top", R"("tarvin")", "the top-level value is not an object but a string"},
      {"null at the top", "null", "the top-level value is not an object but null"},
      {"number at the top", "12", "the top-level value is not an object but a number"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "the top-level value is not an object"},
      {"truncated after the first brace", "{", "..."},
      {"truncated inside a string", good.substr(0, 40), "..."},
      {"truncated before the last brace", good.substr(0, good.size() - 1), "..."},
      {"truncated after a key", R"({"tarvin":)", "..."},
      {"missing comma in an unknown array", R"({"x":[1 2]})", "..."},
      {"bad literal under an unknown key", R"({"x":tru})", "at x: invalid literal tru"},
      {"bad escape under an unknown key", R"({"x":{"y":"\q"}})", "at x.y: invalid escape in string"},
      {"leading zero under an unknown key", R"({"x":01})", "at x: invalid number 01"},
      {"missing value under an unknown key", R"({"x":{"c":}})", "at x.c: expected a value, found '}'"},
      {"missing value for a field", SystemDoc(R"("title":,"kb_id":1)"),
       R"(at tarvin[0].patch_system_aggregation["k"].title: expected a value, found ',')"},
      {"bad escape in a key", R"({"a\x":1})", "invalid escape in string"},
      {"trailing comma", R"({"tarvin":[],})", "..."},
      {"missing colon", R"({"tarvin" []})", "..."},
      {"invalid UTF-8", "{\"x\":\"\xff\"}", "..."},
      {"raw control character in a string", "{\"x\":\"a\x01\"}", "..."},
      {"nesting deeper than 1024", "{\"x\":" + std::string(1100, '[') + std::string(1100, ']') + "}", "..."},
  };
  for (const auto& c : cases) {
    auto file = Decode(c.json);
    ASSERT_FALSE(file) << c.name;
    // A row with exactly "..." asks only for some message and leaves the wording open; other rows
    // must match in full.
    if (c.error == "...") {
      EXPECT_FALSE(file.error().text().empty()) << c.name;
    } else {
      EXPECT_EQ(file.error().text(), c.error) << c.name;
    }
  }
}

// Reading stops at the end of the first complete value. Unlike faults inside that value, nothing
// behind it can fail the read, not even bytes that are invalid UTF-8 or a second document with a
// wrong type.
TEST(CatalogueReader, WhateverFollowsTheFirstValueIsNotRead) {
  const std::string good = SystemDoc(R"("kb_id":5)");
  // The elements are C strings; declaring the loop variable as std::string lets it be appended to
  // the document.
  for (const std::string trailing :
       {" garbage", "}", "]", " {", " {\"tarvin\":5}", " \"unterminated", "\xff\xfe", "\x01", "[[[", "\n\n"}) {
    auto file = Decode(good + trailing);
    ASSERT_TRUE(file) << "trailing " << trailing << ": " << file.error().text();
    EXPECT_EQ(OnlySystemRecord(*file).KBID, 5);
  }
}

// Concerns the names of fields and of the maps themselves. The keys inside a map are data and are
// compared exactly, as the next test shows.
TEST(CatalogueReader, KeysMatchExactlyElseRegardlessOfLetterCase) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t kbid;
    std::string sha1;
  };
  const std::vector<Case> cases = {
      {"all capitals", R"("KB_ID":7,"DOWNLOAD_LINK":{"SHA1":"x"})", 7, "x"},
      {"mixed case", R"("Kb_Id":8,"Download_Link":{"Sha1":"y"})", 8, "y"},
      {"exact key after a case variant: the last wins", R"("KB_ID":1,"kb_id":2)", 2, ""},
      {"case variant after the exact key: the last wins", R"("kb_id":2,"KB_ID":1)", 1, ""},
      {"Kelvin sign folds to k", "\"\xE2\x84\xAA" "b_id\":9", 9, ""},
      {"escaped key", R"("kb\u005fid":10,"download_link":{"\u0053HA1":"z"})", 10, "z"},
      {"near miss is an unknown key", R"("kbid":11,"kb_id ":12)", 0, ""},
  };
  for (const auto& c : cases) {
    auto file = Decode(SystemDoc(c.body));
    ASSERT_TRUE(file) << c.name << ": " << file.error().text();
    const auto& r = OnlySystemRecord(*file);
    EXPECT_EQ(r.KBID, c.kbid) << c.name;
    EXPECT_EQ(r.DownloadLink.SHA1, c.sha1) << c.name;
  }
  // The same rule holds for the outer keys. The record key "k" stays in lower case because
  // OnlySystemRecord looks it up exactly.
  auto upper = Decode(R"({"TARVIN":[{"Patch_System_Aggregation":{"k":{"TITLE":"t"}}}]})");
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ(OnlySystemRecord(*upper).Title, "t");
}

// "K" and "k" are two separate records here, whereas two field names differing only in case would
// be one field. The order is that of the text, not sorted.
TEST(CatalogueReader, MapKeysAreTextAndKeepTheFileOrder) {
  auto file = Decode(R"({"tarvin":[{"patch_system_aggregation":{"z":{},"a":{},"K":{},"k":{},"m":{}}}]})");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_THAT(Keys(file->Tarvin[0].PatchSystemAggregation), ElementsAre("z", "a", "K", "k", "m"));
  EXPECT_EQ(file->Tarvin[0].PatchSystemAggregation.Find("Z"), nullptr);
}

TEST(CatalogueReader, RepeatedKeysKeepTheirLastValue) {
  {
    // Replacement is complete at each level: the second os_info does not append to the first, and
    // the second download_link does not inherit the sha1 of the first.
    auto file = Decode(SystemDoc(
        R"("title":"a","title":"b","os_info":["1","2","3"],"os_info":["4"],)"
        R"("download_link":{"link":"l","sha1":"s"},"download_link":{"link":"m"})"));
    ASSERT_TRUE(file) << file.error().text();
    const auto& r = OnlySystemRecord(*file);
    EXPECT_EQ(r.Title, "b");
    EXPECT_THAT(r.OSInfo, ElementsAre("4"));
    EXPECT_EQ(r.DownloadLink.Link, "m");
    EXPECT_EQ(r.DownloadLink.SHA1, "") << "a repeated object replaces the earlier one whole";
  }
  {
    // A later member of a map replaces the earlier one and takes its position.
    auto file = Decode(R"({"tarvin":[{"patch_system_aggregation":{
        "a":{"kb_id":1},"b":{"kb_id":2},"a":{"kb_id":3}}}]})");
    ASSERT_TRUE(file) << file.error().text();
    const auto& map = file->Tarvin[0].PatchSystemAggregation;
    EXPECT_THAT(Keys(map), ElementsAre("b", "a"));
    // The record under "a" is the one with kb_id 3; the value 1 from its first appearance is gone.
    EXPECT_EQ(map.Find("a")->KBID, 3);
  }
  {
    // The second "tarvin" discards the whole first array instead of merging with it, so only "c"
    // and one empty entry remain.
    auto file = Decode(R"({"tarvin":[{"patch_system_aggregation":{"a":{}},"patch_system_aggregation":{"b":{}}}],
                          "tarvin":[{"patch_system_aggregation":{"c":{}}},{}]})");
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_EQ(file->Tarvin.size(), 2u);
    EXPECT_THAT(Keys(file->Tarvin[0].PatchSystemAggregation), ElementsAre("c"));
    EXPECT_TRUE(file->Tarvin[1].PatchSystemAggregation.empty());
  }
}

// A null counts as absent for a field, but it still takes its place in a list or a map, so
// positions and sizes do not shift.
TEST(CatalogueReader, NullOrAbsentLeavesFieldsEmpty) {
  auto file = Decode(R"({"tarvin":[{"header":null,"patch_system_aggregation":{
      "k":{"_id":null,"kb_id":null,"title":null,"os_info":null,"download_link":null,"architectures":[null,"x"]},
      "n":null,
      "absent":{}}},
      null]})");
  ASSERT_TRUE(file) << file.error().text();
  // The null at the end of the array is counted as an entry, one with empty maps.
  ASSERT_EQ(file->Tarvin.size(), 2u);
  const auto& map = file->Tarvin[0].PatchSystemAggregation;
  const auto& k = *map.Find("k");
  EXPECT_EQ(k.ID, "");
  EXPECT_EQ(k.KBID, 0);
  EXPECT_EQ(k.Title, "");
  EXPECT_TRUE(k.OSInfo.empty());
  EXPECT_EQ(k.DownloadLink.Link, "");
  // A null inside a list of text becomes an empty string; dropping it would move "x" to the front.
  EXPECT_THAT(k.Architectures, ElementsAre("", "x"));
  ASSERT_NE(map.Find("n"), nullptr) << "a null member is an empty record";
  EXPECT_EQ(map.Find("n")->KBID, 0);
  EXPECT_EQ(map.Find("absent")->ID, "");
  EXPECT_TRUE(file->Tarvin[1].PatchSystemAggregation.empty());

  // null after a value leaves the value as it was
  auto repeated = Decode(SystemDoc(R"("kb_id":5,"kb_id":null)"));
  ASSERT_TRUE(repeated);
  // This is the exception to the rule that the last value wins: a later null does not reset the
  // field.
  EXPECT_EQ(OnlySystemRecord(*repeated).KBID, 5);

  // A document without entries is a success with an empty list. Here "tarvin" may be null, while a
  // null in place of the whole document is an error.
  for (const char* json : {"{}", R"({"tarvin":[]})", R"({"tarvin":null})", R"({"other":[1,{"a":null}]})"}) {
    auto empty = Decode(json);
    ASSERT_TRUE(empty) << json << ": " << empty.error().text();
    EXPECT_TRUE(empty->Tarvin.empty()) << json;
  }
}

// Places unknown keys at the top, in an entry, in a record and in the nested link, each beside a
// known key that must still be read after or before them.
TEST(CatalogueReader, UnknownKeysAreIgnoredAtAnyLevel) {
  auto file = Decode(R"({"extra":{"deep":[1,2.5e-3,{"x":null}],"t":true},"tarvin":[{"unknown":[[]],
      "patch_system_aggregation":{"k":{"kb_id":4,"new_field":{"a":[1,"b"]},
      "download_link":{"mirror":"m","link":"l"}}}}]})");
  ASSERT_TRUE(file) << file.error().text();
  const auto& r = OnlySystemRecord(*file);
  EXPECT_EQ(r.KBID, 4);
  EXPECT_EQ(r.DownloadLink.Link, "l");
}

TEST(CatalogueReader, DecodesStringEscapes) {
  // The raw text is what stands between the quotes in the JSON, and the decoded text is the
  // expected UTF-8.
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {R"(plain)", "plain"},
      {R"(q\"b\\s\/b\bf\fn\nr\rt\t)", "q\"b\\s/b\bf\fn\nr\rt\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      // lone surrogates are valid JSON text; they read as U+FFFD
      {R"(a\ud800b)", "a\xEF\xBF\xBD" "b"},
      {R"(\udc00)", "\xEF\xBF\xBD"},
      {R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
  };
  for (const auto& c : cases) {
    auto file = Decode(SystemDoc(R"("title":")" + c.raw + "\""));
    ASSERT_TRUE(file) << c.raw << ": " << file.error().text();
    EXPECT_EQ(OnlySystemRecord(*file).Title, c.decoded) << c.raw;
  }
  // The last of these is a lone backslash. It escapes the quote that should close the title, so
  // the string runs on into the rest of the document and never ends.
  for (const std::string bad : {R"(\u12)", R"(\u12G4)", R"(\x)", R"(\)"}) {
    EXPECT_FALSE(Decode(SystemDoc(R"("title":")" + bad + "\"")) ) << bad;
  }
}

// gtest builds a new fixture object for each test, so every test works with its own dir_.
class CatalogueFiles : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(CatalogueFiles, ReadersKeepOnlyTheirMapsButCheckAll) {
  const auto path = dir_ / "catalogue.json";
  test::WriteFile(path, R"({"tarvin":[{"patch_system_aggregation":{"s":{"kb_id":1}},
      "patch_aggregations":{"1":{"_id":1}},"patch_associations":{"a":{"patch_id":1}},
      "patch_associations_1.1":{"b":{}},"patch_associations_1.2":{"c":{}}}]})");
  // All three readers are given the same file, so differences in the results come from the reader
  // alone. The entry itself stays in place even when its other maps are dropped, which is why
  // Tarvin[0] can be used throughout.
  auto system = readSystemCatalogue(path);
  ASSERT_TRUE(system) << system.error().text();
  EXPECT_EQ(system->Tarvin[0].PatchSystemAggregation.size(), 1u);
  EXPECT_TRUE(system->Tarvin[0].PatchAggregation.empty());
  EXPECT_TRUE(system->Tarvin[0].PatchAssociation.empty());

  auto app = readAppCatalogue(path);
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_TRUE(app->Tarvin[0].PatchSystemAggregation.empty());
  EXPECT_EQ(app->Tarvin[0].PatchAggregation.size(), 1u);

  auto assoc = readAssociationCatalogue(path);
  ASSERT_TRUE(assoc) << assoc.error().text();
  EXPECT_TRUE(assoc->Tarvin[0].PatchAggregation.empty());
  EXPECT_EQ(assoc->Tarvin[0].PatchAssociation.size(), 1u);
  // The association reader treats the plain map and both versioned maps as its own, and fills each
  // separately.
  EXPECT_EQ(assoc->Tarvin[0].PatchAssociationV1_1.size(), 1u);
  EXPECT_EQ(assoc->Tarvin[0].PatchAssociationV1_2.size(), 1u);

  // A type fault in a map the reader drops still fails the read.
  test::WriteFile(path, R"({"tarvin":[{"patch_aggregations":{"1":{"_id":"1"}}}]})");
  auto faulty = readSystemCatalogue(path);
  ASSERT_FALSE(faulty);
  EXPECT_EQ(faulty.error().text(),
            R"(cannot parse JSON: at tarvin[0].patch_aggregations["1"]._id: expected an integer, found a string)");
}

// message() gives only the outermost description, while text() joins it with its causes, separated
// by colons.
TEST_F(CatalogueFiles, ErrorMessagesWrapTheCause) {
  const auto missing = dir_ / "patch_system_aggregation.json";
  // Both readers return the same type, which the braced list needs, and word this failure alike.
  // The association reader has a prefix of its own and is checked separately below.
  for (auto read : {readSystemCatalogue(missing), readAppCatalogue(missing)}) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "cannot open JSON file");
    EXPECT_EQ(read.error().text(), "cannot open JSON file: open " + missing.string() + ": No such file or directory");
  }
  auto assoc = readAssociationCatalogue(missing);
  ASSERT_FALSE(assoc);
  EXPECT_THAT(assoc.error().text(), StartsWith("cannot open patch association JSON file: open "));

  // A directory must be reported as a failure to open, not as a parse error. The cause is matched
  // loosely, by one word.
  auto folder = readSystemCatalogue(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().text(), StartsWith("cannot open JSON file: open "));
  EXPECT_THAT(folder.error().text(), HasSubstr("directory"));

  // An empty file opens without trouble, so the complaint comes from the parse step and carries
  // that step's prefix, which again differs for the association reader.
  const auto empty = dir_ / "empty.json";
  test::WriteFile(empty, "");
  auto read = readSystemCatalogue(empty);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "cannot parse JSON: no JSON value found");
  auto readAssoc = readAssociationCatalogue(empty);
  ASSERT_FALSE(readAssoc);
  EXPECT_EQ(readAssoc.error().text(), "cannot parse patch association JSON: no JSON value found");
}

TEST_F(CatalogueFiles, KeepDecidesPerRecordAndALaterMemberStillReplaces) {
  const auto path = dir_ / "patch_system_aggregation.json";
  test::WriteFile(path, R"({"tarvin":[{"patch_system_aggregation":{
      "a":{"kb_id":1},"b":{"kb_id":2},"c":{"kb_id":1},"b":{"kb_id":3},"c":{"kb_id":2}}}]})");
  std::vector<std::string> seen;
  // The filter sees each member with its key and its fully decoded record, once per appearance and
  // in file order, which is why "b" and "c" are each seen twice. The key is copied because a
  // string_view does not own its text.
  auto file = readSystemCatalogue(path, [&seen](std::string_view key, const OSPatchDetail& record) {
    seen.push_back(std::string(key));
    return record.KBID != 2;
  });
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_THAT(seen, ElementsAre("a", "b", "c", "b", "c"));
  // "c" was kept first, then replaced by a member the filter refuses.
  EXPECT_THAT(Keys(file->Tarvin[0].PatchSystemAggregation), ElementsAre("a", "b"));
  // The first "b" has kb_id 2 and is refused, the second has 3 and is kept. A refusal therefore
  // does not bar a later member with the same key.
  EXPECT_EQ(file->Tarvin[0].PatchSystemAggregation.Find("b")->KBID, 3);
}

// The file is mapped with zero bytes after its end for the parser's read-ahead; sizes

TEST_F(CatalogueFiles, ApplicationAndAssociationKeepsFilterEveryMapAndStillCheckTypes) {
  const auto path = dir_ / "catalogue.json";
  test::WriteFile(path, R"({"tarvin":[{"patch_aggregations":{"1":{"_id":1},"2":{"_id":2}},
      "patch_associations":{"a":{"patch_id":1},"b":{"patch_id":2}},
      "patch_associations_1.1":{"c":{"patch_id":2}},"patch_associations_1.2":{"d":{"patch_id":1}}}]})");
  // This filter decides by the key alone and the next one by the record, so both arguments are
  // shown to arrive.
  auto app = readAppCatalogue(path, [](std::string_view key, const ThirdPartyPatchDetail&) { return key == "2"; });
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_THAT(Keys(app->Tarvin[0].PatchAggregation), ElementsAre("2"));
  // One filter serves all three association maps. With patch_id 1 wanted, "a" passes in the plain
  // map, "c" fails and leaves its map empty, and "d" passes in the last map.
  auto assoc = readAssociationCatalogue(
      path, [](std::string_view, const PatchAssociationDetail& a) { return a.PatchID == 1; });
  ASSERT_TRUE(assoc) << assoc.error().text();
  EXPECT_THAT(Keys(assoc->Tarvin[0].PatchAssociation), ElementsAre("a"));
  EXPECT_TRUE(assoc->Tarvin[0].PatchAssociationV1_1.empty());
  EXPECT_THAT(Keys(assoc->Tarvin[0].PatchAssociationV1_2), ElementsAre("d"));

  // A refused record is decoded all the same, so its type faults still fail the read.
  test::WriteFile(path, R"({"tarvin":[{"patch_aggregations":{"1":{"_id":"1"}},
      "patch_associations":{"a":{"patch_id":"1"}}}]})");
  EXPECT_FALSE(readAppCatalogue(path, [](std::string_view, const ThirdPartyPatchDetail&) { return false; }));
  EXPECT_FALSE(readAssociationCatalogue(path, [](std::string_view, const PatchAssociationDetail&) { return false; }));
}
// around a page boundary must read correctly whatever room is left in the last page.
TEST_F(CatalogueFiles, ReadsFilesEndingAnywhereInAPage) {
  const std::string doc = SystemDoc(R"("kb_id":77)");
  // With pages of 4096 bytes, 4095 leaves one spare byte, 4096 and 8192 leave none, and 4097 puts
  // a single byte on a second page. The two sizes below 8192 leave 63 and 64 spare bytes. No size
  // may be smaller than the document, or the unsigned subtraction below would wrap around.
  for (std::size_t size : {doc.size(), std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                           std::size_t{8192 - 63}, std::size_t{8192 - 64}, std::size_t{8192}}) {
    const auto path = dir_ / fmt::format("size-{}.json", size);
    // Spaces after the document bring the file to the exact size without changing what it says.
    test::WriteFile(path, doc + std::string(size - doc.size(), ' '));
    auto file = readSystemCatalogue(path);
    ASSERT_TRUE(file) << size << ": " << file.error().text();
    EXPECT_EQ(OnlySystemRecord(*file).KBID, 77) << size;
  }
}

// One parser serves reads of files of any size in any order, and a failed read leaves it fit
// for the next; its errors are those of a fresh parser.
TEST_F(CatalogueFiles, OneParserServesSuccessiveReadsOfAnySize) {
  std::string large = R"({"tarvin":[{"patch_aggregations":{)";
  // The doubled braces are fmt's way of writing a literal brace. Each key equals its _id, and the
  // comma goes before every record except the first.
  for (int i = 0; i < 3000; ++i) large += fmt::format(R"({}"{}":{{"_id":{}}})", i > 0 ? "," : "", i, i);
  large += "}}]}";
  const auto largePath = dir_ / "large.json";
  const auto smallPath = dir_ / "small.json";
  const auto brokenPath = dir_ / "broken.json";
  test::WriteFile(largePath, large);
  test::WriteFile(smallPath, R"({"tarvin":[{"patch_associations":{"a":{"patch_id":7}}}]})");
  test::WriteFile(brokenPath, R"({"tarvin":[{"patch_aggregations":{"1":{"_id":"1"}}}]})");
  // Read without a shared parser, this gives the error text that the reused parser has to
  // reproduce.
  const auto fresh = readAppCatalogue(brokenPath);
  ASSERT_FALSE(fresh);

  // The readers receive a pointer, so the parser stays with the caller and must outlive each call.
  // The empty braces passed before it mean no filter, so every record is kept.
  CatalogueParser parser;
  // Each round goes from small to large to broken. The second round is needed to cover a read
  // straight after a failure and a small file after a large one.
  for (int round = 0; round < 2; ++round) {
    auto small = readAssociationCatalogue(smallPath, {}, &parser);
    ASSERT_TRUE(small) << small.error().text();
    EXPECT_EQ(small->Tarvin[0].PatchAssociation.Find("a")->PatchID, 7);
    auto read = readAppCatalogue(largePath, {}, &parser);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->Tarvin[0].PatchAggregation.size(), 3000u);
    EXPECT_EQ(read->Tarvin[0].PatchAggregation.Find("2999")->ID, 2999);
    auto broken = readAppCatalogue(brokenPath, {}, &parser);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), fresh.error().text());
  }
}

TEST_F(CatalogueFiles, ReadsAPipeWhichCannotBeMapped) {
  const auto fifo = dir_ / "catalogue.fifo";
  // Without this check a failed mkfifo would go unnoticed, because the ofstream below would simply
  // create an ordinary file under that name.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Larger than the first buffer, which a pipe of unknown size gets.
  std::string json = R"({"tarvin":[{"patch_system_aggregation":{)";
  for (int i = 0; i < 2000; ++i) {
    json += fmt::format(R"({}"k{}":{{"kb_id":{},"title":"{}"}})", i > 0 ? "," : "", i, i, std::string(40, 'x'));
  }
  json += "}}]}";
  // Guards the premise of the test: 1 << 17 is 131072, and the 2000 records come to roughly
  // 146,000 bytes. Shortening the titles or the loop could drop below it.
  ASSERT_GT(json.size(), 1u << 17);
  // Writing needs its own thread, since opening a pipe blocks until the other end is opened too,
  // and a full pipe blocks the writer until someone reads. The stream closes when the lambda ends,
  // which is how the reader learns that the data is complete.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << json;
  });
  auto file = readSystemCatalogue(fifo);
  // Join before any ASSERT: a failed ASSERT returns from the function, and destroying a thread
  // that is still joinable ends the whole program. The thread also uses json and fifo by
  // reference.
  writer.join();
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->Tarvin[0].PatchSystemAggregation.size(), 2000u);
  // Checks the last record, so the tail of the data must have arrived intact as well as the right
  // number of records.
  EXPECT_EQ(file->Tarvin[0].PatchSystemAggregation.Find("k1999")->KBID, 1999);
}

}  // namespace
}  // namespace pelko
