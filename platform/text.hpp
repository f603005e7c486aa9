// Small text helpers shared by every module: UTF-8 decoding with replacement, Unicode trimming,
// and the operating system's error text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence (maximal subpart) by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends. Invalid UTF-8 is left as it is.
std::string trim(std::string_view text);

// The pieces of `text` between runs of Unicode white space; none for blank text.
std::vector<std::string> split_white_space(std::string_view text);

// The system's description of an error number, then " (os error N)".
std::string os_error_text(int error_number);

// ASCII case-insensitive equality, for header names and schemes. Inline: it runs for every header of every
// message, and most calls end at the lengths.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Two different bytes are the same letter when they differ only in the case bit.
    const unsigned char lower = x | 0x20;
    if (lower != (y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// An unsigned decimal number: digits only with one optional leading "+", within the type's range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace kavelo
