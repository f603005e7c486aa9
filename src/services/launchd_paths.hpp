// Where launchd keeps the definitions of services: the system's daemon folder, shared by every user. It is a
// setting so that tests point it at a folder of their own instead of the machine's.
#pragma once
#include <filesystem>

namespace kavelo {

struct LaunchdPaths {
  std::filesystem::path system_daemons = "/Library/LaunchDaemons";
};
LaunchdPaths launchd_paths();
void set_launchd_paths(const LaunchdPaths& paths);

}  // namespace kavelo
