#include "src/team/identity.hpp"

#include <optional>

#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavelo {

namespace {

// The variable trimmed; unset or not valid UTF-8 counts as empty.
std::string env_trimmed(const char* name) {
  auto value = env_get(name);
  if (!value || !is_valid_utf8(*value)) return {};
  return trim(*value);
}

// The command's standard output; its exit status does not count, only whether it could start.
std::optional<ProgramResult> run_program(const char* program, std::vector<std::string> args) {
  auto result = runner()->run(ProgramCall{.program = program, .args = std::move(args)});
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace

std::string user_display_name() {
  if (auto id = run_program("id", {"-F"})) {
    if (auto name = trim(id->out); !name.empty()) return name;
  }
  for (const char* var : {"USERNAME", "USER", "LOGNAME"})
    if (auto name = env_trimmed(var); !name.empty()) return name;
  return computer_name();
}

std::string computer_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME", "HOST"})
    if (auto name = env_trimmed(var); !name.empty()) return name;
  if (auto host = run_program("hostname", {}); host && is_valid_utf8(host->raw_out)) {
    if (auto name = trim(host->raw_out); !name.empty()) return name;
  }
  return kFallbackComputerName;
}

}  // namespace kavelo
