/*
 * Turns the operator's system filter CSV into a list of OSPatchFilter rows. The file is parsed
 * whole, its header is mapped to column indexes once, and the layout then picks one of two row
 * loops that use those indexes. A loop fails at once if a column it needs is missing, but drops a
 * bad or repeated row with a warning and goes on. Accepted rows keep file order, and the first of
 * several duplicates wins.
 */
#include "filters/os_filters.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "console/logger.h"
#include "filters/csv_reader.h"
#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {

namespace {

// Where the columns a layout reads sit in the header; absent columns stay empty.
struct Columns {
  std::optional<std::size_t> id;
  std::optional<std::size_t> kbId;
  std::optional<std::size_t> architecture;
  // Read by the manual layout only; without this column its rows get OS id 0.
  std::optional<std::size_t> osId;
  std::optional<std::size_t> tag;
};

// Header cells are compared trimmed and in lower case; scanning left to right lets a
// later column of the same name replace an earlier one.
Columns FindColumns(const std::vector<std::string>& header) {
  Columns columns;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // A header cell such as " KB_ID " becomes "kb_id" here; names not listed below are ignored.
    const std::string name = text::AsciiLowered(text::TrimSpace(header[i]));
    if (name == "id") columns.id = i;
    else if (name == "kb_id") columns.kbId = i;
    else if (name == "architecture") columns.architecture = i;
    else if (name == "os_id") columns.osId = i;
    else if (name == "tag") columns.tag = i;
  }
  return columns;
}

// The trimmed cell of an optional column, or empty text when the column or cell is absent.
std::string TrimmedCell(const std::vector<std::string>& fields, std::optional<std::size_t> column) {
  if (!column || *column >= fields.size()) return {};
  return std::string(text::TrimSpace(fields[*column]));
}

// Needs a KB number and an architecture column. If every row is skipped, the result is an empty
// list, not an error.
Result<std::vector<OSPatchFilter>> readManualRows(const std::vector<CsvRecord>& records,
                                                         const Columns& columns, std::vector<SkippedRow>* skipped) {
  if (!columns.kbId || !columns.architecture) {
    return Fail("CSV missing 'kb_id' or 'architecture' columns");
  }
  const std::size_t kbColumn = *columns.kbId;
  const std::size_t archColumn = *columns.architecture;

  std::vector<OSPatchFilter> filters;
  std::unordered_set<std::string> seenKeys;
  for (std::size_t i = 1; i < records.size(); ++i) {
    // records[0] is the header, so records[1] is row 2. The reader drops blank lines and a quoted
    // cell may span several, so this can differ from the physical line number.
    const auto row = static_cast<std::int64_t>(i) + 1;
    const auto& fields = records[i].Fields;
    // The larger index must exist, which keeps both direct lookups below in range.
    if (fields.size() <= std::max(kbColumn, archColumn)) {
      console::Warning("Skipping row {}, invalid data\n", row);
      noteSkippedRow(skipped, row, "invalid data");
      continue;
    }
    auto kbId = text::ParseInt(fields[kbColumn]);
    if (!kbId) {
      console::Warning("Row {}, invalid kb_id: {}\n", row, kbId.error());
      noteSkippedRow(skipped, row, fmt::format("invalid kb_id: {}", kbId.error()));
      continue;
    }
    std::int64_t osId = 0;
    if (columns.osId && *columns.osId < fields.size()) {
      // An unreadable OS id means "any OS", silently: the column is optional.
      osId = text::ParseInt(fields[*columns.osId]).value_or(0);
    }
    std::string architecture(text::TrimSpace(fields[archColumn]));
    if (architecture.empty()) architecture = "x86_64";

    // Built from the parsed values with the default filled in: KB 5001 with no OS id and an empty
    // architecture gives "5001-0-x86_64" and so matches a row that spells x86_64 out. The tag is
    // not part of the key, so a repeat that differs only in its tag is dropped. Architecture is
    // compared with its letter case.
    std::string key = fmt::format("{}-{}-{}", *kbId, osId, architecture);
    if (seenKeys.contains(key)) {
      console::Warning("Skipping duplicate row {} (kb_id={}, os_id={}, architecture={})\n", row, *kbId, osId,
                     architecture);
      noteSkippedRow(skipped, row, "duplicate");
      continue;
    }
    seenKeys.insert(std::move(key));
    filters.push_back(OSPatchFilter{
        .AnalogID = {},
        .KBID = *kbId,
        .OSID = osId,
        .Architecture = std::move(architecture),
        .Tag = TrimmedCell(fields, columns.tag),
        .Row = row,
    });
  }
  return filters;
}

// Tells rows apart by analog id alone: two rows with the same KB number but different ids both
// stay.
Result<std::vector<OSPatchFilter>> readExportedRows(const std::vector<CsvRecord>& records,
                                                           const Columns& columns, std::vector<SkippedRow>* skipped) {
  if (!columns.id || !columns.kbId) return Fail("CSV missing 'id' or 'kb_id' columns");
  const std::size_t idColumn = *columns.id;
  const std::size_t kbColumn = *columns.kbId;

  std::vector<OSPatchFilter> filters;
  std::unordered_set<std::string> seenIds;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto row = static_cast<std::int64_t>(i) + 1;
    const auto& fields = records[i].Fields;
    if (fields.size() <= std::max(idColumn, kbColumn)) {
      console::Warning("Skipping row {}, invalid data\n", row);
      noteSkippedRow(skipped, row, "invalid data");
      continue;
    }
    std::string analogId(text::TrimSpace(fields[idColumn]));
    if (!text::IsUUID(analogId)) {
      console::Warning("Row {}, analogID is not a valid UUID: {}\n", row, analogId);
      noteSkippedRow(skipped, row, fmt::format("analogID is not a valid UUID: {}", analogId));
      continue;
    }
    auto kbId = text::ParseInt(fields[kbColumn]);
    if (!kbId) {
      console::Warning("Row {}, invalid kb_id: {}\n", row, kbId.error());
      noteSkippedRow(skipped, row, fmt::format("invalid kb_id: {}", kbId.error()));
      continue;
    }
    // An id is remembered only after its row has passed the checks above, so a row with a bad
    // kb_id does not block a later good row with the same id.
    if (seenIds.contains(analogId)) {
      console::Warning("Skipping duplicate analogID at row {}: {}\n", row, analogId);
      noteSkippedRow(skipped, row, "duplicate");
      continue;
    }
    // Copied, not moved, because the filter below still needs the text.
    seenIds.insert(analogId);
    // Without a "tag" column the tag stays empty rather than borrowing another column.
    filters.push_back(OSPatchFilter{
        .AnalogID = std::move(analogId),
        .KBID = *kbId,
        .OSID = 0,
        .Architecture = {},
        .Tag = TrimmedCell(fields, columns.tag),
        .Row = row,
    });
  }
  return filters;
}

}  // namespace

Result<std::vector<OSPatchFilter>> readOSPatchFilters(const std::filesystem::path& csvPath,
                                                             FilterLayout layout, std::vector<SkippedRow>* skipped) {
  auto records = ReadCsvFile(csvPath);
  if (!records) return std::unexpected(records.error());
  // A header without any data row fails too; past this check front() exists.
  if (records->size() < 2) return Fail("CSV is empty or missing header/data rows");

  const Columns columns = FindColumns(records->front().Fields);
  if (layout == FilterLayout::Exported) return readExportedRows(*records, columns, skipped);
  return readManualRows(*records, columns, skipped);
}

}  // namespace pelko
