/*
 * Checks readAppPatchFilters on small CSV files written to a temporary directory, in both the
 * manual and the exported layout. Tables of readable files go through RunRowCases, which compares
 * the filters as text from Describe, the console lines, and the row numbers of kept and skipped
 * records. Errors that reject the file as a whole have a table of their own, which also demands
 * that nothing is printed. Each table case gets a fresh directory and log capture, so it sees
 * neither the file nor the output of the case before.
 */
#include "filters/app_filters.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

constexpr FilterLayout kManual = FilterLayout::Manual;
constexpr FilterLayout kExported = FilterLayout::Exported;

// One line per filter with every field between brackets, so blanks kept "as written" show.
std::vector<std::string> Describe(const std::vector<AppPatchFilter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) {
    // The labels and their order are repeated in the expected strings below, so a change to this
    // format means changing the tables with it.
    out.push_back(fmt::format("row={} sig=[{}] ids=[{}] name=[{}] arch=[{}] lang=[{}] prid=[{}] ch=[{}] ex=[{}]",
                              f.Row, f.Signature, f.AnalogID, f.Name, f.Architecture, f.Language,
                              f.ProductReleaseID, f.Channel, f.ExcludeApps));
  }
  return out;
}

// One file and what reading it must yield. An empty console list means that nothing may be
// printed, not that the output goes unchecked, because the runner compares the whole list.
struct RowCase {
  const char* name;
  FilterLayout layout;
  std::string content;
  std::vector<std::string> filters;  // as Describe writes them
  std::vector<std::string> console;  // the whole console output, in order
};

// Only for files that can be read: an error returned for one case stops the loop at the ASSERT,
// and the cases after it are not tried. Files that must fail belong in WholeFileErrors.
void RunRowCases(const std::vector<RowCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Has to exist before the read, because the lines compared below are the ones printed during
    // it.
    test::LogCapture log(dir / "logs");
    test::WriteFile(dir / "filters.csv", c.content);

    std::vector<SkippedRow> skipped;
    auto got = readAppPatchFilters(dir / "filters.csv", c.layout, &skipped);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(Describe(*got), c.filters);
    EXPECT_EQ(log.Lines(), c.console);
    // Every record after the header is accounted for once: taken as a filter or listed as
    // skipped, silent skips included.
    std::vector<std::int64_t> rows;
    for (const auto& f : *got) rows.push_back(f.Row);
    for (const auto& row : skipped) {
      rows.push_back(row.Row);
      // For a row skipped without a console line the reason is the only trace left, so it may not
      // be empty.
      EXPECT_FALSE(row.Reason.empty()) << row.Row;
    }
    // Kept and skipped rows come from two lists; sorting brings them back into file order.
    std::sort(rows.begin(), rows.end());
    // The header is row 1, so index 0 must hold 2. Kept rows 2 and 4 with skipped row 3 sort to 2,
    // 3, 4; a gap or a repeat breaks the sequence.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], static_cast<std::int64_t>(i) + 2);
  }
}

const std::string kOfficeWarning =
    "Office product requires both 'product_release_id', 'channel' and 'exclude_apps' to be non-empty";

TEST(ReadAppPatchFiltersTest, ManualLayoutRows) {
  RunRowCases({
      {"header names lowered; cells kept exactly as written; non-Office rows drop release id and channel",
       kManual,
       "NAME,Architecture,Language,Product_Release_ID,CHANNEL,notes\n"
       " Google Chrome , 64-bit ,en-US,O365ProPlusRetail,Current,x\n",
       {"row=2 sig=[] ids=[] name=[ Google Chrome ] arch=[ 64-bit ] lang=[en-US] prid=[] ch=[] ex=[]"},
       {}},
      {"Office row with an empty channel is skipped; the next non-Office row needs none", kManual,
       "name,architecture,language,product_release_id,channel,exclude_apps\n"
       "Microsoft Office 2021,64-bit,en-US,ProPlus2021Volume,,Groove\n"
       "Mozilla Firefox,64-bit,fr-FR,,,Teams\n",
       {"row=3 sig=[] ids=[] name=[Mozilla Firefox] arch=[64-bit] lang=[fr-FR] prid=[] ch=[] ex=[Teams]"},
       {"[WARNING] Skipping row 2, " + kOfficeWarning}},
      {"blanks fill an Office field; any name containing office counts, in any case", kManual,
       "name,architecture,language,product_release_id,channel,exclude_apps\n"
       "LibreOFFICE,64-bit,en-US,x, , \n",
       {"row=2 sig=[] ids=[] name=[LibreOFFICE] arch=[64-bit] lang=[en-US] prid=[x] ch=[ ] ex=[ ]"},
       {}},
      {"Office row without the optional columns is skipped", kManual,
       "name,architecture,language\nMicrosoft Office 365,64-bit,en-US\nNotepad++,32-bit,\n",
       {"row=3 sig=[] ids=[] name=[Notepad++] arch=[32-bit] lang=[] prid=[] ch=[] ex=[]"},
       {"[WARNING] Skipping row 2, " + kOfficeWarning}},
      {"identical rows are both kept; a later column of the same name wins; row numbers count records",
       kManual,
       "name,architecture,language,Language\n\n7-Zip,64-bit,xx,en-US\r\n\r\n7-Zip,64-bit,xx,en-US\n",
       {"row=2 sig=[] ids=[] name=[7-Zip] arch=[64-bit] lang=[en-US] prid=[] ch=[] ex=[]",
        "row=3 sig=[] ids=[] name=[7-Zip] arch=[64-bit] lang=[en-US] prid=[] ch=[] ex=[]"},
       {}},
      {"header alone gives no filters and no line", kManual, "name,architecture,language\n", {}, {}},
      {"byte-order mark before the header", kManual, "\xEF\xBB\xBFname,architecture,language\nVLC,64-bit,de\n",
       {"row=2 sig=[] ids=[] name=[VLC] arch=[64-bit] lang=[de] prid=[] ch=[] ex=[]"}, {}},
  });
}

// Titles in the exact spelling and letter case that this layout asks for. Only Analog ID,
// Signature, Architecture and Language are required; a case below leaves the other five out.
const std::string kExportedHeader =
    "Analog ID,Version,Signature,Architecture,Language,Name,Channels,Product Release IDs,Excluded Apps\n";

// Printed by the exported layout after its last row, even when nothing was kept; the manual layout
// has no such line. The number counts kept filters, so three rows with one duplicate give 2.
std::string ClosingLine(int count) {
  return fmt::format("[INFO] Removed duplicates, unsupported auto patch, total {} unique filter(s) loaded:", count);
}

// Signature and version together form the duplicate key, compared after trimming: version 1.0 with
// and without a trailing blank clash, while 2.0 with the same signature stays. A row without
// usable ids or architecture is dropped before its key is remembered, so rows 2 to 4 of the silent
// case go and row 5, with the same key, stays. Without a Version column the version is empty in
// each row and the signature alone decides. Architecture keeps its blanks, unlike the name,
// channel and excluded apps.
TEST(ReadAppPatchFiltersTest, ExportedLayoutRows) {
  RunRowCases({
      {"trimmed and as-written cells", kExported,
       kExportedHeader + "\"101; 102\", 1.0 , 3029 , 64-bit ,\"en-US,fr-FR\", Office 365 , Current , P1 , Groove \n",
       {"row=2 sig=[3029] ids=[101; 102] name=[Office 365] arch=[ 64-bit ] lang=[en-US,fr-FR] prid=[P1] ch=[Current] "
        "ex=[Groove]"},
       {ClosingLine(1)}},
      {"same signature and version: the first stays whatever the ids", kExported,
       kExportedHeader + "1,1.0,77,64-bit,en-US,A,,,\n2,1.0 ,77,32-bit,de-DE,B,,,\n3,2.0,77,64-bit,en-US,C,,,\n",
       {"row=2 sig=[77] ids=[1] name=[A] arch=[64-bit] lang=[en-US] prid=[] ch=[] ex=[]",
        "row=4 sig=[77] ids=[3] name=[C] arch=[64-bit] lang=[en-US] prid=[] ch=[] ex=[]"},
       {"[WARNING] Skipping duplicate record at row 3: signature=77, version=1.0", ClosingLine(2)}},
      {"ids of only separators or blanks, or no architecture: passed over silently and not remembered", kExported,
       kExportedHeader + "\";;,,\",1.0,5,64-bit,en-US,,,,\n\"  \",1.0,5,64-bit,en-US,,,,\n9,1.0,5,;,en-US,,,,\n"
                         "9,1.0,5,64-bit,en-US,,,,\n",
       {"row=5 sig=[5] ids=[9] name=[] arch=[64-bit] lang=[en-US] prid=[] ch=[] ex=[]"},
       {ClosingLine(1)}},
      {"a blank between separators is a piece, so the row stays", kExported,
       kExportedHeader + "\"; ;\",1.0,5,64-bit,,,,,\n",
       {"row=2 sig=[5] ids=[; ;] name=[] arch=[64-bit] lang=[] prid=[] ch=[] ex=[]"},
       {ClosingLine(1)}},
      {"header alone prints the closing line with 0", kExported, kExportedHeader, {}, {ClosingLine(0)}},
      {"without the optional columns their values are empty, not the first column's", kExported,
       "Analog ID,Signature,Architecture,Language\n11,5,64-bit,en-US\n12,5,32-bit,de-DE\n",
       {"row=2 sig=[5] ids=[11] name=[] arch=[64-bit] lang=[en-US] prid=[] ch=[] ex=[]"},
       {"[WARNING] Skipping duplicate record at row 3: signature=5, version=", ClosingLine(1)}},
      {"byte-order mark before the header", kExported,
       "\xEF\xBB\xBF" "Analog ID,Signature,Architecture,Language\n11,5,64-bit,en-US\n",
       {"row=2 sig=[5] ids=[11] name=[] arch=[64-bit] lang=[en-US] prid=[] ch=[] ex=[]"},
       {ClosingLine(1)}},
  });
}

struct FileErrorCase {
  const char* name;
  FilterLayout layout;
  std::string content;
  std::string error;  // the whole error text, or its start when it ends with "..."
};

// Titles are compared untrimmed in both layouts, so one blank beside a title makes its column
// missing. A header that lacks a single required column still gets the message naming the whole
// set.
TEST(ReadAppPatchFiltersTest, WholeFileErrors) {
  const std::vector<FileErrorCase> cases = {
      {"empty file", kManual, "", "CSV is empty"},
      {"blank lines only", kExported, "\n\r\n\n", "CSV is empty"},
      {"manual column missing", kManual, "name,architecture\nx,64-bit\n",
       "CSV missing 'name', 'architecture', 'language' columns"},
      {"manual header cell with a blank before name", kManual, " name,architecture,language\n",
       "CSV missing 'name', 'architecture', 'language' columns"},
      {"exported header in lower case", kExported, "analog id,Signature,Architecture,Language\n1,2,3,4\n",
       "CSV missing 'Analog ID', 'Signature', 'Architecture', 'Language' columns"},
      {"exported header with a trailing blank", kExported, "Analog ID ,Signature,Architecture,Language\n",
       "CSV missing 'Analog ID', 'Signature', 'Architecture', 'Language' columns"},
      {"ragged row", kManual, "name,architecture,language\na,b\n", "cannot read CSV: ..."},
      {"quote inside an unquoted field", kExported, kExportedHeader + "1,a\"b,3,4,5,6,7,8,9\n",
       "cannot read CSV: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LogCapture log(dir / "logs");
    test::WriteFile(dir / "filters.csv", c.content);
    // The list of skipped rows is an optional argument and is left out here, since a rejected file
    // has no rows to report.
    auto got = readAppPatchFilters(dir / "filters.csv", c.layout);
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().text();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
      // The size compared against still includes the dots: the pattern has 20 characters and its
      // prefix 17, so at least four characters of cause must follow.
      EXPECT_GT(text.size(), c.error.size()) << "the reader's cause is missing: " << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(log.Console(), "") << "whole-file errors are returned, not logged";
  }
}

// Only the start is compared, because the rest holds a path that changes with the temporary
// directory.
TEST(ReadAppPatchFiltersTest, MissingFileFailsToOpen) {
  test::TempDir dir;
  auto got = readAppPatchFilters(dir / "absent.csv", kManual);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("cannot open CSV file: ")) << got.error().text();
}

}  // namespace
}  // namespace pelko
