#include "src/base/server_entry.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text.hpp"

namespace kavelo {

namespace {

constexpr std::size_t kMarksPerCharacter = 3;

bool breaks_the_line(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// What shows nothing of its own, or nothing a person can read, and so could hide a part of the text or pass for
// another: format characters (zero-width spaces and joiners, the marks that reorder text, the tag characters),
// whatever the text's display ignores (fillers, variation selectors), private-use and unassigned code points.
bool shows_nothing(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL))
    return true;
  const auto type = u_charType(c);
  return type == U_FORMAT_CHAR || type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_SURROGATE;
}

// A mark drawn on the character before it. Real writing puts a few on one letter (a vowel sign and a tone, a
// point and an accent); dozens stack above and below the line, over the text around it.
bool is_stacking_mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

}  // namespace

std::string shown_server_text(std::string_view said, std::size_t max_bytes) {
  const std::string text = utf8_lossy(said);
  constexpr std::string_view kEllipsis = "…";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  std::string out;
  bool blank_pending = false;
  // Where the text can be cut with room for the ellipsis, and whether it had to be.
  std::size_t cut_at = 0;
  bool cut = false;
  std::size_t marks = 0;  // marks kept on the last character
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (breaks_the_line(c)) {
      blank_pending = !out.empty();
      marks = 0;
      continue;
    }
    if (shows_nothing(c)) continue;
    if (!is_stacking_mark(c)) marks = 0;
    else if (++marks > kMarksPerCharacter) continue;
    const std::size_t before = out.size();
    if (blank_pending) out += ' ';
    blank_pending = false;
    out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (out.size() + kEllipsis.size() <= max_bytes) cut_at = out.size();
    if (out.size() > max_bytes) {
      out.resize(before);
      cut = true;
      break;
    }
  }
  if (!cut) return out;
  out.resize(cut_at);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return max_bytes >= kEllipsis.size() ? out + std::string(kEllipsis) : out;
}

}  // namespace kavelo
