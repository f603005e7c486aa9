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

// What parsing the text into a value would take: the memory of the value, near enough (as the standard library
// and the system's allocator lay it out, the spare room of growing arrays included), and how many member names
// its objects give, a name given twice in one object counted twice. Nothing when it is not one JSON value.
struct JsonShape {
  std::size_t memory = 0;
  std::size_t names = 0;
};
std::optional<JsonShape> json_shape(std::string_view text);

// The number of members of the objects in the value, at every depth: fewer than its text's `names` when an object
// gives a name twice (the value keeps only the last).
std::size_t json_member_count(const nlohmann::json& value);

// A file of the program's own (its settings, its records) may take in memory, as a value, at most this many
// times its size, and a little more for a small one. Whatever the file, that is what a read costs.
inline constexpr std::size_t kSettingsMemoryPerByte = 16;
inline constexpr std::size_t kSettingsMemorySlack = std::size_t{1} << 20;

// Why the text of such a file is not parsed, or nothing: a byte-order mark (which JSON does not take as white
// space), nesting deeper than 64 levels, or a shape whose value would take more than its share of memory
// ("its value would take <n> bytes in memory, more than 16 times its <m> bytes"). Text that is not JSON is left
// to the parser to say so. `shape`, when given, receives the text's shape where it was taken. `copies`: how many
// times over the reader holds the value at once (a parse and what it is turned into).
std::optional<std::string> settings_json_refusal(std::string_view text, std::optional<JsonShape>* shape = nullptr,
                                                 std::size_t copies = 1);

// The text parsed, or nothing when it is not JSON or nested deeper than `max_depth`.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

}  // namespace kavelo
