#pragma once

// Strict RFC 4180 reading of the operator's filter files: one malformed spot rejects the
// whole file, because a half-read filter list would silently drop wanted patches.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelko {

// One record of a CSV file.
struct CsvRecord {
  std::vector<std::string> Fields;
  // Physical line (from 1) on which the record starts; quoted line ends make it differ
  // from the record's position.
  std::int64_t Line = 0;
};

// Parses CSV text: comma separated, fields optionally in double quotes (a doubled quote
// inside stands for one; commas and line ends inside are literal), CR dropped before LF,
// blank lines skipped, a leading UTF-8 byte-order mark ignored. Fails, naming the line,
// on a quote inside an unquoted field, text after a closing quote, an unclosed quote, or
// a record whose field count differs from the first record's.
Result<std::vector<CsvRecord>> ReadCsv(std::string_view text);

// Reads the whole file and parses it with ReadCsv. Errors: "cannot open CSV file: <system
// error>" and "cannot read CSV: <read or parse error>".
Result<std::vector<CsvRecord>> ReadCsvFile(const std::filesystem::path& path);

}  // namespace pelko
