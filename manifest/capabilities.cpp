/*
 * Builds the table that decides which page may call which command, and answers each call against
 * it. Two fixed command lists become the app permission sets, and a fixed list of framework
 * permissions maps ids to plugin commands. resolved_commands expands every capability's
 * permissions into per-command grants. command_allowed checks a call's window label and page
 * address against the grants of its command, using remote_matches for the remote URL patterns. All
 * tables are function-local statics built on first use and never changed afterwards.
 */
#include "manifest/capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "manifest/manifest.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace kavelo::manifest {
namespace {

// The app commands that every admitted page may call (the engine's web interface and a team server's web
// interface through the local proxy included).
const std::vector<std::string_view> kDesktopCommands = {
    "check_update", "compute_share", "compute_status", "desktop_menu_sync", "engine_start", "engine_status",
    "engine_stop", "engine_url", "get_config", "hub_fetch", "hub_join", "hub_probe", "install_update",
    "local_net", "local_pending_count", "navigate_to_boot", "navigate_to_engine", "ollama_install",
    "ollama_install_cancel", "ollama_install_managed", "ollama_start", "ollama_status", "open_external",
    "open_installer_update", "open_local_window", "open_network_privacy_settings", "open_privacy_settings",
    "peer_firewall_allow", "pending_update", "pick_folder", "server_activate", "service_install",
    "service_status", "service_uninstall", "set_config", "take_cloud_credentials", "team_import_local",
    "team_import_preview", "team_import_skip", "team_leave", "team_servers", "team_status", "team_switch",
};

// These commands go only into "allow-local-commands", which only the "setup-pages" capability
// names, so only embedded pages in window main can reach them.
const std::vector<std::string_view> kSetupOnlyCommands = {
    "engine_url_local", "host_info", "hub_join_tamrel", "installer_attention", "installer_keep_alive",
    "mark_setup_complete", "open_storage_settings", "setup_state_read", "setup_state_write",
    "stash_cloud_credentials",
};

// One framework permission's commands for one plugin. Several entries may share an id, and
// permission_commands joins the commands of all of them.
struct FrameworkPermission {
  std::string_view id;
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The framework's own permissions that the capabilities name. "core:default" is the union of the default
// sets of the core plugins.
const std::vector<FrameworkPermission>& framework_permissions() {
  static const std::vector<FrameworkPermission> permissions = {
      {"core:default", "app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"}},
      {"core:default", "event", {"emit", "emit_to", "listen", "unlisten"}},
      {"core:default", "image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:default", "menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"core:default", "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"core:default", "resources", {"close"}},
      {"core:default", "tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"core:default", "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:default", "window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"core:window:allow-close", "window", {"close"}},
      {"core:window:allow-minimize", "window", {"minimize"}},
      {"core:window:allow-start-dragging", "window", {"start_dragging"}},
      {"core:window:allow-toggle-maximize", "window", {"toggle_maximize"}},
      {"core:window:allow-set-fullscreen", "window", {"set_fullscreen"}},
      {"deep-link:allow-get-current", "deep-link", {"get_current"}},
  };
  return permissions;
}

// The commands a permission allows: an app set by its id, or the framework's commands as
// "plugin:<plugin>|<command>".
std::vector<std::string> permission_commands(std::string_view id) {
  // App sets are looked up first, so an app set id would shadow a framework entry with the same
  // id. A match returns a copy of the set's sorted command list.
  for (const auto& set : app_permission_sets())
    if (set.id == id) return set.commands;
  std::vector<std::string> out;
  // Every entry with the id contributes. "core:default" therefore yields the commands of all its
  // plugins, such as "plugin:event|emit" and "plugin:window|title".
  for (const auto& p : framework_permissions())
    if (p.id == id)
      for (auto c : p.commands) out.push_back(fmt::format("plugin:{}|{}", p.plugin, c));
  // An id that neither table knows throws. resolved_commands calls this while building its static
  // table, so a misspelt permission in capabilities() fails at the first access check rather than
  // granting nothing.
  if (out.empty()) throw std::logic_error(fmt::format("unknown permission {}", id));
  return out;
}

// A remote page pattern as the capabilities write them: http, a host, and no port (the default port only),
// "*" (any port) or one port. Path, query and fragment are not restricted. The host "127.*" stands for every
// IPv4 loopback address (127.0.0.0/8), written as one.
struct RemotePattern {
  std::string host;
  enum class Port { Default, Any, Exact } port = Port::Default;
  std::uint16_t number = 0;
};

RemotePattern parse_pattern(std::string_view pattern) {
  constexpr std::string_view prefix = "http://";
  if (!pattern.starts_with(prefix)) throw std::logic_error(fmt::format("bad URL pattern {}", pattern));
  std::string_view rest = pattern.substr(prefix.size());
  RemotePattern p;
  // An IPv6 host is written in brackets, with colons of its own.
  auto colon = rest.find(':', rest.starts_with('[') ? rest.find(']') : 0);
  // For "[::1]:*" the colon search starts at the ']', so the host keeps its brackets as "[::1]"
  // and the port part is "*".
  p.host = std::string(rest.substr(0, colon));
  if (colon == std::string_view::npos) return p;
  std::string_view port = rest.substr(colon + 1);
  if (port == "*") {
    p.port = RemotePattern::Port::Any;
    return p;
  }
  // Only decimal ports up to 65535 are accepted. Anything else, such as ":abc", throws, since the
  // patterns are fixed data.
  auto number = parse_unsigned(port, 65535);
  if (!number) throw std::logic_error(fmt::format("bad URL pattern {}", pattern));
  p.port = RemotePattern::Port::Exact;
  p.number = static_cast<std::uint16_t>(*number);
  return p;
}

bool remote_matches(std::string_view pattern_text, const boost::urls::url_view& page) {
  // Patterns are fixed data; parse each once.
  static const std::map<std::string_view, RemotePattern> patterns = [] {
    // The keys are views into the capabilities' static strings and stay valid for the life of the
    // process.
    std::map<std::string_view, RemotePattern> out;
    for (const auto& cap : capabilities())
      for (auto u : cap.remote_urls) out.emplace(u, parse_pattern(u));
    return out;
  }();
  // at() finds every pattern it is given, since each grant's pattern comes from this same
  // capabilities list.
  const RemotePattern& pattern = patterns.at(pattern_text);
  // Only plain http pages can match, so an https page on localhost is refused.
  if (page.scheme_id() != boost::urls::scheme::http) return false;
  if (page.host_type() != boost::urls::host_type::name && page.host_type() != boost::urls::host_type::ipv4 &&
      page.host_type() != boost::urls::host_type::ipv6)
    return false;
  // "127.*" matches any IPv4 address whose first byte is 127, for example 127.0.0.5. The name
  // "localhost" does not match it.
  if (pattern.host == "127.*") {
    if (page.host_type() != boost::urls::host_type::ipv4 || page.host_ipv4_address().to_bytes()[0] != 127) return false;
  } else if (!iequals(page.encoded_host(), pattern.host)) {
    return false;
  }
  // An empty port and the scheme's own port 80 both mean the default port.
  std::optional<std::uint64_t> port;
  // A page address ending in a bare ":" has an empty port and counts as the default port.
  if (page.has_port() && !page.port().empty()) {
    port = parse_unsigned(page.port(), 65535);
    if (!port) return false;
    if (*port == 80) port.reset();
  }
  switch (pattern.port) {
    case RemotePattern::Port::Default: return !port;
    case RemotePattern::Port::Any: return true;
    // A page on the default port matches an exact pattern only when that pattern names port 80.
    case RemotePattern::Port::Exact: return port ? *port == pattern.number : pattern.number == 80;
  }
  return false;
}

}  // namespace

// The local set is every desktop command plus the setup-only ones. Both sets are sorted to keep
// the name order that PermissionSet promises.
const std::vector<PermissionSet>& app_permission_sets() {
  static const std::vector<PermissionSet> sets = [] {
    PermissionSet local{"allow-local-commands", {}}, desktop{"allow-desktop-commands", {}};
    for (auto c : kDesktopCommands) {
      local.commands.emplace_back(c);
      desktop.commands.emplace_back(c);
    }
    for (auto c : kSetupOnlyCommands) local.commands.emplace_back(c);
    std::sort(local.commands.begin(), local.commands.end());
    std::sort(desktop.commands.begin(), desktop.commands.end());
    return std::vector<PermissionSet>{std::move(local), std::move(desktop)};
  }();
  return sets;
}

const std::vector<std::string_view>& setup_only_commands() { return kSetupOnlyCommands; }

// Setup pages are granted only as embedded pages in window main. Desktop pages are granted in
// windows local and main, both embedded and at the loopback patterns.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> caps = {
      {.id = "setup-pages",
       .windows = {"main"},
       .local = true,
       .remote_urls = {},
       .permissions = {"allow-local-commands", "core:default", "core:window:allow-close",
                       "core:window:allow-minimize", "core:window:allow-start-dragging",
                       "core:window:allow-toggle-maximize", "deep-link:allow-get-current"}},
      {.id = "desktop-pages",
       .windows = {"local", "main"},
       .local = true,
       // The team proxy listens on an address of 127.0.0.0/8 of each server's own (a cookie host no other page
       // shares); earlier versions listened on "[::1]" and "127.0.0.2".
       .remote_urls = {"http://localhost", "http://localhost:*", "http://127.0.0.1", "http://127.0.0.1:*",
                       "http://localhost:8765", "http://127.0.0.1:8765", "http://[::1]:*", "http://127.*:*"},
       .permissions = {"allow-desktop-commands", "core:default", "core:window:allow-close",
                       "core:window:allow-minimize", "core:window:allow-start-dragging",
                       "core:window:allow-toggle-maximize", "core:window:allow-set-fullscreen"}},
  };
  return caps;
}

// "team_status" is in both app sets, so it gets one embedded grant for main from setup-pages. It
// then gets eight remote grants followed by one embedded grant, all for local and main, from
// desktop-pages.
const std::map<std::string, std::vector<Grant>, std::less<>>& resolved_commands() {
  static const auto table = [] {
    std::map<std::string, std::vector<Grant>, std::less<>> out;
    for (const auto& cap : capabilities()) {
      // A capability grants its remote patterns first, then the embedded pages.
      std::vector<Grant> grants;
      for (auto u : cap.remote_urls) grants.push_back({u, cap.windows});
      if (cap.local) grants.push_back({std::nullopt, cap.windows});
      for (auto permission : cap.permissions)
        for (auto& command : permission_commands(permission)) {
          // operator[] creates an empty grant list the first time a command is seen. Grants from
          // later capabilities are appended after it.
          auto& list = out[command];
          list.insert(list.end(), grants.begin(), grants.end());
        }
    }
    return out;
  }();
  return table;
}

bool command_allowed(std::string_view window_label, std::string_view page_url, std::string_view command) {
  const auto& table = resolved_commands();
  auto entry = table.find(command);
  // A command that no capability grants is refused before the page address is parsed.
  if (entry == table.end()) return false;
  const bool embedded = is_embedded_page(page_url);
  // When the address does not parse, only embedded grants can still apply, and is_embedded_page is
  // then false too.
  auto page = parse_url(page_url);
  for (const auto& grant : entry->second) {
    if (std::find(grant.windows.begin(), grant.windows.end(), window_label) == grant.windows.end()) continue;
    // An embedded page never satisfies a remote grant, and a remote page never satisfies an
    // embedded one, even in a listed window.
    if (grant.remote ? (!embedded && page && remote_matches(*grant.remote, *page)) : embedded) return true;
  }
  return false;
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace kavelo::manifest
