// Unicode text operations of the helper: lower-casing, comparison and search that treat canonically
// equivalent texts as equal, and cutting after a number of user-perceived characters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kavelo::pim {

// The full default lower-case mapping of every character, the same in every locale (one character may
// become several). Invalid UTF-8 reads as U+FFFD.
std::string lower(std::string_view text);

// Equality under canonical equivalence: a precomposed letter equals the letter with a combining mark.
bool canonically_equal(std::string_view a, std::string_view b);

// Whether `part` occurs in `text`, case-sensitively, under canonical equivalence, and only as whole
// user-perceived characters (a base letter alone does not match inside a letter with its accent).
// An empty part occurs in every text.
bool contains(std::string_view text, std::string_view part);

// The same, anchored at the start of `text`.
bool starts_with(std::string_view text, std::string_view part);

// Whether the bytes are well-formed UTF-8 (no stray continuation bytes, overlong forms, surrogates or
// values past U+10FFFF).
bool is_utf8(std::string_view text);

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD; well-formed text comes back unchanged.
std::string valid_utf8(std::string_view text);

// The first `count` user-perceived characters (extended grapheme clusters) of the text, as its own bytes;
// the whole text when it has no more. Invalid bytes are kept as they are.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace kavelo::pim
