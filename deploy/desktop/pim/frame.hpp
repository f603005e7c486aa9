// The frame of every run: the argument list and its option rules, the error object, the JSON line and the
// exit.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavelo::pim {

using json = nlohmann::json;  // objects keep their keys sorted
using Args = std::vector<std::string>;

inline constexpr std::string_view usage_text =
    "kavelo-pim status | events | contacts | event-create | reminders-list | reminder-create";

// The element after the first element equal to `name`, searching the whole list (program path and
// subcommand included); nothing when the name is absent or last.
std::optional<std::string> arg(const Args& args, std::string_view name);

// "--limit": an optional sign and ASCII digits only, within the signed 64-bit range; anything else, or
// no value, gives the default.
std::int64_t integer_option(const Args& args, std::string_view name, std::int64_t fallback);

// On only when the value is exactly "1".
bool flag_option(const Args& args, std::string_view name);

// The error object: {"error": word}.
json PimError(std::string_view word);

// The value as compact JSON, keys sorted at every depth and "/" written as "\/"; throws json::exception when it
// cannot be written as UTF-8 JSON.
std::string json_text(const json& value);

// The output value as one line of compact JSON (json_text) with its line feed, or the fixed encode error line
// when the value cannot be written as UTF-8 JSON.
std::string output_line(const json& value);
inline constexpr std::string_view encode_error_line = "{\"error\":\"encode\"}\n";

// Writes the line, flushes, and ends the process with status 0. Anything that must not be cut off half
// way (a store write) holds `exit_guard()` while it runs; the exit waits for it.
[[noreturn]] void emit(std::string_view line);
std::mutex& exit_guard();

}  // namespace kavelo::pim
