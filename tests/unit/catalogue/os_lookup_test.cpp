/*
 * Tests the search for operating system patches: lookUpOSPatches reads a JSON catalogue, selects
 * the records that fit each filter and returns them without duplicates while logging a report. The
 * fixture writes the catalogue to a temporary directory and captures the log, so most lookup tests
 * check both the returned records and the printed lines. The tests after them take the steps of a
 * match one at a time: normalising names, then architecture, operating system and KB number. The
 * last test joins the two levels by comparing the lookup with those matching functions applied to
 * every pair of filter and record.
 */
#include "catalogue/os_lookup.h"

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/catalogue_reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Rules of the expected report: equals signs around a row's heading and before the total,
// exclamation marks around the summary of missing rows, and the shorter dashes between two records
// of one row.
const std::string kEquals = std::string(80, '=');
const std::string kBangs = std::string(80, '!');
const std::string kDashes = std::string(60, '-');

// A filter of the manual layout selects by KB number, system and architecture, so its AnalogID
// stays empty. Row is the line number to print, with 0 for none.
OSPatchFilter Manual(std::int64_t kb, std::int64_t os, std::string arch, std::string tag, std::int64_t row) {
  return OSPatchFilter{.AnalogID = "", .KBID = kb, .OSID = os, .Architecture = std::move(arch), .Tag = std::move(tag), .Row = row};
}

// A filter of the exported layout selects by id alone. Its KB number still appears in the printed
// heading.
OSPatchFilter Exported(std::string id, std::int64_t kb, std::string tag, std::int64_t row) {
  return OSPatchFilter{.AnalogID = std::move(id), .KBID = kb, .OSID = 0, .Architecture = "", .Tag = std::move(tag), .Row = row};
}

// Keeps order and repeats, so comparing the result also checks the order in which records are
// returned.
std::vector<std::string> IDs(const std::vector<OSPatchDetail>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.ID);
  return ids;
}

class OSLookup : public ::testing::Test {
 protected:
  // Each call writes to the same path, so a test that needs two catalogues has to finish with the
  // first before it asks for the second.
  std::filesystem::path Catalogue(std::string_view json) {
    const auto path = dir_ / "patch_system_aggregation.json";
    test::WriteFile(path, json);
    return path;
  }

  // Must stay above log_, whose initialiser uses it. Members are destroyed in reverse order, so
  // the capture is gone before the directory is.
  test::TempDir dir_;
  test::LogCapture log_{dir_ / "logs"};
};

// For KB 5034441, system 80 and x86_64, each record tests one thing. id-1 fits in every respect;
// id-2 fails because its architecture list holds only x86_32, whatever its title says; id-3 is for
// another system. id-4 has a different KB number but is taken through the digits in its link, the
// X64 in its title and its empty system list, which rules nothing out.
constexpr const char* kManualCatalogue = R"({"tarvin":[{"patch_system_aggregation":{
  "id-1":{"_id":"id-1","kb_id":5034441,"product_name":"Windows Server 2022",
    "title":"2024-01 Cumulative Update for Microsoft server operating system version 21H2 for x64-based Systems",
    "release_date":"01/09/2024","architectures":["x86_64"],"vendor":"Microsoft","category":"Security Updates",
    "tag":"from-catalogue",
    "os_info":["Microsoft Windows Server 2022 Standard Edition","Windows Server 2022 Datacenter"],
    "download_link":{"link":"https://dl.example/windows10.0-kb5034441-x64.msu","architecture":"x64","sha1":"a1b2"}},
  "id-2":{"_id":"id-2","kb_id":5034441,"title":"Update for x64-based Systems","architectures":["x86_32"],
    "os_info":["Windows Server 2022"]},
  "id-3":{"_id":"id-3","kb_id":5034441,"title":"Update for x64-based Systems","os_info":["Windows 10 Version 21H2"]},
  "id-4":{"_id":"id-4","kb_id":1111111,"title":"Servicing stack X64","os_info":[],
    "download_link":{"link":"https://dl.example/ssu-kb5034441.msu"}}}}]})";

TEST_F(OSLookup, ManualLayoutPrintsABlockPerFilterTheTotalAndTheMissingRows) {
  // Rows 3 and 4 of the filter file were skipped by the reader: the real rows are printed.
  const std::vector<OSPatchFilter> filters = {Manual(5034441, 80, "x86_64", "t1", 2),
                                              Manual(9999999, 0, "x86_64", "t2", 5)};
  auto found = lookUpOSPatches(Catalogue(kManualCatalogue), filters, FilterLayout::Manual);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_THAT(IDs(*found), ElementsAre("id-1", "id-4"));
  // The filter's tag replaces the one from the catalogue: id-1 came with from-catalogue.
  EXPECT_EQ((*found)[0].Tag, "t1");
  EXPECT_EQ((*found)[1].Tag, "t1");
  EXPECT_EQ((*found)[0].KBID, 5034441) << "nothing but the tag changes";
  EXPECT_EQ((*found)[0].DownloadLink.SHA1, "a1b2");

  // The whole log is compared, so an added or reordered line fails the test. Arch comes from the
  // download link's entry and not from the architectures list, which is why id-4 prints it empty.
  // Row 5 finds nothing, so the rule that ends its heading is directly followed by the one that
  // opens the total.
  EXPECT_THAT(log_.Lines(), ElementsAreArray(std::vector<std::string>{
      "[INFO] " + kEquals,
      "[INFO] Row 2 (id=, kb_id=5034441): found 2 patch(es)",
      "[INFO] " + kEquals,
      "[INFO]   Patch ID     : id-1",
      "[INFO]   KB ID        : 5034441",
      "[INFO]   Arch         : x64",
      "[INFO]   Product Name : Windows Server 2022",
      "[INFO]   Title        : 2024-01 Cumulative Update for Microsoft server operating system version 21H2 for x64-based Systems",
      "[INFO]   Download Link: https://dl.example/windows10.0-kb5034441-x64.msu",
      "[INFO]   SHA1         : a1b2",
      "[INFO]   Vendor       : Microsoft",
      "[INFO]   OS Info      : Microsoft Windows Server 2022 Standard Edition, Windows Server 2022 Datacenter",
      "[INFO]   Category     : Security Updates",
      "[INFO]   Release Date : 01/09/2024",
      "[INFO]   Tag          : t1",
      "[INFO] " + kDashes,
      "[INFO]   Patch ID     : id-4",
      "[INFO]   KB ID        : 1111111",
      "[INFO]   Arch         : ",
      "[INFO]   Product Name : ",
      "[INFO]   Title        : Servicing stack X64",
      "[INFO]   Download Link: https://dl.example/ssu-kb5034441.msu",
      "[INFO]   SHA1         : ",
      "[INFO]   Vendor       : ",
      "[INFO]   OS Info      : ",
      "[INFO]   Category     : ",
      "[INFO]   Release Date : ",
      "[INFO]   Tag          : t1",
      "[INFO] " + kEquals,
      "[INFO] Row 5 (id=, kb_id=9999999): found 0 patch(es)",
      "[INFO] " + kEquals,
      "[INFO] " + kEquals,
      "[INFO] Deduplicated patches. Total unique patch(es) found: 2",
      "[WARNING] " + kBangs,
      "[WARNING] No patch found for the following CSV row(s): [5]",
      "[WARNING] Summary of missing patches:",
      "[WARNING]   Row 5:",
      "[WARNING]     AnalogID   : ",
      "[WARNING]     KBID       : 9999999",
      "[WARNING]     OSID       : 0",
      "[WARNING]     Architecture: x86_64",
      "[WARNING] " + kBangs,
  }));
}

// Filters are matched against the keys of the map, byte for byte. The record stored under UUID-C
// has the _id uuid-c, yet the filter uuid-c does not find it.
TEST_F(OSLookup, ExportedLayoutFindsRecordsByMapKeyInEveryEntry) {
  const auto path = Catalogue(R"({"tarvin":[
    {"patch_system_aggregation":{"uuid-a":{"_id":"uuid-a","kb_id":1,"title":"first"}}},
    {"patch_system_aggregation":{"uuid-b":{"_id":"uuid-b","kb_id":2},
                                 "uuid-a":{"_id":"uuid-a","kb_id":1,"title":"second"},
                                 "UUID-C":{"_id":"uuid-c"}}}]})");
  // The exported layout makes no other test: KB number and architecture are ignored.
  const std::vector<OSPatchFilter> filters = {Exported("uuid-a", 999, "x", 2), Exported("uuid-c", 3, "y", 3),
                                              Exported("uuid-b", 2, "z", 4)};
  auto found = lookUpOSPatches(path, filters, FilterLayout::Exported);
  ASSERT_TRUE(found) << found.error().text();
  // uuid-a stands in two entries. Both records are counted and printed for row 2, but only the one
  // from the earlier entry is returned, so the total is 2 although three records were printed.
  ASSERT_THAT(IDs(*found), ElementsAre("uuid-a", "uuid-b"));
  EXPECT_EQ((*found)[0].Title, "first");
  EXPECT_EQ((*found)[0].Tag, "x");
  EXPECT_EQ((*found)[1].Tag, "z");

  // The lines expected for one record; fields that the catalogue above leaves out are printed with
  // an empty value.
  auto block = [](const std::string& id, std::int64_t kb, const std::string& title, const std::string& tag) {
    return std::vector<std::string>{
        "[INFO]   Patch ID     : " + id, fmt::format("[INFO]   KB ID        : {}", kb),
        "[INFO]   Arch         : ", "[INFO]   Product Name : ", "[INFO]   Title        : " + title,
        "[INFO]   Download Link: ", "[INFO]   SHA1         : ", "[INFO]   Vendor       : ",
        "[INFO]   OS Info      : ", "[INFO]   Category     : ", "[INFO]   Release Date : ",
        "[INFO]   Tag          : " + tag};
  };
  std::vector<std::string> want = {"[INFO] " + kEquals, "[INFO] Row 2 (id=uuid-a, kb_id=999): found 2 patch(es)",
                                   "[INFO] " + kEquals};
  for (const auto& line : block("uuid-a", 1, "first", "x")) want.push_back(line);
  want.push_back("[INFO] " + kDashes);
  for (const auto& line : block("uuid-a", 1, "second", "x")) want.push_back(line);
  // A braced list in a range-for needs elements of one type, so the plain literals are wrapped in
  // std::string to match the concatenated ones.
  for (const auto& line : {"[INFO] " + kEquals, std::string("[INFO] Row 3 (id=uuid-c, kb_id=3): found 0 patch(es)"),
                           "[INFO] " + kEquals, "[INFO] " + kEquals,
                           std::string("[INFO] Row 4 (id=uuid-b, kb_id=2): found 1 patch(es)"), "[INFO] " + kEquals}) {
    want.push_back(line);
  }
  for (const auto& line : block("uuid-b", 2, "", "z")) want.push_back(line);
  for (const auto& line : {"[INFO] " + kEquals,
                           std::string("[INFO] Deduplicated patches. Total unique patch(es) found: 2"),
                           "[WARNING] " + kBangs,
                           std::string("[WARNING] No patch found for the following CSV row(s): [3]"),
                           std::string("[WARNING] Summary of missing patches:"), std::string("[WARNING]   Row 3:"),
                           std::string("[WARNING]     AnalogID   : uuid-c"), std::string("[WARNING]     KBID       : 3"),
                           std::string("[WARNING]     OSID       : 0"), std::string("[WARNING]     Architecture: "),
                           "[WARNING] " + kBangs}) {
    want.push_back(line);
  }
  EXPECT_THAT(log_.Lines(), ElementsAreArray(want));
}

// The count in a row's heading is taken before duplicates are dropped: row 3 reports three patches
// though only id-3 is new. Results are ordered by the filter that found them first, so id-3 comes
// last even though it precedes id-4 in the catalogue.
TEST_F(OSLookup, ARecordFoundTwiceIsReturnedOnceWithTheEarlierFiltersTag) {
  const std::vector<OSPatchFilter> filters = {Manual(5034441, 80, "x86_64", "first", 2),
                                              Manual(5034441, 0, "x86_64", "second", 3)};
  auto found = lookUpOSPatches(Catalogue(kManualCatalogue), filters, FilterLayout::Manual);
  ASSERT_TRUE(found) << found.error().text();
  // Filter 2 has no OS id, so it also takes id-3; id-1 and id-4 come once, tagged "first".
  ASSERT_THAT(IDs(*found), ElementsAre("id-1", "id-4", "id-3"));
  EXPECT_EQ((*found)[0].Tag, "first");
  EXPECT_EQ((*found)[1].Tag, "first");
  EXPECT_EQ((*found)[2].Tag, "second");
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, ::testing::Contains("[INFO] Row 3 (id=, kb_id=5034441): found 3 patch(es)"));
  EXPECT_THAT(lines, ::testing::Contains("[INFO]   Tag          : second"));
  // Every filter found something, so no warning follows and the total is the last line.
  EXPECT_EQ(lines.back(), "[INFO] Deduplicated patches. Total unique patch(es) found: 3");
}

// A Row of 0 means that no number is known. The three filters at positions 0, 1 and 2 are then
// printed as rows 2, 3 and 4, both in the headings and in the list of missing rows.
TEST_F(OSLookup, WithoutRowNumbersTheListPositionPlusTwoIsPrinted) {
  const std::vector<OSPatchFilter> filters = {Manual(5034441, 0, "x86_64", "", 0), Manual(42, 0, "x86_64", "", 0),
                                              Manual(1111111, 0, "x86_64", "", 0)};
  // Mode 2 has to give the manual layout here: the filters carry no id, and row 4 finds id-4
  // through its KB number.
  auto found = lookUpOSPatches(Catalogue(kManualCatalogue), filters, filterLayoutFromMode(2));
  ASSERT_TRUE(found) << found.error().text();
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, ::testing::Contains("[INFO] Row 4 (id=, kb_id=1111111): found 1 patch(es)"));
  EXPECT_THAT(lines, ::testing::Contains("[WARNING] No patch found for the following CSV row(s): [3]"));
  EXPECT_THAT(lines, ::testing::Contains("[WARNING]   Row 3:"));
}

// A catalogue without entries is a success with an empty result, not an error. The missing rows
// are listed with a blank between them, as in [2 7].
TEST_F(OSLookup, NothingFoundStillPrintsEveryBlockTheZeroTotalAndAllMissingRows) {
  const std::vector<OSPatchFilter> filters = {Manual(1, 0, "x86_64", "", 2), Manual(2, 0, "amd64", "", 7)};
  auto found = lookUpOSPatches(Catalogue(R"({"tarvin":[]})"), filters, FilterLayout::Manual);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_THAT(*found, IsEmpty());
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, ::testing::Contains("[INFO] Deduplicated patches. Total unique patch(es) found: 0"));
  EXPECT_THAT(lines, ::testing::Contains("[WARNING] No patch found for the following CSV row(s): [2 7]"));
  EXPECT_THAT(lines, ::testing::Contains("[WARNING]     Architecture: amd64"));
}

// The catalogue has to be read completely before the first heading is logged. Both failures, a
// file that is absent and a kb_id given as a string instead of a number, must leave the log empty.
TEST_F(OSLookup, AnUnreadableCatalogueFailsBeforeAnythingIsPrinted) {
  const std::vector<OSPatchFilter> filters = {Manual(5034441, 0, "x86_64", "", 2)};
  auto missing = lookUpOSPatches(dir_ / "absent.json", filters, FilterLayout::Manual);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("cannot open JSON file: "));

  auto wrongType = lookUpOSPatches(Catalogue(R"({"tarvin":[{"patch_system_aggregation":{"k":{"kb_id":"1"}}}]})"),
                                   filters, FilterLayout::Manual);
  ASSERT_FALSE(wrongType);
  EXPECT_THAT(wrongType.error().text(), StartsWith("cannot parse JSON: "));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// The first record under k fits KB 5, but the second takes its place and has KB 6. A search that
// selects while it reads must therefore withdraw the earlier match. This holds within one entry;
// the same key in two entries stands for two records.
TEST_F(OSLookup, ALaterRecordUnderTheSameKeyReplacesAnEarlierMatch) {
  const auto path = Catalogue(R"({"tarvin":[{"patch_system_aggregation":{
      "k":{"_id":"old","kb_id":5,"architectures":["x86_64"]},
      "k":{"_id":"new","kb_id":6,"architectures":["x86_64"]}}}]})");
  auto found = lookUpOSPatches(path, {Manual(5, 0, "x86_64", "", 2)}, FilterLayout::Manual);
  ASSERT_TRUE(found);
  EXPECT_THAT(*found, IsEmpty());
  auto exported = lookUpOSPatches(path, {Exported("k", 0, "", 2)}, FilterLayout::Exported);
  ASSERT_TRUE(exported);
  EXPECT_THAT(IDs(*exported), ElementsAre("new"));
}

TEST(OSNormalize, MakesNamesOfOneSystemCompareAlike) {
  // Case, maker and edition words go, and 21H2 turns into 2022, so that a server named by either
  // compares alike. Blanks are handled in a single pass over pairs: of three blanks the first two
  // become one and the third stays, which leaves two. Likewise, removing datacenter from the
  // middle of datadatacentercenter leaves a new datacenter standing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Windows Server 2022 Datacenter", "windows server 2022"},
      {"Microsoft Windows Server 2022 Standard Edition", "windows server 2022"},
      {"Windows 10 Version 21H2", "windows 10 version 2022"},
      {"Windows 2022 21h2", "windows 2022 2022"},
      {"Windows Server 2025 Datacenter", "windows server 2025"},
      {"Windows  Server   2019", "windows server  2019"},  // pairs halved in one pass
      {"  Windows 11\t\n", "windows 11"},
      {"\xC2\xA0Windows 7\xE3\x80\x80", "windows 7"},  // Unicode blanks at the ends
      {"Microsoft Server operating system", "server"},
      {"datadatacentercenter", "datacenter"},  // a removal does not make a new match
      {"Microsoft Datacenter", ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(normalize(name), want) << name;
}

TEST(OSTests, ArchitectureTest) {
  struct Case {
    std::vector<std::string> architectures;
    std::string title;
    std::string filter;
    bool match;
  };
  // A record with an architecture list is judged by that list alone, with case respected. Without
  // one, the title is searched for the usual spellings of the architecture and case no longer
  // matters, so X86_64 fails on a list holding x86_64 but fits a title with x64. A filter value
  // outside the known ones, such as amd64 or the empty string, fits no title here.
  const std::vector<Case> cases = {
      {{"x86_64"}, "", "x86_64", true},
      {{"x86_64"}, "for x64-based Systems", "X86_64", false},  // the list is compared exactly
      {{"arm64", "x86_64"}, "", "arm64", true},
      {{"x86_32"}, "x64", "x86_64", false},  // a list makes the title irrelevant
      {{}, "Update for x64-based Systems", "X86_64", true},
      {{}, "Update (64-bit)", "x86_64", true},
      {{}, "Update for ARM64-based Systems", "arm64", true},
      {{}, "Update for aarch64", "ARM64", true},
      {{}, "Update for x86-based Systems", "x86_32", true},
      {{}, "Update (32-Bit)", "x86_32", true},
      {{}, "Update for x64-based Systems", "x86_32", false},
      {{}, "Update for x64-based Systems", "amd64", false},
      {{}, "Update for x64-based Systems", "", false},
  };
  for (const auto& c : cases) {
    OSPatchDetail record;
    record.Architectures = c.architectures;
    record.Title = c.title;
    EXPECT_EQ(archMatch(record, c.filter), c.match) << c.title << " / " << c.filter;
  }
}

TEST(OSTests, OperatingSystemTest) {
  struct Case {
    std::int64_t osID;
    std::vector<std::string> osInfo;
    std::string title;
    bool match;
  };
  // An id of 0 or an empty system list lets the record through. Otherwise the filter's name and an
  // entry, once normalised, fit if either contains the other. Windows Server 21H2 becomes windows
  // server 2022, which is how it fits id 80. An id without a name can still match through a title
  // that speaks of the Microsoft server operating system.
  const std::vector<Case> cases = {
      {0, {"Windows XP"}, "", true},
      {80, {}, "", true},
      {80, {"Windows 11", "Microsoft Windows Server 2022 Standard Edition"}, "", true},
      {80, {"Windows Server 21H2"}, "", true},
      {59, {"Windows 10 Version 21H2"}, "", true},   // "windows 10" is contained in the entry
      {60, {"Windows 10 Version 21H2"}, "", false},  // "windows 10 pro" is not
      {63, {"Windows Server 2016 Essentials"}, "", true},
      {83, {"Windows Server 2019"}, "", true},
      {83, {"Windows Server 2025 Datacenter"}, "", false},
      {999, {"Windows 10"}, "", false},
      {999, {"Windows 10"}, "Microsoft Server Operating System update", true},
      {1, {"Windows 8", "Microsoft Datacenter"}, "", true},  // an entry normalised to nothing is in every name
      {999, {"Microsoft Datacenter"}, "", false},            // but an unknown id has no name to hold it
      {30, {"Windows 8"}, "", false},
      // The ends of the id table and the id with two names: a filter's id stands for its first name.
      {1, {"Windows XP Professional"}, "", true},
      {46, {"Windows 8 Busines"}, "", true},
      {85, {"Windows Server 2025"}, "", true},
      {84, {"Windows Server 2022"}, "", false},
      {86, {"Windows Server 2025"}, "", false},
  };
  for (const auto& c : cases) {
    OSPatchDetail record;
    record.OSInfo = c.osInfo;
    record.Title = c.title;
    OSPatchFilter filter{.AnalogID = "", .KBID = 0, .OSID = c.osID, .Architecture = "", .Tag = "", .Row = 0};
    EXPECT_EQ(osMatch(filter, record), c.match) << c.osID << " / " << ::testing::PrintToString(c.osInfo);
  }
}

TEST(OSTests, KBTest) {
  struct Case {
    std::int64_t filterKB;
    std::int64_t recordKB;
    std::string link;
    bool match;
  };
  // Either the numbers are equal or the filter's number, written in decimal, occurs somewhere in
  // the link. Zero is no wildcard: it fits v10.msu because of the digit 0 and fails on v1.msu. A
  // negative number is searched with its sign, so -7 is found in a-7.msu.
  const std::vector<Case> cases = {
      {5034441, 5034441, "", true},
      {5034441, 0, "https://x/windows10.0-kb5034441-x64.msu", true},
      {503, 0, "https://x/kb5034441.msu", true},  // any occurrence of the digits counts
      {5034441, 1, "https://x/kb5034440.msu", false},
      {0, 0, "", true},
      {0, 5, "https://x/v10.msu", true},
      {0, 5, "https://x/v1.msu", false},
      {-7, 5, "https://x/a-7.msu", true},
  };
  for (const auto& c : cases) {
    OSPatchDetail record;
    record.KBID = c.recordKB;
    record.DownloadLink.Link = c.link;
    OSPatchFilter filter{.AnalogID = "", .KBID = c.filterKB, .OSID = 0, .Architecture = "", .Tag = "", .Row = 0};
    EXPECT_EQ(kbMatch(filter, record), c.match) << c.filterKB << " / " << c.link;
  }
}

// The lookup selects records in one pass with an index of the filters' KB numbers; on
// random catalogues it must find exactly what testing every filter on every record finds.
TEST_F(OSLookup, OnePassSelectionFindsWhatTestingEveryPairFinds) {
  // The seed is fixed, but the standard leaves open how distributions draw and in which order
  // arguments are evaluated. Another library may build other catalogues, so the expected ids are
  // computed below and not written down.
  std::mt19937 rng(4242);
  // The result is a copy, as auto drops the reference; that matters for the temporary list passed
  // in for the link separators. The list must not be empty, or size() - 1 would wrap around.
  auto pick = [&rng](const auto& items) { return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)]; };
  // Chosen to collide: 503 is the start of 5034441, 5034440 differs from it in the last digit, and
  // 0, 7 and -3 are short enough to turn up in links by chance.
  const std::vector<std::int64_t> kbs = {0, 7, 42, 503, 5034441, 5034440, -3};
  const std::vector<std::string> archs = {"x86_64", "X86_64", "arm64", "x86_32", "amd64"};
  const std::vector<std::string> titles = {"for x64-based Systems", "ARM64 update", "x86 fix", "Microsoft server operating system", "plain"};
  const std::vector<std::string> osNames = {"Windows 10 Version 21H2", "Windows Server 2022 Datacenter", "Windows Server 2019",
                                            "Windows Server 2025 Datacenter", "Windows 10 Pro", "Microsoft"};
  const std::vector<std::int64_t> osIDs = {0, 59, 60, 80, 83, 999};
  std::size_t totalFound = 0;
  for (int round = 0; round < 40; ++round) {
    std::string json = R"({"tarvin":[)";
    for (int e = 0; e < 2; ++e) {
      json += std::string(e > 0 ? "," : "") + R"({"patch_system_aggregation":{)";
      for (int n = 0; n < 60; ++n) {
        std::string link = "https://x/";
        for (int d = std::uniform_int_distribution<int>(0, 3)(rng); d > 0; --d) {
          link += std::to_string(std::uniform_int_distribution<int>(0, 99999999)(rng) % (d == 1 ? 10000000 : 1000)) + pick(std::vector<std::string>{"-", "kb", "/", "-3"});
        }
        // Both lists are left open here; the closing bracket stands in the format string below.
        // With no items the list is empty, and the title decides the architecture.
        std::string arches = "[";
        for (int a = std::uniform_int_distribution<int>(0, 2)(rng); a > 0; --a) arches += "\"" + pick(archs) + "\"" + (a > 1 ? "," : "");
        std::string os = "[";
        for (int o = std::uniform_int_distribution<int>(0, 2)(rng); o > 0; --o) os += "\"" + pick(osNames) + "\"" + (o > 1 ? "," : "");
        // Keys repeat now and then: the later record replaces the earlier.
        const int key = std::uniform_int_distribution<int>(0, 70)(rng);
        // The _id is made from the entry and the record number, so it is unique within a round and
        // tells which of two records under the same key has survived. Doubled braces are fmt's way
        // of writing a single one.
        json += fmt::format(R"({}"key-{}":{{"_id":"id-{}-{}","kb_id":{},"title":"{}","architectures":{}],"os_info":{}],"download_link":{{"link":"{}"}}}})",
                            n > 0 ? "," : "", key, e, n, pick(kbs), pick(titles), arches, os, link);
      }
      json += "}}";
    }
    json += "]}";
    std::vector<OSPatchFilter> filters;
    for (int f = 0; f < 12; ++f) filters.push_back(Manual(pick(kbs), pick(osIDs), pick(archs), "", f + 2));
    const auto path = Catalogue(json);

    // The reference reads the complete catalogue first, so keys that repeat are already settled
    // when the matching functions see the records.
    auto full = readSystemCatalogue(path);
    ASSERT_TRUE(full) << full.error().text();
    std::vector<std::string> want;
    std::unordered_set<std::string> seen;
    for (const auto& filter : filters) {
      for (const auto& entry : full->Tarvin) {
        for (const auto& [key, record] : entry.PatchSystemAggregation) {
          // The insertion must come last. The conditions before it cut the evaluation short, so an
          // id is marked as seen only once a filter has taken its record; otherwise a record
          // refused by the first filter would be lost to the later ones.
          if (kbMatch(filter, record) && archMatch(record, filter.Architecture) && osMatch(filter, record) &&
              seen.insert(record.ID).second) {
            want.push_back(record.ID);
          }
        }
      }
    }
    auto found = lookUpOSPatches(path, filters, FilterLayout::Manual);
    ASSERT_TRUE(found) << found.error().text();
    // Order counts as well: by filter, then by entry, then in the order of the entry's map.
    ASSERT_EQ(IDs(*found), want) << "round " << round;
    totalFound += want.size();
  }
  // Enough matches that the comparison means something.
  EXPECT_GT(totalFound, 400u);
}

}  // namespace
}  // namespace pelko
