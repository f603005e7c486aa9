/*
 * Checks a page command's JSON arguments against a list of ArgSpec and words the error for a
 * missing or wrongly typed key. check_args walks the specs in order and reports only the first
 * failure. has_type decides whether a value fits, while type_name and describe supply the two
 * halves of the text that json_type_error and argument_error put together.
 */
#include "platform/command_args.hpp"

#include <fmt/format.h>

namespace kavelo {
namespace {

using nlohmann::json;

// How a reader names a JSON value it did not expect.
std::string describe(const json& v) {
  // Strings and floats are shown through dump, so a string keeps its JSON quotes: "x" is described
  // as string "x".
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::Text: return "a string";
    case ArgType::Flag: return "a boolean";
    case ArgType::Number: return "a number";
    case ArgType::Integer: return "a whole number";
    case ArgType::List: return "a sequence";
    case ArgType::Object: return "a map";
    case ArgType::Value: return "any value";
  }
  return "a value";
}

// Number accepts integers as well, while Integer refuses any float, so 2.0 fails an Integer spec.
bool has_type(const json& v, ArgType type) {
  switch (type) {
    case ArgType::Text: return v.is_string();
    case ArgType::Flag: return v.is_boolean();
    case ArgType::Number: return v.is_number();
    case ArgType::Integer: return v.is_number_integer();
    case ArgType::List: return v.is_array();
    case ArgType::Object: return v.is_object();
    case ArgType::Value: return true;
  }
  return false;
}

}  // namespace

std::string json_type_error(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& specs, const json& args) {
  for (const auto& spec : specs) {
    // Arguments that are not an object (null, an array) count as having no keys, so every required
    // key is reported missing.
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    // A null in an optional key counts as absent; a null in a required key goes on to the type
    // test, which only Value passes.
    if (it == args.end() || (spec.optional && it->is_null())) {
      if (spec.optional) continue;
      return argument_error(command, spec.key, fmt::format("command {} missing required key {}", command, spec.key));
    }
    // Example: spec "path" as Text in command "open" receiving 5 gives "invalid args `path` for
    // command `open`: invalid type: integer `5`, expected a string".
    if (!has_type(*it, spec.type)) return argument_error(command, spec.key, json_type_error(*it, type_name(spec.type)));
  }
  // Keys that no spec names are ignored.
  return std::nullopt;
}

}  // namespace kavelo
