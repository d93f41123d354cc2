#include "packaging/manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

OSPatchEntry ExampleOSEntry() {
  OSPatchEntry e;
  e.Size = 73400320;
  e.HashSHA256 = makeNode("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");
  e.Name = makeNode("kb5000001_3f6c1a2e-8b4d-4c7e-9a15-2d6f0b8e4c31.zip");
  e.Location = makeNode("windows/1103/3f6c1a2e-8b4d-4c7e-9a15-2d6f0b8e4c31");
  e.KBID = 5000001;
  e.AnalogID = makeNode("3f6c1a2e-8b4d-4c7e-9a15-2d6f0b8e4c31");
  e.ReleaseDate = 1704153600;
  e.Title = makeNode("2024-01 Cumulative Update for Windows 11 for x64-based Systems (KB5000001)");
  return e;
}

AppPatchEntry ExampleAppEntry() {
  AppPatchEntry e;
  e.Size = 2097152;
  e.HashSHA256 = makeNode("7a6b5c4d3e2f10017a6b5c4d3e2f10017a6b5c4d3e2f10017a6b5c4d3e2f1001");
  e.Name = makeNode("example_editor_12.4.1_64-bit_en-us_4242.zip");
  e.Location = makeNode("windows/1021/4242/12.4.1/64-bit/en-us");
  e.Signature = 1021;
  e.AnalogID = 4242;
  e.ReleaseDate = 1733788800;
  e.Title = makeNode("Example Editor 12.4.1");
  e.ProductName = makeNode("Example Editor");
  e.Version = makeNode("12.4.1");
  e.Architecture = makeNode("64-bit");
  e.Language = makeNode("en-us");
  return e;
}

constexpr const char* kOSExampleCanonical =
    "schema_version: 1\n"
    "windows_os_installer:\n"
    "    - size: 73400320\n"
    "      hash_sha256: \"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\"\n"
    "      name: \"kb5000001_3f6c1a2e-8b4d-4c7e-9a15-2d6f0b8e4c31.zip\"\n"
    "      location: \"windows/1103/3f6c1a2e-8b4d-4c7e-9a15-2d6f0b8e4c31\"\n"
    "      kb_id: 5000001\n"
    "      analog_id: \"3f6c1a2e-8b4d-4c7e-9a15-2d6f0b8e4c31\"\n"
    "      release_date: 1704153600\n"
    "      title: \"2024-01 Cumulative Update for Windows 11 for x64-based Systems (KB5000001)\"\n"
    "      tag: \"\"\n"
    "hash_sha256: a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312\n";

constexpr const char* kAppExampleEntry =
    "windows_app_installer:\n"
    "    - size: 2097152\n"
    "      hash_sha256: \"7a6b5c4d3e2f10017a6b5c4d3e2f10017a6b5c4d3e2f10017a6b5c4d3e2f1001\"\n"
    "      name: \"example_editor_12.4.1_64-bit_en-us_4242.zip\"\n"
    "      location: \"windows/1021/4242/12.4.1/64-bit/en-us\"\n"
    "      signature: 1021\n"
    "      analog_id: 4242\n"
    "      release_date: 1733788800\n"
    "      title: \"Example Editor 12.4.1\"\n"
    "      product_name: \"Example Editor\"\n"
    "      version: \"12.4.1\"\n"
    "      architecture: \"64-bit\"\n"
    "      language: \"en-us\"\n";

std::string Render(const Manifest& m) {
  auto r = renderManifest(m);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// The bytes packing signs for `m`: its rendering without the signature, in canonical form.
std::string Canonical(Manifest m) {
  m.Signature.clear();
  return canonicalForm(Render(m));
}

TEST(ManifestTest, RendersTheWorkedExamplesByteForByte) {
  Manifest os;
  os.WindowsOSInstaller.push_back(ExampleOSEntry());
  os.SHA256 = "a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312";
  EXPECT_EQ(Canonical(os), kOSExampleCanonical);

  Manifest app;
  app.WindowsAppInstaller.push_back(ExampleAppEntry());
  EXPECT_EQ(Render(app), std::string("schema_version: 1\n") + kAppExampleEntry);
}

TEST(ManifestTest, FileIsCanonicalFormPlusSignatureLine) {
  Manifest m;
  m.WindowsOSInstaller = {ExampleOSEntry(), ExampleOSEntry()};
  m.WindowsOSInstaller[1].KBID = 5000002;
  m.SHA256 = "a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312";
  for (std::string signature : {"ERROR", "QUJD+/ZGVm=="}) {
    SCOPED_TRACE(signature);
    m.Signature = signature;
    std::string canonical = Canonical(m);
    EXPECT_EQ(Render(m), canonical + "signature: " + signature + "\n");
    // Packing renders once and appends the line; that must give the same bytes.
    Manifest unsignedManifest = m;
    unsignedManifest.Signature.clear();
    EXPECT_EQ(appendSignatureLine(Render(unsignedManifest), signature), Render(m));
    EXPECT_EQ(canonical.find("signature"), std::string::npos);
  }
  // Each entry starts with its own hyphen line at column 5, in list order.
  std::string rendered = Render(m);
  auto first = rendered.find("    - size: 73400320\n");
  auto second = rendered.find("    - size: 73400320\n", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(rendered.find("kb_id: 5000001"), second);
  EXPECT_GT(rendered.find("kb_id: 5000002"), second);
}

TEST(ManifestTest, FieldsThatAreNotWrittenLeaveNoLine) {
  Manifest m;
  EXPECT_EQ(Render(m), "schema_version: 1\n");

  // No package digest: the canonical form ends with the last entry line.
  m.WindowsOSInstaller.push_back(ExampleOSEntry());
  std::string canonical = Canonical(m);
  EXPECT_TRUE(canonical.ends_with("      tag: \"\"\n")) << canonical;
  EXPECT_EQ(canonical.find("\nhash_sha256"), std::string::npos);

  // A product signature of 0 drops the entry's signature line, not the manifest's.
  Manifest app;
  app.WindowsAppInstaller.push_back(ExampleAppEntry());
  app.WindowsAppInstaller[0].Signature = 0;
  app.Signature = "ERROR";
  std::string rendered = Render(app);
  EXPECT_EQ(rendered.find("      signature:"), std::string::npos);
  EXPECT_TRUE(rendered.ends_with("      language: \"en-us\"\nsignature: ERROR\n")) << rendered;
  EXPECT_EQ(rendered.find("windows_os_installer"), std::string::npos);
}

TEST(ManifestTest, QuotedTextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("\0\a\b\v\f\x1B", 6), R"("\0\a\b\v\f\e")"},
      {"\x01\x1F\x7F", R"("\x01\x1F\x7F")"},
      {"\xC2\x80\xC2\x9F", R"("\x80\x9F")"},                         // C1 controls
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", R"("\N\L\P")"},           // YAML line breaks
      {"\xEF\xBB\xBF\xEF\xBF\xBE\xEF\xBF\xBF", R"("\uFEFF\uFFFE\uFFFF")"},
      {"\xF0\x9F\x98\x80 update", R"("\U0001F600 update")"},          // emoji
      {"Caf\xC3\xA9 \xE6\x9B\xB4\xE6\x96\xB0 \xC2\xA0", "\"Caf\xC3\xA9 \xE6\x9B\xB4\xE6\x96\xB0 \xC2\xA0\""},
      // Bytes that are not UTF-8 (a stray continuation, a truncated sequence, an encoded
      // surrogate) each become U+FFFD.
      {"a\x80z\xE2\x82", "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteYaml(c.in), c.out) << c.in;
  }
  // A long title stays on one line.
  std::string longTitle(300, 'x');
  Manifest m;
  m.WindowsOSInstaller.push_back(ExampleOSEntry());
  m.WindowsOSInstaller[0].Title = makeNode(longTitle);
  EXPECT_NE(Render(m).find("      title: \"" + longTitle + "\"\n"), std::string::npos);
}

TEST(ManifestTest, PlainTextIsQuotedOnlyWhenAReaderWouldNotReadAString) {
  struct Case {
    const char* in;
    bool quoted;
  } cases[] = {
      {"a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312", false},
      {"ERROR", false},
      {"Rk9vYmFy+/xyz09==", false},
      {"+abc/def=", false},
      {"deadbeef", false},
      {"1.2.3x", false},
      {"1234567890123456789012345678901234567890123456789012345678901234", true},  // digits only
      {"0123", true},       // octal in 1.1
      {"0189", true},       // decimal in 1.2
      {"0x1f", true},       // hexadecimal
      {"0b1010", true},     // binary in 1.1
      {"0o17", true},       // octal in 1.2
      {"1_000", true},      // underscores in 1.1
      {"1:20", true},       // sexagesimal in 1.1
      {"-1", true},
      {"1.5", true},
      {"1e5", true},        // float in 1.2 only
      {"123e4567", true},   // a digest of digits and one e
      {".5", true},
      {".inf", true},
      {"-.Inf", true},
      {".NaN", true},
      {"true", true},
      {"False", true},
      {"yes", true},
      {"Off", true},
      {"y", true},
      {"null", true},
      {"~", true},
      {"2024-01-02", true},
      {"2001-12-14t21:59:43.10-05:00", true},
      {"<<", true},
      {"=", true},
      {"a: b", true},       // would start a mapping
      {"a #b", true},       // would start a comment
      {"#a", true},
      {"-a", true},
      {"[a]", true},
      {" a", true},
      {"a\nb", true},
      {"caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    std::string want = c.quoted ? quoteYaml(c.in) : std::string(c.in);
    EXPECT_EQ(plainOrQuotedYaml(c.in), want) << c.in;
  }
}

// PyYAML reads every value back as written and with its type. Each case becomes a manifest
// whose title, tag, analog id, package digest and signature all hold the text.
TEST(ManifestTest, PyYamlReadsEveryValueBackAsWritten) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string readBack;
  } cases[] = {
      {"plain title", "plain title"},
      {"say \"hi\" \\ C:\\path", "say \"hi\" \\ C:\\path"},
      {"line\nbreak\r\n\ttab", "line\nbreak\r\n\ttab"},
      {std::string("\0\a\b\v\f\x1B\x01\x7F", 8), std::string("\0\a\b\v\f\x1B\x01\x7F", 8)},
      {"\xC2\x80\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", "\xC2\x80\xC2\x85\xE2\x80\xA8\xE2\x80\xA9"},
      {"\xEF\xBB\xBF\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBB\xBF\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"\xF0\x9F\x98\x80 Caf\xC3\xA9", "\xF0\x9F\x98\x80 Caf\xC3\xA9"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {"1234567890", "1234567890"}, {"0x1f", "0x1f"}, {"0123", "0123"}, {"1_000", "1_000"},
      {"1:20", "1:20"}, {"1.5", "1.5"}, {".inf", ".inf"}, {".NaN", ".NaN"}, {"yes", "yes"},
      {"Off", "Off"}, {"null", "null"}, {"~", "~"}, {"2024-01-02", "2024-01-02"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"}, {"<<", "<<"}, {"=", "="},
      {"a: b", "a: b"}, {"a #b", "a #b"}, {"ERROR", "ERROR"},
      {"a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312",
       "a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312a9b8c7d6e5f40312"},
  };
  std::string args;
  int n = 0;
  for (const auto& c : cases) {
    Manifest m;
    OSPatchEntry e = ExampleOSEntry();
    e.Title = makeNode(c.text);
    e.Tag = makeNode(c.text);
    e.AnalogID = makeNode(c.text);
    m.WindowsOSInstaller.push_back(e);
    AppPatchEntry a = ExampleAppEntry();
    a.ProductName = makeNode(c.text);
    m.WindowsAppInstaller.push_back(a);
    m.SHA256 = c.text;
    m.Signature = c.text;
    auto yml = dir / ("case" + std::to_string(n) + ".yml");
    auto want = dir / ("case" + std::to_string(n) + ".txt");
    ++n;
    WriteFile(yml, Render(m));
    WriteFile(want, c.readBack);
    args += " " + ShellQuote(yml) + " " + ShellQuote(want);
  }
  WriteFile(dir / "check.py", R"PY(
import sys, yaml
args = sys.argv[1:]
for i in range(0, len(args), 2):
    doc = yaml.safe_load(open(args[i], 'rb').read().decode('utf-8'))
    want = open(args[i + 1], 'rb').read().decode('utf-8')
    os, app = doc['windows_os_installer'][0], doc['windows_app_installer'][0]
    checks = {
        'title': os['title'], 'tag': os['tag'], 'analog_id': os['analog_id'],
        'product_name': app['product_name'], 'hash_sha256': doc['hash_sha256'],
        'signature': doc['signature'],
    }
    for key, got in checks.items():
        if type(got) is not str or got != want:
            print('%s %s: read %r, wanted %r' % (args[i], key, got, want))
    ints = [os['size'], os['kb_id'], os['release_date'], app['size'], app['signature'],
            app['analog_id'], app['release_date'], doc['schema_version']]
    if any(type(v) is not int for v in ints) or os['kb_id'] != 5000001 or app['signature'] != 1021:
        print('%s: integers read as %r' % (args[i], ints))
    if sorted(doc) != ['hash_sha256', 'schema_version', 'signature', 'windows_app_installer', 'windows_os_installer']:
        print('%s: keys %r' % (args[i], sorted(doc)))
print('checked', len(args) // 2)
)PY");
  auto run = RunCommand("python3 " + ShellQuote(dir / "check.py") + args, true);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "checked " + std::to_string(n) + "\n");
}

}  // namespace
}  // namespace pelko
