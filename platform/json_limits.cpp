#include "platform/json_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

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

namespace {

// What an allocation of `bytes` takes from the system's allocator: its header, rounded up to 16, at least 32.
constexpr std::size_t chunk(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16); }

// Adds up what each value of the document would take, as nlohmann::json keeps it: every value 16 bytes where
// it is held (an array's slot, twice over for the room a growing array keeps spare; an object's member node,
// which holds its name too), an array or object its own allocation, a text its own and, past what a short text
// keeps inline, its characters'.
class ShapeSax {
 public:
  JsonShape shape{16, 0};

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string& s) {
    held();
    shape.memory += text(s.size());
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(chunk(48), false); }
  bool key(std::string& name) {
    ++shape.names;
    // The member's node: the tree's links, its name and its value.
    shape.memory += chunk(32 + 32 + 16) + (name.size() > 15 ? chunk(name.size() + 1) : 0);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(chunk(24), true); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static std::size_t text(std::size_t size) { return chunk(32) + (size > 15 ? chunk(size + 1) : 0); }
  void held() {
    if (!in_array_.empty() && in_array_.back()) shape.memory += 2 * 16;
  }
  bool scalar() {
    held();
    return true;
  }
  bool open(std::size_t own, bool array) {
    held();
    shape.memory += own;
    in_array_.push_back(array);
    return true;
  }
  bool close() {
    in_array_.pop_back();
    return true;
  }
  std::vector<bool> in_array_;
};

}  // namespace

std::optional<JsonShape> json_shape(std::string_view text) {
  ShapeSax sax;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false))
    return std::nullopt;
  return sax.shape;
}

std::size_t json_member_count(const nlohmann::json& value) {
  std::size_t count = 0;
  if (value.is_object()) count += value.size();
  if (value.is_structured())
    for (const auto& item : value) count += json_member_count(item);
  return count;
}

std::optional<std::string> settings_json_refusal(std::string_view text, std::optional<JsonShape>* taken,
                                                 std::size_t copies) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::string("expected value at line 1 column 1");
  if (json_nesting_depth(text) > kJsonMaxDepth) return fmt::format("nested deeper than {} levels", kJsonMaxDepth);
  const auto shape = json_shape(text);
  if (taken) *taken = shape;
  if (shape && copies * shape->memory > kSettingsMemoryPerByte * text.size() + kSettingsMemorySlack)
    return fmt::format("its value would take {} bytes in memory, more than {} times its {} bytes",
                       copies * shape->memory, kSettingsMemoryPerByte, text.size());
  return std::nullopt;
}

std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kavelo
