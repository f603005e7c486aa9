// Two small synchronous helpers for driving launchd and the user's own start and stop commands.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace kavelo {

// Runs a command line through "/bin/sh" "-c" and waits. Success on exit status 0; otherwise the command's
// standard error, trimmed (possibly empty), or the system's error when the shell cannot start.
std::expected<void, std::string> run_shell(const std::string& command_line);

// The user's numeric id from "/usr/bin/id" "-u"; 501 when it cannot be read.
std::uint32_t current_uid();

// Quotes a value for the shell: one single-quoted word that the shell never expands.
std::string shell_quote(std::string_view value);

}  // namespace kavelo
