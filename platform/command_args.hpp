// Arguments of page commands: the JSON type each key must have, and the texts that name a wrong one. The
// app's own command table and the framework's commands check their calls with the same rules.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo {

// The JSON type of an argument: a string, a boolean, a number, a whole number, an array, an object, or any
// value (null included).
enum class ArgType { Text, Flag, Number, Integer, List, Object, Value };

struct ArgSpec {
  std::string_view key;  // as the pages send it (camelCase where it has two words)
  ArgType type;
  bool optional = false;  // may be missing or null
};

// At once: the body answers before the call returns. Task: the body runs off the calling thread.
enum class CommandKind { AtOnce, Task };

// The argument error of a call, when a required key is missing or a key holds the wrong JSON type.
std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const nlohmann::json& args);
// "invalid args `{key}` for command `{command}`: {detail}".
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);
// How readers name a value of the wrong type: "invalid type: {what was found}, expected {expected}".
std::string json_type_error(const nlohmann::json& found, std::string_view expected);

}  // namespace kavelo
