/*
 * Prepares the built application before its event loop runs. It clears leftovers of killed saves
 * and a duplicate user service, starts the background tasks and possibly the managed engine, and
 * creates window main. It then registers the global shortcut and installs the menu. The helpers
 * derive the page, window size and page globals from the configuration and the app version. In
 * setup_app only window creation and menu installation return errors; every other failure is
 * logged and setup goes on.
 */
#include "src/shell/setup.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "manifest/manifest.hpp"
#include "platform/accelerator.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"
#include "src/base/config.hpp"
#include "src/base/setup_state.hpp"
#include "src/services/engine.hpp"
#include "src/services/launchd.hpp"
#include "src/services/ollama.hpp"
#include "src/services/supervisor.hpp"
#include "src/shell/menu.hpp"
#include "src/base/navigation.hpp"
#include "src/team/keys.hpp"
#include "src/team/team_bridge.hpp"
#include "src/shell/updates.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {
namespace {

// JSON-encodes a string for splicing into a script: a"b becomes "a\"b". Invalid UTF-8 is replaced
// instead of throwing.
std::string js(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// When both definitions of the server service exist, the system one runs the server: the per-user one goes.
void remove_duplicate_user_service() {
  namespace fs = std::filesystem;
  // A filesystem error counts as the file being absent, so nothing is removed.
  const fs::path user = agent_plist_path();
  std::error_code ec;
  if (!fs::exists(user, ec) || !fs::exists(daemon_plist_path(), ec)) return;
  klog("removing the user service {}: the system service already runs the server", kServerServiceLabel);
  remove_user_service(service_user_id(), user);
}

// A save killed part-way leaves its temporary file beside the settings file or record, as large as what it wrote;
// no later save reuses its name. Each start takes away those whose program is gone.
void remove_killed_saves(const AppHandle& app) {
  // Without a configuration folder only the record cleanup runs.
  if (auto dir = config_dir(app))
    for (std::string_view name : {std::string_view("config.json"), kMemberKeysFile})
      remove_left_temporary_files(*dir / name);
  remove_killed_record_writes(app);
}

}  // namespace

bool setup_complete_for(const AppConfig& config, std::string_view version) {
  return config.setup_completed && config.last_run_version == version;
}

// For example, a completed setup last run on 1.2 while the app is 1.3 gives "update".
std::string setup_mode(const AppConfig& config, std::string_view version) {
  if (!config.setup_completed) return "fresh";
  return config.last_run_version == version ? "none" : "update";
}

// A shortcut of only white space also falls back to the default.
std::string effective_shortcut(const AppConfig& config) {
  std::string s = trim(config.shortcut);
  return s.empty() ? "Alt+Space" : s;
}

std::string shortcut_display(std::string_view shortcut) {
  std::string s(shortcut);
  // The order matters. CmdOrCtrl is replaced before Cmd and Ctrl, so it becomes one ⌘ rather than
  // ⌘OrCtrl. "CmdOrCtrl+Shift+K" becomes ⌘⇧K.
  for (auto [from, to] : {std::pair{"CmdOrCtrl", "⌘"}, {"Cmd", "⌘"}, {"Super", "⌘"}, {"Alt", "⌥"}, {"Option", "⌥"},
                          {"Shift", "⇧"}, {"Ctrl", "⌃"}})
    replace_all(s, from, to);
  std::erase(s, '+');
  return s;
}

std::string initialization_script(const AppConfig& config, std::string_view version) {
  std::string script = fmt::format(
      "window.__KAVELO_DESKTOP__ = {{ surface: {}, os: {}, shortcut: {}, appVersion: {} }}; "
      "window.__KAVELO_SETUP_MODE = {};",
      js("desktop-mac"), js("mac"), js(shortcut_display(effective_shortcut(config))), js(std::string(version)),
      js(setup_mode(config, version)));
  // Our own server counts as active when none is chosen or the chosen id starts with "me-". Only
  // the first server marked own is published, and only its name.
  const bool own_active = !config.active_server || config.active_server->starts_with("me-");
  if (own_active) {
    for (const ServerEntry& e : config.servers) {
      if (!e.own) continue;
      const nlohmann::json server{{"name", e.name}, {"own", true}};
      script += fmt::format(" window.__KAVELO_SERVER__ = {};",
                            server.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      break;
    }
  }
  return script;
}

// A finished setup opens the main page, resizable down to 940x600. Otherwise the setup pages open
// in a centered, fixed 1040x720 window.
WindowOptions main_window_options(const AppConfig& config, std::string_view version) {
  const bool complete = setup_complete_for(config, version);
  WindowOptions o;
  o.label = std::string(kMainWindow);
  o.url = std::string(manifest::kAssetBase) + (complete ? "index.html" : "setup/index.html");
  o.title = "Kavelo";
  if (complete) {
    o.width = 1280;
    o.height = 820;
    o.min_size = std::pair{940, 600};
  } else {
    o.width = 1040;
    o.height = 720;
    o.resizable = false;
    o.maximizable = false;
    o.center = true;
  }
  o.transparent_title_bar = true;
  o.traffic_light_position = std::pair{14, 17};
  o.initialization_script = initialization_script(config, version);
  return o;
}

// Splits at newlines, '(' and ',', then trims each piece and strips its quotes. Empty pieces and
// ")" are skipped. For the output (\n "nl-NL",\n "en-US"\n), the first two pieces are empty and
// the result is nl-NL.
std::optional<std::string> first_locale(std::string_view output) {
  std::size_t start = 0;
  // Using <= lets the piece after the last delimiter be examined before the npos break.
  while (start <= output.size()) {
    const std::size_t end = output.find_first_of("\n(,", start);
    std::string piece = trim(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    while (!piece.empty() && piece.front() == '"') piece.erase(piece.begin());
    while (!piece.empty() && piece.back() == '"') piece.pop_back();
    if (!piece.empty() && piece != ")") return piece;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// A failed call, or output with no locale, falls back to LANG. An unset LANG gives the empty text,
// which menu_language turns into English.
std::string preferred_locale() {
  if (auto r = runner()->run(ProgramCall{.program = "/usr/bin/defaults", .args = {"read", "-g", "AppleLanguages"}}))
    if (auto locale = first_locale(r->out)) return *locale;
  return env_get("LANG").value_or("");
}

std::expected<void, std::string> setup_hook(const AppHandle& app) { return setup_app(app, load_config(app)); }

// Leftovers of killed saves are removed first, before any task starts. The managed engine starts
// only when it is configured and a built-in engine exists. A spawn failure is logged but does not
// stop setup.
std::expected<void, std::string> setup_app(const AppHandle& app, const AppConfig& config) {
  Runtime& rt = app.runtime();
  remove_killed_saves(app);
  start_local_proxy(app);
  rt.spawn_detached(team_bridge_task(app), "team bridge");
  remove_duplicate_user_service();
  rt.spawn_detached(engine_supervisor_task(app), "server supervisor");
  if (config.managed_engine && builtin_engine_path(app)) {
    if (auto r = start_managed_engine(app, config); !r) klog("managed engine spawn failed: {}", r.error());
  }
  if (config.ollama_managed) rt.spawn_detached(ollama_auto_start_task(app), "ollama auto-start");

  const std::string version = app.identity().version;
  const WindowOptions main = main_window_options(config, version);
  if (auto r = app.windows().create_window(main); !r) return std::unexpected(r.error());
  // Logs the page path relative to the asset base, for example setup/index.html.
  klog("main window built: {} ({}x{})", main.url.substr(manifest::kAssetBase.size()), main.width, main.height);

  const std::string shortcut = effective_shortcut(config);
  if (auto parsed = parse_global_shortcut(shortcut); !parsed) {
    klog("bad shortcut '{}': {}", shortcut, parsed.error());
  } else if (auto r = app.windows().register_shortcut(shortcut, [weak = WeakAppHandle(app)] {
               if (auto app = weak.lock()) on_global_shortcut(app);
             }); !r) {
    klog("global shortcut '{}' unavailable: {}", shortcut, r.error());
  }

  // The first menu is built with admin set and the system locale's language. A failure here ends
  // setup after window main already exists.
  if (auto r = apply_app_menu(app, menu_language(preferred_locale()), true); !r) return std::unexpected(r.error());
  app.windows().set_menu_event_handler([weak = WeakAppHandle(app)](const std::string& id) {
    if (auto app = weak.lock()) on_menu_event(app, id);
  });

  // The status and update watchers start last, after the window and the menu exist.
  rt.spawn_detached(engine_status_watch_task(app), "engine status watch");
  rt.spawn_detached(update_watch_task(app), "update watch");
  return {};
}

}  // namespace kavelo
