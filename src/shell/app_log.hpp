// The shell's log file: when standard error is not a terminal, it goes to "app.log" in
// "Library/Logs/Kavelo" under the home folder, the previous start's file kept as "app.prev.log", and the
// file begins with the start banner.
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

// Sends standard error to the log file and writes the banner there; every failure leaves standard error as it
// was, silently. Does nothing when standard error is a terminal. Answers whether the redirect happened.
bool redirect_log(std::string_view version);

}  // namespace kavelo
