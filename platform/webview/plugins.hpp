// Internal to the GTK backend: the framework's own page commands ("plugin:<plugin>|<command>"), one table of
// entries (name, arguments and their types, at once or task) filled by one module per plugin, and the
// resources (images, menus, tray icons) that pages hold by id.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_args.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {

using PluginAnswer = std::expected<nlohmann::ordered_json, std::string>;

// One framework call as a body sees it, its arguments already checked against the entry. Main thread.
struct PluginCall {
  Desktop& desktop;
  WebWindow& caller;
  std::string command;  // "plugin:<plugin>|<command>"
  nlohmann::json args;
  bool embedded = false;  // the calling page was served from the embedded assets

  // A failure that names the command and why.
  std::unexpected<std::string> fail(std::string_view why) const {
    return std::unexpected(fmt::format("{}: {}", command, why));
  }
  const nlohmann::json& arg(std::string_view key) const;  // null when missing
  std::string text(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  double number(std::string_view key) const;
  bool flag(std::string_view key) const;
  // An id argument (a whole number from 0 to 2^32-1), or the argument error.
  std::expected<std::uint32_t, std::string> id(std::string_view key) const;
  // The window the call names by its optional `label`, else the caller's own.
  std::expected<WebWindow*, std::string> window(std::string_view key = "label") const;
};

using PluginBody = PluginAnswer (*)(PluginCall&);
// The part of a task that runs on the main thread once the work off it is done.
using MainThreadStep = std::function<PluginAnswer(PluginCall&)>;
// A task's work off the main thread, from the checked arguments and whether the page is an embedded one.
using PluginTaskBody = std::expected<MainThreadStep, std::string> (*)(const nlohmann::json& args, bool embedded);

struct PluginCommand {
  std::string_view name;  // without the plugin: "inner_size"
  CommandKind kind = CommandKind::AtOnce;
  std::vector<ArgSpec> args;
  PluginBody at_once = nullptr;
  PluginTaskBody task = nullptr;
};

// Arguments that several commands share, followed by a command's own.
inline std::vector<ArgSpec> args_with(std::vector<ArgSpec> shared, std::initializer_list<ArgSpec> own) {
  shared.insert(shared.end(), own.begin(), own.end());
  return shared;
}

struct PluginModule {
  std::string_view plugin;  // "window"
  std::vector<PluginCommand> commands;
};

// The modules, one per plugin.
PluginModule app_plugin();
PluginModule deep_link_plugin();
PluginModule event_plugin();
PluginModule image_plugin();
PluginModule menu_plugin();
PluginModule path_plugin();
PluginModule resources_plugin();
PluginModule tray_plugin();
PluginModule webview_plugin();
PluginModule window_plugin();

// The entry of a full command name ("plugin:window|inner_size"), or null.
const PluginCommand* find_plugin_command(std::string_view name);
// Every full command name of the table, in name order.
std::vector<std::string> plugin_command_names();

// The page's side of the bridge: the global API object with its modules. Two marks are filled in per window:
// "__PLUGINS__" (the plugins loaded, a JSON list) and "__META__" (the window's label and path separators).
std::string page_api_script();

// Runs one permitted framework call for the page in `caller`; answers through `respond` exactly once.
void run_plugin_command(Desktop& desktop, WebWindow& caller, std::string command, nlohmann::json args,
                        std::function<void(PluginAnswer)> respond);

// ---------------------------------------------------------------------------------------------- resources

// Something a page holds by id until it closes it or leaves the document.
struct Resource {
  virtual ~Resource() = default;
};

// An image as RGBA bytes, 8 bits a channel, rows from the top.
struct Image final : Resource {
  ~Image() override {
    if (budget) budget->bytes -= charged;
  }
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
  std::shared_ptr<ImageBudget> budget;  // of the window whose page made it, once counted there
  std::size_t charged = 0;
  // A toolkit copy of the pixels; the caller owns the reference.
  GdkPixbuf* pixbuf() const;
};

// Decodes an encoded image (PNG, ICO, JPEG, ...) into RGBA.
std::expected<std::shared_ptr<Image>, std::string> decode_image(const std::string& bytes);
// Reads and decodes an image file. Only the embedded pages may name files: a page from elsewhere (a team
// server's web interface among them) must not read the person's pictures off the disk.
std::expected<std::shared_ptr<Image>, std::string> read_image_file(const std::string& path, bool embedded);
// An image as pages give it: a resource id, a file path, encoded bytes, or {rgba, width, height}. A new one
// is counted in the caller's window's images (charge_image).
std::expected<std::shared_ptr<Image>, std::string> image_argument(const PluginCall& call, const nlohmann::json& v);
// Counts a new image in what the caller's window holds in images, or says why it does not fit; an image
// counted already stays as it is.
std::expected<void, std::string> charge_image(const PluginCall& call, Image& image);

// The resource of this id in the caller's table, when it is of type T.
std::optional<std::uint32_t> as_id(const nlohmann::json& v);
template <class T>
std::expected<std::shared_ptr<T>, std::string> resource(const PluginCall& call, const nlohmann::json& rid) {
  if (auto id = as_id(rid)) {
    auto it = call.caller.resources.find(*id);
    if (it != call.caller.resources.end())
      if (auto r = std::dynamic_pointer_cast<T>(it->second)) return r;
  }
  return std::unexpected(fmt::format("{}: no resource with id {}", call.command, rid.dump()));
}
// Adds a resource to the caller's table; answers its id.
std::uint32_t add_resource(PluginCall& call, std::shared_ptr<Resource> r);

// A page's channel: messages sent to it reach the document that made it and no later one.
struct ChannelRef {
  std::string window;
  std::uint64_t document = 0;
  std::uint32_t id = 0;
};
// The channel that an argument names ("__CHANNEL__:<id>"), bound to the caller's document.
std::expected<ChannelRef, std::string> channel_argument(const PluginCall& call, std::string_view key);
// The same for a value found elsewhere in the arguments, named `key` in errors.
std::expected<ChannelRef, std::string> channel_value(const PluginCall& call, std::string_view key, const nlohmann::json& v);

// One menu entry: a menu, a submenu, or an item of one of four kinds. The toolkit widgets are built from it
// wherever it is shown and follow its changes.
struct MenuNode final : Resource {
  ~MenuNode() override {
    if (budget) budget->used -= 1 + items.size();
  }
  enum class Kind { Menu, Submenu, MenuItem, Predefined, Check, Icon };
  std::shared_ptr<MenuBudget> budget;  // the budget of the window whose page made it
  Kind kind = Kind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  PredefinedMenuItem predefined = PredefinedMenuItem::Custom;
  std::string predefined_name;  // as the page named it ("Separator", "Copy", ...)
  std::shared_ptr<Image> icon;
  std::vector<std::shared_ptr<MenuNode>> items;  // of a menu or submenu
  std::optional<ChannelRef> handler;           // told the item's id when a person chooses it
  std::vector<GtkWidget*> widgets;             // live widgets showing this node
};
const char* menu_kind_name(MenuNode::Kind kind);

// Builds the toolkit menu of a menu or submenu node (items appended to `shell`).
void build_menu_widgets(Desktop& desktop, WebWindow* window, const std::shared_ptr<MenuNode>& node, GtkWidget* shell,
                        GtkAccelGroup* accel);

// Rebuilds the menus of the tray icons after a page changed a menu.
void refresh_tray_menus(Desktop& desktop);

}  // namespace kavelo::webview
