// Bounds for JSON that comes from outside the program (pages, files on disk, the engine, servers). Every
// level of nesting costs stack in whatever later copies, compares or prints the value, so a document nested
// deeper than any real one could end the program; such a document is refused before it is parsed.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

inline constexpr std::size_t kJsonMaxDepth = 64;
// For a page's call: far above anything a page sends, far below what would strain memory.
inline constexpr std::size_t kJsonMaxBytes = 8 * 1024 * 1024;

// The deepest nesting of arrays and objects in the text (brackets inside strings do not count). Stops
// looking once it passes `stop_after`, so it answers at most stop_after + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after = kJsonMaxDepth);

// Why the text is refused ("nested deeper than 64 levels", "larger than 8388608 bytes"), or nothing.
std::optional<std::string> json_bounds_violation(std::string_view text, std::size_t max_depth = kJsonMaxDepth,
                                                 std::size_t max_bytes = kJsonMaxBytes);

// The text parsed, or nothing when it is not JSON or nested deeper than `max_depth`.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

}  // namespace kavelo
