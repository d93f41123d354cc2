#include "download/content_disposition.h"

#include <gtest/gtest.h>

namespace pelko {
namespace {

TEST(ContentDispositionTest, FileNameTable) {
  struct Case {
    const char* header;
    const char* name;  // "" when no usable name
  };
  const Case cases[] = {
      // plain token and quoted strings
      {"attachment; filename=setup.exe", "setup.exe"},
      {"attachment; filename=\"tool setup.exe\"", "tool setup.exe"},
      {"ATTACHMENT; FileName=\"Setup.EXE\"", "Setup.EXE"},              // names and type in any case
      {"attachment;filename=a.msi;", "a.msi"},                          // trailing semicolon
      {"attachment; filename = \"a b.msi\" ; size=3", "a b.msi"},       // blanks around "=" and ";"
      {"attachment; filename=\"say \\\"hi\\\".exe\"", "say \"hi\".exe"},  // escaped quotes
      {"inline; name=x.exe", ""},                                       // no filename parameter
      {"attachment", ""},
      // extended form: charset, language, percent escapes
      {"attachment; filename*=UTF-8''t%C3%A9st%20setup.exe", "t\xC3\xA9st setup.exe"},
      {"attachment; filename*=utf-8'en-us'x%2By.exe", "x+y.exe"},
      {"attachment; filename*=iso-8859-1''%E9t%E9.exe", "\xC3\xA9t\xC3\xA9.exe"},
      {"attachment; filename*=us-ascii''plain.exe", "plain.exe"},
      // both forms: the extended one wins, whichever comes first
      {"attachment; filename=\"fallback.exe\"; filename*=UTF-8''real.exe", "real.exe"},
      {"attachment; filename*=UTF-8''real.exe; filename=\"fallback.exe\"", "real.exe"},
      // continued sections, joined in number order, a character split between two of them
      {"attachment; filename*1=\"_x64.exe\"; filename*0=\"setup\"", "setup_x64.exe"},
      {"attachment; filename*0*=UTF-8''t%C3; filename*1*=%A9; filename*2=\".msi\"", "t\xC3\xA9.msi"},
      {"attachment; filename*0=\"a\"; filename*2=\"c.exe\"", "a"},       // a gap ends the value
      // a bad extended value is dropped; the plain one stays if there is one
      {"attachment; filename*=UTF-8''bad%zz.exe", ""},
      {"attachment; filename*=UTF-8''bad%2", ""},
      {"attachment; filename*=UTF-8''%FF.exe", ""},                     // not UTF-8
      {"attachment; filename*=koi8-r''x.exe", ""},                      // charset we do not read
      {"attachment; filename*=x.exe", ""},                              // no charset part
      {"attachment; filename=\"ok.exe\"; filename*=UTF-8''%zz", "ok.exe"},
      {"attachment; filename=\"ok.exe\"; filename*01=\"x\"", "ok.exe"},  // section with leading zero ignored
      // folder parts are cut off: only the last element is a name
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"C:\\Users\\me\\setup.exe\"", "setup.exe"},  // unescaped Windows path
      {"attachment; filename*=UTF-8''..%2F..%2Fevil.exe", "evil.exe"},
      {"attachment; filename=\"dir/\"", ""},
      {"attachment; filename=..", ""},
      {"attachment; filename=\"sub/..\"", ""},
      {"attachment; filename=.", ""},
      {"attachment; filename=\"\"", ""},
      // garbage
      {"", ""},
      {";;;", ""},
      {"attachment; filename", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=\"unterminated", ""},
      {"attachment; filename=\"line\r\nbreak.exe\"", ""},
      {"attachment filename=x.exe", ""},
      {"attachment; filename=a b.exe", ""},
      {"attachment; filename=a.exe; filename=b.exe", ""},  // the same name twice
      {"attachment; =x.exe", ""},
      {"\xC3\xA9; filename=x.exe", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDispositionFileName(c.header), c.name) << c.header;
}

TEST(ContentDispositionTest, MediaTypeKeepsTypeAndOtherParameters) {
  auto parsed = ParseMediaType(" Text/HTML; Charset=\"UTF-8\"; title*=UTF-8''%E2%82%AC");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Type, "text/html");
  EXPECT_EQ(parsed->Params.at("charset"), "UTF-8");
  EXPECT_EQ(parsed->Params.at("title"), "\xE2\x82\xAC");
  EXPECT_EQ(parsed->Params.size(), 2u);

  auto broken = ParseMediaType("text/; a=b");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "expected a subtype after the slash");
  auto twice = ParseMediaType("attachment; a=1; A=2");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "parameter a given twice");
}

}  // namespace
}  // namespace pelko
