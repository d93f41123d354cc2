/*
 * Checks two searchers that work from opposite sides: SubstringIndex is built on texts and asked
 * whether a part lies in at least one of them, while NameFinder is built on names and asked which
 * of them lie in a text. Each gets a table of fixed cases and then a randomised test that holds
 * its answers against a plain find. Both constructors are given string views, so the tests keep
 * the owning strings alive beside the searcher for as long as it is queried.
 */
#include "catalogue/name_containment.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pelko {
namespace {

using namespace std::string_literals;

// The views point into the given strings, so that vector must outlive the result and must not be
// changed while the views are in use.
std::vector<std::string_view> Views(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

// An empty part is found at position 0 of even an empty text, so the answer is true unless there
// are no texts at all; the index has to agree on both.
bool PlainContainedInAny(const std::vector<std::string>& texts, std::string_view part) {
  for (const auto& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// Walking the names by position gives ascending indices and reports a repeated name once for each
// place it has in the list. An empty name counts as found in every text.
std::vector<std::size_t> PlainFoundIn(const std::vector<std::string>& names, std::string_view text) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (text.find(names[i]) != std::string_view::npos) found.push_back(i);
  }
  return found;
}

// Texts whose suffixes sort in many levels: long runs, periods, and words of two letters
// that repeat without a period.
std::vector<std::string> HardTexts() {
  // Each word is the last one followed by the one before it: a, ab, aba, abaab and so on. The
  // lengths are Fibonacci numbers, so the loop passes 987 and stops at 1597.
  std::string fibonacci = "a", before = "b";
  while (fibonacci.size() < 1500) {
    std::string next = fibonacci + before;
    before = std::move(fibonacci);
    fibonacci = std::move(next);
  }
  std::string thueMorse;
  // The letter is the parity of the one bits in i: 0 gives a, 1 and 2 give b, 3 gives a, so the
  // text starts with abba.
  for (unsigned i = 0; i < 1024; ++i) thueMorse += (__builtin_popcount(i) % 2) ? 'b' : 'a';
  std::string periodic;
  for (int i = 0; i < 200; ++i) periodic += "abcab";
  return {fibonacci, thueMorse, periodic, std::string(800, 'a'), "ba" + std::string(500, 'a') + "b"};
}

TEST(SubstringIndexTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string part;
    bool contained;
  };
  // Several rows guard the border between texts. If ab and cd were simply joined, bc would be
  // found in abcd, and googlec in googlechrome. Joining with a zero byte would not do either, as a
  // zero byte can be part of the search. The s suffix keeps such bytes in the literal, which would
  // otherwise end there.
  const std::vector<Case> cases = {
      {"no texts: not even the empty string", {}, "", false},
      {"the empty string is in an empty text", {""}, "", true},
      {"nothing else is", {""}, "a", false},
      {"the whole text", {"google chrome"}, "google chrome", true},
      {"at the start", {"google chrome"}, "google", true},
      {"at the end", {"google chrome"}, "chrome", true},
      {"in the middle", {"google chrome"}, "le ch", true},
      {"longer than the text", {"google"}, "google chrome", false},
      {"one byte past the end", {"google", "chrome"}, "googlec", false},
      {"across two texts", {"ab", "cd"}, "bc", false},
      {"in the second text", {"ab", "cd"}, "cd", true},
      {"case counts", {"google"}, "Google", false},
      {"blanks count", {"google chrome"}, "google  chrome", false},
      {"overlapping repeats", {"abababa"}, "ababa", true},
      {"a repeat one too long", {"aaaa"}, "aaaaa", false},
      {"a zero byte", {"a\0b"s}, "\0b"s, true},
      {"a zero byte is no text end", {"a", "b"}, "a\0b"s, false},
      {"the highest byte", {"x\xff\xfe"}, "\xff\xfe", true},
      {"UTF-8", {"caf\xc3\xa9 player"}, "\xc3\xa9 p", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto views = Views(c.texts);
    EXPECT_EQ(SubstringIndex(views).ContainedInAny(c.part), c.contained);
  }
}

// Every substring of the texts is found and strings that are in none are not, on texts
// built to sort in many levels and on random ones over two or three letters.
TEST(SubstringIndexTest, SameAnswersAsFind) {
  // A fixed seed and the plain remainder of the generator's output give the same texts on every
  // run, so a failing set number can be reproduced.
  std::mt19937 rng(1103);
  auto randomText = [&](std::size_t length, char letters) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + rng() % letters);
    return text;
  };
  std::vector<std::vector<std::string>> sets = {HardTexts()};
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> texts;
    // One to four texts of 0 to 69 letters, over a and b in even rounds and a to c in odd ones; so
    // few letters make repeats frequent.
    for (int t = static_cast<int>(rng() % 4) + 1; t > 0; --t) texts.push_back(randomText(rng() % 70, 2 + round % 2));
    sets.push_back(texts);
  }
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto& texts = sets[s];
    SCOPED_TRACE(fmt::format("set {}", s));
    const auto views = Views(texts);
    const SubstringIndex index(views);
    std::vector<std::string> others;  // the rest may or may not be in a text
    for (const auto& text : texts) {
      // The step keeps long texts affordable: with 1597 letters it is 1 + 39 = 40, which gives 40
      // starts. Texts under 40 letters are tried at every start, with lengths up to 31.
      for (std::size_t start = 0; start < text.size(); start += 1 + text.size() / 40) {
        for (std::size_t length = 0; start + length <= text.size() && length < 32; ++length) {
          ASSERT_TRUE(index.ContainedInAny(text.substr(start, length))) << "[" << text.substr(start, length) << "]";
          // In a text of only a and b the added c makes a certain miss that differs in its last
          // byte alone. Where c does occur the result may be a hit, so the plain search decides.
          if (length % 3 == 0) others.push_back(text.substr(start, length) + "c");
        }
      }
    }
    for (int k = 0; k < 300; ++k) others.push_back(randomText(1 + rng() % 12, 3));
    for (const auto& part : others) {
      ASSERT_EQ(index.ContainedInAny(part), PlainContainedInAny(texts, part)) << "[" << part << "]";
    }
  }
}

TEST(NameFinderTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string text;
    std::vector<std::size_t> found;
  };
  // For abcd the search follows abce as far as abc, and on d must fall back to the suffix bc to
  // complete bcd. In ushe, she and he end at the same byte and both must be reported.
  const std::vector<Case> cases = {
      {"no names", {}, "google", {}},
      {"the empty name is in every text", {"", "x"}, "", {0}},
      {"equal, at the start, at the end, inside, not in it",
       {"google chrome", "google", "chrome", "le c", "edge"},
       "google chrome",
       {0, 1, 2, 3}},
      {"a name longer than the text", {"google chrome"}, "google", {}},
      {"repeated names all count, in list order", {"vlc", "x", "vlc"}, "vlc media player", {0, 2}},
      {"names inside names", {"a", "aa", "aaa", "aaaa"}, "aaa", {0, 1, 2}},
      {"overlapping repeats", {"ababa", "babab"}, "abababa", {0, 1}},
      {"a name only found by a failure link", {"bcd", "abce"}, "abcd", {0}},
      {"the shorter name ending inside a longer one", {"she", "he", "hers"}, "ushe", {0, 1}},
      {"case counts", {"VLC"}, "vlc", {}},
      {"bytes above 127", {"\xc3\xa9", "\xff"}, "caf\xc3\xa9", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto views = Views(c.names);
    EXPECT_EQ(NameFinder(views).FoundIn(c.text), c.found);
  }
}

TEST(NameFinderTest, SameAnswersAsFind) {
  std::mt19937 rng(1103);
  auto randomText = [&](std::size_t length, char letters) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + rng() % letters);
    return text;
  };
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::string> names;
    // Up to 29 names of 0 to 6 letters from a small alphabet, so empty, repeated and nested names
    // turn up often.
    for (int k = static_cast<int>(rng() % 30); k > 0; --k) names.push_back(randomText(rng() % 7, 2 + round % 3));
    const auto views = Views(names);
    const NameFinder finder(views);
    for (int t = 0; t < 10; ++t) {
      const std::string text = randomText(rng() % 40, 2 + round % 3);
      ASSERT_EQ(finder.FoundIn(text), PlainFoundIn(names, text)) << "[" << text << "]";
    }
    // The same finder has already answered ten texts, so anything a query left behind in it would
    // show up here.
    for (const auto& text : HardTexts()) ASSERT_EQ(finder.FoundIn(text), PlainFoundIn(names, text));
  }
}

}  // namespace
}  // namespace pelko
