#include "frame.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace kavelo::pim {

std::optional<std::string> arg(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::int64_t integer_option(const Args& args, std::string_view name, std::int64_t fallback) {
  const auto value = arg(args, name);
  if (!value) return fallback;
  std::string_view text = *value;
  // from_chars takes "-" but not "+"; a "+" must be followed by a digit, not by another sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return fallback;
  }
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  if (error != std::errc() || end != text.data() + text.size()) return fallback;
  return number;
}

bool flag_option(const Args& args, std::string_view name) { return arg(args, name) == "1"; }

json PimError(std::string_view word) { return json{{"error", word}}; }

std::string json_text(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::strict);
  // Outside strings JSON text has no "/", so every one belongs to a string and is escaped there.
  if (text.find('/') == std::string::npos) return text;
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string output_line(const json& value) {
  try {
    return json_text(value) + '\n';
  } catch (const json::exception&) {
    return std::string(encode_error_line);
  }
}

std::mutex& exit_guard() {
  static std::mutex guard;
  return guard;
}

void emit(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Completions may still run on other threads; leaving without running destructors keeps them from
  // holding the process, and the guard keeps a store write from being cut off half way.
  exit_guard().lock();
  std::_Exit(0);
}

}  // namespace kavelo::pim
