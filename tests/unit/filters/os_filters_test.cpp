/*
 * Checks which rows readOSPatchFilters turns into filters, which it skips with a warning, and what
 * makes it reject the file as a whole. RunRowCases writes each table case to a fresh file, turns
 * the mode number into a layout, reads the file under a log capture and compares three things: the
 * filters as text from Describe, the console lines, and the list of skipped rows. Whole-file
 * errors are checked separately for their exact text and for an empty console.
 */
#include "filters/os_filters.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

// Plain mode numbers and not FilterLayout values, so that the cases also pass through
// filterLayoutFromMode. One case uses 7 to show that it gives the manual layout.
constexpr std::int64_t kManual = 0;
constexpr std::int64_t kExported = 1;

// Both are well formed with lower-case letters; an exported case repeats the first in capitals to
// show that ids are compared as written.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUuid2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// One line per filter, so that a mismatch shows which field of which row differs.
std::vector<std::string> Describe(const std::vector<OSPatchFilter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) {
    // Fields that a layout does not fill still show: manual rows have an empty id, and exported
    // rows have os=0 and an empty architecture even when the file has those columns.
    out.push_back(fmt::format("row={} kb={} os={} arch={} id={} tag={}", f.Row, f.KBID, f.OSID, f.Architecture,
                              f.AnalogID, f.Tag));
  }
  return out;
}

// In these cases each data record ends up in exactly one list, as a filter or as a warning. A
// value that is merely replaced, such as an os_id of letters, gives a filter and no warning.
struct RowCase {
  const char* name;
  std::int64_t mode;
  std::string content;
  std::vector<std::string> filters;   // as Describe writes them
  std::vector<std::string> warnings;  // the whole console output, in order
};

// For files that can be read. The loop stops at the first case that returns an error or whose
// number of skipped rows is wrong, so later cases are then not tried.
void RunRowCases(const std::vector<RowCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LogCapture log(dir / "logs");
    test::WriteFile(dir / "filters.csv", c.content);

    std::vector<SkippedRow> skipped;
    auto got = readOSPatchFilters(dir / "filters.csv", filterLayoutFromMode(c.mode), &skipped);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(Describe(*got), c.filters);
    EXPECT_EQ(log.Lines(), c.warnings);
    // Every warning is one skipped row, listed with the same row number and, but for
    // duplicates, the warning's own reason.
    ASSERT_EQ(skipped.size(), c.warnings.size());
    // Both lists follow the order of the file, so one index means the same row in each. The check
    // of the sizes above keeps the index within the warnings.
    for (std::size_t i = 0; i < skipped.size(); ++i) {
      const std::string& warning = c.warnings[i];
      // The row appears in two spellings, and find is case-sensitive: duplicates say "row 3" in
      // lower case, invalid cells begin with "Row 3," and its comma.
      const bool namesRow = warning.find(fmt::format("row {}", skipped[i].Row)) != std::string::npos ||
                            warning.find(fmt::format("Row {},", skipped[i].Row)) != std::string::npos;
      EXPECT_TRUE(namesRow) << warning << " / row " << skipped[i].Row;
      // For an invalid cell the reason must be the end of the warning. For a duplicate it is just
      // that word, while the warning goes on to show the key, so only the word is searched for.
      EXPECT_TRUE(skipped[i].Reason == "duplicate" ? warning.find("duplicate") != std::string::npos
                                                   : warning.ends_with(skipped[i].Reason))
          << warning << " / " << skipped[i].Reason;
    }
  }
}

// The duplicate key is kb_id, os_id and architecture after conversion: os_id 01 becomes 1 and an
// empty or blank architecture becomes x86_64, which is why row 5 is a duplicate in both of those
// cases. Leading digits are enough for a number, so 12abc gives 12 and 80xyz gives 80. With no
// digits to read, os_id falls back to 0 and the row stays, whereas a bad kb_id skips the row.
TEST(ReadOSPatchFiltersTest, ManualLayoutRows) {
  RunRowCases({
      {"header cells trimmed and matched regardless of case; cells trimmed", kManual,
       " KB_ID ,Architecture,\tOS_ID ,TAG,notes\n 5034441 , arm64 , 80 , team a ,ignored\n",
       {"row=2 kb=5034441 os=80 arch=arm64 id= tag=team a"},
       {}},
      {"empty architecture is x86_64 and duplicates an explicit x86_64; letter case counts", kManual,
       "kb_id,architecture,os_id\n5,x86_64,0\n5,,0\n5,X86_64,0\n5, ,0\n",
       {"row=2 kb=5 os=0 arch=x86_64 id= tag=", "row=4 kb=5 os=0 arch=X86_64 id= tag="},
       {"[WARNING] Skipping duplicate row 3 (kb_id=5, os_id=0, architecture=x86_64)",
        "[WARNING] Skipping duplicate row 5 (kb_id=5, os_id=0, architecture=x86_64)"}},
      {"os_id of letters is 0 silently; digits then letters give the digits", kManual,
       "kb_id,architecture,os_id\n1,x64,abc\n2,x64,80xyz\n3,x64,\n4,x64,-7\n",
       {"row=2 kb=1 os=0 arch=x64 id= tag=", "row=3 kb=2 os=80 arch=x64 id= tag=",
        "row=4 kb=3 os=0 arch=x64 id= tag=", "row=5 kb=4 os=-7 arch=x64 id= tag="},
       {}},
      {"no os_id or tag column", kManual, "architecture,kb_id\nx64,9\n",
       {"row=2 kb=9 os=0 arch=x64 id= tag="}, {}},
      {"invalid kb_id cells warn with the conversion error", kManual,
       "kb_id,architecture\nKB5034441,x64\n,x64\n-,x64\n99999999999999999999,x64\n12abc,x64\n",
       {"row=6 kb=12 os=0 arch=x64 id= tag="},
       {"[WARNING] Row 2, invalid kb_id: expected integer", "[WARNING] Row 3, invalid kb_id: empty value",
        "[WARNING] Row 4, invalid kb_id: EOF",
        "[WARNING] Row 5, invalid kb_id: value out of range: 99999999999999999999"}},
      {"a duplicate of a skipped row is accepted; keys differ by os_id", kManual,
       "kb_id,architecture,os_id\nx,x64,1\n7,x64,1\n7,x64,2\n7,x64,01\n",
       {"row=3 kb=7 os=1 arch=x64 id= tag=", "row=4 kb=7 os=2 arch=x64 id= tag="},
       {"[WARNING] Row 2, invalid kb_id: expected integer",
        "[WARNING] Skipping duplicate row 5 (kb_id=7, os_id=1, architecture=x64)"}},
      {"row numbers count records: blank lines and quoted line ends do not shift them", kManual,
       "\r\nkb_id,architecture,tag\r\n\r\n1,x64,\"two\r\nlines\"\r\n\r\nbad,x64,t\r\n3,\"x,64\",\"say \"\"hi\"\"\"\r\n",
       {"row=2 kb=1 os=0 arch=x64 id= tag=two\nlines", "row=4 kb=3 os=0 arch=x,64 id= tag=say \"hi\""},
       {"[WARNING] Row 3, invalid kb_id: expected integer"}},
      {"a later header column of the same name wins", kManual,
       "kb_id,architecture,KB_ID,tag,Tag\n1,x64,2,first,second\n",
       {"row=2 kb=2 os=0 arch=x64 id= tag=second"}, {}},
      {"byte-order mark before the header", kManual, "\xEF\xBB\xBFkb_id,architecture\n1,x64\n",
       {"row=2 kb=1 os=0 arch=x64 id= tag="}, {}},
      {"any mode but 1 reads the manual layout", 7, "kb_id,architecture,id\n1,x64,not-a-uuid\n",
       {"row=2 kb=1 os=0 arch=x64 id= tag="}, {}},
      {"every row skipped gives an empty list", kManual, "kb_id,architecture\nabc,x64\n", {},
       {"[WARNING] Row 2, invalid kb_id: expected integer"}},
  });
}

// Here the trimmed id alone is the duplicate key. The UUID is checked before kb_id, so a row with
// both wrong gives one warning, about the UUID. An id is remembered only when its row is accepted:
// in that case row 4 has a good id and a bad kb_id, and row 5 with the same id is kept.
TEST(ReadOSPatchFiltersTest, ExportedLayoutRows) {
  // A string_view cannot be joined to a literal with +, so the tables use std::string copies.
  const std::string u(kUuid);
  const std::string u2(kUuid2);
  RunRowCases({
      {"braces and urn:uuid: prefix pass and are kept; id trimmed", kExported,
       "ID , Kb_Id ,Tag\n {" + u + "} ,1,a\nurn:uuid:" + u2 + ",2, b \n",
       {"row=2 kb=1 os=0 arch= id={" + u + "} tag=a", "row=3 kb=2 os=0 arch= id=urn:uuid:" + u2 + " tag=b"},
       {}},
      {"a repeated id keeps the first even with other kb_id and tag", kExported,
       "id,kb_id,tag\n" + u + ",1,a\n" + u + ",2,b\n" + u2 + ",1,a\n",
       {"row=2 kb=1 os=0 arch= id=" + u + " tag=a", "row=4 kb=1 os=0 arch= id=" + u2 + " tag=a"},
       {"[WARNING] Skipping duplicate analogID at row 3: " + u}},
      {"ids compare exactly: another letter case is another id", kExported,
       "id,kb_id\n" + u + ",1\n0F8FAD5B-D9CB-469F-A165-70867728950E,1\n",
       {"row=2 kb=1 os=0 arch= id=" + u + " tag=",
        "row=3 kb=1 os=0 arch= id=0F8FAD5B-D9CB-469F-A165-70867728950E tag="},
       {}},
      {"invalid UUID and kb_id: only the UUID warning; the skipped id is not remembered", kExported,
       "id,kb_id\nnot-a-uuid,KB1\n " + u + "x ,1\n" + u + ",KB1\n" + u + ",5\n",
       {"row=5 kb=5 os=0 arch= id=" + u + " tag="},
       {"[WARNING] Row 2, analogID is not a valid UUID: not-a-uuid",
        "[WARNING] Row 3, analogID is not a valid UUID: " + u + "x",
        "[WARNING] Row 4, invalid kb_id: expected integer"}},
      {"a later id column wins", kExported, "id,kb_id,ID\nold,1," + u + "\n",
       {"row=2 kb=1 os=0 arch= id=" + u + " tag="}, {}},
      {"without a tag column the tag is empty, not the first column", kExported,
       "kb_id,id,architecture,os_id\n5034441," + u + ",x64,80\n",
       {"row=2 kb=5034441 os=0 arch= id=" + u + " tag="}, {}},
  });
}

// A header needs at least one record after it, and blank lines do not count as one. This differs
// from a file whose rows are all skipped, which reads as an empty list. One ragged record is
// enough to reject the file: the row 1,x64 is good, but 2,x64,extra after it means that no filters
// come back. A header that lacks one required column gets the message naming both.
TEST(ReadOSPatchFiltersTest, WholeFileFailures) {
  struct Case {
    const char* name;
    std::int64_t mode;
    std::string content;
    // The whole text, with the record, line and column numbers that come from the CSV reader.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty file", kManual, "", "CSV is empty or missing header/data rows"},
      {"header only", kManual, "kb_id,architecture\n", "CSV is empty or missing header/data rows"},
      {"header and blank lines", kExported, "id,kb_id\n\n\r\n", "CSV is empty or missing header/data rows"},
      {"byte-order mark only", kManual, "\xEF\xBB\xBF", "CSV is empty or missing header/data rows"},
      {"row with a field more", kManual, "kb_id,architecture\n1,x64\n2,x64,extra\n",
       "cannot read CSV: record 3 on line 3 has 3 fields, the header has 2"},
      {"row with a field less", kManual, "kb_id,architecture,tag\n1,x64\n",
       "cannot read CSV: record 2 on line 2 has 2 fields, the header has 3"},
      {"bare quote", kManual, "kb_id,architecture\n1,x\"64\n",
       "cannot read CSV: line 2, column 4: quote in a field that does not start with a quote"},
      {"text after a closing quote", kExported, "id,kb_id\n\"a\"b,1\n",
       "cannot read CSV: line 2, column 4: unexpected text after the closing quote of a field"},
      {"manual without architecture", kManual, "kb_id,arch\n1,x64\n",
       "CSV missing 'kb_id' or 'architecture' columns"},
      {"manual without kb_id", kManual, "kb,architecture\n1,x64\n", "CSV missing 'kb_id' or 'architecture' columns"},
      {"exported without id", kExported, "kb_id,architecture\n1,x64\n", "CSV missing 'id' or 'kb_id' columns"},
      {"exported without kb_id", kExported, std::string("id,tag\n") + std::string(kUuid) + ",a\n",
       "CSV missing 'id' or 'kb_id' columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LogCapture log(dir / "logs");
    test::WriteFile(dir / "filters.csv", c.content);

    auto got = readOSPatchFilters(dir / "filters.csv", filterLayoutFromMode(c.mode));
    // The message is built only when the check fails, which means that the result holds a value,
    // so dereferencing it is allowed there.
    ASSERT_FALSE(got.has_value()) << Describe(*got).size() << " filters";
    EXPECT_EQ(got.error().text(), c.error);
    // The caller learns of the failure from the returned error alone; nothing may be printed as
    // well.
    EXPECT_EQ(log.Console(), "");
  }
}

TEST(ReadOSPatchFiltersTest, UnopenableFileNamesTheSystemError) {
  test::TempDir dir;
  // The layout does not matter here, because the read fails before there is a header to look at.
  auto got = readOSPatchFilters(dir / "absent.csv", FilterLayout::Manual);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "cannot open CSV file: open " + (dir / "absent.csv").string() + ": No such file or directory");

  // A folder does exist, so the error must come from its kind and not from a failed lookup.
  auto folder = readOSPatchFilters(dir.path(), FilterLayout::Manual);
  ASSERT_FALSE(folder.has_value());
  // Windows refuses to open a folder as a file with "access denied"; the tool names it alike on both.
  EXPECT_EQ(folder.error().text(), "cannot open CSV file: open " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace pelko
