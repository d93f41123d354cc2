#include "io/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::io {
namespace {

// `path` written with '/' as the platform writes it: JoinPath and CleanPath write '\\' on Windows.
std::string Native(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

TEST(CleanPathTest, NormalisesLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a//b///c", "a/b/c"},      // repeated separators collapse
      {"a/./b/.", "a/b"},         // "." vanishes
      {"a/b/../c", "a/c"},        // ".." removes the part before it
      {"a/b/../../..", ".."},     // climbing above a relative start is kept
      {"../../a", "../../a"},
      {"/../a", "/a"},            // nothing above the root
      {"/a/b/", "/a/b"},          // trailing separator goes
      {"/", "/"},
      {"a/..", "."},
#ifdef _WIN32
      {"a\\..\\b", "b"},        // a backslash separates too
#else
      {"a\\..\\b", "a\\..\\b"},   // a backslash is an ordinary character on this platform
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), Native(c.want)) << "input: " << c.in;
  }
}

TEST(JoinPathTest, DropsEmptyPartsAndCleans) {
  EXPECT_EQ(JoinPath({"out/windows/1103", "abc"}), Native("out/windows/1103/abc"));
  EXPECT_EQ(JoinPath({"out", "", "x", ""}), Native("out/x"));
  EXPECT_EQ(JoinPath({"out/", "/x/"}), Native("out/x"));
  EXPECT_EQ(JoinPath({"out", "a/../b", "."}), Native("out/b"));
  EXPECT_EQ(JoinPath({"out", ".."}), ".");
  EXPECT_EQ(JoinPath({"/abs", "x"}), Native("/abs/x"));
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "x"}), "x");
}

TEST(IsInsideTest, JudgesAfterCleaning) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"out", "out", true},
      {"out", "out/x", true},
      {"out/", "out/./x/", true},
      {"out", "out/x/../y", true},
      {"out", "out/../x", false},
      {"out", "output/x", false},  // a shared prefix is not a parent
      {"out", "x", false},
      {"/srv/out", "/srv/out/a", true},
      {"/srv/out", "/srv/outer", false},
      {"/srv/out", "srv/out/a", false},  // relative never inside absolute
      {"out", "/out/a", false},
      {"/", "/anything", true},
      {".", "a/b", true},
      {".", "..", false},
      {".", "../a", false},
      {"", "a", true},
      {"../out", "../out/a", true},
      {"../out", "../a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInside(c.folder, c.path), c.inside) << c.folder << " vs " << c.path;
  }
}

TEST(LeadsOutTest, RefusesClimbsAbsoluteAndDrives) {
  struct Case {
    const char* part;
    bool out;
  };
  const Case cases[] = {
      {"", false},
      {"abc", false},
      {"a/b/c", false},
      {"a/../b", false},      // stays below its start
      {".", false},
      {"..", true},
      {"../x", true},
      {"a/../../x", true},
      {"..\\x", true},        // backslash separates here on every platform
      {"a\\..\\..\\x", true},
      {"/etc", true},
      {"\\\\server\\share", true},
      {"C:x", true},
      {"c:\\windows", true},
      {"..abc", false},       // a name that merely starts with dots
      {"a..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeadsOut(c.part), c.out) << c.part;
  }
}

TEST(JoinInsideTest, JoinsSafePartsAndRefusesTheRest) {
  auto ok = JoinInside("out/windows", {"3029", "", "1.0", "x64", "en-us"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, Native("out/windows/3029/1.0/x64/en-us"));

  auto together = JoinInside("out", {"a", "../b"});
  ASSERT_TRUE(together.has_value());
  EXPECT_EQ(*together, Native("out/b"));

  auto itself = JoinInside("out", {""});
  ASSERT_TRUE(itself.has_value());
  EXPECT_EQ(*itself, "out");

  const std::vector<std::vector<std::string>> refused = {
      {".."}, {"a", "..", ".."}, {"../../etc"}, {"/etc"}, {"x", "/etc"}, {"D:evil"}, {"..\\..\\x"},
  };
  for (const auto& parts : refused) {
    Result<std::string> r = parts.size() == 1 ? JoinInside("out", {parts[0]})
                            : parts.size() == 2 ? JoinInside("out", {parts[0], parts[1]})
                                                : JoinInside("out", {parts[0], parts[1], parts[2]});
    ASSERT_FALSE(r.has_value()) << parts[0] << " gave " << *r;
    EXPECT_TRUE(r.error().text().starts_with("path \"")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("\" leads outside out")) << r.error().text();
  }
}

}  // namespace
}  // namespace pelko::io

namespace pelko::io {
namespace {

TEST(CheckPlainNameTest, AcceptsOnePlainNameOnly) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"5a3f1c2e-0000-4000-8000-000000000001", true},
      {"kb5034441.msu", true},
      {"name with blanks and ü", true},
      {"...", false},          // Windows drops the trailing dots
      {".hidden", true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"dup/.", false},
      {"./dup", false},
      {"p/q", false},
      {"a\\b", false},
      {std::string("nul\0byte", 8), false},
      {"line\r\nbreak", false},
      {"esc\x1b[31m", false},
      {"del\x7f", false},
      {"nel\xC2\x85.msi", false},  // U+0085, a C1 control character
      {"csi\xC2\x9B" "31m", false},  // U+009B
      {"nbsp\xC2\xA0ok", true},  // U+00A0 is a letter of text, not a control
      // Bidirectional controls make a name show as another: this one reads "setupism.exe".
      {"setup\xE2\x80\xAE" "exe.msi", false},  // U+202E right-to-left override
      {"a\xE2\x80\xAA" "b", false},            // U+202A, the first embedding
      {"a\xE2\x81\xA6" "b", false},            // U+2066, the first isolate
      {"a\xE2\x81\xA9" "b", false},            // U+2069, the last
      {"a\xE2\x80\x8F" "b", false},            // U+200F right-to-left mark
      {"a\xD8\x9C" "b", false},                // U+061C Arabic letter mark
      {"a\xE2\x80\xAF" "b", true},             // U+202F narrow no-break space, just past them
      {"a\xE2\x81\xA5" "b", true},             // U+2065, just before the isolates
      {"a\xE2\x80\x8D" "b", true},             // U+200D zero-width joiner, in emoji sequences
      {std::string(256, 'a'), false},
      // Names Windows cannot store, refused on every platform.
      {"a<b", false},
      {"a>b", false},
      {"C:", false},
      {"say \"hi\"", false},
      {"a|b", false},
      {"what?", false},
      {"*.msi", false},
      {"trailing.", false},
      {"trailing ", false},
      {" leading blank", true},
      {"CON", false},
      {"con", false},
      {"Nul.txt", false},          // the extension does not help
      {"aux.tar.gz", false},
      {"PRN .log", false},         // nor do blanks before it
      {"COM1", false},
      {"lpt9.zip", false},
      {"COM0", false},
      {"lpt0.msu", false},
      {"COM\xC2\xB9", false},  // COM¹
      {"LPT\xC2\xB2.txt", false},  // LPT²
      {"com\xC2\xB3 .log", false},  // com³
      {"CONIN$", false},
      {"conout$.txt", false},
      {"COM\xC2\xB4", true},  // ´ is no digit
      {"COM10", true},
      {"LPT\xC2\xB9\xC2\xB9", true},
      {"LPT", true},
      {"CONSOLE", true},
      {"icon", true},
      {"con_", true},
  };
  for (const Case& c : cases) {
    auto checked = CheckPlainName(c.name);
    EXPECT_EQ(checked.has_value(), c.plain) << "name of " << c.name.size() << " bytes: " << c.name;
    if (!checked) {
      EXPECT_TRUE(checked.error().text().starts_with("name \"")) << checked.error().text();
    }
  }
}

}  // namespace
}  // namespace pelko::io
