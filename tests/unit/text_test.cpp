#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace kavelo {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  dev  ", "dev"},
      {"\t\n dev\r\n", "dev"},
      {"\u00a0\u2003dev\u3000", "dev"},  // no-break space, em space, ideographic space
      {"\u200bdev", "\u200bdev"},         // zero-width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8LossyReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("ok é"), "ok é");
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(utf8_lossy("a\xe2\x82" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Text, OsErrorTextCarriesTheNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Text, IequalsFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"ZZ", "zz", true},
      {"", "", true},
      {"host", "hosts", false},
      {"[", "{", false},            // differ only in the case bit, but are not letters
      {"@", "`", false},
      {"\xc9", "\xe9", false},      // nor are bytes above ASCII
      {"content-length", "content_length", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, ParseUnsigned) {
  EXPECT_EQ(parse_unsigned("501", UINT32_MAX), 501u);
  EXPECT_EQ(parse_unsigned("+501", UINT32_MAX), 501u);
  EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX), 4294967295u);
  for (const char* bad : {"", "+", "-", "-1", "4294967296", "5 01", "1e3", "++1"})
    EXPECT_FALSE(parse_unsigned(bad, UINT32_MAX)) << bad;
}

}  // namespace
}  // namespace kavelo
