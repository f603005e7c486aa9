// The names this computer gives a team server when it joins: the person's and the computer's. Worked out
// afresh on every call from a system command and the environment; never empty.
#pragma once
#include <string>

namespace kavelo {

inline constexpr const char* kFallbackComputerName = "Kavelo-apparaat";

// The output of "id -F", else USERNAME, USER or LOGNAME, else computer_name().
std::string user_display_name();
// COMPUTERNAME, HOSTNAME or HOST, else the output of "hostname", else "Kavelo-apparaat".
std::string computer_name();

}  // namespace kavelo
