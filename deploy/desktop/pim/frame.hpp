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

// The subcommands on the first line, as callers know it; then each one's options, for a person at a terminal.
inline constexpr std::string_view usage_text =
    "kavelo-pim status | events | contacts | event-create | reminders-list | reminder-create\n"
    "  status\n"
    "  events --from TIME --to TIME [--query TEXT] [--limit N (50)]\n"
    "  contacts [--query TEXT] [--limit N (25)]\n"
    "  event-create --title TEXT --start TIME --end TIME [--location TEXT] [--notes TEXT] [--calendar NAME]\n"
    "  event-create --title TEXT --all-day --start-day DAY --end-day DAY [--location TEXT] [--notes TEXT]\n"
    "               [--calendar NAME]\n"
    "  reminders-list [--before TIME] [--limit N (30)]\n"
    "  reminder-create --title TEXT [--due TIME] [--notes TEXT] [--list NAME]\n"
    "  TIME: 2024-05-01T10:00:00Z or 2024-05-01T10:00:00+02:00; DAY: 2024-05-01 (this computer's time zone)";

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

// The output value as one line of compact JSON (keys sorted at every depth, "/" written as "\/") with its
// line feed, or the fixed encode error line when the value cannot be written as UTF-8 JSON.
std::string output_line(const json& value);

// Writes the line, flushes, and ends the process with status 0. Anything that must not be cut off half
// way (a store write) holds `exit_guard()` while it runs; the exit waits for it.
[[noreturn]] void emit(const json& value);
std::mutex& exit_guard();

}  // namespace kavelo::pim
