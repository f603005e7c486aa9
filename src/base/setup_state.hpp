// The setup pages' records outside the page (so a run resumes after a restart) and the end of setup.
// Four fixed file names in the state folder; each file holds one JSON value that the shell never looks into.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kavelo {

// AppConfig state_dir when it holds more than white space (used as written), else ".kavelo" in the home
// folder. Error: "no home dir: unknown path". Creates nothing.
std::expected<std::filesystem::path, std::string> state_dir(const AppHandle& app);

// The path of a setup state file in `folder`, or none when `name` is not exactly one of "state.json",
// "install.json", "routing.json" and "agents/zurezoza.json". No other text ever reaches the file system.
std::optional<std::filesystem::path> setup_state_file(const std::filesystem::path& folder, std::string_view name);

// The file's JSON value, or null when the file does not exist.
std::expected<nlohmann::json, std::string> setup_state_read(const AppHandle& app, const std::string& name);
// Replaces the file with `value` (two-space indent, sorted keys; mode 0600), or removes it when `value` is null.
std::expected<void, std::string> setup_state_write(const AppHandle& app, const std::string& name,
                                                   const nlohmann::json& value);

// Removes what writes of the records that a killed program left in the state folder: the temporary files of
// those whose program no longer runs (as remove_left_temporary_files), and the "<name>.tmp" of an older version.
void remove_killed_record_writes(const AppHandle& app);

// Records setup as completed by this version, lets window main close normally again, gives it the size of the
// normal main window and shows the boot page.
std::expected<void, std::string> mark_setup_complete(const AppHandle& app);

}  // namespace kavelo
