// Who may call which command, written out by hand rather than taken from the code: a command dropped from
// (or added to) a permission set, a capability or the resolved table shows in a test by name.
#pragma once
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kavelo::testing::permissions {

// The ten commands only the embedded pages in window main may call.
inline const std::vector<std::string> kSetupOnly = {
    "engine_url_local", "host_info", "hub_join_tamrel", "installer_attention", "installer_keep_alive",
    "mark_setup_complete", "open_storage_settings", "setup_state_read", "setup_state_write",
    "stash_cloud_credentials",
};

// The 43 commands of both sets.
inline const std::vector<std::string> kDesktop = {
    "check_update", "compute_share", "compute_status", "desktop_menu_sync", "engine_start", "engine_status",
    "engine_stop", "engine_url", "get_config", "hub_fetch", "hub_join", "hub_probe", "install_update",
    "local_net", "local_pending_count", "navigate_to_boot", "navigate_to_engine", "ollama_install",
    "ollama_install_cancel", "ollama_install_managed", "ollama_start", "ollama_status", "open_external",
    "open_installer_update", "open_local_window", "open_network_privacy_settings", "open_privacy_settings",
    "peer_firewall_allow", "pending_update", "pick_folder", "server_activate", "service_install",
    "service_status", "service_uninstall", "set_config", "take_cloud_credentials", "team_import_local",
    "team_import_preview", "team_import_skip", "team_leave", "team_servers", "team_status", "team_switch",
};

// The framework commands both capabilities grant, by plugin (96).
inline const std::vector<std::pair<std::string, std::vector<std::string>>> kFrameworkBoth = {
    {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title", "close", "minimize", "start_dragging", "toggle_maximize"}},
};
// Granted to every page the engine's capability covers, the embedded ones included.
inline const std::string kSetFullscreen = "plugin:window|set_fullscreen";
// Granted to the embedded pages in window main only.
inline const std::string kGetCurrent = "plugin:deep-link|get_current";

// Every framework command some page may call: 98.
inline std::vector<std::string> framework_all();

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return sorted(std::move(a));
}
inline std::vector<std::string> framework_both() {
  std::vector<std::string> out;
  for (const auto& [plugin, commands] : kFrameworkBoth)
    for (const auto& c : commands) out.push_back("plugin:" + plugin + "|" + c);
  return sorted(std::move(out));
}
inline std::vector<std::string> framework_all() { return joined(framework_both(), {kSetFullscreen, kGetCurrent}); }

}  // namespace kavelo::testing::permissions
