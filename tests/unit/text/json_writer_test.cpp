/*
 * Checks the JSON writer and the atomic file writer it is used with. Rendering is compared byte
 * for byte with expected text, and one test writes the result to disk and lets Python's parser
 * read it back, so that a mistake shared by writer and expectations would still show. The file
 * tests look at the folder as well as the content, since neither a successful nor a failed write
 * may leave a temporary file behind.
 */
#include "text/json_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "io/atomic_file.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko::text {
namespace {

// Standard output of `command`.
std::string Capture(const std::string& command) { return test::RunCommand(command).output; }

// The file as an independent JSON reader understands it, re-encoded compactly and in ASCII.
std::string ParsedByPython(const std::filesystem::path& file) {
  // Sorted keys, fixed separators and ASCII escapes make the output independent of how the file
  // was laid out, so it can be compared as one string.
  return Capture("python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                 "sys.stdout.write(json.dumps(d,sort_keys=True,ensure_ascii=True,separators=(\",\",\":\")))' '" +
                 file.string() + "'");
}

TEST(JsonWriterTest, RendersSortedIndentedMembersWithoutFinalLineBreak) {
  JsonObject meta;
  meta.Set("tag", "security")
      .Set("size", std::int64_t{1572864})
      .Set("sha256", "")
      .Set("sha1", " ABC ")
      .Set("release_date", std::int64_t{0})
      .Set("last_updated", "2024-01-02T03:04:05+01:00")
      .Set("kb_id", std::int64_t{-5034441})
      .Set("filename", "a<b>&c.msu");
  EXPECT_EQ(meta.Render(),
            "{\n"
            "  \"filename\": \"a\\u003cb\\u003e\\u0026c.msu\",\n"
            "  \"kb_id\": -5034441,\n"
            "  \"last_updated\": \"2024-01-02T03:04:05+01:00\",\n"
            "  \"release_date\": 0,\n"
            "  \"sha1\": \" ABC \",\n"
            "  \"sha256\": \"\",\n"
            "  \"size\": 1572864,\n"
            "  \"tag\": \"security\"\n"
            "}");
}

TEST(JsonWriterTest, NestsObjectsAndReplacesMembers) {
  JsonObject patch;
  patch.Set("sha256", "aa").Set("published_time", "1700000000");
  JsonObject db;
  db.Set("wuo.dat", patch).Set("patch.dat", patch).Set("vmod-zq.dat", JsonObject{});
  // Setting an existing name replaces the whole member: published_time of the former object is
  // gone from the expected text, while patch.dat, set from the same `patch`, is unchanged.
  db.Set("wuo.dat", JsonObject().Set("sha256", "bb"));
  EXPECT_EQ(db.Render(),
            "{\n"
            "  \"patch.dat\": {\n"
            "    \"published_time\": \"1700000000\",\n"
            "    \"sha256\": \"aa\"\n"
            "  },\n"
            "  \"vmod-zq.dat\": {},\n"
            "  \"wuo.dat\": {\n"
            "    \"sha256\": \"bb\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(JsonObject().Render(), "{}");
}

TEST(JsonWriterTest, QuotesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split, as in "a\xff" "b", because a hex escape would otherwise take the
  // following letter as another digit. The string with a zero byte needs its explicit length, or
  // it would end at that byte.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},                     // slash stays
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},  // DEL is not a control here
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"a\xff" "b", "\"a\\ufffdb\""},                      // stray byte
      {"\xc3", "\"\\ufffd\""},                             // sequence cut off at the end
      {"\xe2\x82" "A", "\"\\ufffd\\ufffdA\""},              // each byte of a broken sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                  // overlong form
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},        // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteJsonString(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(JsonWriterTest, OutputReadsBackWithAnIndependentParser) {
  test::TempDir dir;
  JsonObject inner;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
  // even with a minus sign before it.
  inner.Set("k", std::int64_t{-9223372036854775807 - 1});
  JsonObject obj;
  obj.Set("text", std::string("<a&b>\n\"q\" \xc3\xa9 \xff\x01"))
      .Set("num", std::int64_t{9223372036854775807})
      .Set("nested", inner)
      .Set("\xe2\x80\xa8key", "v");
  const auto file = dir / "out.json";
  ASSERT_TRUE(io::WriteFileAtomic(file, obj.Render()).has_value());
  EXPECT_EQ(ParsedByPython(file),
            "{\"nested\":{\"k\":-9223372036854775808},\"num\":9223372036854775807,"
            "\"text\":\"<a&b>\\n\\\"q\\\" \\u00e9 \\ufffd\\u0001\",\"\\u2028key\":\"v\"}");
}

TEST(AtomicFileTest, WritesAndReplacesWithoutLeavingTemporaries) {
  test::TempDir dir;
  const auto file = dir / "metadata.json";
  // Longer than the second content, so a write that did not fully replace the file would leave a
  // visible tail.
  ASSERT_TRUE(io::WriteFileAtomic(file, "first, longer content").has_value());
  ASSERT_TRUE(io::WriteFileAtomic(file, "second").has_value());
  EXPECT_EQ(test::ReadFile(file), "second");
  ASSERT_TRUE(io::WriteFileAtomic(dir / "empty", "").has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);

  const auto perms = std::filesystem::status(file).permissions();
  using std::filesystem::perms;
  // The finished file must not be writable by group or others nor executable by its owner, yet its
  // owner can still write it.
  EXPECT_EQ(perms & (perms::group_write | perms::others_write | perms::owner_exec), perms::none);
  EXPECT_NE(perms & perms::owner_write, perms::none);

  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Just metadata.json and empty; a forgotten temporary file would raise the count.
  EXPECT_EQ(entries, 2);
}

// Fails at two different steps, told apart by the start of the error text: opening when the parent
// folder is missing, and renaming when the new content is already written but cannot take the
// final name.
TEST(AtomicFileTest, FailureLeavesEarlierStateAndNoTemporary) {
  test::TempDir dir;
  auto missing = io::WriteFileAtomic(dir / "no-such-folder" / "m.json", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("open ")) << missing.error().text();

  // A non-empty folder under the final name cannot be replaced by a file.
  const auto blocked = dir / "blocked";
  test::WriteFile(blocked / "keep.txt", "kept");
  auto r = io::WriteFileAtomic(blocked, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("rename ")) << r.error().text();
  EXPECT_EQ(test::ReadFile(blocked / "keep.txt"), "kept");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Just the blocked folder is left, so the temporary file was removed after the failed rename.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace pelko::text
