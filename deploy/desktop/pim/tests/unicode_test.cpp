#include "deploy/desktop/pim/unicode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavelo::pim {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string acute = "\xcc\x81", grave = "\xcc\x80", below = "\xcc\x96";  // classes 230, 230, 220

// The search finds every place a match could start, also where an earlier candidate overlapped it or was
// refused for ending inside a character.
TEST(Pattern, FindsWholeCharacterMatchesWhereverTheyStart) {
  const struct {
    std::string text, part;
    bool found;
  } cases[] = {
      {"aaab", "aab", true},  // the match begins inside a failed one
      {"abababc", "ababc", true},
      {"ababab", "ababc", false},
      {"xyz", "", true},
      {"", "x", false},
      {"caf\xc3\xa9", "cafe\xcc\x81", true},  // precomposed text, decomposed part
      {"cafe\xcc\x81", "caf\xc3\xa9", true},
      {"cafe\xcc\x81", "cafe", false},        // ends inside the accented letter
      {"cafe\xcc\x81 cafe", "cafe", true},    // refused once, found later
      {"e\xcc\x81t\xc3\xa9", "t", true},
      {"a\r\nb", "\n", false},                // a line feed after a carriage return is part of one character
      {"a\nb", "\n", true},
      {"\xf0\x9f\x87\xb3\xf0\x9f\x87\xb1", "\xf0\x9f\x87\xb1", false},  // the second half of a flag
      {"x\xf0\x9f\x87\xb3\xf0\x9f\x87\xb1", "\xf0\x9f\x87\xb3\xf0\x9f\x87\xb1", true},
      // Marks in a run longer than any language writes are put in canonical order all the same: a mark of
      // class 220 goes before those of class 230, while marks of one class keep their order.
      {"a" + repeat(acute + below, 200), "a" + repeat(below, 200) + repeat(acute, 200), true},
      {"a" + repeat(grave + below + acute + below, 100),
       "a" + repeat(below, 200) + repeat(grave + acute, 100), true},
      {"a" + repeat(grave + below + acute + below, 100),
       "a" + repeat(below, 200) + repeat(acute + grave, 100), false},
      {"x \xc3\xa9" + repeat(below + acute, 50) + " y", "e" + repeat(below, 50) + repeat(acute, 51) + " y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern(c.part).found_in(c.text), c.found) << "'" << c.part << "' in '" << c.text << "'";
    EXPECT_EQ(contains(c.text, c.part), c.found) << "'" << c.part << "' in '" << c.text << "'";
  }
}

TEST(Pattern, EqualsTextsThatAreCanonicallyEquivalent) {
  const Pattern long_run("o" + repeat(acute + below, 100));
  EXPECT_TRUE(long_run.equals("o" + repeat(below, 100) + repeat(acute, 100)));
  EXPECT_FALSE(long_run.equals("o" + repeat(below, 100) + repeat(acute, 99)));
  EXPECT_TRUE(Pattern("caf\xc3\xa9").equals("cafe\xcc\x81"));
  EXPECT_FALSE(Pattern("cafe").equals("caf\xc3\xa9"));
  EXPECT_TRUE(canonically_equal("\xc3\x85", "A\xcc\x8a"));
}

// Which looked-for words begin a word: whole characters only, canonically equal forms as one word, each
// distinct word numbered in the order it first comes. Case counts here (the callers lower-case).
TEST(WordStarts, NamesTheWordsThatBeginAWord) {
  const WordStarts wanted({"an", "ann", "AN", "caf\xc3\xa9", "cafe\xcc\x81", "caf", "", "anna", "an"});
  EXPECT_EQ(wanted.size(), 6u);  // an, ann, AN, café (in either form), caf, anna
  const auto beginning = [&](std::string_view word) {
    std::vector<std::size_t> found;
    wanted.each_beginning(word, [&](std::size_t i) { found.push_back(i); });
    return found;
  };
  const struct {
    std::string word;
    std::vector<std::size_t> found;
  } cases[] = {
      {"annemarie", {0, 1}},
      {"anna", {0, 1, 5}},
      {"an", {0}},
      {"ANNA", {2}},
      {"caf\xc3\xa9s", {4, 3}},
      {"cafe\xcc\x81", {4, 3}},
      {"cafe", {4}},
      {"caf\xcc\x81", {}},  // "caf" ends inside the accented f
      {"bob", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(beginning(c.word), c.found) << c.word;
}

}  // namespace
}  // namespace kavelo::pim
