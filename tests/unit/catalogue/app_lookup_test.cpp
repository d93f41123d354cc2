/*
 * Tests the lookup that matches filter rows against a patch catalogue and an association
 * catalogue. Tables of inputs cover the small helpers and matchAssociation, while the whole lookup
 * runs on JSON texts written to a temporary directory and is judged by the returned records and
 * the log. Exported filters reach records by catalogue key, manual ones by product name; the
 * findings get their titles, signatures and links, then a normalised language, and duplicates are
 * dropped over all filters. PlainLookup repeats these steps as nested loops and gives the expected
 * result for random catalogues, so a change of the rules has to be made there as well.
 */
#include "catalogue/app_lookup.h"

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/catalogue_reader.h"
#include "catalogue/office_products.h"
#include "catalogue/version.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The banner lines of the log, compared character for character. The parentheses matter: with
// braces the initializer-list constructor would win and give the two characters "P" and "=".
const std::string kEquals(80, '=');
const std::string kBangs(80, '!');
const std::string kDashes(60, '-');

// --- the small helpers -------------------------------------------------------------------

TEST(AppLookupHelpersTest, NormalizeName) {
  // Lowering comes before the removal, so "(X64)" goes too, and the marks are cut wherever they
  // stand: "Foo(X64)Bar" closes up to "foobar". A name made only of marks ends up empty, which
  // ManualLayoutNameContainment takes further.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Google Chrome (x64)", "google chrome"},
      {"  Mozilla Firefox 64-bit ", "mozilla firefox"},
      {"7-Zip x86 (x86)", "7-zip"},           // "(x86)" goes before "x86"
      {"Notepad++ 32-bit", "notepad++"},
      {"Foo(X64)Bar", "foobar"},               // lowered first, removed anywhere
      {"x64x86", ""},
      {"Paint.NET", "paint.net"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeName(in), out) << in;
}

TEST(AppLookupHelpersTest, ArchMatch) {
  // The record's list is consulted only when the link has no architecture of its own: the first
  // row matches although the record says "arm". In that case "x86_all" covers 32-bit and 64-bit,
  // "arm_all" covers arm and arm64, and an empty list matches nothing.
  struct Case {
    std::string_view link;
    std::string_view wanted;
    std::vector<std::string> record;
    bool match;
  };
  const Case cases[] = {
      {"64-bit", "64-BIT", {"arm"}, true},          // the link's own word decides, case aside
      {"64-bit", "32-bit", {"x86_all"}, false},
      {"", "32-bit", {"x86_all"}, true},
      {"", "64-bit", {"x86_all"}, true},
      {"", "arm", {"x86_all"}, false},
      {"", "ARM64", {"ARM_ALL"}, true},             // both sides ignore case
      {"", "arm", {"arm_all"}, true},
      {"", "32-bit", {"X86_32"}, true},
      {"", "64-bit", {"x86_32", "x86_64"}, true},   // any entry will do
      {"", "x86_64", {"x86_64"}, false},            // the table maps words, never equal words
      {"", "arm64", {"arm"}, false},
      {"", "64-bit", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archMatch(c.link, c.wanted, c.record), c.match)
        << "link=" << c.link << " wanted=" << c.wanted << " record=" << fmt::format("{}", fmt::join(c.record, ","));
  }
}

TEST(AppLookupHelpersTest, LanguageMatch) {
  // Only the part before the separator is compared, so "en-US" serves "en-GB" and "zh-CN" serves
  // "zh-TW". The fallback stands in for an empty link language; if it has another primary
  // language, as "fr-FR" for "de-DE", there is no match.
  struct Case {
    std::string_view link;
    std::string_view wanted;
    std::string_view fallback;
    bool match;
  };
  const Case cases[] = {
      {"en-US", "en-GB", "", true},   // same primary language
      {"zh-CN", "zh-TW", "", true},
      {"fr_FR", "FR-fr", "", true},   // "_" and case do not count
      {"en", "en-us", "", true},
      {"", "de-DE", "de", true},      // an empty link language is the record's default
      {"", "de-DE", "fr-FR", false},
      {"pt-BR", "es-ES", "", false},
      {"", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(languageMatch(c.link, c.wanted, c.fallback), c.match)
        << "link=" << c.link << " wanted=" << c.wanted << " default=" << c.fallback;
  }
  // normalizeLang gives the lower-case form with a hyphen and completes a bare "EN" to "en-us". It
  // is not normalizeLanguage, tested next, whose result "en-US" is the form that ends up in the
  // records.
  EXPECT_EQ(normalizeLang("EN"), "en-us");
  EXPECT_EQ(normalizeLang("pt_BR"), "pt-br");
}

// The result is a fixed regional form for the known languages, so the region can change: "es-MX"
// becomes "es-ES" and "zh-HK" becomes "zh-CN", while "zh-TW" stays. An unknown language keeps its
// region, put in upper case, and empty or "N/A" input falls back to "en-US".
TEST(AppLookupHelpersTest, NormalizeLanguage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"EN", "en-US"},    {"pt_br", "pt-BR"}, {"es-MX", "es-ES"},  {"xx-yy", "xx-YY"},  {"xx", "xx"},
      {"", "en-US"},      {" N/A ", "en-US"}, {"zh-TW", "zh-TW"},  {"zh-HK", "zh-CN"},  {"de", "de-DE"},
      {"xx-", "xx-"},     {"-yy", "-yy"},     {"xx-yy-zz", "xx-YY-ZZ"},                 {" ja_jp ", "ja-JP"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeLanguage(in), out) << "[" << in << "]";
}

// --- matchAssociation ------------------------------------------------------------------

struct AssociationCase {
  // Shown through SCOPED_TRACE when a case fails; it also states the rule that the case pins down.
  const char* name;
  PatchAssociationDetail association;
  std::string productName;  // of the tested record
  std::string channel;      // of the tested record
  std::string architecture; // of the tested record
  // A false result does not mean that nothing was changed: the title, signature and copies below
  // are checked for failing cases as well.
  bool result;
  std::string title;        // of e afterwards
  std::string signature;    // of e afterwards
  std::vector<std::string> copies;  // signatures of the copies appended to newPatches
};

// The default patch id 7 equals the ID of the tested record in the Cases test, so a case gets past
// the id check unless it passes another id, as the first one does with 8.
PatchAssociationDetail Association(std::vector<std::int64_t> signatures, std::string channel = "",
                                   std::string arch = "", std::int64_t patchID = 7) {
  PatchAssociationDetail a;
  a.PatchID = patchID;
  a.Title = "association title";
  a.V4Signatures = std::move(signatures);
  a.ChannelPattern = std::move(channel);
  a.Arch = std::move(arch);
  return a;
}

// The table shows the order of work: the id is checked first, then the title is set, then the
// signatures are gone through, and only then can the channel or the architecture refuse. That is
// why a refused association still leaves its title, and possibly a signature and copies, behind.
TEST(MatchAssociationTest, Cases) {
  const std::vector<AssociationCase> cases = {
      {"another patch id: false and nothing changes", Association({3}, "", "", 8), "vlc", "", "64-bit", false,
       "record title", "file", {}},
      {"no signatures: title only", Association({}), "vlc", "", "64-bit", true, "association title", "file", {}},
      {"one signature", Association({42}), "vlc", "", "64-bit", true, "association title", "42", {}},
      {"several: the first is taken, the others copied", Association({3, 5, 9}), "vlc", "", "64-bit", true,
       "association title", "3", {"5", "9"}},
      {"Office 2021: 3894 passed over, 3676 at position 1 copied, e keeps its signature", Association({3894, 3676}),
       "microsoft office 2021", "", "64-bit", true, "association title", "file", {"3676"}},
      {"Office 2021 with the single signature 3894: false, the title stays changed", Association({3894}),
       "microsoft office 2021", "", "64-bit", false, "association title", "file", {}},
      {"Office 365 needs its channel pattern", Association({3029}, "^Current$"), "microsoft office 365",
       " Current ", "64-bit", true, "association title", "3029", {}},
      {"Office 365 with another channel: false after the signature is set", Association({3029}, "^Monthly"),
       "microsoft office 365", "Current", "64-bit", false, "association title", "3029", {}},
      {"Office 365 with the pattern 0", Association({3029}, " 0 "), "microsoft office 365", "0", "64-bit",
       false, "association title", "3029", {}},
      {"Office 365 with an empty channel", Association({3029}, ".*"), "microsoft office 365", "  ", "64-bit",
       false, "association title", "3029", {}},
      {"an invalid pattern matches nothing", Association({3029}, "(Current"), "microsoft office 365", "(Current",
       "64-bit", false, "association title", "3029", {}},
      {"patterns are searched anywhere and case counts", Association({3029}, "rent"), "x", "Current", "", true,
       "association title", "3029", {}},
      {"patterns are RE2: a lazy bounded repeat", Association({3029}, "^C.{2,4}?ent$"), "x", "Current", "", true,
       "association title", "3029", {}},
      {"case counts in patterns", Association({3029}, "current"), "x", "Current", "", false, "association title",
       "3029", {}},
      {"a channel only matters for 3029", Association({3242}, "(bad"), "x", "", "", true, "association title",
       "3242", {}},
      {"standard architecture words always pass", Association({1}, "", "x86_32"), "x", "", "64-bit", true,
       "association title", "1", {}},
      {"arm64 passes whatever the record", Association({1}, "", "arm64"), "x", "", "32-bit", true,
       "association title", "1", {}},
      {"another word must equal the record's, case aside", Association({1}, "", "64-Bit"), "x", "", "64-bit", true,
       "association title", "1", {}},
      {"another word that differs: false, changes stay", Association({1, 2}, "", "x64"), "x", "", "64-bit", false,
       "association title", "1", {"2"}},
      {"the standard words are exact", Association({1}, "", "X86_64"), "x", "", "64-bit", false,
       "association title", "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record as it stood before any association. It goes in separately from e, which starts as
    // an equal copy and takes the changes, so the checks below can tell what was changed from
    // "record title" and "file".
    ThirdPartyPatchDetail tested;
    tested.ID = 7;
    tested.Title = "record title";
    tested.Signature = "file";
    tested.ProductName = c.productName;
    tested.Channel = c.channel;
    tested.Architecture = c.architecture;
    ThirdPartyPatchDetail e = tested;
    // Receives one copy of e for each further signature. For {3, 5, 9} e itself takes 3 and two
    // copies with 5 and 9 arrive here, already carrying the association's title.
    std::vector<ThirdPartyPatchDetail> newPatches;
    ChannelPatterns patterns;
    EXPECT_EQ(matchAssociation(c.association, tested, e, newPatches, patterns), c.result);
    EXPECT_EQ(e.Title, c.title);
    EXPECT_EQ(e.Signature, c.signature);
    std::vector<std::string> copies;
    for (const auto& copy : newPatches) {
      copies.push_back(copy.Signature);
      EXPECT_EQ(copy.Title, "association title") << "a copy is of e in its present state";
    }
    EXPECT_EQ(copies, c.copies);
  }
}

// --- the whole lookup ------------------------------------------------------------------

// One line per record, the fields a lookup sets.
std::vector<std::string> Describe(const std::vector<ThirdPartyPatchDetail>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    // Channel, ProductReleaseID, ExcludeApps and the release date are not in this line, so a test
    // that cares about them has to compare them on its own.
    out.push_back(fmt::format("{} sig={} name={} title={} lang={} arch={} link={} sha={} ext={} ver={}", r.ID,
                              r.Signature, r.ProductName, r.Title, r.Language, r.Architecture, r.DownloadLink,
                              r.SHA256, r.Extension, r.LatestVersion));
  }
  return out;
}

// Gives each test its own directory and log capture. Run may be called several times in one test,
// since it writes both catalogue files anew before each lookup.
class AppLookup : public ::testing::Test {
 protected:
  // Writes the two JSON texts under fixed names and passes the paths on; the result is handed back
  // unchecked, so the caller has to assert has_value() before reading it.
  Result<std::vector<ThirdPartyPatchDetail>> Run(std::string_view aggregation, std::string_view associations,
                                                        const std::vector<AppPatchFilter>& filters,
                                                        FilterLayout layout) {
    test::WriteFile(dir_ / "patch_aggregation.json", aggregation);
    test::WriteFile(dir_ / "patch_associations.json", associations);
    return lookUpAppPatches(dir_ / "patch_aggregation.json", dir_ / "patch_associations.json", filters, layout);
  }

  // The debug lines of the log file, without their headers.
  std::vector<std::string> DebugLines() const {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFile(dir_ / "logs" / "PelkoPatchingTool.log"));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("[DEBUG] ");
      // 8 is the length of "[DEBUG] ", so what remains is the bare message, without the header in
      // front of the marker.
      if (at != std::string::npos) lines.push_back(line.substr(at + 8));
    }
    return lines;
  }

  // Has to stay above log_, whose initialiser uses it: members are built in the order of
  // declaration. They are destroyed in reverse, so the capture ends before its directory goes.
  test::TempDir dir_;
  test::LogCapture log_{dir_ / "logs"};
};

// A filter of the exported layout: the ids are catalogue keys separated by "," or ";", and the
// signature is the one the found records will carry. The name plays no part in finding records and
// only shows up in the log.
AppPatchFilter Exported(std::string signature, std::string ids, std::string arch, std::string lang,
                        std::int64_t row, std::string name = "") {
  return AppPatchFilter{.Signature = std::move(signature), .AnalogID = std::move(ids), .Name = std::move(name),
                        .Architecture = std::move(arch), .Language = std::move(lang), .ProductReleaseID = "",
                        .Channel = "", .ExcludeApps = "", .Row = row};
}

// A filter of the manual layout, found by name alone, so signature and ids stay empty. The
// optional arguments come as channel, release id, exclude list, which is not the order of the
// fields; the designated initialisers keep them apart.
AppPatchFilter Manual(std::string name, std::string arch, std::string lang, std::int64_t row,
                      std::string channel = "", std::string prid = "", std::string exclude = "") {
  return AppPatchFilter{.Signature = "", .AnalogID = "", .Name = std::move(name), .Architecture = std::move(arch),
                        .Language = std::move(lang), .ProductReleaseID = std::move(prid),
                        .Channel = std::move(channel), .ExcludeApps = std::move(exclude), .Row = row};
}

// Each record isolates one rule. In 101 the second link has no language and relies on
// language_default; in 102 the link has no architecture and relies on the record's list, and the
// title is empty. 103 has no links at all, 104 only a link of its own outside download_links, and
// the key "105" differs from the _id 9105.
constexpr std::string_view kExportedAggregation = R"({"tarvin":[{"header":{"name":"apps"},"patch_aggregations":{
  "101":{"_id":101,"product_name":"Mozilla Firefox","title":"Firefox 120","latest_version":"120.0",
    "release_date":"11/21/2023","language_default":"en-US","architectures":["x86_all"],"signature":"file",
    "download_links":[
      {"link":"https://dl.example/ff-32-en.exe","architecture":"32-bit","language":"en-US","sha256":"a32en"},
      {"link":"https://dl.example/ff-64-en.exe","architecture":"64-bit","sha256":"a64en"},
      {"link":"https://dl.example/ff-64-fr.exe","architecture":"64-bit","language":"fr_FR","sha256":"a64fr"}]},
  "102":{"_id":102,"product_name":"Firefox ESR","title":"","architectures":["x86_64"],"latest_version":"115.5",
    "download_links":[{"link":"https://dl.example/esr-fr.msi","language":"fr-FR","sha256":"esrfr"}]},
  "103":{"_id":103,"product_name":"No Links","title":"t103"},
  "104":{"_id":104,"product_name":"Microsoft Office C2R","title":"Office","download_link":"https://catalogue/office",
    "sha256":"catsha"},
  "105":{"_id":9105,"product_name":"Keyed Apart","title":"",
    "download_links":[{"link":"https://dl.example/k.exe","architecture":"32-bit","language":"en-US"}]}
}}]})";

// Within one map the first entry for an id decides, even with an empty title. For 102 that is "a",
// so "b" is not looked at, and the search goes on to the 1.1 map, which supplies "ESR from 1.1".
constexpr std::string_view kExportedAssociations = R"({"tarvin":[{
  "patch_associations":{"a":{"patch_id":102,"title":""},"b":{"patch_id":102,"title":"not the first of its map"},
                        "x":{"patch_id":105,"title":"ESR title by key"}},
  "patch_associations_1.1":{"c":{"patch_id":102,"title":"ESR from 1.1"}},
  "patch_associations_1.2":{"d":{"patch_id":101,"title":"never reached: 101 has a title"}}}]})";

// The lists are paired by position: 101 goes with en-US and 102 with fr-FR, while the single
// architecture serves both. For 101 the 32-bit link fails, and the next one fits because its
// missing language counts as the record's en-US. The expected log pins the padding of the labels,
// the dashes between two records and the closing banner.
TEST_F(AppLookup, ExportedLayoutPrintsExactBlocks) {
  auto got = Run(kExportedAggregation, kExportedAssociations,
                 {Exported("77", "101;102", "64-bit", "en-US,fr-FR", 2, "Firefox")}, FilterLayout::Exported);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[INFO] " + kEquals,
                          "[INFO] Row 2 (name=Firefox, architecture=64-bit, language=en-US,fr-FR): found 2 patch(es)",
                          "[INFO] " + kEquals,
                          "[INFO]   Patch ID           : 101", "[INFO]   Signature          : 77",
                          "[INFO]   Product Name       : Mozilla Firefox", "[INFO]   Title              : Firefox 120",
                          "[INFO]   Language           : en-US", "[INFO]   Architecture       : 64-bit",
                          "[INFO]   Download Link      : https://dl.example/ff-64-en.exe",
                          "[INFO]   SHA256             : a64en", "[INFO]   Latest Version     : 120.0",
                          "[INFO]   Release Date       : 11/21/2023", "[INFO]   Channel            : ",
                          "[INFO]   Product Release ID : ", "[INFO]   Exclude Apps       : ",
                          "[INFO] " + kDashes,
                          "[INFO]   Patch ID           : 102", "[INFO]   Signature          : 77",
                          "[INFO]   Product Name       : Firefox ESR", "[INFO]   Title              : ESR from 1.1",
                          "[INFO]   Language           : fr-FR", "[INFO]   Architecture       : 64-bit",
                          "[INFO]   Download Link      : https://dl.example/esr-fr.msi",
                          "[INFO]   SHA256             : esrfr", "[INFO]   Latest Version     : 115.5",
                          "[INFO]   Release Date       : ", "[INFO]   Channel            : ",
                          "[INFO]   Product Release ID : ", "[INFO]   Exclude Apps       : ",
                          "[INFO] " + kEquals, "[INFO] Deduplicated patches. Total unique patch(es) found: 2"));
  EXPECT_EQ(got->size(), 2u);
}

// The rows find 2, 0, 0, 1 and 1 patches. Row 2 finds 101 with fr-FR twice, so the four findings
// come down to three records.
TEST_F(AppLookup, ExportedLayoutCases) {
  // Signature 3029 makes this row an Office 365 one: the record takes the name "microsoft office
  // 365" and keeps the catalogue's own link. The language "n/a" is read as en-US, as the log line
  // for row 5 shows.
  AppPatchFilter office = Exported("3029", "104", "64-bit", "n/a", 5);
  office.Channel = "Current";
  office.ProductReleaseID = "O365ProPlusRetail";
  office.ExcludeApps = "Groove";
  auto got = Run(kExportedAggregation, kExportedAssociations,
                 {
                     // three ids, two languages: the third takes the first language again; de-DE finds no link
                     Exported("77", "101; 102 ;101 ", "64-bit", "fr-FR;de_DE", 2),
                     // a key without links: debug line only; an unknown key: nothing at all
                     Exported("78", "103,999", "64-bit", "en-US", 3),
                     // a signature that is not an Office id is an ordinary product
                     Exported("1234", "103", "64-bit", "", 4),
                     // Office 365: the catalogue's own link, no link needed, the filter's fields
                     office,
                     // the title is searched by the key, which need not be the record's _id
                     Exported("80", "105", "32-bit", "", 9),
                 },
                 FilterLayout::Exported);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(Describe(*got),
              ElementsAre("101 sig=77 name=Mozilla Firefox title=Firefox 120 lang=fr-FR arch=64-bit "
                          "link=https://dl.example/ff-64-fr.exe sha=a64fr ext= ver=120.0",
                          "104 sig=3029 name=microsoft office 365 title=Office lang=en-US arch=64-bit "
                          "link=https://catalogue/office sha=catsha ext= ver=",
                          "9105 sig=80 name=Keyed Apart title=ESR title by key lang=en-US arch=32-bit "
                          "link=https://dl.example/k.exe sha= ext= ver="));
  EXPECT_EQ((*got)[1].Channel, "Current");
  EXPECT_EQ((*got)[1].ProductReleaseID, "O365ProPlusRetail");
  EXPECT_EQ((*got)[1].ExcludeApps, "Groove");
  // The debug line belongs to records that have no links whatever. Id 102 in row 2 has a link,
  // only not for de-DE, and is dropped without a line.
  EXPECT_THAT(DebugLines(), ElementsAre("Row 3, no download links found for AnalogID: 103",
                                        "Row 4, no download links found for AnalogID: 103"));
  // Kept in one variable so that both iterators of each range below come from the same vector.
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, ::testing::Contains(
                         "[INFO] Row 2 (name=, architecture=64-bit, language=fr-FR;de_DE): found 2 patch(es)"));
  EXPECT_THAT(lines, ::testing::Contains("[INFO] Row 5 (name=, architecture=64-bit, language=en-US): found 1 patch(es)"));
  // The block shows each finding; the total counts 101 with fr-FR once.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 6, lines.end()),
              ElementsAre("[INFO] Deduplicated patches. Total unique patch(es) found: 3", "[WARNING] " + kBangs,
                          "[WARNING] No patch found for the following CSV row(s): [3 4]",
                          "[WARNING]   Row 3 (name=, architecture=64-bit, language=en-US)",
                          "[WARNING]   Row 4 (name=, architecture=64-bit, language=en-US)", "[WARNING] " + kBangs));
}

// Records 201 to 205 share the Google and Chrome names and differ in their links: a query after
// the file extension, a .dmg in front of an .exe, no link list, no association, and a macOS query.
// Id 501 occurs three times, twice in the second entry, where the key "502" carries the _id 501 as
// well.
constexpr std::string_view kManualAggregation = R"({"tarvin":[{"patch_aggregations":{
  "201":{"_id":201,"product_name":"Google Chrome","title":"Chrome 120","latest_version":"120.0","signature":"s201",
    "download_links":[{"link":"https://dl.example/chrome64.MSI?token=<marvek_token>","architecture":"64-bit",
                       "language":"en-US","sha256":"c64"}]},
  "202":{"_id":202,"product_name":" GOOGLE ","language_default":"en",
    "download_links":[{"link":"https://dl.example/google.dmg","architecture":"64-bit","sha256":"gdmg"},
                      {"link":"https://dl.example/google.exe","architecture":"64-bit","sha256":"gexe"}]},
  "203":{"_id":203,"product_name":"Google Chrome","download_link":"https://file.example/chrome","sha256":"filesha",
    "extension":"zip","language":"it"},
  "204":{"_id":204,"product_name":"Google Chrome",
    "download_links":[{"link":"https://dl.example/c.exe","architecture":"64-bit","language":"en"}]},
  "205":{"_id":205,"product_name":"Google Chrome","language_default":"en-US","download_links":[
    {"link":"https://dl.example/c.exe","architecture":"32-bit"},
    {"link":"https://dl.example/c?os=osx&x=1","architecture":"64-bit"}]},
  "301":{"_id":301,"product_name":"Microsoft Office C2R","signature":"c2r","latest_version":"16.0",
    "download_links":[{"link":"https://office.example/setup.exe","language":"","sha256":"off"}],
    "architectures":["x86_all"],"language_default":"en-us"},
  "401":{"_id":401,"product_name":"VLC","latest_version":"3.0","architectures":["x86_all"],"language_default":"en-US",
    "download_links":[{"link":"https://v/vlc.7z"},{"link":"https://v/vlc-de.7z","language":"de"}]},
  "402":{"_id":402,"product_name":"VLC media player","latest_version":"3.1","download_links":[]},
  "501":{"_id":501,"product_name":"Notepad++","latest_version":"8.5","download_link":"https://n/8.5"}}},
 {"patch_aggregations":{
  "501":{"_id":501,"product_name":"Notepad++","latest_version":"8.10","download_link":"https://n/8.10"},
  "502":{"_id":501,"product_name":"Notepad++","latest_version":"8.10.0","download_link":"https://n/tie"}}}]})";

// 204 has no association, which is enough to drop it. 402 has two: the first asks for "x64", which
// is neither a standard word nor equal to "64-bit", so the one in the 1.2 map decides. The empty
// signature list for 501 leaves the record's signature as it is.
constexpr std::string_view kManualAssociations = R"({"tarvin":[{"patch_associations":{
    "1":{"patch_id":201,"title":"Chrome assoc","v4_signatures":[11]},
    "2":{"patch_id":203,"title":"Chrome from file"},
    "3":{"patch_id":205,"title":"never used"},
    "4":{"patch_id":301,"title":"Office assoc","v4_signatures":[3894,3676]},
    "5":{"patch_id":401,"title":"VLC assoc","v4_signatures":[3,5]},
    "6":{"patch_id":402,"title":"VLC player","arch":"x64"}},
  "patch_associations_1.2":{
    "7":{"patch_id":402,"title":"VLC player 1.2","arch":"64-BIT"},
    "8":{"patch_id":501,"title":"Notepad++ assoc","v4_signatures":[]}}}]})";

TEST_F(AppLookup, ManualLayoutCases) {
  // records holds lines as Describe writes them and debug the complete debug output; both are
  // compared in order and in full, so an additional message fails the case.
  struct Case {
    const char* name;
    AppPatchFilter filter;
    std::vector<std::string> records;
    std::vector<std::string> debug;
  };
  // Points that are easy to miss: the first link that fits decides, so 202 goes because of its
  // .dmg although an .exe follows, and the extension of 201 is cut before the query and keeps its
  // case. Versions compare number by number, so 8.10 beats 8.5 and ties with 8.10.0. The filter's
  // language replaces the record's own "it" in 203, and en-GB comes out as en-US.
  const std::vector<Case> cases = {
      {"Google Chrome (x64) matches Google Chrome and Google; a .dmg first link drops 202; a record without links "
       "stays as in the file; no association removes 204; a macOS query drops 205",
       Manual("Google Chrome (x64)", "64-bit", "en-GB", 2),
       {"201 sig=11 name=Google Chrome title=Chrome assoc lang=en-US arch=64-bit "
        "link=https://dl.example/chrome64.MSI?token=<marvek_token> sha=c64 ext=MSI ver=120.0",
        "203 sig= name=Google Chrome title=Chrome from file lang=en-US arch=64-bit link=https://file.example/chrome "
        "sha=filesha ext=zip ver="},
       {"No Patch Association found for Patch ID=204", "number of matched patches: 2"}},
      {"Office 2021 takes the C2R record under its own name; 3676 is copied, then the latest-version choice "
       "keeps the first", Manual("Microsoft Office 2021 (x64)", "64-bit", "", 2, "Current", "ProPlus2021Volume", "Groove"),
       {"301 sig=c2r name=microsoft office 2021 title=Office assoc lang=en-US arch=64-bit "
        "link=https://office.example/setup.exe sha=off ext=exe ver=16.0"},
       {"number of matched patches: 2"}},
      {"Office 365 is an ordinary name and finds nothing", Manual("Microsoft Office 365", "64-bit", "en-US", 2),
       {}, {"number of matched patches: 0"}},
      {"Office 2024 finds the C2R record under its own signature, 3894, the association's first",
       Manual("Microsoft Office 2024", "64-bit", "", 2, "Current", "ProPlus2024Volume", ""),
       {"301 sig=3894 name=microsoft office 2024 title=Office assoc lang=en-US arch=64-bit "
        "link=https://office.example/setup.exe sha=off ext=exe ver=16.0"},
       {"number of matched patches: 1"}},
      {"Office 2016: the association names only other releases, each passed over, so the record keeps the "
       "catalogue's signature", Manual("Microsoft Office 2016", "64-bit", "", 2, "Current", "ProPlus2016Volume", ""),
       {"301 sig=c2r name=microsoft office 2016 title=Office assoc lang=en-US arch=64-bit "
        "link=https://office.example/setup.exe sha=off ext=exe ver=16.0"},
       {"number of matched patches: 1"}},
      {"signatures 3 and 5 on one patch: the latest-version choice keeps signature 3", Manual("VLC", "32-bit", "n/a", 2),
       {"401 sig=3 name=VLC title=VLC assoc lang=en-US arch=32-bit link=https://v/vlc.7z sha= ext=7z ver=3.0"},
       {"number of matched patches: 2"}},
      {"with another patch matched, both signature copies stay; the second association of 402 matches by "
       "architecture", Manual("VLC media player (x64)", "64-bit", "en", 2),
       {"401 sig=3 name=VLC title=VLC assoc lang=en-US arch=64-bit link=https://v/vlc.7z sha= ext=7z ver=3.0",
        "402 sig= name=VLC media player title=VLC player 1.2 lang=en-US arch=64-bit link= sha= ext= ver=3.1",
        "401 sig=5 name=VLC title=VLC assoc lang=en-US arch=64-bit link=https://v/vlc.7z sha= ext=7z ver=3.0"},
       {"number of matched patches: 3"}},
      {"one patch in two entries: the higher version wins, a tie keeps the earlier",
       Manual("Notepad++ 8", "64-bit", "pt_br", 2),
       {"501 sig= name=Notepad++ title=Notepad++ assoc lang=pt-BR arch=64-bit link=https://n/8.10 sha= ext= ver=8.10"},
       {"number of matched patches: 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and log for each case, in place of the fixture's, so that the debug lines
    // read below stem from this case alone.
    test::TempDir dir;
    test::LogCapture log(dir / "logs");
    test::WriteFile(dir / "agg.json", kManualAggregation);
    test::WriteFile(dir / "assoc.json", kManualAssociations);
    auto got = lookUpAppPatches(dir / "agg.json", dir / "assoc.json", {c.filter}, FilterLayout::Manual);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_THAT(Describe(*got), ElementsAreArray(c.records));
    std::vector<std::string> debug;
    std::istringstream in(test::ReadFile(dir / "logs" / "PelkoPatchingTool.log"));
    for (std::string line; std::getline(in, line);) {
      if (const auto at = line.find("[DEBUG] "); at != std::string::npos) debug.push_back(line.substr(at + 8));
    }
    EXPECT_THAT(debug, ElementsAreArray(c.debug));
    // Some cases expect no record, and then there is no first element to look at.
    if (!c.records.empty()) {
      EXPECT_EQ((*got)[0].Channel, c.filter.Channel);
    }
  }
}

TEST_F(AppLookup, ManualLayoutDeduplicatesAcrossFiltersAndListsTheMissing) {
  // Each "VLC" row first yields signatures 3 and 5 for patch 401 and then keeps 3, as all its
  // findings have one id. "en" and "en-US" both become en-US before duplicates are compared, so
  // row 5 adds nothing; row 6 picks the German link and stays.
  auto got = Run(kManualAggregation, kManualAssociations,
                 {Manual("VLC", "64-bit", "en-US", 2), Manual("Unknown", "64-bit", "", 3),
                  Manual("VLC", "64-bit", "en", 5), Manual("VLC", "64-bit", "de-DE", 6),
                  Manual("Nothing either", "arm", "fr", 8)},
                 FilterLayout::Manual);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Rows 2 and 5 give the same ID, signature, architecture and language; row 6 differs by language.
  EXPECT_THAT(Describe(*got),
              ElementsAre("401 sig=3 name=VLC title=VLC assoc lang=en-US arch=64-bit link=https://v/vlc.7z sha= ext=7z "
                          "ver=3.0",
                          "401 sig=3 name=VLC title=VLC assoc lang=de-DE arch=64-bit link=https://v/vlc-de.7z sha= ext=7z "
                          "ver=3.0"));
  const auto lines = log_.Lines();
  // The seven lines take in the banner that closes the last block. Row 3 had an empty language and
  // is reported with en-US, the value the lookup works with.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 7, lines.end()),
              ElementsAre("[INFO] " + kEquals, "[INFO] Deduplicated patches. Total unique patch(es) found: 2",
                          "[WARNING] " + kBangs, "[WARNING] No patch found for the following CSV row(s): [3 8]",
                          "[WARNING]   Row 3 (name=Unknown, architecture=64-bit, language=en-US)",
                          "[WARNING]   Row 8 (name=Nothing either, architecture=arm, language=fr)",
                          "[WARNING] " + kBangs));
}

// Records without download links that every filter's association keeps, so that what a
// manual filter finds is exactly the records its name reaches.
constexpr std::string_view kNamesAggregation = R"json({"tarvin":[{"patch_aggregations":{
  "601":{"_id":601,"product_name":"Google Chrome"},
  "602":{"_id":602,"product_name":" GOOGLE "},
  "603":{"_id":603,"product_name":"Chrome"},
  "604":{"_id":604,"product_name":"le Ch"},
  "605":{"_id":605,"product_name":"google  chrome"},
  "606":{"_id":606,"product_name":""},
  "607":{"_id":607,"product_name":"abab"},
  "608":{"_id":608,"product_name":"bab"},
  "609":{"_id":609,"product_name":"Google Chrome Beta"},
  "610":{"_id":610,"product_name":"   "},
  "611":{"_id":611,"product_name":"Chrome (x64)"},
  "612":{"_id":612,"product_name":"\u00c9clair"},
  "613":{"_id":613,"product_name":"Microsoft Office C2R"},
  "614":{"_id":614,"product_name":"AAAA"}}}]})json";

// One association for each of the 14 records. They carry no signatures, channel pattern or
// architecture, so they refuse nothing and add no copies; a record without one would be dropped,
// as 204 is in ManualLayoutCases.
constexpr std::string_view kNamesAssociations = R"({"tarvin":[{"patch_associations":{
  "1":{"patch_id":601},"2":{"patch_id":602},"3":{"patch_id":603},"4":{"patch_id":604},"5":{"patch_id":605},
  "6":{"patch_id":606},"7":{"patch_id":607},"8":{"patch_id":608},"9":{"patch_id":609},"10":{"patch_id":610},
  "11":{"patch_id":611},"12":{"patch_id":612},"13":{"patch_id":613},"14":{"patch_id":614}}}]})";

// Keeps the order of the records, so comparing the ids also checks that findings come in catalogue
// order.
std::vector<std::int64_t> IDs(const std::vector<ThirdPartyPatchDetail>& records) {
  std::vector<std::int64_t> ids;
  for (const auto& r : records) ids.push_back(r.ID);
  return ids;
}

// A record matches a manual filter when its product name, trimmed and lowered, is part of
// the normalised filter name.
TEST_F(AppLookup, ManualLayoutNameContainment) {
  struct Case {
    const char* name;
    std::string filterName;
    std::vector<std::int64_t> ids;
  };
  // Containment goes by characters, not by words: "le ch" is found in "google chrome" across the
  // blank. 611 is not found by "Google Chrome (x64)" because only the filter name loses its
  // "(x64)". The \xc3\x89 literals are split in two since a hex escape takes in all hex digits
  // that follow, and the next letter, C or c, would be one of them.
  const std::vector<Case> cases = {
      {"equal, at the start, at the end, inside; an empty or blank product name is part of every name",
       "Google Chrome (x64)", {601, 602, 603, 604, 606, 610}},
      {"the filter name is trimmed, lowered and loses its architecture marks; the product name keeps its own",
       "  CHROME (x64) ", {603, 606, 610}},
      {"a product name longer than the filter name", "Google", {602, 606, 610}},
      {"blanks inside either name count", "Google  Chrome", {602, 603, 605, 606, 610}},
      {"overlapping repeats", "ababab", {606, 607, 608, 610}},
      {"no product name contained but the empty ones", "Firefox", {606, 610}},
      {"a filter name that normalises to nothing", " x64 ", {606, 610}},
      {"letter case is ASCII only: an upper-case \xc3\x89 stays", "\xc3\x89" "CLAIR", {606, 610, 612}},
      {"and a lower-case \xc3\xa9 is another letter", "\xc3\xa9" "clair", {606, 610}},
      {"an Office filter finds the click-to-run records, not the empty names", "Microsoft Office 2021 (x64)",
       {613}},
      {"the click-to-run record is an ordinary product to an ordinary filter", "Microsoft Office C2R Updates",
       {606, 610, 613}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the same catalogues again for each case; only the filter name changes.
    auto got = Run(kNamesAggregation, kNamesAssociations, {Manual(c.filterName, "64-bit", "en-US", 2)},
                   FilterLayout::Manual);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(IDs(*got), c.ids);
  }
}

// A hand-edited cell of half a megabyte is looked up like any other name, in time that
// grows with its length (the benchmark measures that; here only the result counts).
TEST_F(AppLookup, ManualLayoutLongFilterName) {
  // 262144 letters, then 15 characters with the Chrome name, then twice 131072 more, 524303 in
  // all. After lowering, the run of A contains "aaaa", the repeated "ab" contains "abab" and
  // "bab", and the middle gives the Chrome names.
  std::string name(std::size_t{1} << 18, 'A');
  name += " Google Chrome ";
  for (int i = 0; i < (1 << 16); ++i) name += "ab";
  for (int i = 0; i < (1 << 17); ++i) name += static_cast<char>('a' + i % 26);
  auto got = Run(kNamesAggregation, kNamesAssociations, {Manual(name, "64-bit", "en-US", 2)}, FilterLayout::Manual);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Absent are the names with something between or after the words: 605 with its two blanks, 609
  // with "beta" and 611 with its mark, besides 612 and 613. Each id appears once, however often
  // its name occurs in the long text.
  EXPECT_THAT(IDs(*got), ElementsAre(601, 602, 603, 604, 606, 607, 608, 610, 614));
}

TEST_F(AppLookup, RowNumbersFallBackToListPosition) {
  // Row 0 stands for no row number. The first filter of the list is then reported as row 2, the
  // second would be row 3.
  auto got = Run(kManualAggregation, kManualAssociations, {Manual("Unknown", "64-bit", "", 0)}, FilterLayout::Manual);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(log_.Lines(), ::testing::Contains("[WARNING] No patch found for the following CSV row(s): [2]"));
}

TEST_F(AppLookup, EmptyCataloguesFindNothing) {
  // A null map and an association text without any entries both count as empty catalogues. An
  // association file without content is different: ErrorsInReadingOrder expects a parse error for
  // it.
  auto got = Run(R"({"tarvin":[{"patch_aggregations":null}]})", "{}", {Manual("VLC", "64-bit", "", 2)},
                 FilterLayout::Manual);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(*got, IsEmpty());
}

// --- the indexes against a plain walk ----------------------------------------------------

// The lookup as written out step by step, walking every record and every association for
// every filter: the oracle for the name index and the association index.
std::vector<ThirdPartyPatchDetail> PlainLookup(const CatalogueFile& aggregation, const CatalogueFile& associations,
                                               const std::vector<AppPatchFilter>& filters, FilterLayout layout) {
  // The order of the three maps is a rule of the lookup: the first title that is not empty, or the
  // first association that accepts, wins. The pointers refer into the entry, which has to outlive
  // them.
  auto maps = [](const TarvinEntryPatchSystem& entry) {
    return std::array<const CatalogueMap<PatchAssociationDetail>*, 3>{
        &entry.PatchAssociation, &entry.PatchAssociationV1_1, &entry.PatchAssociationV1_2};
  };
  // Cuts at "," and ";" alike and drops empty pieces; the added comma flushes the last one. Blanks
  // are kept, so "101; 102 ;101 " gives "101", " 102 " and "101 ", and the ids are trimmed where
  // they are used.
  auto split = [](const std::string& cell) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : cell + ",") {
      if (c == ',' || c == ';') {
        if (!piece.empty()) pieces.push_back(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    return pieces;
  };
  // Returns the first link, in file order, that fits both architecture and language. The pointer
  // leads into the record passed in, so that must be the catalogue's record or one that lives as
  // long.
  auto chooseLink = [](const ThirdPartyPatchDetail& r, const std::string& arch, const std::string& lang) {
    for (const auto& dl : r.DownloadLinks) {
      if (archMatch(dl.Architecture, arch, r.Architectures) && languageMatch(dl.Language, lang, r.LanguageDefault)) {
        return &dl;
      }
    }
    // The cast gives both returns the same type, without which the lambda's return type could not
    // be deduced.
    return static_cast<const DownloadLink*>(nullptr);
  };
  std::vector<ThirdPartyPatchDetail> all;
  ChannelPatterns patterns;
  // Taken by value because the language is replaced below; the caller's filters stay as they are.
  for (AppPatchFilter f : filters) {
    if (f.Language.empty() || f.Language == "n/a" || f.Language == "N/A") f.Language = "en-US";
    std::vector<ThirdPartyPatchDetail> matched;
    if (layout == FilterLayout::Exported) {
      // Three independent lists that may differ in length; the ids set the number of steps and the
      // other two are repeated as needed.
      const auto ids = split(f.AnalogID), arches = split(f.Architecture), langs = split(f.Language);
      for (const auto& entry : aggregation.Tarvin) {
        for (std::size_t j = 0; j < ids.size(); ++j) {
          const std::string a(text::TrimSpace(ids[j]));
          // Looked up by the key of the map, not by the record's _id. An id present in both
          // entries yields a record from each.
          const auto* r = entry.PatchAggregation.Find(a);
          if (r == nullptr) continue;
          ThirdPartyPatchDetail c = *r;
          c.Signature = f.Signature;
          c.Architecture = f.Architecture;
          c.Language = f.Language;
          // The associations are searched by the key as a number too, so the key "105" finds
          // patch_id 105 although its record says 9105. A key that is not a number becomes 0.
          const std::int64_t k = text::ParseInt(a).value_or(0);
          for (const auto& e : associations.Tarvin) {
            bool done = false;
            for (const auto* m : maps(e)) {
              for (const auto& [key, assoc] : *m) {
                if (assoc.PatchID == k) {
                  c.Title = assoc.Title;
                  break;
                }
              }
              // Tested only after a whole map, so an association in the very first map can replace
              // a title the record already has. If none is there, the record's own title ends the
              // search at this point.
              if (!c.Title.empty()) {
                done = true;
                break;
              }
            }
            if (done) break;
          }
          // The remainder starts a short list again: with three ids and two languages, the third
          // id has j = 2 and 2 % 2 = 0, the first language. An empty list leaves the filter's cell
          // in place.
          if (!arches.empty()) c.Architecture = arches[j % arches.size()];
          if (!langs.empty()) c.Language = langs[j % langs.size()];
          // The check on the whole cell above does not see "n/a" as one piece of a list, so each
          // chosen piece is checked again, here without regard to case.
          if (c.Language.empty() || text::EqualsIgnoreCase(c.Language, "n/a")) c.Language = "en-US";
          c.Channel = f.Channel;
          // Decided by the signature. Such a record is kept without choosing a link and retains
          // the catalogue's DownloadLink and SHA256, so this has to come before the link choice,
          // which would drop a record without a link list.
          if (auto name = officeNameOfID(c.Signature)) {
            c.ProductName = *name;
            matched.push_back(c);
            continue;
          }
          // No fitting link means no finding in this layout. Extension is not set here, in
          // contrast to the manual branch.
          if (const auto* dl = chooseLink(*r, c.Architecture, c.Language)) {
            c.DownloadLink = dl->Link;
            c.SHA256 = dl->SHA256;
            matched.push_back(c);
          }
        }
      }
    } else {
      const std::string name = normalizeName(f.Name);
      const bool office = isOfficeFilterName(name);
      for (const auto& entry : aggregation.Tarvin) {
        for (const auto& [key, r] : entry.PatchAggregation) {
          const std::string product = text::AsciiLowered(text::TrimSpace(r.ProductName));
          // An empty product name is found at position 0 of any name, so it matches each ordinary
          // filter. An Office filter ignores containment altogether and takes only the
          // click-to-run products.
          if (office ? !isOfficeCatalogueProduct(r.ProductName) : name.find(product) == std::string::npos) continue;
          ThirdPartyPatchDetail c = r;
          c.Architecture = f.Architecture;
          c.Language = f.Language;
          c.Channel = f.Channel;
          if (office) c.ProductName = name;
          // In this layout a record without links is kept with the link, hash and extension the
          // catalogue gives it; the exported branch drops it unless it is an Office one.
          if (r.DownloadLinks.empty()) {
            matched.push_back(c);
            continue;
          }
          const auto* dl = chooseLink(r, f.Architecture, f.Language);
          // A first fitting link to a .dmg drops the record; later links are not tried. Testing
          // for ".dmg" is enough here, as the generated links end in ".exe" or ".dmg" and have no
          // query.
          if (dl == nullptr || dl->Link.find(".dmg") != std::string::npos) continue;
          c.DownloadLink = dl->Link;
          c.Extension = dl->Link.substr(dl->Link.rfind('.') + 1);  // the generated links end in ".exe"
          c.SHA256 = dl->SHA256;
          matched.push_back(c);
        }
      }
      // Collected apart from matched: the copies are not tested against the associations
      // themselves, and appending them at once would move the elements while matched[pos] is in
      // use.
      std::vector<ThirdPartyPatchDetail> newPatches;
      for (std::size_t pos = 0; pos < matched.size();) {
        // A copy, since matchAssociation alters matched[pos] even when it returns false. Later
        // associations must still be tested against the record as it was found.
        const ThirdPartyPatchDetail tested = matched[pos];
        bool kept = false;
        for (const auto& e : associations.Tarvin) {
          for (const auto* m : maps(e)) {
            for (const auto& [key, assoc] : *m) {
              // kept is tested first, so nothing is called after the first acceptance and the
              // accepted title and signature stay. Changes made by associations that refused
              // before it remain unless overwritten.
              if (!kept && matchAssociation(assoc, tested, matched[pos], newPatches, patterns)) kept = true;
            }
          }
        }
        if (kept) {
          ++pos;
        } else {
          // The next record moves to pos, so pos must not advance. Copies already placed in
          // newPatches stay even if their record is removed.
          matched.erase(matched.begin() + static_cast<std::ptrdiff_t>(pos));
        }
      }
      // The copies follow all the original records, which is why 401 with signature 5 comes after
      // 402 in ManualLayoutCases.
      matched.insert(matched.end(), newPatches.begin(), newPatches.end());
      // The choice by version applies only if all findings are the same patch; a single other id
      // keeps the whole list, signature copies included.
      if (matched.size() > 1 &&
          std::all_of(matched.begin(), matched.end(), [&](const auto& r) { return r.ID == matched[0].ID; })) {
        std::size_t best = 0;
        for (std::size_t k = 0; k < matched.size(); ++k) {
          // Only a strictly higher version takes over, so a tie keeps the earlier record. Two
          // signature copies of one patch have equal versions, and the first one remains.
          if (Compare(NewVersion(matched[k].LatestVersion),
                             NewVersion(matched[best].LatestVersion)) == 1) {
            best = k;
          }
        }
        matched = {matched[best]};
      }
    }
    for (auto& r : matched) {
      // Done after the links are chosen, which uses the language as the filter gave it, and before
      // the duplicates are compared, so that "en" and "en-US" count as one.
      r.Language = normalizeLanguage(r.Language);
      all.push_back(r);
    }
  }
  std::vector<ThirdPartyPatchDetail> unique;
  std::set<std::string> seen;
  for (const auto& r : all) {
    // The first record with a given ID, signature, architecture and language stays, in the order
    // of finding. The separator keeps neighbouring fields from running together, as ID 1 with
    // signature 23 and ID 12 with signature 3 would.
    if (seen.insert(fmt::format("{}|{}|{}|{}", r.ID, r.Signature, r.Architecture, r.Language)).second) {
      unique.push_back(r);
    }
  }
  return unique;
}

// Random catalogues over a few short product names, ids and words, so that names contain
// one another, ids repeat across entries and maps, and Office rules come into play.
TEST(AppLookupIndexTest, SameResultsAsAPlainWalk) {
  // The fixed seed makes a failing round come back on the next run of the same build. One more or
  // one fewer call of rng shifts everything generated after it.
  std::mt19937 rng(1103);
  // The list must not be empty, as the remainder by its size would then be undefined.
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> products = {"", "a", "ab", "b ab", "Microsoft Office C2R", "abc", " AB "};
  const std::vector<std::string> arches = {"", "32-bit", "64-bit", "arm64"};
  const std::vector<std::string> langs = {"", "en-US", "de", "fr_FR", "n/a"};
  const std::vector<std::string> recordArches = {"x86_all", "x86_64", "arm_all", "x86_32"};
  // The doubled empty word makes two of five associations free of an architecture, so that enough
  // of them accept.
  const std::vector<std::string> assocArches = {"", "", "x86_64", "64-bit", "x64"};
  // "(bad" is not a valid pattern and "0" is the one that refuses; both matter only together with
  // signature 3029.
  const std::vector<std::string> patterns = {"", "0", "^Current$", "Cur", "(bad"};
  const std::vector<std::int64_t> signatures = {3, 5, 3029, 3676, 3894, 3242};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::string agg = R"({"tarvin":[)";
    for (int e = 0; e < 2; ++e) {
      agg += std::string(e ? "," : "") + R"({"patch_aggregations":{)";
      for (int k = 0; k < 8; ++k) {
        // Eight keys drawn from ten numbers repeat within an entry and between the two. Both
        // lookups get their data from the same kind of file, so the comparison covers the indexes
        // and not how a repeated key is read.
        const int id = static_cast<int>(rng() % 10);
        std::string links;
        for (int l = static_cast<int>(rng() % 3); l > 0; --l) {
          links += fmt::format(R"({}{{"link":"https://x/{}{}","architecture":"{}","language":"{}","sha256":"s{}"}})",
                               links.empty() ? "" : ",", id, rng() % 5 == 0 ? ".dmg" : ".exe", pick(arches),
                               pick(langs), l);
        }
        // About a quarter of the records have an _id one above their key, which shows up a lookup
        // that confuses the two. Minor versions run from 0 to 11, so that 1.10 against 1.9 tells
        // numeric comparison from textual.
        agg += fmt::format(
            R"({}"{}":{{"_id":{},"product_name":"{}","title":"{}","latest_version":"{}.{}","architectures":["{}"],)"
            R"("language_default":"{}","download_links":[{}]}})",
            k ? "," : "", id, id + (rng() % 4 == 0 ? 1 : 0), pick(products), rng() % 2 ? "own" : "", rng() % 3,
            rng() % 12, pick(recordArches), pick(langs), links);
      }
      agg += "}}";
    }
    agg += "]}";
    std::string assoc = R"({"tarvin":[)";
    for (int e = 0; e < 2; ++e) {
      assoc += e ? ",{" : "{";
      const char* names[] = {"patch_associations", "patch_associations_1.1", "patch_associations_1.2"};
      for (int m = 0; m < 3; ++m) {
        assoc += fmt::format(R"({}"{}":{{)", m ? "," : "", names[m]);
        for (int k = 0; k < 6; ++k) {
          std::string sigs;
          for (int s = static_cast<int>(rng() % 4); s > 0; --s) sigs += fmt::format("{}{}", sigs.empty() ? "" : ",", signatures[rng() % signatures.size()]);
          // Patch ids run from 0 to 10, one beyond the keys, because an _id can be 10. About a
          // third of the titles are empty, which sends the title search on to the next map.
          assoc += fmt::format(R"({}"{}":{{"patch_id":{},"title":"{}","v4_signatures":[{}],"channel_pattern":"{}","arch":"{}"}})",
                               k ? "," : "", k, rng() % 11, rng() % 3 ? fmt::format("t{}-{}-{}", e, m, k) : "", sigs,
                               pick(patterns), pick(assocArches));
        }
        assoc += "}";
      }
      assoc += "}";
    }
    assoc += "]}";

    const std::vector<std::string> names = {"ab", "b ab (x64)", "Microsoft Office 2021", "abc", "zz", "Microsoft Office 365"};
    std::vector<AppPatchFilter> manual;
    std::vector<AppPatchFilter> exported;
    for (int i = 0; i < 4; ++i) {
      manual.push_back(Manual(pick(names), pick(arches), pick(langs), i + 2, rng() % 2 ? "Current" : ""));
      // A third of the filters carry the Office signature 3029 and skip the link choice. The id 10
      // is not a key of any record, so unknown ids occur as well, and both separators are used.
      exported.push_back(Exported(rng() % 3 ? "77" : "3029", fmt::format("{};{},{}", rng() % 11, rng() % 11, rng() % 11),
                                  pick(arches) + ";" + pick(arches), pick(langs) + "," + pick(langs), i + 2));
    }

    test::TempDir dir;
    test::LogCapture log(dir / "logs");
    test::WriteFile(dir / "agg.json", agg);
    test::WriteFile(dir / "assoc.json", assoc);
    // Read here for PlainLookup only; lookUpAppPatches opens the same two files itself.
    auto aggregation = readAppCatalogue(dir / "agg.json");
    auto associations = readAssociationCatalogue(dir / "assoc.json");
    ASSERT_TRUE(aggregation && associations);
    for (auto [layout, filters] : {std::pair{FilterLayout::Manual, manual}, std::pair{FilterLayout::Exported, exported}}) {
      auto got = lookUpAppPatches(dir / "agg.json", dir / "assoc.json", filters, layout);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // Compared in the form Describe gives, so order and the fields it prints count; a difference
      // in Channel would not be noticed here.
      EXPECT_EQ(Describe(*got), Describe(PlainLookup(*aggregation, *associations, filters, layout)))
          << (layout == FilterLayout::Manual ? "manual" : "exported");
    }
  }
}

struct ReadErrorCase {
  const char* name;
  const char* aggregation;   // nullptr: no file
  const char* associations;  // nullptr: no file
  std::string start;         // the error text starts with this, followed by a cause
};

// Both files are opened before either is decoded. Two cases carry two faults at once to show which
// is reported: broken aggregation text with no association file gives the open error, and a wrong
// _id with broken associations gives the error of the aggregation.
TEST(AppLookupReadTest, ErrorsInReadingOrder) {
  const std::vector<ReadErrorCase> cases = {
      {"no aggregation", nullptr, "{}", "cannot open JSON file: open "},
      {"no association file is found before the aggregation is decoded", "{not json", nullptr,
       "cannot open patch association JSON file: open "},
      {"an _id given as a string", R"({"tarvin":[{"patch_aggregations":{"1":{"_id":"1"}}}]})", "{not json",
       "cannot parse JSON: "},
      {"malformed associations", R"({"tarvin":[]})", R"({"tarvin":[{"patch_associations":{"a":{"patch_id":1.5}}}]})",
       "cannot parse patch association JSON: "},
      {"an empty association file", "{}", "", "cannot parse patch association JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LogCapture log(dir / "logs");
    // A null pointer leaves the file out, whereas an empty string writes an empty file; the last
    // case depends on that difference.
    if (c.aggregation) test::WriteFile(dir / "patch_aggregation.json", c.aggregation);
    if (c.associations) test::WriteFile(dir / "patch_associations.json", c.associations);
    auto got = lookUpAppPatches(dir / "patch_aggregation.json", dir / "patch_associations.json",
                                {Manual("x", "64-bit", "", 2)}, FilterLayout::Manual);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with(c.start)) << got.error().text();
    // starts_with alone would accept a message that ends after the fixed part.
    EXPECT_GT(got.error().text().size(), c.start.size()) << "the cause is missing";
    EXPECT_EQ(log.Console(), "") << "nothing is printed when a read fails";
  }
}

}  // namespace
}  // namespace pelko
