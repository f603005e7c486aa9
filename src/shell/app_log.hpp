// The shell's log file: when standard error is not a terminal, it goes to "app.log" in
// "Library/Logs/Kavelo" under the home folder, the previous running program's file kept as "app.prev.log",
// and the file begins with the start banner.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// The folder of the log file, "Library/Logs/Kavelo" under HOME; nothing without HOME.
std::optional<std::filesystem::path> app_log_dir();

// "[kavelo] app <version> (<arch>) on macOS <os version> · started at unix <seconds>\n".
std::string start_banner(std::string_view version, std::string_view os_version, long long unix_seconds);

// How a start treats the log file: the start that becomes the running program begins a new one (the old one
// kept as "app.prev.log"); any other start adds to the file as it is, which the running program may own.
enum class LogStart { fresh, append };

// Sends standard error to the log file and writes the banner there; every failure leaves standard error as it
// was, silently. Does nothing when standard error is a terminal. Answers whether the redirect happened.
bool redirect_log(std::string_view version, LogStart start = LogStart::fresh);

}  // namespace kavelo
