/*
 * UTF-8 helpers built on ICU's U8_NEXT and U8_PREV macros, plus error text and decimal parsing.
 * Each UTF-8 function walks the bytes one code point at a time, and a negative code point marks an
 * invalid sequence. trim and split_white_space classify code points by the White_Space property
 * and copy byte ranges of the input, so invalid bytes pass through unchanged.
 */
#include "platform/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

namespace kavelo {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t len = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    // U8_NEXT moves i past one code point, or past an invalid sequence and sets c negative, so the
    // first negative c decides; empty input is valid.
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied whole; only invalid input is rebuilt sequence by sequence.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t len = static_cast<int32_t>(bytes.size());
  std::string out;
  // The slack covers replacements, each three bytes even where it stands for one stray byte.
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT consumes exactly the maximal invalid subpart on error, as WHATWG and Rust do.
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      // U+FFFD encoded as UTF-8; a single invalid byte between "a" and "b" yields "a", these three
      // bytes, then "b".
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    // The scan stops at the first non-space code point or at an invalid sequence, which is kept.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV steps back one code point from prev without passing begin, so the two scans never
    // cross; "  a b\t" becomes "a b".
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::vector<std::string> split_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  std::vector<std::string> fields;
  int32_t start = -1;  // start of the field being read, -1 between fields
  for (int32_t i = 0; i < len;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // Invalid bytes count as non-space, so they become part of a field.
    bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space && start >= 0) {
      // The field ends where this space starts (at), not after it (i).
      fields.emplace_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  // A field reaching the end has no space after it to close it; " a  bc" gives "a" and "bc".
  if (start >= 0) fields.emplace_back(text.substr(static_cast<size_t>(start)));
  return fields;
}

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One leading plus is dropped; a lone "+" then becomes empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10. With max 255
    // and value 25, digit 5 gives 250 / 10 = 25 and passes as 255, while digit 6 gives 249 / 10 =
    // 24 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kavelo
