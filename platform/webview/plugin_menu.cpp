// The menu plugin: menus that pages build from items they hold by id, shown as a window's or the
// application's menu bar, in a tray icon, or popped up over a window. The toolkit's widgets are made from
// the menu's model wherever it is shown and follow later changes; choosing an item tells the page's channel
// the item's id.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "platform/accelerator.hpp"
#include "platform/webview/plugins.hpp"

namespace kavelo::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Kind = MenuNode::Kind;

// A standard item as pages name it, the platform action it runs, and its default text.
struct Predefined {
  std::string_view name;
  PredefinedMenuItem item;
  std::string_view text;
};

// The standard items pages may name, with their default texts. A separator has no action.
const std::vector<Predefined>& predefined_items() {
  // The separator maps to Custom. is_separator recognises it by its name, not by this action.
  static const std::vector<Predefined> items = {
      {"Separator", PredefinedMenuItem::Custom, ""},
      {"Copy", PredefinedMenuItem::Copy, "Copy"},
      {"Cut", PredefinedMenuItem::Cut, "Cut"},
      {"Paste", PredefinedMenuItem::Paste, "Paste"},
      {"SelectAll", PredefinedMenuItem::SelectAll, "Select All"},
      {"Undo", PredefinedMenuItem::Undo, "Undo"},
      {"Redo", PredefinedMenuItem::Redo, "Redo"},
      {"Minimize", PredefinedMenuItem::Minimize, "Minimize"},
      {"Maximize", PredefinedMenuItem::Maximize, "Maximize"},
      {"Fullscreen", PredefinedMenuItem::Fullscreen, "Toggle Full Screen"},
      {"Hide", PredefinedMenuItem::Hide, "Hide"},
      {"HideOthers", PredefinedMenuItem::HideOthers, "Hide Others"},
      {"ShowAll", PredefinedMenuItem::ShowAll, "Show All"},
      {"CloseWindow", PredefinedMenuItem::CloseWindow, "Close Window"},
      {"Quit", PredefinedMenuItem::Quit, "Quit"},
      {"About", PredefinedMenuItem::About, "About"},
      {"Services", PredefinedMenuItem::Services, "Services"},
      {"BringAllToFront", PredefinedMenuItem::BringAllToFront, "Bring All to Front"},
  };
  return items;
}

// One table serves both directions: kind_from reads a page's kind text, and menu_kind_name writes
// it back.
const std::vector<std::pair<Kind, std::string_view>>& kind_names() {
  static const std::vector<std::pair<Kind, std::string_view>> names = {
      {Kind::Menu, "Menu"},   {Kind::Submenu, "Submenu"}, {Kind::MenuItem, "MenuItem"},
      {Kind::Predefined, "Predefined"}, {Kind::Check, "Check"}, {Kind::Icon, "Icon"}};
  return names;
}

// The match is exact and case-sensitive, so "menu" is unknown.
std::optional<Kind> kind_from(std::string_view name) {
  for (const auto& [k, n] : kind_names())
    if (n == name) return k;
  return std::nullopt;
}

bool is_container(const MenuNode& n) { return n.kind == Kind::Menu || n.kind == Kind::Submenu; }
bool is_separator(const MenuNode& n) { return n.kind == Kind::Predefined && n.predefined_name == "Separator"; }

using Node = std::shared_ptr<MenuNode>;
using NodeResult = std::expected<Node, std::string>;

// A page's menus are bounded, so that they cannot fill the main process's memory: an item's text and id,
// the items and places in menus that one window's pages hold, and the items one menu shows.
constexpr std::size_t kMaxMenuText = 4096;
// This bound limits both a window's menu budget and the widgets that any one shown menu may build.
constexpr std::size_t kMaxMenuItems = 4096;

// The limit is in bytes of the UTF-8 text, not in characters.
std::expected<void, std::string> check_text(const PluginCall& c, std::string_view what, const std::string& text) {
  if (text.size() <= kMaxMenuText) return {};
  return c.fail(fmt::format("the {} of a menu item may be at most {} bytes", what, kMaxMenuText));
}

// Takes `count` from the window's menu budget, or says why not.
std::expected<void, std::string> take_from_budget(const PluginCall& c, MenuBudget& budget, std::size_t count) {
  // This is a compare-and-swap loop, like the image budget. For example, with 4090 used, a count
  // of 10 fails because 10 is more than 6.
  for (std::size_t used = budget.used.load();;) {
    if (count > kMaxMenuItems - std::min(used, kMaxMenuItems))
      return c.fail(fmt::format("the menus of this window's pages would hold more than {} items", kMaxMenuItems));
    if (budget.used.compare_exchange_weak(used, used + count)) return {};
  }
}

// The node that a call's `rid` names, of the kind its `kind` says.
NodeResult node_argument(const PluginCall& c, const json& rid, const json& kind_text) {
  // The kind text must equal the node's own kind name, so a Submenu sent as "Menu" is refused, and
  // so is a kind that is not a string.
  auto node = resource<MenuNode>(c, rid);
  if (!node) return node;
  if (!kind_text.is_string() || kind_text.get<std::string>() != menu_kind_name((*node)->kind))
    return c.fail(fmt::format("the item {} is a {}, not a {}", rid.dump(), menu_kind_name((*node)->kind),
                              kind_text.is_string() ? kind_text.get<std::string>() : kind_text.dump()));
  return node;
}
NodeResult node_of(const PluginCall& c) { return node_argument(c, c.arg("rid"), c.arg("kind")); }

NodeResult container_of(const PluginCall& c) {
  auto node = node_of(c);
  if (node && !is_container(**node)) return c.fail("only a menu or a submenu holds items");
  return node;
}

// The id under which the caller holds a node, added to its table when it holds none yet.
std::uint32_t rid_of(PluginCall& c, const Node& node) {
  // A linear search over the caller's table: a node already held keeps its id rather than getting
  // a second one.
  for (const auto& [rid, r] : c.caller.resources)
    if (r == node) return rid;
  return add_resource(c, node);
}

// Gives [rid, kind], the form that item arguments accept back; rid_and_id gives [rid, id] instead.
ordered_json ref_of(PluginCall& c, const Node& node) {
  return ordered_json::array({rid_of(c, node), menu_kind_name(node->kind)});
}
ordered_json rid_and_id(PluginCall& c, const Node& node) { return ordered_json::array({rid_of(c, node), node->id}); }

// A missing or non-string value gives an empty text.
std::string text_of(const json& options, std::string_view key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

NodeResult make_node(PluginCall& c, Kind kind, const json& options, std::optional<ChannelRef> handler);

// One entry of `items`: an item the caller holds ([rid, kind]) or the options of a new one, whose kind
// follows from its fields.
NodeResult item_argument(PluginCall& c, const json& v) {
  // A two-element array is always read as a held item. The kind of a new item follows the first
  // field found in this order, so {"text": "Open", "checked": false} makes a Check.
  if (v.is_array() && v.size() == 2) return node_argument(c, v[0], v[1]);
  if (!v.is_object()) return std::unexpected(argument_error(c.command, "items", json_type_error(v, "an item")));
  const Kind kind = v.contains("item")      ? Kind::Predefined
                    : v.contains("items")   ? Kind::Submenu
                    : v.contains("checked") ? Kind::Check
                    : v.contains("icon")    ? Kind::Icon
                                            : Kind::MenuItem;
  return make_node(c, kind, v, std::nullopt);
}

// Entries are resolved or made in order, and the first failure ends the list. A Menu may only be a
// root, never an item.
std::expected<std::vector<Node>, std::string> items_argument(PluginCall& c, const json& items) {
  std::vector<Node> out;
  if (!items.is_array()) return std::unexpected(argument_error(c.command, "items", json_type_error(items, "a sequence")));
  for (const json& v : items) {
    auto node = item_argument(c, v);
    if (!node) return std::unexpected(node.error());
    if ((*node)->kind == Kind::Menu) return c.fail("a menu cannot be an item of another menu; use a submenu");
    out.push_back(*node);
  }
  return out;
}

// Each new node takes 1 from the window's budget. A container then also takes 1 per place it
// holds. For example, a submenu with two new items costs 1 + 2 + 2 = 5.
NodeResult make_node(PluginCall& c, Kind kind, const json& options, std::optional<ChannelRef> handler) {
  if (auto taken = take_from_budget(c, *c.caller.menu_budget, 1); !taken) return std::unexpected(taken.error());
  auto node = std::make_shared<MenuNode>();
  node->budget = c.caller.menu_budget;
  node->kind = kind;
  node->handler = handler;
  // An item given inline within another brings its own channel.
  if (auto h = options.find("handler"); h != options.end() && !h->is_null()) {
    auto ch = channel_value(c, "handler", *h);
    if (!ch) return std::unexpected(ch.error());
    node->handler = *ch;
  }
  node->id = text_of(options, "id");
  // Without an id, the desktop's next number is used, written in decimal.
  if (node->id.empty()) node->id = fmt::format("{}", c.desktop.next_id());
  node->text = text_of(options, "text");
  if (auto ok = check_text(c, "id", node->id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_text(c, "text", node->text); !ok) return std::unexpected(ok.error());
  // Non-boolean enabled or checked values are ignored, and the node keeps its own default.
  if (auto e = options.find("enabled"); e != options.end() && e->is_boolean()) node->enabled = e->get<bool>();
  if (auto e = options.find("checked"); e != options.end() && e->is_boolean()) node->checked = e->get<bool>();
  // The accelerator is parsed only to validate it. The text is stored as given and parsed again
  // when widgets are made.
  if (auto a = options.find("accelerator"); a != options.end() && a->is_string()) {
    if (auto parsed = parse_accelerator(a->get<std::string>()); !parsed)
      return c.fail(fmt::format("bad accelerator '{}': {}", a->get<std::string>(), parsed.error()));
    node->accelerator = a->get<std::string>();
  }
  // Only an Icon node takes an icon; on other kinds the field is ignored.
  if (kind == Kind::Icon)
    if (auto i = options.find("icon"); i != options.end() && !i->is_null()) {
      auto icon = image_argument(c, *i);
      if (!icon) return c.fail(icon.error());
      node->icon = *icon;
    }
  if (kind == Kind::Predefined) {
    // A missing or badly shaped item yields an empty name, which fails below as an unknown
    // standard item.
    const json& item = options.value("item", json());
    // Named alone ("Copy"), or with settings ({"About": {...}}).
    const std::string name = item.is_string() ? item.get<std::string>()
                             : item.is_object() && item.size() == 1 ? item.begin().key()
                                                                    : std::string();
    auto p = std::find_if(predefined_items().begin(), predefined_items().end(),
                          [&](const Predefined& d) { return d.name == name; });
    if (p == predefined_items().end()) return c.fail(fmt::format("unknown standard item `{}`", name));
    node->predefined = p->item;
    node->predefined_name = p->name;
    // Text the page gives wins over the standard default.
    if (node->text.empty()) node->text = p->text;
  }
  // Items are read only for a Menu or Submenu; other kinds ignore the field.
  if (is_container(*node) && options.contains("items")) {
    auto items = items_argument(c, options["items"]);
    if (!items) return std::unexpected(items.error());
    if (auto taken = take_from_budget(c, *node->budget, items->size()); !taken) return std::unexpected(taken.error());
    node->items = std::move(*items);
  }
  return node;
}

// The node as the platform's default menu: the usual submenus of standard items.
NodeResult default_menu(PluginCall& c) {
  // The default menu goes through make_node like a page's own. It is charged as 23 nodes plus 22
  // places, 45 in all. For example, File costs 1 + 3 + 3.
  auto sub = [](std::string text, std::vector<std::string_view> items) {
    json options = {{"text", text}, {"items", json::array()}};
    for (auto i : items) options["items"].push_back({{"item", i}});
    return options;
  };
  const json menu = {{"items",
                      {sub("File", {"CloseWindow", "Separator", "Quit"}),
                       sub("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"}),
                       sub("View", {"Fullscreen"}), sub("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
                       sub("Help", {"About"})}}};
  return make_node(c, Kind::Menu, menu, std::nullopt);
}

// ---------------------------------------------------------------------------------------------- widgets

struct ItemLink {
  // The widget's link back to the desktop and window. A weak pointer, so a widget never keeps a
  // dropped node alive.
  Desktop* desktop;
  std::string window;  // the window the widget lives in; empty for a tray's menu
  std::weak_ptr<MenuNode> node;
};

// make_item stores the label on the item; a separator has none, so this gives null.
GtkWidget* label_of(GtkWidget* item) { return GTK_WIDGET(g_object_get_data(G_OBJECT(item), "kavelo-label")); }

// Copies the node's text, sensitivity, check state and icon to one widget. The quiet flag makes
// the toggled signal that set_active raises return without reporting to the page. The icon is
// shown scaled to 16 by 16, and both pixbufs are released.
void show_state(MenuNode& n, GtkWidget* item) {
  if (GtkWidget* label = label_of(item)) gtk_label_set_text_with_mnemonic(GTK_LABEL(label), n.text.c_str());
  gtk_widget_set_sensitive(item, n.enabled);
  if (GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != n.checked) {
    g_object_set_data(G_OBJECT(item), "kavelo-quiet", GINT_TO_POINTER(1));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
    g_object_set_data(G_OBJECT(item), "kavelo-quiet", nullptr);
  }
  if (GtkWidget* image = GTK_WIDGET(g_object_get_data(G_OBJECT(item), "kavelo-image"))) {
    if (n.icon) {
      GdkPixbuf* pb = n.icon->pixbuf();
      GdkPixbuf* small = gdk_pixbuf_scale_simple(pb, 16, 16, GDK_INTERP_BILINEAR);
      gtk_image_set_from_pixbuf(GTK_IMAGE(image), small);
      g_object_unref(small);
      g_object_unref(pb);
    } else {
      gtk_image_clear(GTK_IMAGE(image));
    }
  }
}

// Runs when the user chooses an item. A dropped node or a quiet change does nothing. A standard
// item acts on its own window. A tray item (empty window) acts on "main", or failing that the
// first open window. Every other item reports its id to the handler's channel.
void item_activated(GtkMenuItem* item, gpointer p) {
  auto* link = static_cast<ItemLink*>(p);
  auto node = link->node.lock();
  if (!node || g_object_get_data(G_OBJECT(item), "kavelo-quiet")) return;
  if (node->kind == Kind::Predefined) {
    WebWindow* w = link->window.empty() ? link->desktop->find("main") : link->desktop->find(link->window);
    if (!w && !link->desktop->open_windows().empty()) w = link->desktop->open_windows().front();
    if (w) link->desktop->run_predefined(w, node->predefined);
    return;
  }
  if (node->kind == Kind::Check) {
    // The widget already holds the new state, so the model is updated from it. Other widgets
    // change quietly in show_state.
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    // Every other place that shows this item shows the new state too.
    for (GtkWidget* other : node->widgets)
      if (other != GTK_WIDGET(item)) show_state(*node, other);
  }
  if (node->handler) link->desktop->send_channel(node->handler->window, node->handler->document, node->handler->id, node->id);
}

void build_items(Desktop& d, WebWindow* window, const Node& node, GtkWidget* shell, GtkAccelGroup* accel,
                 std::size_t& room);

// Builds one widget for a node. A separator is a plain separator item. Any other node gets a box
// with an optional image and an accel label, both found again through object data. A submenu
// builds its children against the same room, and other items are wired to item_activated.
GtkWidget* make_item(Desktop& d, WebWindow* window, const Node& node, GtkAccelGroup* accel, std::size_t& room) {
  if (is_separator(*node)) return gtk_separator_menu_item_new();
  GtkWidget* item = node->kind == Kind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  if (node->kind == Kind::Icon) {
    GtkWidget* image = gtk_image_new();
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    g_object_set_data(G_OBJECT(item), "kavelo-image", image);
  }
  GtkWidget* label = gtk_accel_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  g_object_set_data(G_OBJECT(item), "kavelo-label", label);
  // The widget's name is the node's id.
  gtk_widget_set_name(item, node->id.c_str());
  show_state(*node, item);
  if (node->kind == Kind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
    build_items(d, window, node, sub, accel, room);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  } else {
    if (accel && !node->accelerator.empty())
      if (auto a = parse_accelerator(node->accelerator)) {
        guint key = 0;
        GdkModifierType mods{};
        // The accelerator goes through GTK's own text form. A key GTK cannot parse gives 0 and is
        // left unbound.
        gtk_accelerator_parse(gtk_accelerator_text(*a).c_str(), &key, &mods);
        if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
    g_signal_connect_data(item, node->kind == Kind::Check ? "toggled" : "activate", G_CALLBACK(item_activated),
                          new ItemLink{&d, window ? window->label : std::string(), node},
                          [](gpointer p, GClosure*) { delete static_cast<ItemLink*>(p); }, GConnectFlags(0));
  }
  // The node knows the widgets that show it while they live.
  node->widgets.push_back(item);
  // The handler holds only a weak pointer and drops the widget from the node's list once the
  // widget is destroyed.
  g_signal_connect_data(item, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer p) {
                          if (auto n = static_cast<std::weak_ptr<MenuNode>*>(p)->lock()) std::erase(n->widgets, w);
                        }),
                        new std::weak_ptr<MenuNode>(node),
                        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<MenuNode>*>(p); }, GConnectFlags(0));
  return item;
}

// After a change to a node's own state: every widget that shows it.
PluginAnswer shown(const Node& node) {
  // Every command that changes only a node's state answers null through this function.
  for (GtkWidget* w : node->widgets) show_state(*node, w);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------- bodies

template <class F>
PluginBody on_node(F) {
  // F must be a captureless lambda, since the body makes a new F{} rather than keeping the one
  // given.
  return [](PluginCall& c) -> PluginAnswer {
    auto node = node_of(c);
    if (!node) return std::unexpected(node.error());
    return F{}(c, *node);
  };
}

// Whether `container` is `item` or lies anywhere below it. Each node is looked at once, however many menus
// share it.
bool holds(const Node& item, const MenuNode* container) {
  // Walks down from item, depth first. The seen set stops a submenu shared by several menus from
  // being walked more than once. For example, adding submenu S to menu M is refused when M already
  // lies below S.
  std::vector<const MenuNode*> todo{item.get()};
  std::unordered_set<const MenuNode*> seen;
  while (!todo.empty()) {
    const MenuNode* n = todo.back();
    todo.pop_back();
    if (n == container) return true;
    if (!seen.insert(n).second) continue;
    for (const auto& child : n->items) todo.push_back(child.get());
  }
  return false;
}

// position gets the menu's current length and returns the index to insert at. A single item is
// wrapped in a sequence. The budget is taken for the new places only after every check passes, and
// the change is applied to shown menus through refresh_page_menus.
PluginAnswer add_items(PluginCall& c, std::function<std::size_t(std::size_t)> position) {
  auto menu = container_of(c);
  if (!menu) return std::unexpected(menu.error());
  json items = c.arg("items");
  if (!items.is_array()) items = json::array({items});
  auto nodes = items_argument(c, items);
  if (!nodes) return std::unexpected(nodes.error());
  // A submenu that holds its own menu would make the widgets, shown from the model, without end.
  for (const Node& n : *nodes)
    if (holds(n, menu->get()))
      return c.fail(fmt::format("the item {} {}", n->id,
                                n == *menu ? "cannot be an item of itself" : "holds this menu, so it cannot be in it"));
  auto& list = (*menu)->items;
  const std::size_t at = position(list.size());
  // An index equal to the length appends; only a larger one is refused.
  if (at > list.size()) return c.fail(fmt::format("position {} is past the menu's {} items", at, list.size()));
  // Places are charged only when the menu has a budget.
  if ((*menu)->budget)
    if (auto taken = take_from_budget(c, *(*menu)->budget, nodes->size()); !taken) return std::unexpected(taken.error());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), nodes->begin(), nodes->end());
  c.desktop.refresh_page_menus();
  return nullptr;
}

// Gives the menu that held the slot as [rid, id], or nothing when the slot was empty, which
// callers answer as null.
std::optional<ordered_json> replace_menu(PluginCall& c, Node& slot, const Node& menu) {
  std::optional<ordered_json> previous;
  if (slot) previous = rid_and_id(c, slot);
  slot = menu;
  c.desktop.refresh_page_menus();
  return previous;
}

PluginAnswer must_be(const Node& node, Kind kind, const PluginCall& c) {
  if (node->kind != kind) return c.fail(fmt::format("a {} has no such state", menu_kind_name(node->kind)));
  return nullptr;
}

// The window must be realized and mapped. The popup has no accelerator group, so it binds no keys.
PluginAnswer popup(PluginCall& c) {
  auto menu = container_of(c);
  if (!menu) return std::unexpected(menu.error());
  auto w = c.window("window");
  if (!w) return std::unexpected(w.error());
  GdkWindow* gw = gtk_widget_get_window((*w)->gtk);
  if (!gw || !gtk_widget_get_mapped((*w)->gtk)) return c.fail(fmt::format("the window `{}` is not shown", (*w)->label));
  GtkWidget* shell = gtk_menu_new();
  build_menu_widgets(c.desktop, *w, *menu, shell, nullptr);
  gtk_widget_show_all(shell);
  gtk_menu_attach_to_widget(GTK_MENU(shell), (*w)->gtk, nullptr);
  // Gone once closed; later, so that a chosen item is activated first.
  g_signal_connect(shell, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add(+[](gpointer p) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(p));
                       return G_SOURCE_REMOVE;
                     }, m);
                   }),
                   nullptr);
  // A missing position opens at the pointer. Physical coordinates are divided by the window's
  // scale, so x 300 at scale 2 becomes 150. Any other value destroys the unshown menu before
  // failing.
  const json& at = c.arg("at");
  if (at.is_object() && at.size() == 1 && at.begin().value().is_object()) {
    // {"Logical": {x, y}} or {"Physical": {x, y}}, from the window's top left corner.
    const json& p = at.begin().value();
    const double scale = at.begin().key() == "Physical" ? gtk_widget_get_scale_factor((*w)->gtk) : 1.0;
    GdkRectangle r{static_cast<int>(p.value("x", 0.0) / scale), static_cast<int>(p.value("y", 0.0) / scale), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(shell), gw, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else if (!at.is_null()) {
    gtk_widget_destroy(shell);
    return std::unexpected(argument_error(c.command, "at", json_type_error(at, "a logical or physical position")));
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
  }
  return nullptr;
}

// A submenu may be shared by many places, each shown in full: `room` is what the shown menu may still take.
void build_items(Desktop& d, WebWindow* window, const Node& node, GtkWidget* shell, GtkAccelGroup* accel,
                 std::size_t& room) {
  // Each item, nested ones included, takes one from room, and building stops once it is spent. For
  // example, a 3000-item submenu placed twice shows only part of the second copy.
  for (const auto& item : node->items) {
    if (room == 0) return;
    --room;
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), make_item(d, window, item, accel, room));
  }
}

}  // namespace

// A kind missing from the table is named MenuItem.
const char* menu_kind_name(MenuNode::Kind kind) {
  for (const auto& [k, n] : kind_names())
    if (k == kind) return n.data();
  return "MenuItem";
}

// Each shown menu starts with a fresh room of kMaxMenuItems.
void build_menu_widgets(Desktop& desktop, WebWindow* window, const std::shared_ptr<MenuNode>& node, GtkWidget* shell,
                        GtkAccelGroup* accel) {
  std::size_t room = kMaxMenuItems;
  build_items(desktop, window, node, shell, accel, room);
}

PluginModule menu_plugin() {
  using enum ArgType;
  // Most commands name their node by rid and kind; with adds a command's own arguments after
  // these.
  const std::vector<ArgSpec> target = {{"rid", Integer}, {"kind", Text}};
  auto with = [&](std::initializer_list<ArgSpec> own) { return args_with(target, own); };
  auto macos_only = [](PluginCall& c) -> PluginAnswer {
    return c.fail("the application's Window and Help menus of the menu bar exist on macOS only");
  };
  return {
      "menu",
      {
          {"append", CommandKind::AtOnce, with({{"items", Value}}),
           [](PluginCall& c) { return add_items(c, [](std::size_t n) { return n; }); }},
          {"create_default", CommandKind::AtOnce, {},
           [](PluginCall& c) -> PluginAnswer {
             auto menu = default_menu(c);
             if (!menu) return std::unexpected(menu.error());
             return rid_and_id(c, *menu);
           }},
          {"get", CommandKind::AtOnce, with({{"id", Text}}),
           [](PluginCall& c) -> PluginAnswer {
             auto menu = container_of(c);
             if (!menu) return std::unexpected(menu.error());
             // Only the menu's direct items are searched. No match answers null.
             for (const auto& item : (*menu)->items)
               if (item->id == c.text("id")) return ref_of(c, item);
             return nullptr;
           }},
          {"insert", CommandKind::AtOnce, with({{"items", Value}, {"position", Integer}}),
           [](PluginCall& c) {
             const std::int64_t at = c.integer("position");
             return add_items(c, [at](std::size_t n) { return at < 0 ? n + 1 : static_cast<std::size_t>(at); });
           }},
          {"is_checked", CommandKind::AtOnce, target, on_node([](PluginCall& c, const Node& n) -> PluginAnswer {
             if (auto r = must_be(n, Kind::Check, c); !r) return r;
             return n->checked;
           })},
          {"is_enabled", CommandKind::AtOnce, target,
           on_node([](PluginCall&, const Node& n) -> PluginAnswer { return n->enabled; })},
          {"items", CommandKind::AtOnce, target,
           [](PluginCall& c) -> PluginAnswer {
             auto menu = container_of(c);
             if (!menu) return std::unexpected(menu.error());
             ordered_json out = ordered_json::array();
             for (const auto& item : (*menu)->items) out.push_back(ref_of(c, item));
             return out;
           }},
          {"new", CommandKind::AtOnce, {{"kind", Text}, {"options", Object, true}, {"handler", Text, true}},
           [](PluginCall& c) -> PluginAnswer {
             const auto kind = kind_from(c.text("kind"));
             if (!kind) return std::unexpected(argument_error(c.command, "kind", fmt::format("unknown item kind {}", c.text("kind"))));
             std::optional<ChannelRef> handler;
             if (!c.arg("handler").is_null()) {
               auto ch = channel_argument(c, "handler");
               if (!ch) return std::unexpected(ch.error());
               handler = *ch;
             }
             // Options that are not an object are treated as empty.
             const json options = c.arg("options").is_object() ? c.arg("options") : json::object();
             auto node = make_node(c, *kind, options, handler);
             if (!node) return std::unexpected(node.error());
             return rid_and_id(c, *node);
           }},
          {"popup", CommandKind::AtOnce, with({{"window", Text, true}, {"at", Value, true}}), popup},
          {"prepend", CommandKind::AtOnce, with({{"items", Value}}),
           [](PluginCall& c) { return add_items(c, [](std::size_t) { return std::size_t{0}; }); }},
          {"remove", CommandKind::AtOnce, with({{"item", List}}),
           [](PluginCall& c) -> PluginAnswer {
             auto menu = container_of(c);
             if (!menu) return std::unexpected(menu.error());
             const json& item = c.arg("item");
             // The item must be [rid, kind].
             auto node = item.size() == 2 ? node_argument(c, item[0], item[1]) : c.fail("the item is not [rid, kind]");
             if (!node) return std::unexpected(node.error());
             auto& list = (*menu)->items;
             // Only the first place the node holds is removed, and one place goes back to the
             // budget.
             auto it = std::find(list.begin(), list.end(), *node);
             if (it == list.end()) return c.fail("the item is not in this menu");
             list.erase(it);
             if ((*menu)->budget) --(*menu)->budget->used;
             c.desktop.refresh_page_menus();
             return nullptr;
           }},
          {"remove_at", CommandKind::AtOnce, with({{"position", Integer}}),
           [](PluginCall& c) -> PluginAnswer {
             auto menu = container_of(c);
             if (!menu) return std::unexpected(menu.error());
             auto& list = (*menu)->items;
             const std::int64_t at = c.integer("position");
             // A position outside the menu answers null and changes nothing.
             if (at < 0 || at >= static_cast<std::int64_t>(list.size())) return nullptr;
             Node removed = list[static_cast<std::size_t>(at)];
             list.erase(list.begin() + at);
             if ((*menu)->budget) --(*menu)->budget->used;
             c.desktop.refresh_page_menus();
             return ref_of(c, removed);
           }},
          {"set_accelerator", CommandKind::AtOnce, with({{"accelerator", Text, true}}),
           on_node([](PluginCall& c, const Node& n) -> PluginAnswer {
             // An absent or non-string accelerator clears the binding.
             const std::string a = c.arg("accelerator").is_string() ? c.text("accelerator") : std::string();
             if (!a.empty())
               if (auto parsed = parse_accelerator(a); !parsed) return c.fail(fmt::format("bad accelerator '{}': {}", a, parsed.error()));
             n->accelerator = a;
             // An accelerator belongs to its window's key bindings, which are made with the menu bar.
             c.desktop.refresh_page_menus();
             return nullptr;
           })},
          {"set_as_app_menu", CommandKind::AtOnce, target,
           [](PluginCall& c) -> PluginAnswer {
             auto menu = node_of(c);
             if (!menu) return std::unexpected(menu.error());
             if ((*menu)->kind != Kind::Menu) return c.fail("only a menu can be the application's menu");
             // The answer is the replaced menu as [rid, id], or null.
             return replace_menu(c, c.desktop.page_app_menu, *menu).value_or(nullptr);
           }},
          {"set_as_help_menu_for_nsapp", CommandKind::AtOnce, target, macos_only},
          {"set_as_window_menu", CommandKind::AtOnce, with({{"window", Text, true}}),
           [](PluginCall& c) -> PluginAnswer {
             auto menu = node_of(c);
             if (!menu) return std::unexpected(menu.error());
             if ((*menu)->kind != Kind::Menu) return c.fail("only a menu can be a window's menu");
             auto w = c.window("window");
             if (!w) return std::unexpected(w.error());
             return replace_menu(c, (*w)->own_menu, *menu).value_or(nullptr);
           }},
          {"set_as_windows_menu_for_nsapp", CommandKind::AtOnce, target, macos_only},
          {"set_checked", CommandKind::AtOnce, with({{"checked", Flag}}),
           on_node([](PluginCall& c, const Node& n) -> PluginAnswer {
             if (auto r = must_be(n, Kind::Check, c); !r) return r;
             n->checked = c.flag("checked");
             return shown(n);
           })},
          {"set_enabled", CommandKind::AtOnce, with({{"enabled", Flag}}),
           on_node([](PluginCall& c, const Node& n) -> PluginAnswer {
             n->enabled = c.flag("enabled");
             return shown(n);
           })},
          {"set_icon", CommandKind::AtOnce, with({{"icon", Value, true}}),
           on_node([](PluginCall& c, const Node& n) -> PluginAnswer {
             if (auto r = must_be(n, Kind::Icon, c); !r) return r;
             if (c.arg("icon").is_null()) {
               n->icon.reset();
             } else {
               auto icon = image_argument(c, c.arg("icon"));
               if (!icon) return c.fail(icon.error());
               n->icon = *icon;
             }
             return shown(n);
           })},
          {"set_text", CommandKind::AtOnce, with({{"text", Text}}),
           on_node([](PluginCall& c, const Node& n) -> PluginAnswer {
             if (auto ok = check_text(c, "text", c.text("text")); !ok) return std::unexpected(ok.error());
             n->text = c.text("text");
             return shown(n);
           })},
          {"text", CommandKind::AtOnce, target,
           on_node([](PluginCall&, const Node& n) -> PluginAnswer { return n->text; })},
      }};
}

}  // namespace kavelo::webview
