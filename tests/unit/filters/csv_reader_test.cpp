/*
 * Pins down the CSV dialect that ReadCsv accepts, the exact error texts for what it rejects, and
 * how ReadCsvFile reports trouble with opening, reading and parsing. Tables cover text held in
 * memory; ordinary files, a FIFO, a symbolic link, a device and a child process short of memory
 * cover the rest. Two seeded random tests close the loop: WriteCsv turns parsed or generated rows
 * back into text, and reading that text must give the rows as Normalised predicts.
 */
#include "filters/csv_reader.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Leaves out the line numbers so that records compare with plain nested lists. LinesOf takes the
// other half, and both keep the order of the records.
Rows FieldsOf(const std::vector<CsvRecord>& records) {
  Rows rows;
  for (const auto& r : records) rows.push_back(r.Fields);
  return rows;
}

std::vector<std::int64_t> LinesOf(const std::vector<CsvRecord>& records) {
  std::vector<std::int64_t> lines;
  for (const auto& r : records) lines.push_back(r.Line);
  return lines;
}

TEST(ReadCsvTest, AcceptedInputs) {
  struct Case {
    const char* name;
    // A view with its own length, because one case contains a NUL byte: its length of 5 is given
    // by hand, where a plain C string would stop at the NUL.
    std::string_view input;
    Rows rows;
    std::vector<std::int64_t> lines;
  };
  // One literal is split between the byte-order mark and the letter a, since a hex escape takes in
  // all hex digits that follow and a is one of them.
  const Case cases[] = {
      {"empty text", "", {}, {}},
      {"only blank lines", "\n\r\n\n", {}, {}},
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"crlf line ends", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"cr before end of text dropped", "a,b\n1,2\r", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"lone cr is data", "a,b\n1\r2,3\n", {{"a", "b"}, {"1\r2", "3"}}, {1, 2}},
      {"blank lines skipped, lines still counted", "\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}, {2, 5}},
      {"spaces kept", " a , b \n 1 ,2\n", {{" a ", " b "}, {" 1 ", "2"}}, {1, 2}},
      {"a line of spaces is a record", "a\n \n", {{"a"}, {" "}}, {1, 2}},
      {"empty fields", "a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}, {1, 2}},
      {"trailing comma gives an empty field", "a,b\nx,\n", {{"a", "b"}, {"x", ""}}, {1, 2}},
      {"quoted comma", "a,b\n\"x,y\",z\n", {{"a", "b"}, {"x,y", "z"}}, {1, 2}},
      {"doubled quotes", "a\n\"say \"\"hi\"\"\"\n", {{"a"}, {"say \"hi\""}}, {1, 2}},
      {"only a doubled quote", "a\n\"\"\"\"\n", {{"a"}, {"\""}}, {1, 2}},
      {"empty quoted field", "a,b\n\"\",\"\"\n", {{"a", "b"}, {"", ""}}, {1, 2}},
      {"quoted empty single field is a record", "a\n\"\"\n", {{"a"}, {""}}, {1, 2}},
      {"line ends inside quotes", "a,b\n\"l1\nl2\r\nl3\",x\n1,2\n", {{"a", "b"}, {"l1\nl2\nl3", "x"}, {"1", "2"}}, {1, 2, 5}},
      {"blank line inside quotes is data", "a\n\"x\n\ny\"\n", {{"a"}, {"x\n\ny"}}, {1, 2}},
      {"quoted last field at end of text", "a,b\n1,\"2\"", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"quoted field then crlf", "a\r\n\"1\"\r\n", {{"a"}, {"1"}}, {1, 2}},
      {"byte-order mark skipped", "\xEF\xBB\xBFkb_id,tag\n1,x\n", {{"kb_id", "tag"}, {"1", "x"}}, {1, 2}},
      {"only the first byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" "a\n", {{"\xEF\xBB\xBF" "a"}}, {1}},
      {"utf-8 and nul bytes kept", std::string_view("\xC3\xA9,\0\n", 5), {{"\xC3\xA9", std::string(1, '\0')}}, {1}},
  };
  for (const auto& c : cases) {
    auto got = ReadCsv(c.input);
    // Stops the test on an unexpected error, because the lines below dereference the result, which
    // needs a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(FieldsOf(*got), c.rows) << c.name;
    EXPECT_EQ(LinesOf(*got), c.lines) << c.name;
  }
}

TEST(ReadCsvTest, RejectedInputsFailTheWholeFile) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {"bare quote", "a,b\nx\"y,z\n",
       "line 2, column 2: quote in a field that does not start with a quote"},
      {"quote after leading space", "a,b\n1, \"2\"\n",
       "line 2, column 4: quote in a field that does not start with a quote"},
      {"text after closing quote", "a,b\n\"x\"y,z\n",
       "line 2, column 4: unexpected text after the closing quote of a field"},
      {"space after closing quote", "a,b\n1,\"2\" \n",
       "line 2, column 6: unexpected text after the closing quote of a field"},
      {"text after quote on a later line", "a\n\"x\ny\"z\n",
       "line 3, column 3: unexpected text after the closing quote of a field"},
      {"unclosed quote", "a,b\n1,\"2\n3,4\n",
       "record on line 2: quoted field opened at line 2, column 3 is not closed"},
      {"lone quote", "\"", "record on line 1: quoted field opened at line 1, column 1 is not closed"},
      {"one field too many", "a,b\n1,2\n1,2,3\n", "record 3 on line 3 has 3 fields, the header has 2"},
      {"one field too few", "a,b,c\n1,2,3\n\n1,2\n", "record 3 on line 4 has 2 fields, the header has 3"},
      {"ragged after multi-line record", "a,b\n\"x\ny\",1\n2\n", "record 3 on line 4 has 1 fields, the header has 2"},
      {"error after good rows still fails", "a\n1\n2\n3\n4\"\n",
       "line 5, column 2: quote in a field that does not start with a quote"},
  };
  for (const auto& c : cases) {
    auto got = ReadCsv(c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

// The prefix tells the stage that failed: a path that is missing or of the wrong kind gives
// "cannot open CSV file", while bad content gives "cannot read CSV".
TEST(ReadCsvFileTest, ReportsOpenReadAndParseFailures) {
  test::TempDir dir;
  test::WriteFile(dir / "good.csv", "a,b\r\n1,2\r\n");
  test::WriteFile(dir / "ragged.csv", "a,b\n1\n");

  auto good = ReadCsvFile(dir / "good.csv");
  ASSERT_TRUE(good.has_value()) << good.error().text();
  EXPECT_EQ(FieldsOf(*good), (Rows{{"a", "b"}, {"1", "2"}}));

  auto missing = ReadCsvFile(dir / "missing.csv");
  ASSERT_FALSE(missing.has_value());
  // message() is the outermost text alone; text() goes on with the operation, the path and the
  // system's reason.
  EXPECT_EQ(missing.error().message(), "cannot open CSV file");
  EXPECT_EQ(missing.error().text(),
            "cannot open CSV file: open " + (dir / "missing.csv").string() + ": No such file or directory");

  // Linux lets a directory be opened read-only and fails only when it is read, yet the expected
  // text reports this as a failure to open.
  auto folder = ReadCsvFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "cannot open CSV file: open " + dir.path().string() + ": Is a directory");

  // Nobody writes to it: reading would hold the run for good.
  ASSERT_TRUE(test::MakeFifo(dir / "filters.fifo"));
  // Starts out as an error with a text of its own, so that the comparison below fails if the
  // lambda never ran.
  Result<std::vector<CsvRecord>> fifo = std::unexpected(Fault("not run"));
  // A blocking open of a FIFO for reading waits until a writer appears, so the call goes through
  // this helper and hands its outcome back in the captured variable.
  ASSERT_TRUE(test::EndsWithoutWaitingOn(dir / "filters.fifo", [&] { fifo = ReadCsvFile(dir / "filters.fifo"); }));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text(), "cannot open CSV file: open " + (dir / "filters.fifo").string() + ": not a regular file");

  // An operator's link to the file is followed.
  ASSERT_TRUE(test::MakeSymlink(dir / "good.csv", dir / "linked.csv"));
  auto linked = ReadCsvFile(dir / "linked.csv");
  ASSERT_TRUE(linked.has_value()) << linked.error().text();
  EXPECT_EQ(FieldsOf(*linked), (Rows{{"a", "b"}, {"1", "2"}}));

  // The file opens and reads without trouble; the failure is the parser's, and its text follows
  // the prefix unchanged.
  auto ragged = ReadCsvFile(dir / "ragged.csv");
  ASSERT_FALSE(ragged.has_value());
  EXPECT_EQ(ragged.error().text(), "cannot read CSV: record 2 on line 2 has 1 fields, the header has 2");
}

// What is no filter file ends with an error, never with an abort: an endless device is no
// regular file, a huge file is cut off at its size, and a file that does not fit in memory is
// reported as such.
TEST(ReadCsvFileTest, EndlessOrTooLargeInputIsAnErrorNotAnAbort) {
  auto endless = ReadCsvFile("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().text(), "cannot open CSV file: open /dev/zero: not a regular file");
  {
    test::TempDir dir;
    test::WriteFile(dir / "huge.csv", "");
    // One byte over the limit: 64 shifted left by 20 is 67,108,864, so the file is 67,108,865
    // bytes long.
    std::filesystem::resize_file(dir / "huge.csv", (std::uintmax_t{64} << 20) + 1);  // sparse: no disk used
    auto huge = ReadCsvFile(dir / "huge.csv");
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().text(), "cannot read CSV: read " + (dir / "huge.csv").string() +
                                       ": the file is larger than 64 MiB");
  }

#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space for its shadow memory, far beyond the
  // limit set below. The checks above have already run; only the memory test is left out.
  GTEST_SKIP() << "an address-space limit cannot be used under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's allocator ends the process on an allocation it cannot serve instead of failing it";
#else
  test::TempDir dir;
  const auto path = dir / "commas.csv";
  // Below the 64 MiB limit, so that the size check does not answer first. A std::string object
  // commonly takes 32 bytes on 64-bit systems, so the fields need about 1.5 GiB against 48 MiB of
  // text.
  test::WriteFile(path, std::string(48u << 20, ','));  // one record of 48 Mi fields
  int report[2];
  // The limit, and an abort if there is one, must not hit the test process itself. The read
  // therefore runs in a child that sends its result text back through this pipe.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to leave through _exit. Returning would carry on the test run in a second
  // process and destroy dir, which belongs to the parent.
  if (child == 0) {
    // Room for the file's text, not for its millions of fields.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    // The first number in statm is the total virtual size in pages, the quantity that RLIMIT_AS
    // bounds. A fixed limit could lie below what the test program has already mapped.
    std::size_t used = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%zu", &used) != 1) used = 0;
      std::fclose(statm);
    }
    // Allows 160 MiB on top of the present size: 25,600 pages of 4096 bytes are 100 MiB, which
    // gives a limit of 260 MiB. The hard limit stays as getrlimit returned it.
    limit.rlim_cur = used * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (160u << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    auto records = ReadCsvFile(path);
    // If the read succeeds after all, the parent gets this word and reports a plain mismatch.
    const std::string text = records ? "read" : records.error().text();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  // read returns 0 only when no write end is open any more, which is why the parent closed its own
  // copy first; otherwise this loop would wait for ever once the child had ended.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An abort ends the child by a signal, which makes WIFEXITED false, so a crash is told apart
  // from a wrong text.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader aborted";
  EXPECT_EQ(text, "cannot read CSV: read " + path.string() + ": out of memory");
#endif
}

// Writes records so that ReadCsv must give them back: quotes only where needed, a lone
// empty field quoted so that its line is not blank, and a leading byte-order mark quoted
// so that it is not taken for the file's own.
std::string WriteCsv(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      const auto& f = row[i];
      // CR is in the list because a bare one at the end of a row would be dropped as part of the
      // line end.
      const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                         (row.size() == 1 && f.empty()) || f.starts_with("\xEF\xBB\xBF");
      if (!quote) {
        out += f;
        continue;
      }
      out += '"';
      for (char c : f) {
        // A quote inside a field is written twice, so that the reader does not take it for the
        // closing one.
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

// What records become after a trip through a file: CR LF inside quotes reads as LF
// (one CR only: CR CR LF reads as CR LF).
Rows Normalised(Rows rows) {
  for (auto& row : rows) {
    for (auto& f : row) {
      std::string out;
      for (std::size_t i = 0; i < f.size(); ++i) {
        // Looks ahead in the original field, not in what was written so far. In CR CR LF the first
        // CR is followed by a CR and stays, the second by LF and goes.
        if (f[i] == '\r' && i + 1 < f.size() && f[i + 1] == '\n') continue;
        out += f[i];
      }
      f = std::move(out);
    }
  }
  return rows;
}

// Accepted rows may still contain CR LF, because CR CR LF inside quotes reads as that. Writing and
// reading them once more leaves LF, so the second result is compared with the normalised rows and
// not with the rows themselves.
TEST(ReadCsvFuzzTest, RandomTextNeverCrashesAndWhatIsAcceptedRoundTrips) {
  // A fixed seed makes a failure repeatable with the same standard library; the distributions may
  // draw differently in another.
  std::mt19937 rng(20240521);
  // Bytes weighted towards the ones with meaning to the reader.
  const std::string alphabet = "\"\",,\n\n\r ab\xEF\xBB\xBF";
  int accepted = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text(std::uniform_int_distribution<int>(0, 40)(rng), '\0');
    for (auto& c : text) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    // A multiple of 16 is also a multiple of 8, so those texts begin with two marks. The first is
    // skipped and the second is data, which WriteCsv must quote to bring back.
    if (iteration % 8 == 0) text.insert(0, "\xEF\xBB\xBF");
    if (iteration % 16 == 0) text.insert(0, "\xEF\xBB\xBF");

    auto records = ReadCsv(text);
    if (!records) {
      EXPECT_FALSE(records.error().text().empty()) << text;
      continue;
    }
    ++accepted;
    const Rows rows = FieldsOf(*records);
    // A text may be accepted with no records at all; the loop body then does not run, and front()
    // is not called on an empty list.
    for (const auto& row : rows) ASSERT_EQ(row.size(), rows.front().size()) << text;
    auto again = ReadCsv(WriteCsv(rows));
    ASSERT_TRUE(again.has_value()) << text << " -> " << again.error().text();
    ASSERT_EQ(FieldsOf(*again), Normalised(rows)) << text;
  }
  // The alphabet must let a fair share through, or the round trip checks nothing.
  EXPECT_GT(accepted, 1000);
}

// Starts from rows instead of text, so each generated text has to be accepted and the quoting must
// cope with whatever the fields contain.
TEST(ReadCsvFuzzTest, RandomRecordsSurviveWritingAndReading) {
  std::mt19937 rng(7);
  // The last two entries are the bytes of one UTF-8 letter but are drawn separately, so fields may
  // hold broken UTF-8, which has to come through unchanged.
  const std::string alphabet = "\",\r\n a\xC3\xA9";
  for (int iteration = 0; iteration < 5000; ++iteration) {
    // One width for the whole table, as a record with another field count than the header is
    // rejected. Width 1 also brings up the lone empty field that WriteCsv must quote.
    const auto width = std::uniform_int_distribution<std::size_t>(1, 4)(rng);
    Rows rows(std::uniform_int_distribution<std::size_t>(1, 5)(rng));
    for (auto& row : rows) {
      row.resize(width);
      for (auto& f : row) {
        f.resize(std::uniform_int_distribution<std::size_t>(0, 6)(rng));
        for (auto& c : f) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
      }
    }
    const std::string text = WriteCsv(rows);
    auto got = ReadCsv(text);
    ASSERT_TRUE(got.has_value()) << text << " -> " << got.error().text();
    ASSERT_EQ(FieldsOf(*got), Normalised(rows)) << text;
  }
}

}  // namespace
}  // namespace pelko
