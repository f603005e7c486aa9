// Which page may call which command. Two permission sets over the app's own commands and two capabilities
// that grant them (and a fixed selection of the framework's commands) to window labels and page origins.
// The capabilities are resolved once into a table of command -> grants; a call runs only when one grant of
// its command matches the calling window and the page's origin, and is refused with `acl_refusal` otherwise.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo::manifest {

struct PermissionSet {
  std::string_view id;
  std::vector<std::string> commands;  // in name order
};

struct Capability {
  std::string_view id;
  std::vector<std::string_view> windows;      // window labels
  bool local = false;                         // embedded pages
  std::vector<std::string_view> remote_urls;  // URL patterns of remote pages: "http://host", ":*" or ":port"
  std::vector<std::string_view> permissions;  // app sets and framework permissions
};

// "allow-local-commands" (all app commands) and "allow-desktop-commands" (all but the setup-only ones).
const std::vector<PermissionSet>& app_permission_sets();
// The commands that only the embedded pages in window main may call.
const std::vector<std::string_view>& setup_only_commands();
// "setup-pages" and "desktop-pages".
const std::vector<Capability>& capabilities();

// One grant of a command: embedded pages (no pattern) or remote pages matching one pattern, in these windows.
struct Grant {
  std::optional<std::string_view> remote;
  std::vector<std::string_view> windows;
};
// Every granted command by name: app commands by their name, framework commands as "plugin:<plugin>|<command>".
const std::map<std::string, std::vector<Grant>, std::less<>>& resolved_commands();

// True when a page at `page_url` (its committed top-level address) in window `window_label` may call `command`.
bool command_allowed(std::string_view window_label, std::string_view page_url, std::string_view command);

// The refusal a page gets for a call that no capability grants.
std::string acl_refusal(std::string_view command);

}  // namespace kavelo::manifest
