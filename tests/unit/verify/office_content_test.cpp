/*
 * Checks how an Office deployment archive is judged: first the reading of its config.xml, then the
 * findings about the whole archive. ReadOfficeConfig must recover edition, version and languages
 * from what RenderOfficeConfig writes, and must name the fault in a malformed or incomplete text.
 * The archive test builds a real ZIP, reads its directory, feeds the bytes to OfficeArchiveCheck
 * in pieces and calls Finish for the findings. OfficeLines then turns these findings into report
 * lines, where the parsed configuration decides which data files are required.
 */
#include "verify/office_content.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zip_writer.h"
#include "download/office_config.h"
#include "support/temp_dir.h"

namespace pelko::verify {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// What the configuration writer produces reads back as what it was made from, escapes
// included; a hand-written file of the same shape reads too.
TEST(ReadOfficeConfigTest, ReadsWhatTheWriterWrites) {
  // Only edition, version and languages are compared. The channel with its angle brackets,
  // ampersand and quotes is there to make the writer escape, and the reader must get past it. In
  // the text written by hand, EN-US comes back as en-us, and the languages of both products are
  // collected in document order.
  struct Case {
    const char* what;
    std::string xml;
    OfficeConfig expected;
  } cases[] = {
      {"64-bit, with apps left out",
       RenderOfficeConfig({{"OfficeClientEdition", "64"},
                           {"Version", "16.0.17928.20114"},
                           {"Channel", "Monthly<Enterprise> & \"more\""},
                           {"ProductID", "O365ProPlusRetail"},
                           {"LanguageID", "en-us"},
                           {"ExcludeApps", "Groove, Lync"}}),
       {"64", "16.0.17928.20114", {"en-us"}}},
      {"32-bit", RenderOfficeConfig({{"OfficeClientEdition", "32"}, {"Version", "16.0.1"}, {"LanguageID", "de-de"}}),
       {"32", "16.0.1", {"de-de"}}},
      {"by hand: comments, single quotes, empty elements, two products",
       "<!-- offline -->\n<Configuration><Add Version='16.0.1' OfficeClientEdition = \"64\">"
       "<Product ID=\"A\"><Language ID=\"EN-US\"/></Product><Product ID='B'><Language ID='fr-fr' /></Product>"
       "</Add><Display Level=\"None\"/></Configuration>\n",
       {"64", "16.0.1", {"en-us", "fr-fr"}}},
  };
  for (const auto& c : cases) {
    auto config = ReadOfficeConfig(c.xml);
    ASSERT_TRUE(config.has_value()) << c.what << ": " << config.error().text();
    EXPECT_EQ(config->Edition, c.expected.Edition) << c.what;
    EXPECT_EQ(config->Version, c.expected.Version) << c.what;
    EXPECT_EQ(config->Languages, c.expected.Languages) << c.what;
  }
}

// The expected text is a part of the message, so wording around it may change. The cases go from
// broken markup, through elements in the wrong number or place, to attributes with unusable
// values; 16.0. fails because no number follows its last dot.
TEST(ReadOfficeConfigTest, NamesWhatIsWrong) {
  const std::string product = "<Product ID=\"X\"><Language ID=\"en-us\"/></Product>";
  // Wraps the attributes in an otherwise complete configuration, with a product and a language, so
  // that the attributes are the only thing left to complain about.
  auto withAdd = [&](const std::string& attributes) {
    return "<Configuration><Add " + attributes + ">" + product + "</Add></Configuration>";
  };
  struct Case {
    std::string xml;
    const char* error;
  } cases[] = {
      {"", "no Configuration element"},
      {"MZ not a configuration", "text where only elements belong, at byte 0"},
      {"<Configuration><Add>", "element Add is not closed"},
      {"<Configuration></Add></Configuration>", "</Add> closes no open element"},
      {"<Settings/>", "the top element is Settings, not Configuration"},
      {"<Configuration/><Configuration/>", "a second top element Configuration"},
      {"<Configuration><Updates Enabled=\"FALSE\"/></Configuration>", "no Add element"},
      {"<Configuration><Add OfficeClientEdition=\"64\" Version=\"1.2\"/><Add/></Configuration>",
       "2 Add elements, one expected"},
      {withAdd("Version=\"16.0.1\""), "the Add element names no OfficeClientEdition"},
      {withAdd("OfficeClientEdition=\"86\" Version=\"16.0.1\""), "OfficeClientEdition \"86\" is neither 32 nor 64"},
      {withAdd("OfficeClientEdition=\"64\""), "the Add element names no Version"},
      {withAdd("OfficeClientEdition=\"64\" Version=\"latest\""), "Version \"latest\" is not dotted numbers"},
      {withAdd("OfficeClientEdition=\"64\" Version=\"16.0.\""), "Version \"16.0.\" is not dotted numbers"},
      {withAdd("OfficeClientEdition=\"64\" Version=\"16.0.1\" Version=\"16.0.2\""),
       "attribute Version of Add given twice"},
      {withAdd("OfficeClientEdition=\"&sixtyfour;\" Version=\"16.0.1\""), "unknown entity &sixtyfour;"},
      {withAdd("OfficeClientEdition=64 Version=\"16.0.1\""),
       "attribute OfficeClientEdition of Add has no quoted value"},
      {"<Configuration><Add OfficeClientEdition=\"64\" Version=\"16.0.1\"/></Configuration>",
       "no Language in the Add element's products"},
      {"<Configuration><Add OfficeClientEdition=\"64\" Version=\"16.0.1\"><Product><Language ID=\"../x\"/>"
       "</Product></Add></Configuration>",
       "Language ID \"../x\" is not a language tag"},
      {"<?xml version=\"1.0\"?><!DOCTYPE Configuration><Configuration/>", "markup other than elements and comments"},
  };
  for (const auto& c : cases) {
    auto config = ReadOfficeConfig(c.xml);
    ASSERT_FALSE(config.has_value()) << c.xml;
    EXPECT_NE(config.error().text().find(c.error), std::string::npos) << c.xml << "\n" << config.error().text();
  }
}

// An Office archive read in pieces: the findings name what is at its top and below Office/Data,
// whatever the letter case of the folders, and nothing that only looks alike.
TEST(OfficeArchiveCheckTest, FindsTheDeploymentToolTheConfigurationAndTheData) {
  TempDir dir;
  const std::string config =
      RenderOfficeConfig({{"OfficeClientEdition", "64"}, {"Version", "16.0.1"}, {"LanguageID", "en-us"}});
  // Six files go in. On a case-sensitive file system Office and office are two separate folders,
  // and the findings must merge them; the two files below Extra share the names of the wanted ones
  // but are not at the top.
  WriteFile(dir / "in" / "setup.exe", std::string(5000, 's'));
  WriteFile(dir / "in" / "config.xml", config);
  WriteFile(dir / "in" / "Office" / "Data" / "v64_16.0.1.cab", std::string(300, 'c'));
  WriteFile(dir / "in" / "office" / "data" / "16.0.1" / "stream.x64.x-none.dat", std::string(700, 'x'));
  WriteFile(dir / "in" / "Extra" / "setup.exe", "not the deployment tool");
  WriteFile(dir / "in" / "Extra" / "config.xml", "<not read/>");
  ASSERT_TRUE(archive::ZipFolder(dir / "in", dir / "office.zip"));
  const std::string bytes = ReadFile(dir / "office.zip");

  // The check is built from the directory, so this is read from the complete bytes before the
  // first piece is fed.
  auto directory = ReadZipDirectory(bytes, bytes.size(), NameForm::Folders);
  ASSERT_TRUE(directory.has_value()) << directory.error().text();
  OfficeArchiveCheck check(*directory);
  // Pieces of 777 bytes have no relation to the entries' bounds, so headers and contents get split
  // across calls. The last piece is shorter, as substr stops at the end.
  for (std::size_t at = 0; at < bytes.size(); at += 777) check.Feed(std::string_view(bytes).substr(at, 777));
  OfficeFindings found = check.Finish();
  ASSERT_TRUE(found.Archive.has_value()) << found.Archive.error().text();
  // Counts all six files, those below Extra included, while the setup and config counts below stay
  // at one.
  EXPECT_EQ(*found.Archive, 6u);
  EXPECT_EQ(found.SetupCount, 1);
  EXPECT_EQ(found.SetupSize, 5000u);
  EXPECT_EQ(found.ConfigCount, 1);
  ASSERT_TRUE(found.Config.has_value()) << found.Config.error().text();
  EXPECT_EQ(found.Config->Version, "16.0.1");
  // The keys are in lower case whatever folder the file came from; the values are the sizes in
  // bytes.
  const std::map<std::string, std::uint64_t> data = {{"office/data/16.0.1/stream.x64.x-none.dat", 700},
                                                     {"office/data/v64_16.0.1.cab", 300}};
  EXPECT_EQ(found.DataFiles, data);

  // The language stream is missing: the data line names it, and only it.
  std::vector<CheckLine> lines = OfficeLines(found, "p.zip/office.zip", nullptr);
  // One line each for the archive, the setup program, the configuration and the data. The
  // configuration asks for en-us at 64-bit 16.0.1; the cabinet and the x-none stream are present
  // under either spelling of the folder, which leaves the en-us stream as the only one named.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].outcome, Outcome::Failed);
  EXPECT_EQ(lines[3].text,
            "Office data p.zip/office.zip/Office/Data: Office/Data/16.0.1/stream.x64.en-us.dat missing or empty "
            "(64-bit Version 16.0.1 cannot install offline)");

  OfficeArchiveCheck cut(*directory);
  // The directory still describes the whole archive, so the check knows what should have come and
  // can tell which entry was cut short.
  cut.Feed(std::string_view(bytes).substr(0, bytes.size() / 2));
  OfficeFindings damaged = cut.Finish();
  ASSERT_FALSE(damaged.Archive.has_value());
  lines = OfficeLines(damaged, "p.zip/office.zip", nullptr);
  // With a damaged archive there is one line, not four: nothing is reported about setup,
  // configuration or data that could not be read in full.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].outcome, Outcome::Failed);
  EXPECT_TRUE(lines[0].text.starts_with("Office archive p.zip/office.zip: entry ")) << lines[0].text;
  EXPECT_NE(lines[0].text.find(": cut short after"), std::string::npos) << lines[0].text;
}

}  // namespace
}  // namespace pelko::verify
