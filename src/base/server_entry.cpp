#include "src/base/server_entry.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text.hpp"

namespace kavelo {

namespace {

bool breaks_the_line(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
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
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) continue;
    if (breaks_the_line(c)) {
      blank_pending = !out.empty();
      continue;
    }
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
