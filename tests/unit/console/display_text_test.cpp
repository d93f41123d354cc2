#include "console/display_text.h"

#include <string>

#include <gtest/gtest.h>

namespace pelko::console {
namespace {

TEST(DisplayTextTest, RedactUrlHidesEveryPasswordAndNothingElse) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:PASS@host/a.msu", "http://user:***@host/a.msu"},
      {"https://u:p@h:8443/x?token=abc&sig=1", "https://u:***@h:8443/x?token=abc&sig=1"},  // query kept
      {"failed to download http://u:secret@h/k.msu: 404", "failed to download http://u:***@h/k.msu: 404"},
      {"a http://a:1@h/x and ftp://b:2@g/y", "a http://a:***@h/x and ftp://b:***@g/y"},
      {"http://u:p@ss@host/x", "http://u:***@host/x"},          // the last "@" ends the user part
      {"http://u:p:q@host", "http://u:***@host"},              // a password may hold ":"
      {"http://:only@host/", "http://:***@host/"},             // no user, still a password
      {"'http://u:p@host'", "'http://u:***@host'"},
      // A password with an unencoded '/', '?' or '#' leaves an authority that is no host and
      // port: the user part runs to the URL's last '@', as a proxy error quotes it.
      {"Unsupported proxy syntax in 'http://alice:Zq7pw/Frag2@proxy.corp:3128'",
       "Unsupported proxy syntax in 'http://alice:***@proxy.corp:3128'"},
      {"http://alice:Zq7pw#Frag2@proxy.corp:3128", "http://alice:***@proxy.corp:3128"},
      {"http://alice:Zq7pw?Frag2@proxy.corp:3128/x", "http://alice:***@proxy.corp:3128/x"},
      {"http://alice:a/b@c#d@proxy.corp:3128 next", "http://alice:***@proxy.corp:3128 next"},
      {"http://alice:p%2Fw%40x@proxy.corp:3128", "http://alice:***@proxy.corp:3128"},  // encoded
      {"http://host:8080/a@b", "http://host:8080/a@b"},        // host and port: '@' in the path
      {"http://[fd00::1]:80/a:b@c", "http://[fd00::1]:80/a:b@c"},
      {"http://user@host:8080/x", "http://user@host:8080/x"},  // no password: a port is no password
      {"http://u:@host/", "http://u:@host/"},                  // an empty password hides nothing
      {"http://host/path?x=a:b@c", "http://host/path?x=a:b@c"},  // "@" after the authority
      {"http://host:80 mail me at a:b@c", "http://host:80 mail me at a:b@c"},  // the URL ended at the blank
      {"://u:p@host", "://u:p@host"},                          // no scheme: no URL
      {"plain text, no URL", "plain text, no URL"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.text), c.shown) << c.text;
}

TEST(DisplayTextTest, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"id\r\n2026/12/15 12:00:00 [INFO] Process completed.",
       "id\\r\\n2026/12/15 12:00:00 [INFO] Process completed."},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b"},  // C1 in UTF-8
      {"lone \x9b byte", "lone \\x9b byte"},                                 // C1 as a single byte
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},  // text stays
      {"latin-1 \xe9t\xe9", "latin-1 \xe9t\xe9"},  // not UTF-8, not control: shown as it is
      {"back\\slash \\n", "back\\slash \\n"},
      // Bidirectional controls, which would show the text around them reordered.
      {"setup\xE2\x80\xAE" "exe.msi", "setup\\u202eexe.msi"},
      {"a\xE2\x80\xAA" "b\xE2\x81\xA6" "c\xE2\x81\xA9" "d", "a\\u202ab\\u2066c\\u2069d"},
      {"a\xE2\x80\x8E" "b\xE2\x80\x8F" "c\xD8\x9C" "d", "a\\u200eb\\u200fc\\u061cd"},
      {"zwj\xE2\x80\x8D" "nnbsp\xE2\x80\xAF", "zwj\xE2\x80\x8D" "nnbsp\xE2\x80\xAF"},  // neighbours kept
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.shown) << c.text;
}

TEST(DisplayTextTest, DisplayTextRedactsThenEscapes) {
  EXPECT_EQ(DisplayText("http://u:p\r\n@h/x\r\n"), "http://u:p\\r\\n@h/x\\r\\n");  // the URL ended at the CR
  EXPECT_EQ(DisplayText("http://u:pw@h/x\n[INFO] forged"), "http://u:***@h/x\\n[INFO] forged");
}

}  // namespace
}  // namespace pelko::console
