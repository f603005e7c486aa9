// The app's own folders and the profile that chooses among them. A header of its own, so that a module that
// only needs a folder does not include the configuration record (src/base/config.hpp).
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace kavelo {

// The profile named by KAVELO_DESKTOP_PROFILE: trimmed, non-empty, ASCII letters, digits, '-' and '_' only.
std::optional<std::string> desktop_profile();

// The user's home folder: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();
// "Library/Application Support/<identifier>" under the home folder.
std::optional<std::filesystem::path> app_data_dir(const AppHandle& app);
// The app data folder, or "profiles/<name>" inside it under a profile. Creates nothing.
std::optional<std::filesystem::path> config_dir(const AppHandle& app);

}  // namespace kavelo
