// The setup step: once the application is built, before the event loop runs, it starts the long-lived tasks,
// starts or reuses the engine, opens window main on the boot page or the setup pages with its initialization
// script, registers the global shortcut and installs the menu. Only the window and the menu can fail it.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "src/base/config_fwd.hpp"

namespace kavelo {

// Setup is complete for this version: `setup_completed` is set and `last_run_version` is the app's version.
bool setup_complete_for(const AppConfig& config, std::string_view version);
// "fresh", "none" or "update".
std::string setup_mode(const AppConfig& config, std::string_view version);

// The configured shortcut trimmed, or "Alt+Space" when that leaves nothing.
std::string effective_shortcut(const AppConfig& config);
// The shortcut as pages show it: modifier words become their symbols and every "+" goes ("Alt+Space" -> ⌥Space).
std::string shortcut_display(std::string_view shortcut);

// The script that window main runs before every page: the window globals, each value JSON-encoded.
std::string initialization_script(const AppConfig& config, std::string_view version);

// Window main as the setup step creates it for this configuration.
WindowOptions main_window_options(const AppConfig& config, std::string_view version);

// The first language of the list that "defaults read -g AppleLanguages" printed, or nothing.
std::optional<std::string> first_locale(std::string_view defaults_output);
// The person's locale: the system's preferred languages, else LANG, else the empty text.
std::string preferred_locale();

// Loads the configuration and runs setup_app.
std::expected<void, std::string> setup_hook(const AppHandle& app);
std::expected<void, std::string> setup_app(const AppHandle& app, const AppConfig& config);

}  // namespace kavelo
