// The application menu. This platform has no menu bar of the whole application, so every window carries
// its own copy of it, rebuilt whenever the shell installs a new menu.
#include <fmt/format.h>

#include "platform/accelerator.hpp"
#include "platform/log.hpp"
#include "platform/webview/plugins.hpp"

namespace kavelo::webview {
namespace {

// The standard accelerators of the platform's own items.
const char* predefined_accelerator(PredefinedMenuItem kind) {
  // Returns shortcuts in the text form that gtk_accelerator_parse reads. Kinds without a case,
  // such as About, Hide or Maximize, get nullptr, so build_items adds no shortcut for them.
  switch (kind) {
    case PredefinedMenuItem::Quit: return "<Control>q";
    case PredefinedMenuItem::CloseWindow: return "<Control>w";
    case PredefinedMenuItem::Undo: return "<Control>z";
    case PredefinedMenuItem::Redo: return "<Control><Shift>z";
    case PredefinedMenuItem::Cut: return "<Control>x";
    case PredefinedMenuItem::Copy: return "<Control>c";
    case PredefinedMenuItem::Paste: return "<Control>v";
    case PredefinedMenuItem::SelectAll: return "<Control>a";
    case PredefinedMenuItem::Fullscreen: return "F11";
    case PredefinedMenuItem::Minimize: return "<Control>m";
    default: return nullptr;
  }
}

// Context for one leaf item's activate handler. It holds raw pointers to the Desktop and the
// window. Each leaf gets its own heap copy, which the connection's destroy notify deletes when the
// signal is disconnected or the item is destroyed.
struct ItemData {
  Desktop* desktop;
  WebWindow* window;
  std::string id;
  PredefinedMenuItem kind;
};

// gtk_accelerator_parse leaves key at 0 for text it cannot parse, so such text adds no accelerator
// at all.
void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& gtk_text) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_text.c_str(), &key, &mods);
  if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

// Appends one widget per entry to shell and recurses into children, with every submenu sharing the
// window's accel group. An entry with children only gets a submenu: no activate handler,
// accelerator, sensitivity or stored id. Returns shell so install_menu can build and assign in one
// expression.
GtkWidget* build_items(Desktop& d, WebWindow& w, const std::vector<MenuItem>& items, GtkWidget* shell) {
  for (const MenuItem& m : items) {
    if (m.is_separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(m.label.c_str());
    // An entry with an empty id gets the widget name "predefined".
    gtk_widget_set_name(item, m.id.empty() ? "predefined" : m.id.c_str());
    if (!m.children.empty()) {
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), w.accel);
      build_items(d, w, m.children, sub);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else {
      // An explicit accelerator replaces the default. For example, Copy with an empty accelerator
      // gets "<Control>c", but Copy with its own accelerator gets only that one. If the explicit
      // text fails parse_accelerator, the item gets no shortcut, not the default.
      if (!m.accelerator.empty()) {
        if (auto a = parse_accelerator(m.accelerator)) add_accelerator(item, w.accel, gtk_accelerator_text(*a));
      } else if (const char* std_accel = predefined_accelerator(m.predefined)) {
        add_accelerator(item, w.accel, std_accel);
      }
      // Custom items report their id to the shell. Every other kind runs its built-in action on
      // the window that owns this copy of the menu.
      g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                              auto* data = static_cast<ItemData*>(p);
                              if (data->kind == PredefinedMenuItem::Custom) data->desktop->menu_item_chosen(data->id);
                              else data->desktop->run_predefined(data->window, data->kind);
                            }),
                            new ItemData{&d, &w, m.id, m.predefined},
                            [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
      // Sensitivity is set only on leaf items; a submenu's header stays at GTK's default whatever
      // its enabled field holds.
      gtk_widget_set_sensitive(item, m.enabled);
      // The id is also kept on the widget under "kavelo-menu-id" as a g_strdup copy, which g_free
      // releases with the widget.
      g_object_set_data_full(G_OBJECT(item), "kavelo-menu-id", g_strdup(m.id.c_str()), g_free);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
  return shell;
}

// Walks the whole tree depth first and stops at the first accelerator parse_accelerator rejects.
// The message names the accelerator text, the item id and the parser's error.
std::expected<void, std::string> validate(const std::vector<MenuItem>& items) {
  for (const MenuItem& m : items) {
    if (!m.accelerator.empty())
      if (auto a = parse_accelerator(m.accelerator); !a)
        return std::unexpected(fmt::format("bad accelerator '{}' for {}: {}", m.accelerator, m.id, a.error()));
    if (auto r = validate(m.children); !r) return r;
  }
  return {};
}

}  // namespace

// Validation runs before on_main, so a menu with any bad accelerator returns the error and no
// window or stored menu changes.
std::expected<void, std::string> Desktop::set_menu(const std::vector<MenuItem>& menu) {
  if (auto r = validate(menu); !r) return r;
  on_main([&] {
    // The shell's menu takes the place of one a page made the application's menu.
    menu_ = menu;
    // Dropping page_app_menu lets the shell's menu win in install_menu's choice. Windows with
    // their own page menu still keep it, and windows marked closing are skipped.
    page_app_menu.reset();
    for (auto& w : windows_)
      if (!w->closing) install_menu(*w);
  });
  return {};
}

// Rebuilds from scratch. It destroys the old menubar, and it detaches and releases the old accel
// group before making a new one, so shortcuts from the previous menu stop working.
void Desktop::install_menu(WebWindow& w) {
  if (w.menubar) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  if (w.accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(w.gtk), w.accel);
    g_object_unref(w.accel);
    w.accel = nullptr;
  }
  // The window's own menu from a page, else one a page made the application's menu, else the shell's.
  const std::shared_ptr<MenuNode> page_menu = w.own_menu ? w.own_menu : page_app_menu;
  // With neither a page menu nor a shell menu, the window is left with no menubar and no accel
  // group.
  if (!page_menu && menu_.empty()) return;
  w.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.gtk), w.accel);
  if (page_menu) {
    w.menubar = gtk_menu_bar_new();
    build_menu_widgets(*this, &w, page_menu, w.menubar, w.accel);
  } else {
    w.menubar = build_items(*this, w, menu_, gtk_menu_bar_new());
  }
  // Packing appends the menubar, so reordering it to position 0 puts it above the widgets already
  // in the box.
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
  gtk_widget_show_all(w.menubar);
}

// Only windows showing a page menu are rebuilt; windows showing the shell's menu keep their
// widgets. Tray menus are refreshed in every case.
void Desktop::refresh_page_menus() {
  for (WebWindow* w : open_windows())
    if (w->own_menu || page_app_menu) install_menu(*w);
  refresh_tray_menus(*this);
}

// With no hook set, a chosen custom item is ignored.
void Desktop::menu_item_chosen(const std::string& id) {
  if (menu_hook_) menu_hook_(id);
}

// Editing commands go to w's web view, so they act on whatever has focus in that page; the window
// commands act on w itself.
void Desktop::run_predefined(WebWindow* w, PredefinedMenuItem kind) {
  auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
  switch (kind) {
    case PredefinedMenuItem::Custom: return;
    case PredefinedMenuItem::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), context.identity.product_name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), context.identity.version.c_str());
      if (!context.about_maker.empty())
        gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), context.about_maker.c_str());
      gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(w->gtk));
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show_all(about);
      return;
    }
    case PredefinedMenuItem::Services: return;  // no services menu on this platform
    case PredefinedMenuItem::Hide: gtk_widget_hide(w->gtk); return;
    // Hides every window that is not closing, except w.
    case PredefinedMenuItem::HideOthers:
      for (auto& other : windows_)
        if (other.get() != w && !other->closing) gtk_widget_hide(other->gtk);
      return;
    // Both kinds present every window that is not closing; gtk_window_present also shows a hidden
    // window, which undoes Hide and HideOthers.
    case PredefinedMenuItem::ShowAll:
    case PredefinedMenuItem::BringAllToFront:
      for (auto& other : windows_)
        if (!other->closing) gtk_window_present(GTK_WINDOW(other->gtk));
      return;
    case PredefinedMenuItem::Quit: request_exit(0, false, true); return;
    case PredefinedMenuItem::CloseWindow: gtk_window_close(GTK_WINDOW(w->gtk)); return;
    case PredefinedMenuItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); return;
    case PredefinedMenuItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); return;
    case PredefinedMenuItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); return;
    case PredefinedMenuItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); return;
    case PredefinedMenuItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); return;
    case PredefinedMenuItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); return;
    // Toggles from the current GDK state. A window with no GdkWindow yet counts as not fullscreen,
    // so it is made fullscreen.
    case PredefinedMenuItem::Fullscreen: {
      GdkWindow* gw = gtk_widget_get_window(w->gtk);
      const bool on = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
      if (on) gtk_window_unfullscreen(GTK_WINDOW(w->gtk));
      else gtk_window_fullscreen(GTK_WINDOW(w->gtk));
      return;
    }
    case PredefinedMenuItem::Minimize: gtk_window_iconify(GTK_WINDOW(w->gtk)); return;
    // Like Fullscreen, this toggles: a maximised window is restored and any other window is
    // maximised.
    case PredefinedMenuItem::Maximize:
      if (gtk_window_is_maximized(GTK_WINDOW(w->gtk))) gtk_window_unmaximize(GTK_WINDOW(w->gtk));
      else gtk_window_maximize(GTK_WINDOW(w->gtk));
      return;
  }
}

}  // namespace kavelo::webview
