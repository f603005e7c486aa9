// The app menu in Dutch or English and the global shortcut. Most items run a short script in the page of
// window main (its own hooks `window.__setTweak` and the events v3:go, v3:search, v3:modal); a few act in
// the shell (update check, documentation, reconnect, exit).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "src/base/states.hpp"

namespace kavelo {

// Dutch for a code whose first two letters after white space are "nl" in any case, else English.
MenuLanguage menu_language(std::string_view code);

// The label of a key in a language; the empty text for a key outside the table.
std::string menu_label(MenuLanguage language, std::string_view key);

// The menu bar for a language and admin flag.
std::vector<MenuItem> build_app_menu(MenuLanguage language, bool admin);

// Records the pair in MenuRuntime (before building, so it stays recorded when a later step fails), then
// installs a freshly built menu. Errors: the window system's.
std::expected<void, std::string> apply_app_menu(const AppHandle& app, MenuLanguage language, bool admin);

// Rebuilds the menu only when no pair is recorded or the pair differs (the body of desktop_menu_sync).
std::expected<void, std::string> desktop_menu_sync(const AppHandle& app, std::string_view lang, bool admin);

// The page script of a custom item, or nothing.
std::optional<std::string> menu_action_script(std::string_view id);

// The script wrapped so that it runs only in a page that defines window.__setTweak.
std::string guarded_script(std::string_view script);

// Runs the guarded script in window main, when it exists.
void eval_in_main(const AppHandle& app, std::string_view script);

// The handler of menu events: the chosen custom item's id.
void on_menu_event(const AppHandle& app, std::string_view id);

// The handler of the global shortcut's key press: window main to the front, then a new chat.
void on_global_shortcut(const AppHandle& app);

// Starts the menu's update check (menu_check_updates_task) on the async runtime.
void start_menu_check_updates(const AppHandle& app);

}  // namespace kavelo
