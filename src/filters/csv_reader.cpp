#include "filters/csv_reader.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "io/platform.h"

namespace pelko {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A cursor over the text that knows its line and column for messages.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  void Advance() { ++pos_; }
  std::int64_t Line() const { return line_; }
  std::int64_t Column() const { return static_cast<std::int64_t>(pos_ - lineStart_) + 1; }

  // Length of the line end at the cursor: 1 for LF, 2 for CR LF, 1 for a CR that is the
  // last byte of the text (dropped like the CR of a CR LF), 0 otherwise.
  std::size_t LineEndLength() const {
    if (AtEnd()) return 0;
    if (text_[pos_] == '\n') return 1;
    if (text_[pos_] == '\r') {
      if (pos_ + 1 == text_.size()) return 1;
      if (text_[pos_ + 1] == '\n') return 2;
    }
    return 0;
  }

  void SkipLineEnd(std::size_t length) {
    pos_ += length;
    ++line_;
    lineStart_ = pos_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t lineStart_ = 0;
  std::int64_t line_ = 1;
};

// Reads one quoted field, the cursor on its opening quote; leaves the cursor just past
// the closing quote.
Result<std::string> ReadQuotedField(Scanner& in, std::int64_t recordLine) {
  const std::int64_t openLine = in.Line();
  const std::int64_t openColumn = in.Column();
  in.Advance();
  std::string field;
  while (true) {
    if (in.AtEnd()) {
      return Fail("record on line {}: quoted field opened at line {}, column {} is not closed",
                         recordLine, openLine, openColumn);
    }
    if (std::size_t eol = in.LineEndLength(); eol > 0) {
      field += '\n';
      in.SkipLineEnd(eol);
      continue;
    }
    const char c = in.Peek();
    in.Advance();
    if (c != '"') {
      field += c;
      continue;
    }
    if (!in.AtEnd() && in.Peek() == '"') {
      field += '"';
      in.Advance();
      continue;
    }
    return field;
  }
}

// Reads the fields of one record, the cursor at its first byte (not a line end); leaves
// the cursor past the record's line end.
Result<std::vector<std::string>> ReadRecord(Scanner& in) {
  const std::int64_t recordLine = in.Line();
  std::vector<std::string> fields;
  while (true) {
    std::string field;
    if (!in.AtEnd() && in.Peek() == '"') {
      auto quoted = ReadQuotedField(in, recordLine);
      if (!quoted) return std::unexpected(quoted.error());
      field = std::move(*quoted);
      if (!in.AtEnd() && in.Peek() != ',' && in.LineEndLength() == 0) {
        return Fail("line {}, column {}: unexpected text after the closing quote of a field",
                           in.Line(), in.Column());
      }
    } else {
      while (!in.AtEnd() && in.Peek() != ',' && in.LineEndLength() == 0) {
        if (in.Peek() == '"') {
          return Fail("line {}, column {}: quote in a field that does not start with a quote",
                             in.Line(), in.Column());
        }
        field += in.Peek();
        in.Advance();
      }
    }
    fields.push_back(std::move(field));
    if (in.AtEnd()) return fields;
    if (std::size_t eol = in.LineEndLength(); eol > 0) {
      in.SkipLineEnd(eol);
      return fields;
    }
    in.Advance();  // the comma; a line end right after it leaves one more, empty, field
  }
}

}  // namespace

Result<std::vector<CsvRecord>> ReadCsv(std::string_view text) {
  // Spreadsheet programs on Windows start their UTF-8 exports with a byte-order mark; left
  // in place it would become part of the first header cell.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  Scanner in(text);
  std::vector<CsvRecord> records;
  while (!in.AtEnd()) {
    if (std::size_t eol = in.LineEndLength(); eol > 0) {
      in.SkipLineEnd(eol);  // blank line
      continue;
    }
    CsvRecord record;
    record.Line = in.Line();
    auto fields = ReadRecord(in);
    if (!fields) return std::unexpected(fields.error());
    record.Fields = std::move(*fields);
    if (!records.empty() && record.Fields.size() != records.front().Fields.size()) {
      return Fail("record {} on line {} has {} fields, the header has {}", records.size() + 1,
                         record.Line, record.Fields.size(), records.front().Fields.size());
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<CsvRecord>> ReadCsvFile(const std::filesystem::path& path) {
  // The operator's file may be reached through a link, but it must be a regular file: a FIFO
  // would hold the run until something wrote to it.
  auto opened = io::OpenRegularFile(path, io::FileUse::Read, io::FinalLink::Follow);
  if (!opened) {
    return Wrap(Fault(fmt::format("open {}: {}", path.string(), opened.error().message())), "cannot open CSV file");
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(*opened, &std::fclose);
  // A filter file is a few kilobytes; past this size it is no filter file (a wrong path) and
  // reading on would only exhaust memory.
  constexpr std::size_t kMaxFilterFile = std::size_t{64} << 20;
  const auto readFault = [&](std::string_view why) {
    return Wrap(Fault(fmt::format("read {}: {}", path.string(), why)), "cannot read CSV");
  };
  try {
    std::string text;
    char buffer[65536];
    while (true) {
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
      text.append(buffer, n);
      if (text.size() > kMaxFilterFile) return readFault("the file is larger than 64 MiB");
      if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return readFault(io::SystemErrorText(errno));
    auto records = ReadCsv(text);
    if (!records) return Wrap(records.error(), "cannot read CSV");
    return records;
  } catch (const std::bad_alloc&) {
    return readFault("out of memory");
  }
}

}  // namespace pelko
