/*
 * Runs programs through the shared runner for launchd work. run_shell hands a line to /bin/sh -c,
 * current_uid reads id -u, and shell_quote keeps a value as one literal word inside such a line.
 */
#include "src/services/shell_command.hpp"

#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavelo {

std::expected<void, std::string> run_shell(const std::string& command_line) {
  auto result = runner()->run(ProgramCall{.program = "/bin/sh", .args = {"-c", command_line}});
  if (!result) return std::unexpected(result.error());
  if (result->success()) return {};
  return std::unexpected(trim(result->err));
}

std::uint32_t current_uid() {
  constexpr std::uint32_t fallback = 501;
  auto result = runner()->run(ProgramCall{.program = "/usr/bin/id", .args = {"-u"}});
  // A failed run, output that is not valid UTF-8, or text that parse_unsigned refuses all give the
  // fallback 501.
  if (!result || !is_valid_utf8(result->raw_out)) return fallback;
  auto uid = parse_unsigned(trim(result->raw_out), UINT32_MAX);
  return uid ? static_cast<std::uint32_t>(*uid) : fallback;
}

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // A quote closes the quoted word, adds an escaped quote and opens a new word. Example: it's
    // becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace kavelo
