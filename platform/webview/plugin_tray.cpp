// The tray plugin: icons in the desktop's system tray, made by pages and kept by id, through the app
// indicator library. A desktop without a tray (no StatusNotifier watcher on the session bus and no X tray
// manager) cannot show one, and a page is told so instead of getting an icon no one sees.
#include <gdk/gdkx.h>
#include <glib/gstdio.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "platform/webview/plugins.hpp"

#include <algorithm>

namespace kavelo::webview {

struct TrayIcon final : Resource {
  std::string id;
  std::string window;  // the label of the window whose page made it
  AppIndicator* indicator = nullptr;
  std::shared_ptr<MenuNode> menu;
  std::string tooltip;
  std::string icon_dir;   // where the icon's picture is written for the tray host to read
  std::string icon_file;  // the current picture
  unsigned icon_serial = 0;

  ~TrayIcon() override { remove(); }
  void remove() {
    if (!indicator) return;
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator = nullptr;
    if (!icon_file.empty()) g_unlink(icon_file.c_str());
    icon_file.clear();
  }
};

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool has_status_notifier_watcher() {
  // Only a session bus that runs already: asking for one where there is none would start one.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const bool bus_runs = (address && *address) ||
                        (runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (!bus_runs) return false;
  // The process keeps the session bus connection once it has one: the indicator library asks GLib for the same
  // shared connection while it sets up an icon, and one that was let go here may be closing under it then, which
  // leaves the icon without its bus (it never appears).
  static GDBusConnection* const kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = kept ? kept : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  if (bus != kept) g_object_unref(bus);
  return owned;
}

bool has_x_tray_manager() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

// A private folder for the icons' pictures, made once.
const std::string& default_icon_dir() {
  static const std::string dir = [] {
    std::string pattern = std::string(g_get_tmp_dir()) + "/kavelo-tray-XXXXXX";
    return g_mkdtemp(pattern.data()) ? pattern : std::string();
  }();
  return dir;
}

std::expected<void, std::string> set_icon(TrayIcon& t, const std::shared_ptr<Image>& img) {
  const std::string dir = t.icon_dir.empty() ? default_icon_dir() : t.icon_dir;
  if (dir.empty()) return std::unexpected(std::string("no folder for the icon's picture"));
  // A new name for every picture: tray hosts keep what they read under one name.
  const std::string file = fmt::format("{}/tray-{}-{}.png", dir, g_str_hash(t.id.c_str()), ++t.icon_serial);
  GdkPixbuf* pb = img->pixbuf();
  GError* err = nullptr;
  const bool saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string why = err ? err->message : "not saved";
    if (err) g_error_free(err);
    return std::unexpected(why);
  }
  app_indicator_set_icon_full(t.indicator, file.c_str(), t.tooltip.c_str());
  if (!t.icon_file.empty()) g_unlink(t.icon_file.c_str());
  t.icon_file = file;
  return {};
}

void show_menu(Desktop& d, TrayIcon& t) {
  // The indicator shows nothing without a menu; an icon without one gets an empty menu.
  GtkWidget* shell = gtk_menu_new();
  if (t.menu) build_menu_widgets(d, nullptr, t.menu, shell, nullptr);
  gtk_widget_show_all(shell);
  app_indicator_set_menu(t.indicator, GTK_MENU(shell));
}

// The tray icons that pages keep, and the texts they hold, are bounded: the icons outlive the page.
constexpr std::size_t kMaxTraysPerWindow = 8;
constexpr std::size_t kMaxTrayText = 4096;

std::expected<void, std::string> check_text(const PluginCall& c, std::string_view what, const json& text) {
  if (!text.is_string() || text.get_ref<const std::string&>().size() <= kMaxTrayText) return {};
  return c.fail(fmt::format("the {} of a tray icon may be at most {} bytes", what, kMaxTrayText));
}

std::expected<std::shared_ptr<MenuNode>, std::string> menu_argument(const PluginCall& c, const json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_array() || v.size() != 2) return std::unexpected(argument_error(c.command, "menu", json_type_error(v, "[rid, kind]")));
  auto node = resource<MenuNode>(c, v[0]);
  if (node && (*node)->kind != MenuNode::Kind::Menu && (*node)->kind != MenuNode::Kind::Submenu)
    return c.fail("only a menu or a submenu can be a tray icon's menu");
  return node;
}

std::uint32_t rid_of(PluginCall& c, const std::shared_ptr<TrayIcon>& t) {
  for (const auto& [rid, r] : c.caller.resources)
    if (r == t) return rid;
  return add_resource(c, t);
}

template <class F>
PluginBody on_tray(F) {
  return [](PluginCall& c) -> PluginAnswer {
    auto t = resource<TrayIcon>(c, c.arg("rid"));
    if (!t) return std::unexpected(t.error());
    if (!(*t)->indicator) return c.fail(fmt::format("the tray icon `{}` was removed", (*t)->id));
    return F{}(c, **t);
  };
}

// Only the embedded pages choose where the icon's pictures are written: a folder of another page's choice
// would let it place files anywhere the person may write.
std::expected<std::string, std::string> icon_dir_argument(const PluginCall& c, const json& v) {
  if (v.is_null()) return std::string();
  if (!c.embedded) return c.fail("only the application's own pages may choose the folder of the icon's pictures");
  const std::string dir = v.get<std::string>();
  if (!g_path_is_absolute(dir.c_str()) || !g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR))
    return c.fail(fmt::format("`{}` is not an existing folder", dir));
  return dir;
}

// Sets the icon to the call's `icon` argument, or takes it away when that is null.
struct IconFromArgument {
  PluginAnswer operator()(PluginCall& c, TrayIcon& t) const {
    if (c.arg("icon").is_null()) {
      app_indicator_set_icon_full(t.indicator, "", t.tooltip.c_str());
      return nullptr;
    }
    auto img = image_argument(c, c.arg("icon"));
    if (!img) return c.fail(img.error());
    if (auto r = set_icon(t, *img); !r) return c.fail(r.error());
    return nullptr;
  }
};

PluginAnswer new_tray(PluginCall& c) {
  const json options = c.arg("options");
  for (const char* key : {"id", "tooltip", "title"})
    if (auto text = check_text(c, key, options.value(key, json())); !text) return std::unexpected(text.error());
  const auto made_here = std::ranges::count_if(c.desktop.trays, [&](const auto& t) { return t.second->window == c.caller.label; });
  if (static_cast<std::size_t>(made_here) >= kMaxTraysPerWindow)
    return c.fail(fmt::format("this window's pages already have {} tray icons; remove one first", kMaxTraysPerWindow));
  if (!has_status_notifier_watcher() && !has_x_tray_manager())
    return c.fail("this desktop has no system tray (no StatusNotifier watcher on the session bus and no X tray manager)");
  auto t = std::make_shared<TrayIcon>();
  t->window = c.caller.label;
  t->id = options.value("id", json()).is_string() ? options["id"].get<std::string>() : fmt::format("{}", c.desktop.next_id());
  if (c.desktop.trays.contains(t->id)) return c.fail(fmt::format("a tray icon with the id `{}` exists already", t->id));
  if (auto text = options.value("tooltip", json()); text.is_string()) t->tooltip = text.get<std::string>();
  if (options.contains("tempDirPath")) {
    auto dir = icon_dir_argument(c, options["tempDirPath"]);
    if (!dir) return std::unexpected(dir.error());
    t->icon_dir = *dir;
  }
  auto menu = menu_argument(c, options.value("menu", json()));
  if (!menu) return std::unexpected(menu.error());
  t->menu = *menu;
  const std::string indicator_id = fmt::format("{}-{}", c.desktop.context.identity.identifier, t->id);
  t->indicator = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (auto icon = options.value("icon", json()); !icon.is_null()) {
    auto img = image_argument(c, icon);
    if (!img) return c.fail(img.error());
    if (auto r = set_icon(*t, *img); !r) return c.fail(r.error());
  }
  if (auto title = options.value("title", json()); title.is_string())
    app_indicator_set_label(t->indicator, title.get<std::string>().c_str(), "");
  show_menu(c.desktop, *t);
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  c.desktop.trays[t->id] = t;
  return ordered_json::array({rid_of(c, t), t->id});
}

}  // namespace

void refresh_tray_menus(Desktop& desktop) {
  for (auto& [id, t] : desktop.trays)
    if (t->indicator && t->menu) show_menu(desktop, *t);
}

PluginModule tray_plugin() {
  using enum ArgType;
  const std::vector<ArgSpec> rid = {{"rid", Integer}};
  auto with = [&](std::initializer_list<ArgSpec> own) { return args_with(rid, own); };
  auto macos_only = [](PluginCall& c) -> PluginAnswer {
    return c.fail("template icons, drawn in the menu bar's own colour, exist on macOS only");
  };
  return {
      "tray",
      {
          {"get_by_id", CommandKind::AtOnce, {{"id", Text}},
           [](PluginCall& c) -> PluginAnswer {
             auto it = c.desktop.trays.find(c.text("id"));
             if (it == c.desktop.trays.end()) return nullptr;
             return rid_of(c, it->second);
           }},
          {"new", CommandKind::AtOnce, {{"options", Object}, {"handler", Text, true}}, new_tray},
          {"remove_by_id", CommandKind::AtOnce, {{"id", Text}},
           [](PluginCall& c) -> PluginAnswer {
             auto it = c.desktop.trays.find(c.text("id"));
             if (it == c.desktop.trays.end()) return c.fail(fmt::format("no tray icon with the id `{}`", c.text("id")));
             it->second->remove();
             c.desktop.trays.erase(it);
             return nullptr;
           }},
          {"set_icon", CommandKind::AtOnce, with({{"icon", Value, true}}), on_tray(IconFromArgument{})},
          {"set_icon_as_template", CommandKind::AtOnce, with({{"asTemplate", Flag}}), macos_only},
          // The icon is set as by set_icon; being drawn as a template, in the menu bar's own colour, has no
          // meaning on this desktop, so the flag changes nothing.
          {"set_icon_with_as_template", CommandKind::AtOnce, with({{"icon", Value, true}, {"asTemplate", Flag}}),
           on_tray(IconFromArgument{})},
          {"set_menu", CommandKind::AtOnce, with({{"menu", Value, true}}),
           on_tray([](PluginCall& c, TrayIcon& t) -> PluginAnswer {
             auto menu = menu_argument(c, c.arg("menu"));
             if (!menu) return std::unexpected(menu.error());
             t.menu = *menu;
             show_menu(c.desktop, t);
             return nullptr;
           })},
          {"set_show_menu_on_left_click", CommandKind::AtOnce, with({{"onLeft", Flag}}),
           [](PluginCall& c) -> PluginAnswer {
             return c.fail("tray icons on this desktop always show their menu when clicked");
           }},
          {"set_temp_dir_path", CommandKind::AtOnce, with({{"path", Text, true}}),
           on_tray([](PluginCall& c, TrayIcon& t) -> PluginAnswer {
             auto dir = icon_dir_argument(c, c.arg("path"));
             if (!dir) return std::unexpected(dir.error());
             t.icon_dir = *dir;
             return nullptr;
           })},
          {"set_title", CommandKind::AtOnce, with({{"title", Text, true}}),
           on_tray([](PluginCall& c, TrayIcon& t) -> PluginAnswer {
             if (auto text = check_text(c, "title", c.arg("title")); !text) return std::unexpected(text.error());
             const std::string title = c.arg("title").is_string() ? c.text("title") : std::string();
             app_indicator_set_label(t.indicator, title.c_str(), "");
             return nullptr;
           })},
          // The tray host reads the icon's description as its tooltip.
          {"set_tooltip", CommandKind::AtOnce, with({{"tooltip", Text, true}}),
           on_tray([](PluginCall& c, TrayIcon& t) -> PluginAnswer {
             if (auto text = check_text(c, "tooltip", c.arg("tooltip")); !text) return std::unexpected(text.error());
             t.tooltip = c.arg("tooltip").is_string() ? c.text("tooltip") : std::string();
             app_indicator_set_icon_full(t.indicator, t.icon_file.c_str(), t.tooltip.c_str());
             return nullptr;
           })},
          {"set_visible", CommandKind::AtOnce, with({{"visible", Flag}}),
           on_tray([](PluginCall& c, TrayIcon& t) -> PluginAnswer {
             app_indicator_set_status(t.indicator, c.flag("visible") ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
             return nullptr;
           })},
      }};
}

}  // namespace kavelo::webview
