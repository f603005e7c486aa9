// Which address each window shows, and moving the windows there. Window "main" shows an embedded page
// first and then the engine's web interface (this computer's engine, or a team server through the local
// proxy); window "local" shows this computer's own engine beside it. Windows are looked up by label each time.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "src/base/config_fwd.hpp"

namespace kavelo {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kLocalWindow = "local";

// Where window main goes instead of this computer's engine: team mode registers this state at start-up, with
// the address of its local proxy while one runs (nothing otherwise). Without it window main shows the engine.
struct MainWindowRoute {
  std::function<std::optional<std::string>()> proxy_url;
};

// The base address of this computer's own engine: the one the app started, else the configured engine_url.
std::string local_engine_url(const AppHandle& app);
// What window main is to show: the team proxy while it runs (MainWindowRoute), else this computer's engine
// (local_engine_url for `config`), which is then `engine_itself`.
struct MainTarget {
  std::string url;
  bool engine_itself = false;
};
MainTarget main_target(const AppHandle& app, const AppConfig& config);
// main_target's address.
std::string main_ui_url(const AppHandle& app, const AppConfig& config);

// Checks that a window may be pointed at `url`: an absolute http or https address with a host, or an embedded
// page. The error is the reason, for the caller to put in its own message.
std::expected<void, std::string> check_window_url(std::string_view url);

// Points window main at main_ui_url with exactly one "/" at its end. Errors: "main window missing",
// "bad engine url: {}".
std::expected<void, std::string> navigate_main_to_engine(const AppHandle& app);
// Points window main at the embedded boot page. Errors: "main window missing", "boot url: {}".
std::expected<void, std::string> navigate_main_to_boot(const AppHandle& app);

// Raises window local, or creates it at local_engine_url.
std::expected<void, std::string> open_local_window(const AppHandle& app);
// Raises window main and asks for the person's attention. Error: "main window missing".
std::expected<void, std::string> installer_attention(const AppHandle& app);

// Shows, unminimizes and focuses a window, in that order (a window that is not there is left alone).
void raise_window(const AppHandle& app, std::string_view label);

}  // namespace kavelo
