/*
 * Checks the reading of package manifests in two parts: parsing the text into a Manifest, and
 * splitting off the signed bytes. Two sample manifests go through renderManifest, and the result
 * must come back from ParseManifest with the compared fields unchanged; PyYAML reads the same
 * bytes as an independent witness. A table of near-miss texts then fixes how strict the parser is
 * and which line each error names. The last two tests cover SplitSignature, which needs no
 * parsing, and tie its output to canonicalForm, so that a signature made over one verifies over
 * the other.
 */
#include "verify/manifest_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko::verify {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// Texts that exercise every escape the writer knows, and plain ones.
const std::vector<std::string> kAwkwardTexts = {
    "",
    "plain title",
    "quote \" and backslash \\ and slash /",
    "line\nfeed, carriage\rreturn, tab\there",
    std::string("nul \0 bell \a back \b vt \v ff \f esc \x1B", 35),
    "del \x7F c1 \xC2\x85 \xC2\x9F nbsp \xC2\xA0",
    "separators \xE2\x80\xA8 \xE2\x80\xA9 bom \xEF\xBB\xBF nonchars \xEF\xBF\xBE \xEF\xBF\xBF",
    "emoji \xF0\x9F\x98\x80 and \xC3\xA9t\xC3\xA9",
    "2024-01-02",
    "yes",
    "- looks: like yaml # comment",
    std::string(300, 'x'),
};

// Builds twelve system entries, one for each awkward text, with the texts rotated so that a field
// pairs with a different text than its neighbours. For i = 11 the title is the 300-character text,
// the analog id takes index 12 % 12 = 0, the empty text, and the tag takes index 16 % 12 = 4, the
// control characters. A text added to the list therefore reaches all four text fields without a
// change here.
Manifest OsManifest() {
  Manifest m;
  for (std::size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    OSPatchEntry e;
    // The sizes differ per entry, so a mix-up of entries shows: i = 2 gives 2007. Entry 3 has -5
    // to cover the minus sign, which a real file size would not need.
    e.Size = i == 3 ? -5 : static_cast<std::int64_t>(1000 * i + 7);
    // The remainder keeps the letter between a and f, so the 64 characters stay hexadecimal
    // digits: i = 7 gives 64 times b.
    e.HashSHA256 = makeNode(std::string(64, static_cast<char>('a' + i % 6)));
    e.Name = makeNode("kb" + std::to_string(i) + ".zip");
    e.Location = makeNode("windows/1103/" + kAwkwardTexts[i]);
    e.KBID = 5000000 + static_cast<std::int64_t>(i);
    e.AnalogID = makeNode(kAwkwardTexts[(i + 1) % kAwkwardTexts.size()]);
    // Zero is the edge value of the date; 1704153600 is midnight UTC on 2 January 2024.
    e.ReleaseDate = i == 0 ? 0 : 1704153600;
    e.Title = makeNode(kAwkwardTexts[i]);
    e.Tag = makeNode(kAwkwardTexts[(i + 5) % kAwkwardTexts.size()]);
    m.WindowsOSInstaller.push_back(e);
  }
  m.SHA256 = "0123456789012345678901234567890123456789012345678901234567890123";  // digits only: quoted
  m.Signature = "ERROR";
  return m;
}

// Builds three application entries that differ in Signature and in the name made from it: a
// positive number, zero and a negative one. The manifest's own signature holds plus, slash and
// equals signs, the Base64 characters that are not letters or digits, so the round trip shows that
// they survive in a top-level value.
Manifest AppManifest() {
  Manifest m;
  for (std::int64_t signature : {1021, 0, -3}) {
    AppPatchEntry e;
    e.Size = 2097152;
    e.HashSHA256 = makeNode(std::string(64, 'f'));
    e.Name = makeNode("example_editor_12.4.1_64-bit_en-us_" + std::to_string(signature) + ".zip");
    e.Location = makeNode("windows/1021/4242/12.4.1/64-bit/en-us");
    e.Signature = signature;
    e.AnalogID = 4242;
    e.ReleaseDate = 1733788800;
    e.Title = makeNode("Example Editor \"12.4.1\"");
    e.ProductName = makeNode("Example Editor (x64)");
    e.Version = makeNode("12.4.1");
    e.Architecture = makeNode("64-bit");
    e.Language = makeNode("en-us");
    m.WindowsAppInstaller.push_back(e);
  }
  m.SHA256 = "a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312";
  m.Signature = "QUJD+/==";
  return m;
}

// Compares two manifests field by field, so a failure names the field and, through the streamed
// index, the entry. The size checks are assertions because the loops index both lists by the
// length of the first; going on after a mismatch could read past the end of the second. An
// assertion leaves only this helper, not the calling test.
void ExpectSame(const Manifest& a, const Manifest& b) {
  EXPECT_EQ(a.SchemaVersion, b.SchemaVersion);
  EXPECT_EQ(a.SHA256, b.SHA256);
  EXPECT_EQ(a.Signature, b.Signature);
  ASSERT_EQ(a.WindowsOSInstaller.size(), b.WindowsOSInstaller.size());
  for (std::size_t i = 0; i < a.WindowsOSInstaller.size(); ++i) {
    const auto& x = a.WindowsOSInstaller[i];
    const auto& y = b.WindowsOSInstaller[i];
    EXPECT_EQ(x.Size, y.Size) << i;
    EXPECT_EQ(x.HashSHA256, y.HashSHA256) << i;
    EXPECT_EQ(x.Name, y.Name) << i;
    EXPECT_EQ(x.Location, y.Location) << i;
    EXPECT_EQ(x.KBID, y.KBID) << i;
    EXPECT_EQ(x.AnalogID, y.AnalogID) << i;
    EXPECT_EQ(x.ReleaseDate, y.ReleaseDate) << i;
    EXPECT_EQ(x.Title, y.Title) << i;
    EXPECT_EQ(x.Tag, y.Tag) << i;
  }
  ASSERT_EQ(a.WindowsAppInstaller.size(), b.WindowsAppInstaller.size());
  for (std::size_t i = 0; i < a.WindowsAppInstaller.size(); ++i) {
    const auto& x = a.WindowsAppInstaller[i];
    const auto& y = b.WindowsAppInstaller[i];
    EXPECT_EQ(x.Size, y.Size) << i;
    EXPECT_EQ(x.Name, y.Name) << i;
    EXPECT_EQ(x.Signature, y.Signature) << i;
    EXPECT_EQ(x.AnalogID, y.AnalogID) << i;
    EXPECT_EQ(x.Title, y.Title) << i;
    EXPECT_EQ(x.ProductName, y.ProductName) << i;
    EXPECT_EQ(x.Language, y.Language) << i;
  }
}

TEST(ManifestReaderTest, ReadsBackWhatTheWriterRenders) {
  for (const Manifest& m : {OsManifest(), AppManifest()}) {
    auto text = renderManifest(m);
    ASSERT_TRUE(text.has_value());
    auto read = ParseManifest(*text);
    // The rendered text goes into the message because the parser's error gives only a line number,
    // which means little without the text.
    ASSERT_TRUE(read.has_value()) << read.error().text() << "\n" << *text;
    ExpectSame(*read, m);
  }
}

// PyYAML reads the same bytes to the same values: every title, location and tag, hex-encoded.
TEST(ManifestReaderTest, AgreesWithPyYamlOnEveryText) {
  Manifest m = OsManifest();
  TempDir dir;
  WriteFile(dir / "m.yml", renderManifest(m).value());
  // The script opens the file in binary mode and decodes it itself, so Python translates no line
  // ends. Calling encode on each text also proves its type: an unquoted 2024-01-02 or yes would
  // load as a date or a boolean, which has no encode, and the script would fail. Hexadecimal keeps
  // line feeds and control characters out of the line-based output, and a dash stands for an empty
  // text so that the columns stay aligned.
  auto run = RunCommand("python3 -c " + ShellQuote(std::string(R"PY(
import sys, yaml
doc = yaml.safe_load(open(sys.argv[1], 'rb').read().decode('utf-8'))
print(doc['hash_sha256'], doc['signature'])
for e in doc['windows_os_installer']:
    print(e['size'], e['kb_id'], e['release_date'], *(e[k].encode('utf-8').hex() or '-' for k in ('title', 'location', 'tag', 'analog_id')))
)PY")) + " " + ShellQuote(dir / "m.yml"), true);
  // A missing python3 or yaml module also ends here, with the program's own output as the message.
  ASSERT_EQ(run.exitCode, 0) << run.output;

  auto read = ParseManifest(ReadFile(dir / "m.yml"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Must mirror the script's rule exactly, dash for empty included, as the two outputs are
  // compared as one string.
  auto hex = [](const QuotedText& t) { return t.Value.empty() ? std::string("-") : crypto::HexEncode(t.Value); };
  std::string ours = read->SHA256 + " " + read->Signature + "\n";
  for (const auto& e : read->WindowsOSInstaller) {
    // The order of the columns is that of the script's print call: size, kb_id, release_date, then
    // title, location, tag and analog_id.
    ours += std::to_string(e.Size) + " " + std::to_string(e.KBID) + " " + std::to_string(e.ReleaseDate) + " " +
            hex(e.Title) + " " + hex(e.Location) + " " + hex(e.Tag) + " " + hex(e.AnalogID) + "\n";
  }
  EXPECT_EQ(ours, run.output);
}

TEST(ManifestReaderTest, RefusesWhatTheWriterNeverWrites) {
  const std::string head = "schema_version: 1\nwindows_os_installer:\n";
  const std::string entry = "    - size: 1\n      hash_sha256: \"ab\"\n      name: \"a.zip\"\n";
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "line 1: empty manifest"},
      {"no final line feed", "schema_version: 1", "the last line has no line feed"},
      {"byte-order mark", "\xEF\xBB\xBFschema_version: 1\n", "byte-order mark"},
      {"no schema_version", "hash_sha256: ab\n", "no schema_version"},
      {"unknown top-level key", "schema_version: 1\nowner: me\n", "line 2: unknown key owner"},
      {"repeated key", "schema_version: 1\nschema_version: 1\n", "line 2: repeated key schema_version"},
      {"blank line", "schema_version: 1\n\n", "line 2: expected \"key: value\""},
      {"comment", "# made by hand\nschema_version: 1\n", "line 1: expected \"key: value\""},
      {"tab", "schema_version:\t1\n", "line 1: control character"},
      {"two blanks after the colon", "schema_version:  1\n", "line 1: blank around the value"},
      {"integer with a plus sign", "schema_version: +1\n", "line 1: schema_version: not an integer: +1"},
      {"integer beyond 64 bits", "schema_version: 99999999999999999999\n", "not an integer"},
      {"entry text not quoted", head + "    - size: 1\n      hash_sha256: ab\n", "line 4: hash_sha256: expected a quoted"},
      {"unknown escape", head + "    - size: 1\n      name: \"a\\qb\"\n", "line 4: name: unknown escape \\q"},
      {"short hexadecimal escape", head + "    - size: 1\n      name: \"\\x4\"\n", "short \\x escape"},
      {"surrogate escape", head + "    - size: 1\n      name: \"\\uD800\"\n", "escape of no character"},
      {"unterminated quote", head + "    - size: 1\n      name: \"abc\n", "unterminated quoted text"},
      {"text after the closing quote", head + "    - size: 1\n      name: \"a\" b\"\n", "text after the closing quote"},
      {"entry without name", head + "    - size: 1\n      hash_sha256: \"ab\"\n", "entry without name"},
      {"list with no items", head + "hash_sha256: ab\n", "line 2: empty list"},
      {"list key with a value", "schema_version: 1\nwindows_os_installer: []\n", "must be a list"},
      {"unknown entry key", head + entry + "      size_mb: 1\n", "line 6: unknown key size_mb"},
      {"repeated entry key", head + entry + "      name: \"b.zip\"\n", "line 6: repeated key name"},
      {"app key in an OS entry", head + entry + "      product_name: \"x\"\n", "unknown key product_name"},
      {"indented by three", head + "   - size: 1\n", "line 2: empty list"},
      {"continuation without hyphen", head + "      size: 1\n", "list item without its hyphen"},
      {"nested list", head + entry + "      tags:\n", "line 6: unknown key tags"},
      {"flow mapping as plain text", "schema_version: 1\nhash_sha256: {a: 1}\n", "unsupported YAML value"},
      {"not UTF-8", "schema_version: 1\nsignature: \xFF\n", "not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto read = ParseManifest(c.text);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.what << ": " << read.error().text();
  }
}

// The canonical part is everything before the last line, with CRLF turned into LF, and it is given
// even when there is no signature to go with it. A signature counts only if the last line is a
// signature line, ends in a line feed and is not empty; otherwise the result holds no value. A
// quoted signature loses its quotes.
TEST(ManifestReaderTest, SplitsTheSignedBytesFromTheLastLine) {
  struct Case {
    const char* what;
    std::string file;
    std::string canonical;
    std::optional<std::string> signature;
  } cases[] = {
      {"as written", "schema_version: 1\nsignature: QUJD\n", "schema_version: 1\n", "QUJD"},
      {"CRLF line ends, as after a copy through Windows", "schema_version: 1\r\nsignature: QUJD\r\n",
       "schema_version: 1\n", "QUJD"},
      {"a lone CR stays", "a: \"x\ry\"\nsignature: ERROR\n", "a: \"x\ry\"\n", "ERROR"},
      {"quoted signature", "schema_version: 1\nsignature: \"123\"\n", "schema_version: 1\n", "123"},
      {"no signature line", "schema_version: 1\nhash_sha256: ab\n", "schema_version: 1\n", std::nullopt},
      {"signature not last", "signature: QUJD\nschema_version: 1\n", "signature: QUJD\n", std::nullopt},
      {"last line without line feed", "schema_version: 1\nsignature: QUJD", "schema_version: 1\n", std::nullopt},
      {"empty signature", "schema_version: 1\nsignature: \"\"\n", "schema_version: 1\n", std::nullopt},
      {"empty file", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SignedParts parts = SplitSignature(c.file);
    EXPECT_EQ(parts.Canonical, c.canonical) << c.what;
    EXPECT_EQ(parts.Signature, c.signature) << c.what;
  }
}

// The signed bytes are exactly the signer's canonical form, for a manifest the writer made.
TEST(ManifestReaderTest, SignedBytesAreTheCanonicalForm) {
  for (Manifest m : {OsManifest(), AppManifest()}) {
    std::string file = renderManifest(m).value();
    SignedParts parts = SplitSignature(file);
    Manifest unsignedManifest = m;
    // The signer works on the manifest before it has a signature, so the expected bytes come from
    // a copy with that field cleared. The system manifest's ERROR is split off like any other
    // signature text.
    unsignedManifest.Signature.clear();
    EXPECT_EQ(parts.Canonical, canonicalForm(renderManifest(unsignedManifest).value()));
    EXPECT_EQ(parts.Signature, m.Signature);
  }
}

}  // namespace
}  // namespace pelko::verify
