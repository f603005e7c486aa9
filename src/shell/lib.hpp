// The shell's entry: prepares the process (log file, start banner), builds the application with its plugins,
// runtime states and hooks, and runs the event loop. Never returns.
#pragma once
#include "platform/webview/desktop.hpp"

namespace kavelo {

// The application builder: its plugins in order (single instance only without a valid profile), the runtime
// states, the window-event hook, the command handler with its permission check, and the setup hook.
webview::Builder app_builder();

// The application's own folders that pages may ask for: the configuration folder (the profile's under a
// profile) and the folder of the log file.
webview::AppFolders app_folders(const AppHandle& app);

// Runs the application that `builder` describes (app_builder(), or one that a test program adds a step to).
[[noreturn]] void run(webview::Builder builder);

}  // namespace kavelo
