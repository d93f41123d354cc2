/*
 * Reads the application patch filters from a CSV file in one of two layouts, manual or exported.
 * The header is first mapped to column positions; then each data row becomes a filter or is
 * skipped with its row number and a reason. A missing required column fails the whole read, while
 * a bad row costs only that row. Exported rows are also checked for duplicates.
 */
#include "filters/app_filters.h"

#include <algorithm>
#include <cstdint>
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

using Column = std::optional<std::size_t>;

// The cell of an optional column exactly as written, or empty text when the column is absent.
std::string Cell(const std::vector<std::string>& fields, Column column) {
  // The second test covers rows that end before this column, which read as empty text.
  if (!column || *column >= fields.size()) return {};
  return fields[*column];
}

// For values where surrounding blanks carry no meaning. The result is an own copy, made while the
// temporary from Cell still exists.
std::string TrimmedCell(const std::vector<std::string>& fields, Column column) {
  return std::string(text::TrimSpace(Cell(fields, column)));
}

// True when splitting `cell` at ',' and ';' leaves some non-empty piece and the cell is
// not blank; the lookup could make nothing of the row otherwise.
bool HasListItems(std::string_view cell) {
  // Needed apart from the separator test, which would take a lone space for content. ",;" and " "
  // give false, "A;;B" gives true.
  if (text::TrimSpace(cell).empty()) return false;
  return cell.find_first_not_of(",;") != std::string_view::npos;
}

// A column the header lacks stays without a value, which Cell reads as empty text.
struct ManualColumns {
  Column name, architecture, language, productReleaseID, channel, excludeApps;
};

// Manual headers are lowered but not trimmed: " name" is not the "name" column. Scanning
// left to right lets a later column of the same name replace an earlier one.
ManualColumns FindManualColumns(const std::vector<std::string>& header) {
  ManualColumns c;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Lowering makes "Name" and "NAME" match too.
    const std::string name = text::AsciiLowered(header[i]);
    if (name == "name") c.name = i;
    else if (name == "architecture") c.architecture = i;
    else if (name == "language") c.language = i;
    else if (name == "product_release_id") c.productReleaseID = i;
    else if (name == "channel") c.channel = i;
    else if (name == "exclude_apps") c.excludeApps = i;
  }
  return c;
}

struct ExportedColumns {
  Column analogID, version, signature, architecture, language, name, channels, productReleaseIDs, excludedApps;
};

// Exported headers come from the server's export and are compared exactly.
ExportedColumns FindExportedColumns(const std::vector<std::string>& header) {
  ExportedColumns c;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string_view name = header[i];
    if (name == "Analog ID") c.analogID = i;
    else if (name == "Version") c.version = i;
    else if (name == "Signature") c.signature = i;
    else if (name == "Architecture") c.architecture = i;
    else if (name == "Language") c.language = i;
    else if (name == "Name") c.name = i;
    else if (name == "Channels") c.channels = i;
    else if (name == "Product Release IDs") c.productReleaseIDs = i;
    else if (name == "Excluded Apps") c.excludedApps = i;
  }
  return c;
}

// Counts the header as row 1, so the first data record, at index 1, is row 2.
std::int64_t RowNumber(std::size_t recordIndex) { return static_cast<std::int64_t>(recordIndex) + 1; }

// Only name, architecture and language must be in the header. The other three columns matter to
// Office rows, which are skipped one by one when a value is missing.
Result<std::vector<AppPatchFilter>> readManualRows(const std::vector<CsvRecord>& records,
                                                          std::vector<SkippedRow>* skipped) {
  const ManualColumns c = FindManualColumns(records.front().Fields);
  if (!c.name || !c.architecture || !c.language) {
    return Fail("CSV missing 'name', 'architecture', 'language' columns");
  }
  // The highest required position: with columns 0, 2 and 5 a row needs at least 6 fields. The
  // check below makes the direct indexing of these three columns valid.
  const std::size_t needed = std::max({*c.name, *c.architecture, *c.language});

  std::vector<AppPatchFilter> filters;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto row = RowNumber(i);
    const auto& fields = records[i].Fields;
    if (fields.size() <= needed) {
      console::Warning("Skipping row {}, invalid data\n", row);
      noteSkippedRow(skipped, row, "invalid data");
      continue;
    }
    // Each row decides for itself: Office rows carry the fields of the Office package.
    const bool office = text::AsciiLowered(fields[*c.name]).find("office") != std::string::npos;
    // Other products get an empty release id and channel even if the row has them, while
    // excludeApps is kept for every row.
    std::string productReleaseID = office ? Cell(fields, c.productReleaseID) : std::string();
    std::string channel = office ? Cell(fields, c.channel) : std::string();
    std::string excludeApps = Cell(fields, c.excludeApps);
    if (office && (productReleaseID.empty() || channel.empty() || excludeApps.empty())) {
      console::Warning(
          "Skipping row {}, Office product requires both 'product_release_id', 'channel' and 'exclude_apps' to be "
          "non-empty\n",
          row);
      noteSkippedRow(skipped, row, "Office product without product_release_id, channel or exclude_apps");
      continue;
    }
    // Signature and AnalogID stay empty, as this layout has no such columns. The cells are passed
    // on as written, untrimmed.
    filters.push_back(AppPatchFilter{
        .Signature = {},
        .AnalogID = {},
        .Name = fields[*c.name],
        .Architecture = fields[*c.architecture],
        .Language = fields[*c.language],
        .ProductReleaseID = std::move(productReleaseID),
        .Channel = std::move(channel),
        .ExcludeApps = std::move(excludeApps),
        .Row = row,
    });
  }
  return filters;
}

// The order of the checks matters: length first, then duplicates, then usable lists. A key is
// remembered only for a row that passes all three.
Result<std::vector<AppPatchFilter>> readExportedRows(const std::vector<CsvRecord>& records,
                                                            std::vector<SkippedRow>* skipped) {
  const ExportedColumns c = FindExportedColumns(records.front().Fields);
  if (!c.analogID || !c.signature || !c.architecture || !c.language) {
    return Fail("CSV missing 'Analog ID', 'Signature', 'Architecture', 'Language' columns");
  }
  // Every record is as long as the header, so this only guards the columns a row reads.
  const std::size_t needed = std::max({*c.analogID, *c.signature, *c.architecture, *c.language});

  std::vector<AppPatchFilter> filters;
  std::unordered_set<std::string> seenKeys;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto row = RowNumber(i);
    const auto& fields = records[i].Fields;
    if (fields.size() <= needed) {
      console::Warning("Skipping row {}, invalid data\n", row);
      noteSkippedRow(skipped, row, "invalid data");
      continue;
    }
    // An absent "Version", "Name", "Channels", "Product Release IDs" or "Excluded Apps"
    // column gives empty text, never another column's cell.
    std::string signature(text::TrimSpace(fields[*c.signature]));
    const std::string version = TrimmedCell(fields, c.version);
    // Signature "12" with version "3" gives "12-3". Without a Version column the key is "12-", so
    // only the first accepted row of each signature is kept.
    std::string key = fmt::format("{}-{}", signature, version);
    if (seenKeys.contains(key)) {
      console::Warning("Skipping duplicate record at row {}: signature={}, version={}\n", row, signature, version);
      noteSkippedRow(skipped, row, "duplicate");
      continue;
    }
    // These rows are noted for the report but print no warning. Their key is not stored, so a
    // later complete row with the same signature and version is still accepted.
    if (!HasListItems(fields[*c.analogID]) || !HasListItems(fields[*c.architecture])) {
      noteSkippedRow(skipped, row, "no analog id or no architecture");
      continue;
    }
    // The key is a separate string, so moving it here leaves `signature` intact for the filter
    // below.
    seenKeys.insert(std::move(key));
    // Analog id, architecture and language are kept as written, with their separators; the other
    // text cells are trimmed.
    filters.push_back(AppPatchFilter{
        .Signature = std::move(signature),
        .AnalogID = fields[*c.analogID],
        .Name = TrimmedCell(fields, c.name),
        .Architecture = fields[*c.architecture],
        .Language = fields[*c.language],
        .ProductReleaseID = TrimmedCell(fields, c.productReleaseIDs),
        .Channel = TrimmedCell(fields, c.channels),
        .ExcludeApps = TrimmedCell(fields, c.excludedApps),
        .Row = row,
    });
  }
  console::Info("Removed duplicates, unsupported auto patch, total {} unique filter(s) loaded:\n", filters.size());
  return filters;
}

}  // namespace

// A read error is passed on unchanged. A file with only a header is no error and gives an empty
// list.
Result<std::vector<AppPatchFilter>> readAppPatchFilters(const std::filesystem::path& csvPath,
                                                               FilterLayout layout,
                                                               std::vector<SkippedRow>* skipped) {
  auto records = ReadCsvFile(csvPath);
  if (!records) return std::unexpected(records.error());
  // Must come before either reader is called, since both take the first record as the header
  // without checking.
  if (records->empty()) return Fail("CSV is empty");
  if (layout == FilterLayout::Exported) return readExportedRows(*records, skipped);
  return readManualRows(*records, skipped);
}

}  // namespace pelko
