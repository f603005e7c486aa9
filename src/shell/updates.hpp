// Keeping the shell current: the update client built from the settings, one check and the value that
// reports it, the remembered update and the snooze, the four-hourly watch, the menu's check, opening the
// setup pages in update mode, and the install that ends in a restart. The work itself (manifest, download,
// signature, replacing the application folder) is the update facility's, in platform/updater.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manifest/manifest.hpp"
#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "platform/updater.hpp"
#include "src/base/config_fwd.hpp"

namespace kavelo {

// What the update facility works with besides AppConfig. Nothing is registered at start-up and these
// defaults hold; tests register their own (a local update service, a key made for the test, a temporary
// installed folder, short waits).
struct UpdaterEnvironment {
  manifest::UpdaterSettings settings = manifest::updater_settings();
  std::filesystem::path program = updater::running_program();
  std::shared_ptr<const http::TlsConfig> tls;  // none: the system's root certificates
  std::string target = updater::Config::default_target();
  updater::RequestLimits manifest_limits = updater::kManifestLimits;
  updater::RequestLimits archive_limits = updater::kArchiveLimits;
  std::chrono::milliseconds restart_delay{1'400};  // lets the page show "restarting" before the window goes
};

inline constexpr std::chrono::seconds kUpdateCheckTimeout{20};
inline constexpr std::chrono::seconds kUpdateWatchInterval{14'400};

// The three outcomes of configuring the update client.
struct UpdaterBuild {
  enum class Kind { Disabled, Ready, Failed } kind = Kind::Disabled;
  std::optional<updater::Updater> updater;  // Ready
  std::string error;                        // Failed
};
UpdaterBuild build_updater(const AppHandle& app, std::optional<std::chrono::seconds> timeout);

// One check, as the free object UpdateCheck: {"status": "none"}, {"status": "update", "version", "notes"}
// or {"status": "error", "error"}. Never fails.
Task<nlohmann::json> check_for_update(AppHandle app);

// Replaces the update that UpdateRuntime remembers.
void set_pending_update(const AppHandle& app, std::optional<nlohmann::json> check);

// Whether update_snoozed_until lies after `now` (Unix seconds).
bool update_snoozed(const AppConfig& config, std::uint64_t now);
// Whole Unix seconds now as the snooze rule takes it: 0 before 1970.
std::uint64_t snooze_clock_now();

// The background check: at once, then every kUpdateWatchInterval. `sleep` waits between rounds (tests
// inject their own).
using WatchSleep = std::function<Task<void>(std::chrono::seconds)>;
Task<void> update_watch_task(AppHandle app);
Task<void> update_watch_task(AppHandle app, WatchSleep sleep);

// The body of pending_update: the remembered UpdateCheck, or null while snoozed or when none is held.
nlohmann::json pending_update(const AppHandle& app);

// The body of check_update.
Task<nlohmann::json> check_update_task(AppHandle app);

// The menu's "Check for Updates…": an update opens the setup pages in update mode; anything else tells the
// pages through kavelo://update-check in the menu's language.
Task<void> menu_check_updates_task(AppHandle app);

// Ends a snooze, then shows window main at the setup pages' update screen. Errors: the configuration's
// save error, "main window missing", "installer url: {}".
std::expected<void, std::string> open_installer_for_update(const AppHandle& app);

// The body of install_update: {"ok": false, "error"} on every failure; on success it restarts the
// application and never answers.
Task<nlohmann::json> install_update_task(AppHandle app);

inline constexpr std::string_view kUpdateInstallRunning = "an update is already being installed";
inline constexpr std::string_view kUpdatesNotConfigured = "this build has no update service configured";

}  // namespace kavelo
