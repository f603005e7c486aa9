#include "platform/json_limits.hpp"

#include <fmt/format.h>

namespace kavelo {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_after) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::optional<std::string> json_bounds_violation(std::string_view text, std::size_t max_depth,
                                                 std::size_t max_bytes) {
  if (text.size() > max_bytes) return fmt::format("larger than {} bytes", max_bytes);
  if (json_nesting_depth(text, max_depth) > max_depth) return fmt::format("nested deeper than {} levels", max_depth);
  return std::nullopt;
}

std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kavelo
