/*
 * Checks the Office configuration XML in two ways: as exact bytes, and as values that xmllint, a
 * separate parser, reads back from the file. The tests start from one set of example values,
 * change some of them, write the file through the fixture and then query it by XPath. They cover
 * the split of the excluded applications, attribute escaping, missing values, overwriting and a
 * failed write. The xmllint tool must be installed for the XPath checks to pass.
 */
#include "download/office_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so indentation, attribute order, the explicit end tags of empty elements
// and the absence of a line break after the last tag are all fixed.
constexpr char kWorkedExample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Configuration>\n"
    "    <Add OfficeClientEdition=\"64\" Channel=\"Current\" Version=\"16.0.17928.20114\">\n"
    "        <Product ID=\"O365ProPlusRetail\">\n"
    "            <Language ID=\"en-us\"></Language>\n"
    "            <ExcludeApp ID=\"Groove\"></ExcludeApp>\n"
    "            <ExcludeApp ID=\"Lync\"></ExcludeApp>\n"
    "        </Product>\n"
    "    </Add>\n"
    "    <Updates Enabled=\"FALSE\"></Updates>\n"
    "    <Display Level=\"None\" AcceptEULA=\"TRUE\"></Display>\n"
    "    <Logging Path=\"%temp%\"></Logging>\n"
    "</Configuration>";

OfficeConfigValues ExampleValues() {
  return {{"OfficeClientEdition", "64"}, {"Channel", "Current"},  {"Version", "16.0.17928.20114"},
          {"ProductID", "O365ProPlusRetail"}, {"LanguageID", "en-us"}, {"ExcludeApps", "Groove, Lync"}};
}

// The value of `xpath` as libxml2 reads the file, or a line saying it could not.
std::string XmlString(const fs::path& file, const std::string& xpath) {
  // XPath string() gives the text of the first matching node, and turns a count into decimal
  // digits, so one helper serves both attribute and count() queries.
  test::CommandResult got =
      test::RunCommand("xmllint --xpath " + test::ShellQuote("string(" + xpath + ")") + " " + test::ShellQuote(file),
                       true);
  // The failure comes back as text, so the caller's comparison fails and prints the reason.
  if (got.exitCode != 0 && got.exitCode != 10) return "xmllint failed: " + got.output;  // 10: empty result
  // xmllint ends what it prints with a line break of its own.
  if (got.output.ends_with('\n')) got.output.pop_back();
  // Just one line break has been removed, so a value that itself ends in one keeps it.
  return got.output;
}

class OfficeConfigTest : public ::testing::Test {
 protected:
  fs::path Write(const OfficeConfigValues& values) {
    const fs::path file = dir_ / "config.xml";
    // EXPECT is used because ASSERT needs a function returning void. After a failed write the path
    // is still returned and the test goes on.
    auto written = GenerateOfficeConfig(file.string(), values);
    EXPECT_TRUE(written) << written.error().text();
    return file;
  }
  // GoogleTest builds a new fixture for each test, so config.xml from one test is not seen by
  // another.
  test::TempDir dir_;
};

TEST_F(OfficeConfigTest, WorkedExampleByteForByteAndReadByLibxml2) {
  const fs::path file = Write(ExampleValues());
  EXPECT_EQ(test::ReadFile(file), kWorkedExample);
  EXPECT_EQ(RenderOfficeConfig(ExampleValues()), kWorkedExample);
  // Parser messages go to stderr, hence the redirect. With --noout nothing else is printed, so
  // empty output means the file parsed without complaint.
  EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(file) + " 2>&1").output, "");
  EXPECT_EQ(XmlString(file, "count(/Configuration/Add/Product/ExcludeApp)"), "2");
  EXPECT_EQ(XmlString(file, "/Configuration/Add/Product/ExcludeApp[2]/@ID"), "Lync");
  EXPECT_EQ(XmlString(file, "/Configuration/Logging/@Path"), "%temp%");
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

TEST_F(OfficeConfigTest, ExcludedApplications) {
  struct Case {
    const char* name;
    // An optional keeps a missing key apart from an empty string; both must give no ExcludeApp
    // element.
    std::optional<std::string> excludeApps;  // nullopt: the key is missing
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"missing key", std::nullopt, {}},
      {"empty", "", {}},
      {"only commas and blanks", " , ,\t,", {}},
      {"trailing comma drops the empty last piece", "Groove,", {"Groove"}},
      {"pieces trimmed, order kept", "  Teams\t,Access ,, OneNote", {"Teams", "Access", "OneNote"}},
      {"one item", "Lync", {"Lync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfficeConfigValues values = ExampleValues();
    values.erase("ExcludeApps");
    if (c.excludeApps) values["ExcludeApps"] = *c.excludeApps;
    // The whole Product element is rebuilt, so an extra, lost or reordered item breaks the match.
    std::string product = "        <Product ID=\"O365ProPlusRetail\">\n"
                          "            <Language ID=\"en-us\"></Language>\n";
    for (const std::string& item : c.items) product += "            <ExcludeApp ID=\"" + item + "\"></ExcludeApp>\n";
    product += "        </Product>\n";
    const fs::path file = Write(values);
    const std::string xml = test::ReadFile(file);
    EXPECT_NE(xml.find(product), std::string::npos) << xml;
    EXPECT_EQ(XmlString(file, "count(//ExcludeApp)"), std::to_string(c.items.size()));
  }
}

TEST_F(OfficeConfigTest, AttributeValuesEscapedAndReadBackUnchanged) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;   // between the quotes of the attribute
    std::string readBack;  // what an XML reader gives back
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement depends on whether the bytes decode. U+FFFE is well-formed UTF-8, so its three
  // bytes become one U+FFFD, while the encoded surrogate ED A0 80 is malformed and gives three,
  // one per byte. The control character case is built from two literals because a "b" straight
  // after \x01 would be read as another hex digit.
  const Case cases[] = {
      {"plain", "Current", "Current", "Current"},
      {"empty", "", "", ""},
      {"ampersand", "A&B", "A&amp;B", "A&B"},
      {"markup and quotes", "<a>\"'", "&lt;a&gt;&#34;&#39;", "<a>\"'"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d", "a\tb\nc\rd"},
      {"non-ASCII kept as UTF-8", "Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80",
       "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"DEL is a character XML allows", "a\x7F", "a\x7F", "a\x7F"},
      {"control character not allowed in XML", std::string("a\x01") + "b\x1F", "a" + fffd + "b" + fffd,
       "a" + fffd + "b" + fffd},
      {"U+FFFE and U+FFFF not allowed", "\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd, fffd + fffd},
      {"invalid UTF-8 byte by byte", "a\xFF\xC3", "a" + fffd + fffd, "a" + fffd + fffd},
      {"encoded surrogate is three bad bytes", "\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
      {"overlong form", "\xC0\xAF", fffd + fffd, fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfficeConfigValues values = ExampleValues();
    values["Channel"] = c.value;
    values["LanguageID"] = c.value;
    // The prefix also keeps the empty case from being dropped as an empty piece: it becomes the
    // single item "x".
    values["ExcludeApps"] = "x" + c.value;  // inside one piece, so no trimming touches it
    const fs::path file = Write(values);
    const std::string xml = test::ReadFile(file);
    // The next attribute's name is part of the search, so the written value must match up to its
    // closing quote.
    EXPECT_NE(xml.find(" Channel=\"" + c.written + "\" Version="), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Language ID=\"" + c.written + "\"></Language>"), std::string::npos) << xml;
    // A parser turns a literal tab or line break in an attribute into a space, so these survive
    // reading only as character references.
    EXPECT_EQ(XmlString(file, "/Configuration/Add/@Channel"), c.readBack);
    EXPECT_EQ(XmlString(file, "//Language/@ID"), c.readBack);
    EXPECT_EQ(XmlString(file, "//ExcludeApp/@ID"), "x" + c.readBack);
  }
}

TEST_F(OfficeConfigTest, MissingValuesStillWriteEveryAttribute) {
  const fs::path file = Write({});
  EXPECT_EQ(test::ReadFile(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Configuration>\n"
            "    <Add OfficeClientEdition=\"\" Channel=\"\" Version=\"\">\n"
            "        <Product ID=\"\">\n"
            "            <Language ID=\"\"></Language>\n"
            "        </Product>\n"
            "    </Add>\n"
            "    <Updates Enabled=\"FALSE\"></Updates>\n"
            "    <Display Level=\"None\" AcceptEULA=\"TRUE\"></Display>\n"
            "    <Logging Path=\"%temp%\"></Logging>\n"
            "</Configuration>");
}

TEST_F(OfficeConfigTest, ReplacesAnEarlierFileWhole) {
  // The old content is longer than the new document, so a write that failed to truncate would
  // leave a tail of "x".
  test::WriteFile(dir_ / "config.xml", std::string(4096, 'x'));
  EXPECT_EQ(test::ReadFile(Write(ExampleValues())), kWorkedExample);
}

TEST_F(OfficeConfigTest, FolderThatDoesNotExistFails) {
  const fs::path file = dir_ / "missing" / "config.xml";
  auto written = GenerateOfficeConfig(file.string(), ExampleValues());
  ASSERT_FALSE(written);
  // message() is the outer description alone, while text() also carries the cause, here ending in
  // the system's reason.
  EXPECT_EQ(written.error().message(), "failed to write output");
  ASSERT_NE(written.error().cause(), nullptr);
  EXPECT_TRUE(written.error().text().ends_with("No such file or directory")) << written.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace pelko
