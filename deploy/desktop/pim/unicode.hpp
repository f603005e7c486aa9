// Unicode text operations of the helper: lower-casing, comparison and search that treat canonically
// equivalent texts as equal, and cutting after a number of user-perceived characters. Every operation takes
// time in proportion to the texts it is given: a store's texts and a command line's are outside input, as
// long as a store may be.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavelo::pim {

// The full default lower-case mapping of every character, the same in every locale (one character may
// become several). Invalid UTF-8 reads as U+FFFD.
std::string lower(std::string_view text);

// A text that is looked for in many others, or compared with many others (a query, a wanted title): prepared
// once, so that each test costs time in proportion to the other text alone. Searching goes through the text
// once (Knuth, Morris and Pratt), whatever the two texts hold.
class Pattern {
 public:
  explicit Pattern(std::string_view part);

  // Whether the pattern occurs in `text`, case-sensitively, under canonical equivalence, and only as whole
  // user-perceived characters (a base letter alone does not match inside a letter with its accent). An
  // empty pattern occurs in every text.
  bool found_in(std::string_view text) const;

  // Equality under canonical equivalence: a precomposed letter equals the letter with a combining mark.
  bool equals(std::string_view text) const;

 private:
  std::u16string needle_;             // in canonical decomposition
  std::vector<std::int32_t> border_;  // for each prefix of the needle, the length of its longest proper border
};

// Words looked for at the start of other words, as a name look-up does with the words of its query: prepared
// once, and each test walks the tested word once, whatever the number or length of the words looked for.
class WordStarts {
 public:
  explicit WordStarts(const std::vector<std::string>& words);

  // How many distinct words (under canonical equivalence) are looked for; empty words are left out.
  std::size_t size() const { return count_; }

  // Calls `found` with the number (0 to size() - 1) of each looked-for word that begins `word`, under
  // canonical equivalence and at a whole user-perceived character.
  void each_beginning(std::string_view word, const std::function<void(std::size_t)>& found) const;

 private:
  struct Node {
    std::vector<std::pair<char16_t, std::int32_t>> next;  // by code unit, in rising order
    std::int32_t word = -1;                               // the word that ends here, if any
  };
  std::vector<Node> nodes_{Node{}};
  std::size_t count_ = 0;
};

// Equality under canonical equivalence.
bool canonically_equal(std::string_view a, std::string_view b);

// Whether `part` occurs in `text` as `Pattern::found_in` tells.
bool contains(std::string_view text, std::string_view part);

// Whether the bytes are well-formed UTF-8 (no stray continuation bytes, overlong forms, surrogates or
// values past U+10FFFF).
bool is_utf8(std::string_view text);

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD; well-formed text comes back unchanged.
std::string valid_utf8(std::string_view text);

// The first `count` user-perceived characters (extended grapheme clusters) of the text, as its own bytes;
// the whole text when it has no more. Invalid bytes are kept as they are.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace kavelo::pim
