// The window and webview plugins: what a page may ask about windows, monitors and the pointer, in physical
// pixels (the toolkit's logical pixels times the scale factor), and the few window actions pages are granted.
// A call names its window by `label`, else it means the caller's own.
#include "platform/webview/plugins.hpp"

#include <cctype>

namespace kavelo::webview {
namespace {

using nlohmann::ordered_json;

// Scaling turns the toolkit's logical pixels into physical ones, e.g. x 800 at scale 2 is reported
// as 1600.
ordered_json position(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }
ordered_json size(int w, int h, int scale) { return {{"width", w * scale}, {"height", h * scale}}; }

// GTK's scale factor is a whole number, so every physical value here is an exact multiple of the
// logical one.
int scale_of(WebWindow& w) { return gtk_widget_get_scale_factor(w.gtk); }

GdkWindowState state_of(WebWindow& w) {
  GdkWindow* gw = gtk_widget_get_window(w.gtk);
  // A window not yet realised has no GdkWindow; its state is taken as empty, so each state query
  // then answers false.
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

ordered_json monitor_json(GdkMonitor* m) {
  // A missing monitor becomes JSON null, which the monitor queries pass straight back to the page.
  if (!m) return nullptr;
  // Each monitor is scaled by its own factor, not the calling window's, so mixed-scale setups
  // report each monitor in its own physical pixels.
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(m, &geometry);
  // The work area is the part of the monitor not taken by panels and docks, scaled the same way as
  // the geometry.
  gdk_monitor_get_workarea(m, &work);
  // The model name can be absent, in which case "name" is null rather than an empty string.
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? ordered_json(model) : ordered_json(nullptr)},
          {"size", size(geometry.width, geometry.height, scale)},
          {"position", position(geometry.x, geometry.y, scale)},
          {"workArea", {{"position", position(work.x, work.y, scale)}, {"size", size(work.width, work.height, scale)}}},
          {"scaleFactor", static_cast<double>(scale)}};
}

GdkMonitor* primary(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Without a primary monitor set, the first one stands for it.
  return m ? m : gdk_display_get_monitor(d, 0);
}

// A body that reads one fact of the window the call names.
template <class F>
PluginBody query(F) {
  // The stateless lambda given to query is rebuilt with F{}, so only capture-free lambdas can be
  // passed; the window is looked up first and a lookup failure is returned unchanged.
  return [](PluginCall& c) -> PluginAnswer {
    auto w = c.window();
    if (!w) return std::unexpected(w.error());
    return F{}(**w);
  };
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127 in UTF-8 theme names.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

void toggle(WebWindow& w) {
  GtkWindow* gw = GTK_WINDOW(w.gtk);
  // The direction depends on the current state: a maximized window is restored, anything else is
  // maximized.
  if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
  else gtk_window_maximize(gw);
}

// A page's toggle goes to the window system whatever the window's own flags say, and answers null: the window
// system decides whether a window that may not be maximised changes (a window manager keeps one of fixed
// size as it is), as the framework's toggle leaves it to the system.
PluginAnswer toggle_maximize(PluginCall& c) {
  auto w = c.window();
  if (!w) return std::unexpected(w.error());
  toggle(**w);
  return nullptr;
}

// The drag strip's double click: only a window that may be maximised and resized changes.
PluginAnswer internal_toggle_maximize(PluginCall& c) {
  auto w = c.window();
  if (!w) return std::unexpected(w.error());
  // A fixed-size or non-maximizable window ignores the double click, matching what is_maximizable
  // reports.
  if ((*w)->maximizable && !(*w)->fixed) toggle(**w);
  return nullptr;
}


}  // namespace

PluginModule window_plugin() {
  using enum ArgType;
  const std::vector<ArgSpec> label = {{"label", Text, true}};
  return {
      "window",
      {
          {"activity_name", CommandKind::AtOnce, label,
           [](PluginCall& c) -> PluginAnswer { return c.fail("activities exist on Android only, not on this platform"); }},
          {"available_monitors", CommandKind::AtOnce, {},
           [](PluginCall& c) -> PluginAnswer {
             // The monitors are listed on the caller's display, in GDK's index order.
             GdkDisplay* d = gtk_widget_get_display(c.caller.gtk);
             ordered_json out = ordered_json::array();
             for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
             return out;
           }},
          {"current_monitor", CommandKind::AtOnce, label, query([](WebWindow& w) {
             GdkDisplay* d = gtk_widget_get_display(w.gtk);
             GdkWindow* gw = gtk_widget_get_window(w.gtk);
             // Before the window is realised it has no place on screen, so the primary monitor is
             // reported instead.
             return monitor_json(gw ? gdk_display_get_monitor_at_window(d, gw) : primary(d));
           })},
          {"cursor_position", CommandKind::AtOnce, {},
           [](PluginCall& c) -> PluginAnswer {
             GdkDisplay* d = gtk_widget_get_display(c.caller.gtk);
             GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
             if (!pointer) return c.fail("this display has no pointer");
             int x = 0, y = 0;
             // The pointer position is in screen coordinates and is scaled by the caller's factor,
             // not by the factor of the monitor under the pointer.
             gdk_device_get_position(pointer, nullptr, &x, &y);
             return position(x, y, scale_of(c.caller));
           }},
          {"get_all_windows", CommandKind::AtOnce, {},
           [](PluginCall& c) -> PluginAnswer {
             ordered_json out = ordered_json::array();
             // The answer holds only the labels of the open windows, not their state.
             for (WebWindow* w : c.desktop.open_windows()) out.push_back(w->label);
             return out;
           }},
          {"inner_position", CommandKind::AtOnce, label, query([](WebWindow& w) {
             int x = 0, y = 0;
             // A realised window reports where its client area sits on screen; an unrealised one
             // falls back to the position GTK last set or was told.
             if (GdkWindow* gw = gtk_widget_get_window(w.gtk)) gdk_window_get_origin(gw, &x, &y);
             else gtk_window_get_position(GTK_WINDOW(w.gtk), &x, &y);
             return position(x, y, scale_of(w));
           })},
          {"inner_size", CommandKind::AtOnce, label, query([](WebWindow& w) {
             int width = 0, height = 0;
             // This is the size of the window's content area without decorations, in logical
             // pixels before scaling.
             gtk_window_get_size(GTK_WINDOW(w.gtk), &width, &height);
             return size(width, height, scale_of(w));
           })},
          {"internal_toggle_maximize", CommandKind::AtOnce, label, internal_toggle_maximize},
          {"is_always_on_top", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; })},
          {"is_closable", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return gtk_window_get_deletable(GTK_WINDOW(w.gtk)) != FALSE; })},
          {"is_decorated", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return gtk_window_get_decorated(GTK_WINDOW(w.gtk)) != FALSE; })},
          {"is_enabled", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return gtk_widget_get_sensitive(w.gtk) != FALSE; })},
          {"is_focused", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return gtk_window_is_active(GTK_WINDOW(w.gtk)) != FALSE; })},
          {"is_fullscreen", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; })},
          {"is_maximizable", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return w.maximizable && !w.fixed; })},
          {"is_maximized", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return gtk_window_is_maximized(GTK_WINDOW(w.gtk)) != FALSE; })},
          {"is_minimizable", CommandKind::AtOnce, label, query([](WebWindow& w) { return w.minimizable; })},
          {"is_minimized", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; })},
          {"is_resizable", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return !w.fixed; })},
          {"is_visible", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return gtk_widget_is_visible(w.gtk) != FALSE; })},
          {"monitor_from_point", CommandKind::AtOnce, {{"x", Number}, {"y", Number}},
           [](PluginCall& c) -> PluginAnswer {
             // The point is taken in physical pixels and compared with each monitor's geometry
             // times its own scale. Ranges are half-open, so a monitor at logical x 1920, width
             // 1920 and scale 1 covers x from 1920 up to 3839. The first match wins, and a point
             // on no monitor gives null.
             GdkDisplay* d = gtk_widget_get_display(c.caller.gtk);
             const double x = c.number("x"), y = c.number("y");
             for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
               GdkMonitor* m = gdk_display_get_monitor(d, i);
               const int s = gdk_monitor_get_scale_factor(m);
               GdkRectangle g{};
               gdk_monitor_get_geometry(m, &g);
               if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
                 return monitor_json(m);
             }
             return nullptr;
           }},
          {"outer_position", CommandKind::AtOnce, label, query([](WebWindow& w) {
             GdkRectangle r{};
             // Frame extents include the decorations the window manager draws, so this can lie
             // above and left of inner_position.
             if (GdkWindow* gw = gtk_widget_get_window(w.gtk)) gdk_window_get_frame_extents(gw, &r);
             else gtk_window_get_position(GTK_WINDOW(w.gtk), &r.x, &r.y);
             return position(r.x, r.y, scale_of(w));
           })},
          {"outer_size", CommandKind::AtOnce, label, query([](WebWindow& w) {
             GdkRectangle r{};
             // Realised, the size includes the frame; unrealised, it falls back to the content
             // size, equal to inner_size.
             if (GdkWindow* gw = gtk_widget_get_window(w.gtk)) gdk_window_get_frame_extents(gw, &r);
             else gtk_window_get_size(GTK_WINDOW(w.gtk), &r.width, &r.height);
             return size(r.width, r.height, scale_of(w));
           })},
          {"primary_monitor", CommandKind::AtOnce, {},
           [](PluginCall& c) -> PluginAnswer { return monitor_json(primary(gtk_widget_get_display(c.caller.gtk))); }},
          {"scale_factor", CommandKind::AtOnce, label,
           query([](WebWindow& w) { return static_cast<double>(scale_of(w)); })},
          {"scene_identifier", CommandKind::AtOnce, label,
           [](PluginCall& c) -> PluginAnswer { return c.fail("scenes exist on iOS only, not on this platform"); }},
          {"theme", CommandKind::AtOnce, label, query([](WebWindow& w) {
             GtkSettings* s = gtk_widget_get_settings(w.gtk);
             gboolean prefer_dark = FALSE;
             gchar* name = nullptr;
             g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
             // Dark is chosen when the dark preference is set or the theme name ends in "dark" in
             // any case, e.g. "Adwaita-dark"; any other name is light.
             const bool dark = prefer_dark || (name && lower(name).ends_with("dark"));
             // g_object_get hands over a copy of the theme name, which must be freed here.
             g_free(name);
             return dark ? "dark" : "light";
           })},
          {"title", CommandKind::AtOnce, label, query([](WebWindow& w) {
             const char* t = gtk_window_get_title(GTK_WINDOW(w.gtk));
             // A window with no title set answers an empty string rather than null.
             return std::string(t ? t : "");
           })},
          // The actions pages are granted.
          {"close", CommandKind::AtOnce, label,
           [](PluginCall& c) -> PluginAnswer {
             auto w = c.window();
             if (!w) return std::unexpected(w.error());
             // This asks GTK to close the window as the window's close button would, rather than
             // destroying it outright.
             gtk_window_close(GTK_WINDOW((*w)->gtk));
             return nullptr;
           }},
          {"minimize", CommandKind::AtOnce, label,
           [](PluginCall& c) -> PluginAnswer {
             auto w = c.window();
             if (!w) return std::unexpected(w.error());
             gtk_window_iconify(GTK_WINDOW((*w)->gtk));
             return nullptr;
           }},
          {"set_fullscreen", CommandKind::AtOnce, {{"label", Text, true}, {"value", Flag}},
           [](PluginCall& c) -> PluginAnswer {
             auto w = c.window();
             if (!w) return std::unexpected(w.error());
             // Fullscreen goes through the desktop by label rather than the GTK window directly,
             // so the desktop's own handling of the change applies.
             c.desktop.set_fullscreen((*w)->label, c.flag("value"));
             return nullptr;
           }},
          {"start_dragging", CommandKind::AtOnce, label,
           [](PluginCall& c) -> PluginAnswer {
             auto w = c.window();
             if (!w) return std::unexpected(w.error());
             // The drag follows the press that the page saw; without one held there is nothing to move with.
             if ((*w)->press_button != 1) return c.fail("no mouse button is held in the window");
             // One press moves the window once: the window system takes the button's release during the move.
             (*w)->press_button = 0;
             // The move starts from the press the window recorded, with its coordinates and time,
             // and always as button 1.
             gtk_window_begin_move_drag(GTK_WINDOW((*w)->gtk), 1, static_cast<int>((*w)->press_x),
                                        static_cast<int>((*w)->press_y), (*w)->press_time);
             return nullptr;
           }},
          {"toggle_maximize", CommandKind::AtOnce, label, toggle_maximize},
      }};
}

PluginModule webview_plugin() {
  using enum ArgType;
  const std::vector<ArgSpec> label = {{"label", Text, true}};
  return {"webview",
          {
              {"get_all_webviews", CommandKind::AtOnce, {},
               [](PluginCall& c) -> PluginAnswer {
                 // Every window holds one web view of its own label.
                 ordered_json out = ordered_json::array();
                 for (WebWindow* w : c.desktop.open_windows()) out.push_back({{"windowLabel", w->label}, {"label", w->label}});
                 return out;
               }},
              {"internal_toggle_devtools", CommandKind::AtOnce, label,
               [](PluginCall& c) -> PluginAnswer { return c.fail("the web inspector is not part of this build"); }},
              {"webview_position", CommandKind::AtOnce, label, query([](WebWindow& w) {
                 int x = 0, y = 0;
                 // The offset of the web view inside its window, e.g. below a header bar, is
                 // translated from the view's origin and then scaled.
                 gtk_widget_translate_coordinates(GTK_WIDGET(w.view), w.gtk, 0, 0, &x, &y);
                 return position(x, y, scale_of(w));
               })},
              {"webview_size", CommandKind::AtOnce, label, query([](WebWindow& w) {
                 // The allocated size is what the view was last given in layout, and is zero
                 // before its first allocation.
                 return size(gtk_widget_get_allocated_width(GTK_WIDGET(w.view)),
                             gtk_widget_get_allocated_height(GTK_WIDGET(w.view)), scale_of(w));
               })},
          }};
}

}  // namespace kavelo::webview
