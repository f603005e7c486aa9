// The page API in real windows: loopback pages in windows "main" and "local" call the framework's commands
// through `window.__KAVELO_BRIDGE__`, checked against the application's real permission table, and the
// framework's command table itself against the commands that table grants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "manifest/capabilities.hpp"
#include "src/base/config.hpp"
#include "platform/log.hpp"
#include "platform/webview/plugins.hpp"
#include "support/permission_tables.hpp"
#include "support/temp_dir.hpp"
#include "gui/page_support.hpp"
#include "gui/support/app_world.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using testing::spin_until;

// The page every test drives: the bridge under a short name and a way to hand results back.
constexpr const char* kApiPage = R"(<!doctype html><title>api</title><body style="margin:0"><script>
  window.B = window.__KAVELO_BRIDGE__;
  window.report = (name, value) => B.core.invoke('report', { name, value });
</script>)";

struct World : testing::AppWorld {
  testing::PageServer pages;
  std::map<std::string, json> reports;
  std::map<std::string, nlohmann::ordered_json> answers;  // what a command of that name answers
  int asked = 0;
};

World* world = nullptr;

WindowSystem& windows() { return world->windows(); }

std::string loopback(const std::string& path) { return world->pages.url(path); }

bool start_world() {
  world = new World;
  World& w = *world;
  w.builder.opener().deep_link().dialog().process();
  // The application's own permission table decides, as in the product.
  w.builder.permissions([](const std::string& command, const std::string& window, const std::string& url) {
    return manifest::command_allowed(window, url, command);
  });
  // The application's own folders, as the shell hands them over (its configuration folder and log folder).
  w.builder.app_folders([](const AppHandle&) {
    return webview::AppFolders{"/srv/kavelo-test/config", "/srv/kavelo-test/logs"};
  });
  w.builder.invoke_handler([](const AppHandle&, Invocation inv) {
    if (inv.command == "report") world->reports[inv.args.value("name", "")] = inv.args.value("value", json());
    if (auto it = world->answers.find(inv.command); it != world->answers.end()) return inv.respond(it->second);
    inv.respond(nullptr);
  });
  return w.build() && w.pages.listen([](const std::string&) { return std::optional<std::string>(kApiPage); });
}

// Opens a loopback page in a window of this label (closing one of the label first) and waits until the
// page's API is there.
webview::WebWindow* open_page(const std::string& label, int width = 500, int height = 400) {
  if (webview::WebWindow* old = world->desktop->find(label)) {
    gtk_widget_destroy(old->gtk);
    spin_until([&] { return !windows().has_window(label); });
  }
  WindowOptions o;
  o.label = label;
  o.url = loopback("/api");
  o.title = "Titel van " + label;
  o.width = width;
  o.height = height;
  if (!windows().create_window(o)) return nullptr;
  webview::WebWindow* w = nullptr;
  spin_until([&] {
    w = world->desktop->find(label);
    return w && testing::page_value(w->view, "typeof window.report") == "\"function\"";
  });
  return w;
}

// Runs an async function body in the page and answers {"ok": value} or {"error": text}.
json ask(webview::WebWindow* w, const std::string& body) {
  const std::string name = "ask" + std::to_string(++world->asked);
  testing::page_value(w->view, "(async () => { " + body + " })().then((v) => report('" + name +
                                   "', { ok: v === undefined ? null : v }), (e) => report('" + name +
                                   "', { error: String(e) })); 0");
  if (!spin_until([&] { return world->reports.contains(name); })) return json{{"error", "no answer"}};
  return world->reports[name];
}

std::vector<std::string> granted_framework_commands() {
  std::vector<std::string> out;
  for (const auto& [name, grants] : manifest::resolved_commands())
    if (name.starts_with("plugin:")) out.push_back(name);
  return out;
}

// A value of the JSON type an argument takes, and one of another type.
json right_value(ArgType type) {
  switch (type) {
    case ArgType::Text: return "x";
    case ArgType::Flag: return true;
    case ArgType::List: return json::array();
    case ArgType::Object: return json::object();
    default: return 1;
  }
}
json wrong_value(ArgType type) { return type == ArgType::Text ? json(5) : json("five"); }

TEST(FrameworkTable, EveryGrantedCommandHasItsEntryWithArgumentChecks) {
  // Held against the list written out by hand: a command dropped from the framework's table or from the
  // grants shows here by name.
  const auto granted = testing::permissions::framework_all();
  EXPECT_EQ(granted_framework_commands(), granted);
  EXPECT_EQ(webview::plugin_command_names(), granted);
  for (const auto& name : granted) {
    SCOPED_TRACE(name);
    const webview::PluginCommand* entry = webview::find_plugin_command(name);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->kind == CommandKind::AtOnce ? entry->at_once != nullptr : entry->task != nullptr);
    for (const auto& spec : entry->args) {
      if (spec.type == ArgType::Value) continue;
      json args = json::object();
      for (const auto& other : entry->args)
        if (other.key != spec.key) args[other.key] = right_value(other.type);
      const auto missing = check_args(name, entry->args, args);
      if (spec.optional) {
        EXPECT_FALSE(missing && missing->find(fmt::format("`{}`", spec.key)) != std::string::npos) << *missing;
      } else {
        ASSERT_TRUE(missing) << spec.key;
        EXPECT_NE(missing->find("missing required key " + std::string(spec.key)), std::string::npos) << *missing;
      }
      args[spec.key] = wrong_value(spec.type);
      const auto wrong = check_args(name, entry->args, args);
      ASSERT_TRUE(wrong) << spec.key;
      EXPECT_NE(wrong->find("invalid type"), std::string::npos) << *wrong;
    }
  }
  EXPECT_EQ(webview::find_plugin_command("plugin:window|set_title"), nullptr);
  EXPECT_EQ(webview::find_plugin_command("plugin:opener|open_url"), nullptr);
}

TEST(PageApi, NoGrantedCommandAnswersNotFoundAndGetCurrentIsRefusedToALoopbackPage) {
  webview::WebWindow* w = open_page("local");
  ASSERT_TRUE(w);
  // A minimised window's page runs slowly: minimise last, and close the window after all.
  json names = json::array();
  for (const auto& n : testing::permissions::framework_all())
    if (n != "plugin:window|close" && n != "plugin:window|minimize") names.push_back(n);
  names.push_back("plugin:window|minimize");
  const json r = ask(w, "const out = {}; for (const n of " + names.dump() +
                            ") { try { out[n] = { ok: (await B.core.invoke(n, {})) ?? null }; }"
                            " catch (e) { out[n] = { error: String(e) }; } } return out;");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"].size(), names.size());
  // Each answer has the shape its command gives to a call without arguments: a command that takes a
  // required argument names the first one missing; any other answers, or fails with a text that names it.
  for (const auto& [name, answer] : r["ok"].items()) {
    SCOPED_TRACE(name);
    if (name == "plugin:deep-link|get_current") {
      EXPECT_EQ(answer, json({{"error", "Command plugin:deep-link|get_current not allowed by ACL"}}));
      continue;
    }
    const webview::PluginCommand* entry = webview::find_plugin_command(name);
    ASSERT_TRUE(entry);
    const auto required = std::find_if(entry->args.begin(), entry->args.end(), [](const auto& a) { return !a.optional; });
    if (required != entry->args.end()) {
      const std::string key(required->key);
      EXPECT_EQ(answer, json({{"error", fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                                    key, name, name, key)}}));
    } else if (answer.contains("error")) {
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with(name + ": ")) << answer;
    } else {
      EXPECT_TRUE(answer.contains("ok")) << answer;
    }
  }
  // What has no meaning on this platform says so.
  EXPECT_EQ(r["ok"]["plugin:window|scene_identifier"],
            json({{"error", "plugin:window|scene_identifier: scenes exist on iOS only, not on this platform"}}));
  EXPECT_EQ(r["ok"]["plugin:window|set_fullscreen"],
            json({{"error", "invalid args `value` for command `plugin:window|set_fullscreen`: command plugin:window|set_fullscreen missing required key value"}}));
  // The last one closes the window it was called in.
  // Asked without waiting for a report, which the closing page may never send.
  testing::page_value(w->view, "B.window.getCurrentWindow().close(); 0");
  EXPECT_TRUE(spin_until([] { return !windows().has_window("local"); }));
}

// toggleMaximize asks the window system even for a window that may not be maximised, and answers null; the
// drag strip's double click leaves such a window alone. The window is hidden: without a window manager on
// the test display, only an unmapped window takes the asked state at once.
TEST(PageApi, ToggleMaximizeIsLeftToTheWindowSystem) {
  webview::WebWindow* main = open_page("main");
  webview::WebWindow* local = open_page("local");
  ASSERT_TRUE(main && local);
  windows().set_maximizable("local", false);
  windows().hide("local");
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(local->gtk); }));
  auto maximized = [&] { return gtk_window_is_maximized(GTK_WINDOW(local->gtk)) != FALSE; };

  EXPECT_EQ(ask(main, "return await B.core.invoke('plugin:window|internal_toggle_maximize', { label: 'local' });"),
            json({{"ok", nullptr}}));
  EXPECT_EQ(ask(main, "return await new B.window.Window('local').toggleMaximize();"), json({{"ok", nullptr}}));
  // Had the double click acted, this toggle would have undone it.
  EXPECT_TRUE(spin_until(maximized));
  EXPECT_EQ(ask(main, "return await new B.window.Window('local').isMaximized();"), json({{"ok", true}}));
  EXPECT_EQ(ask(main, "return await new B.window.Window('local').toggleMaximize();"), json({{"ok", nullptr}}));
  EXPECT_TRUE(spin_until([&] { return !maximized(); }));
  gtk_widget_destroy(local->gtk);
  EXPECT_TRUE(spin_until([] { return !windows().has_window("local"); }));
}

TEST(PageApi, AppIdentity) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, "const a = B.app; return [await a.getName(), await a.getVersion(), await a.getIdentifier(),"
                        " await a.supportsMultipleWindows(), await a.getBundleType(), await a.getFrameworkVersion()];");
  // The framework here is the program's own platform layer, which ships with it: it answers the program's version.
  EXPECT_EQ(r["ok"], json::parse(R"(["Kavelo", "2.1.23", "ai.kavelo.desktop", true, null, "2.1.23"])")) << r.dump();
  const json back = ask(w, "await B.app.onBackButtonPress(() => {});");
  EXPECT_EQ(back["error"], "plugin:app|register_listener: this platform has no back button, so it never sends that event");
}

TEST(PageApi, WindowSizePositionMonitorsScaleThemeAndTitle) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(w->gtk); }));
  windows().set_size("main", 640, 480);
  gtk_window_move(GTK_WINDOW(w->gtk), 120, 90);
  ASSERT_TRUE(spin_until([&] {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w->gtk), &width, &height);
    gdk_window_get_origin(gtk_widget_get_window(w->gtk), &x, &y);
    return width == 640 && height == 480 && x == 120 && y == 90;
  }));
  const json r = ask(w, R"js(
    const win = B.window.getCurrentWindow();
    const size = await win.innerSize(), outer = await win.outerSize(), pos = await win.innerPosition();
    return { size: [size.width, size.height, size.type], outer: [outer.width, outer.height],
             pos: [pos.x, pos.y], scale: await win.scaleFactor(), title: await win.title(),
             theme: await win.theme(), resizable: await win.isResizable(), visible: await win.isVisible(),
             maximized: await win.isMaximized(), windows: (await B.window.getAllWindows()).map((w) => w.label),
             monitors: await B.window.availableMonitors(), primary: await B.window.primaryMonitor(),
             current: await win.currentMonitor(), at: await B.window.monitorFromPoint(10, 10),
             outside: await B.window.monitorFromPoint(-5000, 10),
             webview: await B.webview.getAllWebviews().then((v) => v.map((x) => [x.window.label, x.label])) };)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& v = r["ok"];
  EXPECT_EQ(v["size"], json::parse(R"([640, 480, "Physical"])"));
  // Without a window manager the window has no frame: its outer size is its inner size.
  EXPECT_EQ(v["outer"], json::parse("[640, 480]"));
  EXPECT_EQ(v["pos"], json::parse("[120, 90]"));
  EXPECT_EQ(v["scale"], 1);
  EXPECT_EQ(v["title"], "Titel van main");
  EXPECT_EQ(v["theme"], "light");
  EXPECT_EQ(v["resizable"], true);
  EXPECT_EQ(v["visible"], true);
  EXPECT_EQ(v["maximized"], false);
  EXPECT_EQ(v["windows"], json::array({"main"}));
  EXPECT_EQ(v["webview"], json::parse(R"([["main", "main"]])"));
  // The virtual screen of the test display: one monitor of 1400 by 900.
  ASSERT_EQ(v["monitors"].size(), 1u);
  const json& m = v["monitors"][0];
  EXPECT_EQ(m["size"], json::parse(R"({"width": 1400, "height": 900})"));
  EXPECT_EQ(m["position"], json::parse(R"({"x": 0, "y": 0})"));
  EXPECT_EQ(m["scaleFactor"], 1);
  EXPECT_EQ(v["primary"], m);
  EXPECT_EQ(v["current"], m);
  EXPECT_EQ(v["at"], m);
  EXPECT_TRUE(v["outside"].is_null());

  // The person's desktop prefers a dark look.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(ask(w, "return await B.window.getCurrentWindow().theme();")["ok"], "dark");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);

  // After a resize the page sees the new size.
  windows().set_size("main", 720, 500);
  ASSERT_TRUE(spin_until([&] {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->gtk), &width, &height);
    return width == 720 && height == 500;
  }));
  EXPECT_EQ(ask(w, "const s = await B.window.getCurrentWindow().innerSize(); return [s.width, s.height];")["ok"],
            json::parse("[720, 500]"));
  EXPECT_EQ(ask(w, "return await B.window.getCurrentWindow().activityName();")["error"],
            "plugin:window|activity_name: activities exist on Android only, not on this platform");
  EXPECT_EQ(ask(w, "return await new B.window.Window('nobody').title();")["error"],
            "plugin:window|title: no window with the label `nobody`");
}

// Each object's members as [name, members of its value] pairs, in the order they come, nested values too.
json member_order(const nlohmann::ordered_json& v) {
  json out = json::array();
  if (v.is_array())
    for (const auto& x : v) out.push_back(member_order(x));
  else if (v.is_object())
    for (const auto& [name, x] : v.items()) out.push_back(json::array({name, member_order(x)}));
  else return nullptr;
  return out;
}

// An answer reaches the page with its members in the order the shell wrote them (here the configuration as
// get_config answers it, with a server entry inside), not sorted or shuffled on the way.
TEST(PageApi, AnAnswerKeepsTheOrderOfItsMembers) {
  AppConfig config;
  config.servers.push_back(
      ServerEntry{.id = "s1", .name = "Team", .url = "https://team.example", .cert_fp = "ab", .role = "member"});
  world->answers["ordered_answer"] = config_to_json(config);
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, R"js(
    const order = (v) => Array.isArray(v) ? v.map(order)
      : v !== null && typeof v === 'object' ? Object.entries(v).map(([name, x]) => [name, order(x)]) : null;
    return order(await B.core.invoke('ordered_answer'));)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"], member_order(config_to_json(config)));
}

TEST(PageApi, PathOperationsAndBaseFolders) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, R"js(
    const p = B.path;
    const tries = async (f) => { try { return await f(); } catch (e) { return 'error: ' + e; } };
    return {
      join: await p.join('a', 'b', '..', 'c', ''), joinAbs: await p.join('/x', './y/'),
      normalize: await p.normalize('/x//y/./z/..'), normalizeUp: await p.normalize('../a/../../b'), empty: await p.normalize(''),
      dirname: await p.dirname('/a/b/c.txt'), dirnameTop: await p.dirname('/a'), noParent: await tries(() => p.dirname('/')),
      extname: await p.extname('/a/b/c.tar.gz'), noExt: await tries(() => p.extname('/a/.profile')),
      basename: await p.basename('/a/b/c.txt'), stripped: await p.basename('/a/b/c.txt', '.txt'),
      absolute: [await p.isAbsolute('/a'), await p.isAbsolute('a/b')], resolve: await p.resolve('/r', 'x', '../y'),
      sep: p.sep(), delimiter: p.delimiter(),
      appData: await p.appDataDir(), appLocalData: await p.appLocalDataDir(), appConfig: await p.appConfigDir(),
      appCache: await p.appCacheDir(),
      appLog: await p.appLogDir(), home: await p.homeDir(), temp: await p.tempDir(),
      resourceIn: await tries(() => p.resolveResource('engine')), document: await tries(() => p.documentDir()),
      badFolder: await tries(() => B.core.invoke('plugin:path|resolve_directory', { directory: 99 })),
    };)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& v = r["ok"];
  const std::string home = g_get_home_dir(), data = g_get_user_data_dir(), cache = g_get_user_cache_dir();
  const std::string config = g_get_user_config_dir();
  EXPECT_EQ(v["join"], "a/c");
  EXPECT_EQ(v["joinAbs"], "/x/y/");
  EXPECT_EQ(v["normalize"], "/x/y");
  EXPECT_EQ(v["normalizeUp"], "../../b");
  EXPECT_EQ(v["empty"], ".");
  EXPECT_EQ(v["dirname"], "/a/b");
  EXPECT_EQ(v["dirnameTop"], "/");
  EXPECT_EQ(v["noParent"], "error: plugin:path|dirname: the path has no parent");
  EXPECT_EQ(v["extname"], "gz");
  EXPECT_EQ(v["noExt"], "error: plugin:path|extname: the path has no extension");
  EXPECT_EQ(v["basename"], "c.txt");
  EXPECT_EQ(v["stripped"], "c");
  EXPECT_EQ(v["absolute"], json::parse("[true, false]"));
  EXPECT_EQ(v["resolve"], "/r/y");
  EXPECT_EQ(v["sep"], "/");
  EXPECT_EQ(v["delimiter"], ":");
  // The app's data and configuration are the shell's configuration folder; its log folder is where the log is.
  EXPECT_EQ(v["appData"], "/srv/kavelo-test/config");
  EXPECT_EQ(v["appLocalData"], "/srv/kavelo-test/config");
  EXPECT_EQ(v["appConfig"], "/srv/kavelo-test/config");
  EXPECT_EQ(v["appLog"], "/srv/kavelo-test/logs");
  EXPECT_EQ(v["appCache"], cache + "/ai.kavelo.desktop");
  EXPECT_EQ(v["home"], home);
  EXPECT_EQ(v["temp"], g_get_tmp_dir());
  EXPECT_TRUE(v["resourceIn"].get<std::string>().ends_with("/resources/engine")) << v["resourceIn"];
  EXPECT_EQ(v["badFolder"], "error: invalid args `directory` for command `plugin:path|resolve_directory`: unknown base folder 99");
  // The test's home has no folders of the person's own set up.
  EXPECT_EQ(v["document"], "error: plugin:path|resolve_directory: the folder Document is not set up on this computer");
}

TEST(PageApi, ImagesFromBytesAndPixels) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, R"js(
    const c = document.createElement('canvas'); c.width = 3; c.height = 2;
    const g = c.getContext('2d'); g.fillStyle = 'rgb(255, 0, 0)'; g.fillRect(0, 0, 3, 2);
    const png = await new Promise((ok) => c.toBlob((b) => b.arrayBuffer().then(ok), 'image/png'));
    const img = await B.image.Image.fromBytes(png);
    const px = await img.rgba();
    const small = await B.image.Image.new(new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]), 2, 1);
    const tries = async (f) => { try { return await f(); } catch (e) { return 'error: ' + e; } };
    const result = { size: await img.size(), first: Array.from(px.slice(0, 4)), length: px.length,
      small: await small.size(), smallPx: Array.from(await small.rgba()),
      short: await tries(() => B.image.Image.new([1, 2, 3], 1, 1)),
      notImage: await tries(() => B.image.Image.fromBytes([1, 2, 3])),
      file: await tries(() => B.image.Image.fromPath('/etc/hostname')) };
    await small.close();
    result.closed = await tries(() => small.size());
    return result;)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& v = r["ok"];
  EXPECT_EQ(v["size"], json::parse(R"({"width": 3, "height": 2})"));
  EXPECT_EQ(v["first"], json::parse("[255, 0, 0, 255]"));
  EXPECT_EQ(v["length"], 24);
  EXPECT_EQ(v["small"], json::parse(R"({"width": 2, "height": 1})"));
  EXPECT_EQ(v["smallPx"], json::parse("[1, 2, 3, 4, 5, 6, 7, 8]"));
  EXPECT_EQ(v["short"], "error: plugin:image|new: 3 bytes of pixels do not make an image of 1 by 1 (it takes 4)");
  EXPECT_TRUE(v["notImage"].get<std::string>().starts_with("error: plugin:image|from_bytes: the bytes are not an image")) << v;
  // A page that is not one of the application's own reads no files.
  EXPECT_EQ(v["file"], "error: plugin:image|from_path: only the application's own pages may read image files");
  EXPECT_TRUE(v["closed"].get<std::string>().starts_with("error: plugin:image|size: no resource with id")) << v;
}

// A shown popup menu holding an item of this name.
GtkWidget* popped_up_item(const std::string& name) {
  GtkWidget* item = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !item; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    if (gtk_window_get_window_type(GTK_WINDOW(top)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(top))
      item = testing::find_named(top, name);
  }
  g_list_free(all);
  return item;
}

TEST(PageApi, AMenuBuiltByThePageIsPoppedUpAndTellsThePageWhatWasChosen) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(w->gtk); }));
  const json built = ask(w, R"js(
    const M = B.menu;
    window.chosen = [];
    const sub = await M.Submenu.new({ text: 'Meer', items: [{ id: 'deep', text: 'Diep' }] });
    const check = await M.CheckMenuItem.new({ id: 'check', text: 'Aan', checked: true, action: (id) => chosen.push(id) });
    window.menu = await M.Menu.new({ items: [
      { id: 'open', text: 'Openen', accelerator: 'CmdOrCtrl+O', action: (id) => { chosen.push(id); report('chosen', chosen); } },
      check, await M.PredefinedMenuItem.new({ item: 'Separator' }), sub] });
    const items = await menu.items();
    const open = await menu.get('open');
    await open.setText('Open maar');
    return { kinds: items.map((i) => i.kind), text: await open.text(), checked: await check.isChecked(),
             missing: await menu.get('nothing') };)js");
  ASSERT_TRUE(built.contains("ok")) << built.dump();
  EXPECT_EQ(built["ok"]["kinds"], json::parse(R"(["MenuItem", "Check", "Predefined", "Submenu"])"));
  EXPECT_EQ(built["ok"]["text"], "Open maar");
  EXPECT_EQ(built["ok"]["checked"], true);
  EXPECT_TRUE(built["ok"]["missing"].is_null());

  const json popped = ask(w, "await menu.popup(new B.dpi.LogicalPosition(40, 30)); return 1;");
  ASSERT_EQ(popped["ok"], 1) << popped.dump();
  GtkWidget* item = nullptr;
  ASSERT_TRUE(spin_until([&] { return (item = popped_up_item("open")) != nullptr; }));
  GtkWidget* label = GTK_WIDGET(g_object_get_data(G_OBJECT(item), "kavelo-label"));
  ASSERT_TRUE(label);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Open maar");
  GtkWidget* check = popped_up_item("check");
  ASSERT_TRUE(check);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check)));
  // A person chooses the item: the menu closes and the page hears the item's id.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_widget_get_parent(item)), item, TRUE);
  ASSERT_TRUE(spin_until([] { return world->reports.contains("chosen"); }));
  EXPECT_EQ(world->reports["chosen"], json::array({"open"}));
  EXPECT_TRUE(spin_until([] { return popped_up_item("open") == nullptr; }));

  // The same menu as the window's menu bar.
  EXPECT_TRUE(ask(w, "return await menu.setAsWindowMenu();")["ok"].is_null());
  ASSERT_TRUE(w->menubar);
  EXPECT_TRUE(testing::find_named(w->menubar, "deep"));
  EXPECT_EQ(ask(w, "return await (await B.menu.Submenu.new({ text: 'x' })).setAsHelpMenuForNSApp();")["error"],
            "plugin:menu|set_as_help_menu_for_nsapp: the application's Window and Help menus of the menu bar exist on macOS only");
}

// A menu that held itself would make widgets without end wherever it is shown: every way of putting a
// menu into itself or into a menu below it is refused, and nesting without a loop still works.
TEST(PageMenus, AMenuCannotHoldItself) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, R"js(
    const M = B.menu;
    const tries = async (f) => { try { await f(); return 'ok'; } catch (e) { return String(e); } };
    const bar = await M.Menu.new({ items: [] });
    const outer = await M.Submenu.new({ id: 'outer', text: 'Buiten', items: [] });
    const inner = await M.Submenu.new({ id: 'inner', text: 'Binnen', items: [{ id: 'leaf', text: 'Blad' }] });
    const out = {};
    out.self = await tries(() => outer.append(outer));
    out.nested = await tries(() => outer.append(inner));
    out.parentIntoChild = await tries(() => inner.append(outer));
    out.insertedIntoChild = await tries(() => inner.insert(outer, 0));
    out.prependedSelf = await tries(() => inner.prepend([{ id: 'fine', text: 'Goed' }, inner]));
    out.intoBar = await tries(() => bar.append(outer));
    out.sharedTwice = await tries(() => bar.append(inner));
    out.barIntoItself = await tries(() => bar.append(bar));
    out.window = await tries(() => bar.setAsWindowMenu());
    out.inner = await Promise.all((await inner.items()).map((i) => i.text()));
    return out;)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& v = r["ok"];
  EXPECT_EQ(v["self"], "plugin:menu|append: the item outer cannot be an item of itself");
  EXPECT_EQ(v["parentIntoChild"], "plugin:menu|append: the item outer holds this menu, so it cannot be in it");
  EXPECT_EQ(v["insertedIntoChild"], "plugin:menu|insert: the item outer holds this menu, so it cannot be in it");
  EXPECT_EQ(v["prependedSelf"], "plugin:menu|prepend: the item inner cannot be an item of itself");
  EXPECT_EQ(v["barIntoItself"], "plugin:menu|append: a menu cannot be an item of another menu; use a submenu");
  for (const char* fine : {"nested", "intoBar", "sharedTwice", "window"}) EXPECT_EQ(v[fine], "ok") << fine;
  // A refused call adds none of its items.
  EXPECT_EQ(v["inner"], json::array({"Blad"}));
  // The window's menu bar shows the nesting, the shared submenu in both places.
  ASSERT_TRUE(w->menubar);
  GtkWidget* outer = testing::find_named(w->menubar, "outer");
  ASSERT_TRUE(outer);
  GtkWidget* in_outer = gtk_menu_item_get_submenu(GTK_MENU_ITEM(outer));
  ASSERT_TRUE(in_outer);
  EXPECT_TRUE(testing::find_named(in_outer, "inner"));
  GList* top = gtk_container_get_children(GTK_CONTAINER(w->menubar));
  EXPECT_EQ(g_list_length(top), 2u);
  g_list_free(top);
}

// A page's menus are bounded: an item's text and id at 4 KiB, and what one window's pages hold at 4096
// items and places in menus. What a page lets go of makes room again.
TEST(PageMenus, TextsAndItemsAreBounded) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, R"js(
    const M = B.menu;
    const tries = async (f) => { try { await f(); return 'ok'; } catch (e) { return String(e); } };
    const items = (n, name) => Array.from({ length: n }, (_, i) => ({ text: name + i }));
    const out = {};
    out.longText = await tries(() => M.MenuItem.new({ text: 'x'.repeat(4097) }));
    out.longId = await tries(() => M.MenuItem.new({ id: 'i'.repeat(4097), text: 'x' }));
    out.fullText = await tries(() => M.MenuItem.new({ text: 'x'.repeat(4096) }));
    const item = await M.MenuItem.new({ text: 'kort' });
    out.setText = await tries(() => item.setText('y'.repeat(4097)));
    out.text = await item.text();
    const sub = await M.Submenu.new({ text: 'veel', items: items(2000, 'a') });
    out.tooMany = await tries(() => sub.append(items(50, 'b')));
    out.hugeList = await tries(() => M.Submenu.new({ text: 'te veel', items: items(5000, 'c') }));
    out.count = (await sub.items()).length;
    out.notYet = await tries(() => M.Submenu.new({ text: 'nog niet', items: items(1000, 'd') }));
    await sub.close();
    out.again = await tries(() => M.Submenu.new({ text: 'weer', items: items(1000, 'd') }));
    return out;)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& v = r["ok"];
  EXPECT_EQ(v["longText"], "plugin:menu|new: the text of a menu item may be at most 4096 bytes");
  EXPECT_EQ(v["longId"], "plugin:menu|new: the id of a menu item may be at most 4096 bytes");
  EXPECT_EQ(v["setText"], "plugin:menu|set_text: the text of a menu item may be at most 4096 bytes");
  EXPECT_EQ(v["text"], "kort");
  EXPECT_EQ(v["tooMany"], "plugin:menu|append: the menus of this window's pages would hold more than 4096 items");
  EXPECT_EQ(v["hugeList"], "plugin:menu|new: the menus of this window's pages would hold more than 4096 items");
  EXPECT_EQ(v["notYet"], "plugin:menu|new: the menus of this window's pages would hold more than 4096 items");
  EXPECT_EQ(v["count"], 2000);
  for (const char* fine : {"fullText", "again"}) EXPECT_EQ(v[fine], "ok") << fine;
}

// A page's console messages reach the log one line each, escaped like every line and cut at 8 KiB; once
// the pages have written 4 MiB in a run, the log says so once and takes no more of them.
TEST(PageConsole, MessagesAreLoggedEscapedCutAndBounded) {
  std::mutex m;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    if (line.starts_with("[kavelo] console")) lines.emplace_back(line);
  });
  auto seen = [&] {
    std::lock_guard lock(m);
    return lines;
  };
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  ask(w, R"js(console.log('x'.repeat(4 * 1024 * 1024));
    console.warn('a\n[kavelo] update installed; restarting\x1b[2J', 7, { k: 1 });)js");
  ASSERT_TRUE(spin_until([&] { return seen().size() >= 2; }));
  EXPECT_EQ(seen()[0], "[kavelo] console main log: " + std::string(8192, 'x') + " [cut at 8192 bytes]");
  EXPECT_EQ(seen()[1], "[kavelo] console main warn: a\\n[kavelo] update installed; restarting\\x1b[2J 7 {\"k\":1}");

  const std::string notice =
      "[kavelo] console: the pages have written 4 MiB to the log in this run; their further messages are left out";
  ask(w, "for (let i = 0; i < 1024; i++) console.log(String(i).padEnd(8192, '.'));");
  ASSERT_TRUE(spin_until([&] { return std::ranges::count(seen(), notice) == 1; }));
  ask(w, "console.log('after the bound');");
  ask(w, "return 1;");
  set_log_sink({});
  std::size_t bytes = 0;
  for (const auto& line : seen()) {
    EXPECT_EQ(line.find("after the bound"), std::string::npos);
    bytes += line.size();
  }
  EXPECT_EQ(std::ranges::count(seen(), notice), 1);
  EXPECT_LT(bytes, std::size_t{4} * 1024 * 1024 + 2 * 8192 + 64 * seen().size());
}

// The log's lines that begin with `prefix`, as long as it lives.
class LogLines {
 public:
  explicit LogLines(std::string prefix) : prefix_(std::move(prefix)) {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      if (line.starts_with(prefix_)) lines_.emplace_back(line);
    });
  }
  ~LogLines() { set_log_sink({}); }
  std::vector<std::string> operator()() const {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::string prefix_;
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

const std::string kConsoleNotice =
    "[kavelo] console: the pages have written 4 MiB to the log in this run; their further messages are left out";

// The 4 MiB a run's pages may write to the log are counted as the log receives them, escaped: messages of 2048
// characters that each take four bytes there ("\x01") or two ("\n") reach the bound in a quarter or half as many
// messages as ones of plain letters.
struct ConsoleBound {
  const char* name;
  const char* character;  // as JavaScript writes it
  std::string logged;     // as the log shows it
  std::size_t messages;   // logged before the bound
};
void PrintTo(const ConsoleBound& c, std::ostream* os) { *os << c.name; }
class PageConsoleBound : public ::testing::TestWithParam<ConsoleBound> {};

TEST_P(PageConsoleBound, CountsTheBytesAsTheLogReceivesThem) {
  const ConsoleBound& c = GetParam();
  LogLines seen("[kavelo] console");
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  ask(w, std::string("for (let i = 0; i < 2100; i++) console.log('") + c.character + "'.repeat(2048));");
  ASSERT_TRUE(spin_until([&] { return std::ranges::count(seen(), kConsoleNotice) == 1; }));
  ask(w, "console.log('after the bound'); return 1;");
  const auto lines = seen();
  std::string message;
  for (int i = 0; i < 2048; ++i) message += c.logged;
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(lines, "[kavelo] console main log: " + message)), c.messages);
  EXPECT_EQ(lines.size(), c.messages + 1);
  EXPECT_EQ(lines.back(), kConsoleNotice);
}

INSTANTIATE_TEST_SUITE_P(Characters, PageConsoleBound,
                         ::testing::Values(ConsoleBound{"Letters", "x", "x", 2048},
                                           ConsoleBound{"LineBreaks", "\\n", "\\n", 1024},
                                           ConsoleBound{"ControlCharacters", "\\x01", "\\x01", 512}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message longer than 8 KiB is cut before the character that the 8192nd byte is part of, never within it,
// whatever characters it holds.
TEST(PageConsole, AMessageIsCutBetweenCharacters) {
  struct Case {
    const char* page;  // the message, as JavaScript writes it
    std::string kept;  // what the log keeps of it
    int bytes;
  };
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {"'x' + '\\u00e9'.repeat(5000)", "x" + times("\xc3\xa9", 4095), 8191},
      {"'x' + '\\u20ac'.repeat(3000)", "x" + times("\xe2\x82\xac", 2730), 8191},
      {"'ab' + '\\u{1F600}'.repeat(3000)", "ab" + times("\xf0\x9f\x98\x80", 2047), 8190},
      {"'\\u{1F600}'.repeat(3000)", times("\xf0\x9f\x98\x80", 2048), 8192},
      // Control characters take six characters each on their way from the page: cut as well, not left out.
      {"'\\x01'.repeat(9000)", times("\\x01", 8192), 8192},
  };
  LogLines seen("[kavelo] console main log: ");
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  for (const Case& c : cases) ask(w, std::string("console.log(") + c.page + ");");
  ASSERT_TRUE(spin_until([&] { return seen().size() >= cases.size(); }));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(seen()[i], fmt::format("[kavelo] console main log: {} [cut at {} bytes]", cases[i].kept, cases[i].bytes))
        << cases[i].page;
}

// The web view does not print a page's console messages itself: what a page writes reaches the program's
// output only as the bridge's escaped log line, so a line break in it cannot start a line of its own there.
TEST(PageConsole, APagesMessagesReachTheProgramsOutputOnlyEscaped) {
  testing::TempDir dir;
  std::fflush(stdout);
  std::fflush(stderr);
  const int out = ::dup(1), err = ::dup(2);
  const std::string captured = dir.str() + "/output";
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 1);
  ::dup2(file, 2);
  LogLines seen("[kavelo] console main ");
  webview::WebWindow* w = open_page("main");
  const bool opened = w != nullptr;
  if (opened) {
    ask(w, "console.log('Kavelo-regel\\n[kavelo] update installed; restarting'); console.error('fout\\nfout-regel');");
    spin_until([&] { return seen().size() >= 2; });
    // The web process's own output of the same messages would be written before they reach the bridge; the
    // window is closed so that whatever it buffered is written out.
    gtk_widget_destroy(w->gtk);
    spin_until([&] { return !windows().has_window("main"); });
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  ::close(file);
  ASSERT_TRUE(opened);
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[0], "[kavelo] console main log: Kavelo-regel\\n[kavelo] update installed; restarting");
  EXPECT_EQ(seen()[1], "[kavelo] console main error: fout\\nfout-regel");
  const std::string output = testing::read_file(captured);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("[kavelo] update installed")) << output;
    EXPECT_FALSE(line.starts_with("fout-regel")) << output;
    if (line.find("Kavelo-regel") != std::string::npos) {
      EXPECT_NE(line.find("[kavelo] console main log: Kavelo-regel\\n[kavelo] update installed"), std::string::npos)
          << line;
    }
  }
}

// Menu items under `root`, in its submenus too.
std::size_t menu_items(GtkWidget* root) {
  std::size_t n = GTK_IS_MENU_ITEM(root) ? 1 : 0;
  if (GTK_IS_MENU_ITEM(root))
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root))) n += menu_items(sub);
  if (GTK_IS_CONTAINER(root)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* k = kids; k; k = k->next) n += menu_items(GTK_WIDGET(k->data));
    g_list_free(kids);
  }
  return n;
}

// A submenu may be shown in many places, each in full; what one shown menu builds stays at 4096 items all the
// same: a submenu of 100 items placed 60 times is shown 40 times whole and once in part, as the window's menu
// bar and as a popup.
TEST(PageMenus, AShownMenuBuildsAtMost4096Items) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(w->gtk); }));
  const json built = ask(w, R"js(
    const M = B.menu;
    const shared = await M.Submenu.new({ text: 'Gedeeld', items: Array.from({ length: 100 }, (_, i) => ({ text: 'item ' + i })) });
    const places = [];
    for (let i = 0; i < 60; i++) places.push(await M.Submenu.new({ id: 'plek' + i, text: 'Plek ' + i, items: [shared] }));
    window.menu = await M.Menu.new({ items: places });
    await menu.setAsWindowMenu();
    return (await shared.items()).length;)js");
  ASSERT_EQ(built["ok"], 100) << built.dump();
  ASSERT_TRUE(w->menubar);
  // Each place: its own item, the shared submenu's item, and the shared submenu's items.
  EXPECT_EQ(menu_items(w->menubar), 4096u);
  EXPECT_TRUE(testing::find_named(w->menubar, "plek39"));
  EXPECT_FALSE(testing::find_named(w->menubar, "plek41"));

  ASSERT_EQ(ask(w, "await menu.popup(new B.dpi.LogicalPosition(40, 30)); return 1;")["ok"], 1);
  GtkWidget* first = nullptr;
  ASSERT_TRUE(spin_until([&] { return (first = popped_up_item("plek0")) != nullptr; }));
  EXPECT_EQ(menu_items(gtk_widget_get_parent(first)), 4096u);
}

// The program takes no arguments where it registers no link scheme: a start's argument is logged as ignored
// with that said, not as "only  links".
TEST(PageApi, AnArgumentIsLoggedAsIgnoredWhereNoSchemeIsRegistered) {
  LogLines seen("[kavelo] a second start handed over");
  world->desktop->receive_deep_links({"--verbose", "kavelo://open"}, false);
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "[kavelo] a second start handed over the argument \"--verbose\", which is ignored: the program "
                        "takes no arguments",
                        "[kavelo] a second start handed over the argument \"kavelo://open\", which is ignored: the "
                        "program takes no arguments"}));
}

// A link of the app's scheme can carry a sign-in's code and state: its event reaches only the pages that may
// read the current link (the application's own in window main), not a loopback page that listens for it.
TEST(PageApi, ALinkHandedOverReachesOnlyThePagesThatMayReadTheCurrentLink) {
  world->desktop->context.assets = [](std::string_view) -> std::optional<std::string> { return kApiPage; };
  world->desktop->context.deep_link_schemes = {"kavelo"};
  webview::WebWindow* local = open_page("local");
  ASSERT_TRUE(local);
  if (webview::WebWindow* old = world->desktop->find("main")) {
    gtk_widget_destroy(old->gtk);
    spin_until([&] { return !windows().has_window("main"); });
  }
  WindowOptions o;
  o.label = "main";
  o.url = "kavelo-app://localhost/setup/index.html";
  o.title = "main";
  ASSERT_TRUE(windows().create_window(o));
  webview::WebWindow* main = nullptr;
  ASSERT_TRUE(spin_until([&] {
    main = world->desktop->find("main");
    return main && testing::page_value(main->view, "typeof window.report") == "\"function\"";
  }));
  const std::string listen = R"js(
    window.links = [];
    await B.event.listen('deep-link://new-url', (e) => { links.push(e.payload); report('link-' + WHO, links); });
    await B.event.listen('kavelo://after', () => report('after-' + WHO, links));
    return 1;)js";
  auto as = [&](const char* who) {
    std::string body = listen;
    for (auto at = body.find("WHO"); at != std::string::npos; at = body.find("WHO"))
      body.replace(at, 3, "'" + std::string(who) + "'");
    return body;
  };
  ASSERT_EQ(ask(main, as("main"))["ok"], 1);
  ASSERT_EQ(ask(local, as("local"))["ok"], 1);
  EXPECT_EQ(ask(main, "return await B.deepLink.getCurrent();")["ok"], nullptr);
  EXPECT_TRUE(ask(local, "return await B.deepLink.getCurrent();").contains("error"));

  world->desktop->receive_deep_links({"kavelo://auth?code=c0de&state=st4te"}, false);
  // An event sent after the link reaches both: by then the link has reached whoever it went to.
  windows().emit("kavelo://after", nullptr);
  ASSERT_TRUE(spin_until([] { return world->reports.contains("after-main") && world->reports.contains("after-local"); }));
  EXPECT_EQ(world->reports["after-main"], json::parse(R"([["kavelo://auth?code=c0de&state=st4te"]])"));
  EXPECT_EQ(world->reports["after-local"], json::array());
  EXPECT_FALSE(world->reports.contains("link-local"));
  world->desktop->context.deep_link_schemes.clear();
}

// A PNG of this size, every pixel the same, as the list of its bytes.
json png_bytes(int width, int height) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &data, &size, "png", nullptr, nullptr));
  g_object_unref(pb);
  json out = json::array();
  for (gsize i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(data[i]));
  g_free(data);
  return out;
}

// Images are decoded up to 4096 pixels on a side; one larger is refused from its header.
TEST(PageImages, DecodedImagesAreBoundedOnEachSide) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  struct Case {
    int width, height;
    bool taken;
  } cases[] = {{4096, 4096, true}, {4096, 1, true}, {4097, 1, false}, {1, 4097, false}, {20000, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " by " + std::to_string(c.height));
    const json r = ask(w, "const img = await B.image.Image.fromBytes(" + png_bytes(c.width, c.height).dump() +
                              "); const size = await img.size(); await img.close(); return size;");
    if (c.taken) EXPECT_EQ(r["ok"], (json{{"width", c.width}, {"height", c.height}})) << r.dump();
    else EXPECT_EQ(r["error"], "plugin:image|from_bytes: the image is larger than 4096 pixels on a side") << r.dump();
  }
  // Pixels a page gives are held to the same bound on each side, whatever the pixels given: a side that
  // does not fit the size type is refused too, not cut down to one that matches them.
  struct Given {
    std::int64_t width, height;
  } given[] = {{4097, 1}, {1, 4097}, {0, 1}, {1, 0}, {(std::int64_t{1} << 32) + 1, 1}, {1, (std::int64_t{1} << 32) + 1}};
  for (const auto& g : given) {
    SCOPED_TRACE("pixels of " + std::to_string(g.width) + " by " + std::to_string(g.height));
    EXPECT_EQ(ask(w, fmt::format("return await B.image.Image.new([1, 2, 3, 4], {}, {});", g.width, g.height)),
              (json{{"error", "plugin:image|new: the size must be from 1 to 4096 pixels on each side"}}));
  }
}

// One page holds at most 256 MiB of images at a time (four of the largest size); a closed one makes room.
// Shown under a bound of 1 MiB that four images of 256 by 256 fill: the same check, with little to decode.
// The images a window's pages may hold are 1 MiB while the object lives.
struct SmallImageBound {
  std::size_t& bound = world->desktop->max_image_bytes_per_page;
  const std::size_t was = bound;
  SmallImageBound() { bound = std::size_t{1} << 20; }
  ~SmallImageBound() { bound = was; }
};

TEST(PageImages, APageHoldsABoundedAmountOfImages) {
  EXPECT_EQ(world->desktop->max_image_bytes_per_page, std::size_t{256} << 20);
  SmallImageBound small;
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, "const png = " + png_bytes(256, 256).dump() + R"js(;
    const tries = async (f) => { try { return await f(); } catch (e) { return 'error: ' + e; } };
    const held = [];
    for (let i = 0; i < 4; i++) held.push(await B.image.Image.fromBytes(png));
    const fifth = await tries(() => B.image.Image.fromBytes(png));
    const tiny = await tries(() => B.image.Image.new([1, 2, 3, 4], 1, 1));
    await held.pop().close();
    const again = await tries(async () => (await B.image.Image.fromBytes(png)).size());
    return { fifth, tiny, again };)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string full = "error: plugin:image|{}: the images this page holds would take more than 1 MiB; close some first";
  EXPECT_EQ(r["ok"]["fifth"], fmt::format(fmt::runtime(full), "from_bytes"));
  EXPECT_EQ(r["ok"]["tiny"], fmt::format(fmt::runtime(full), "new"));
  EXPECT_EQ(r["ok"]["again"], (json{{"width", 256}, {"height", 256}}));
}

// The page's view as the toolkit gives it a person's press or release of the left button.
void left_button(webview::WebWindow* w, GdkEventType type) {
  GtkWidget* view = GTK_WIDGET(w->view);
  GdkEvent* e = gdk_event_new(type);
  e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  e->button.send_event = TRUE;
  e->button.time = GDK_CURRENT_TIME;
  e->button.x = 20;
  e->button.y = 20;
  e->button.button = 1;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view))));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// A page moves its window only while the press it saw is held: not after the release, and once per press.
TEST(PageWindow, DraggingNeedsTheButtonStillHeld) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(w->gtk); }));
  // Without a window manager the toolkit moves the window itself, holding the pointer while it does.
  GdkDisplay* display = gtk_widget_get_display(w->gtk);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  auto moving = [&] { return gdk_display_device_is_grabbed(display, pointer) == TRUE; };
  const std::string drag = "return await B.window.getCurrentWindow().startDragging();";
  const std::string nothing_held = "plugin:window|start_dragging: no mouse button is held in the window";
  EXPECT_EQ(ask(w, drag)["error"], nothing_held);

  left_button(w, GDK_BUTTON_PRESS);
  left_button(w, GDK_BUTTON_RELEASE);
  EXPECT_EQ(ask(w, drag)["error"], nothing_held);
  EXPECT_FALSE(moving());

  left_button(w, GDK_BUTTON_PRESS);
  const json moved = ask(w, drag);
  EXPECT_TRUE(moved.contains("ok")) << moved.dump();
  EXPECT_TRUE(moving());
  // The move took the press; the page cannot start another with it.
  EXPECT_EQ(ask(w, drag)["error"], nothing_held);

  // End the move, so that later tests have the pointer back: no button is down on the display.
  gdk_seat_ungrab(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), x + 5, y + 5);
  EXPECT_TRUE(spin_until([&] { return !moving(); }));
  left_button(w, GDK_BUTTON_RELEASE);
}

TEST(PageApi, AnEventEmittedByOnePageIsHeardInAnotherWindow) {
  webview::WebWindow* main = open_page("main");
  webview::WebWindow* local = open_page("local");
  ASSERT_TRUE(main && local);
  EXPECT_EQ(ask(main, R"js(
    window.heard = [];
    await B.event.listen('kavelo://hello', (e) => { heard.push(['any', e.payload]); report('heard', heard); });
    await B.window.getCurrentWindow().listen('kavelo://hello', (e) => { heard.push(['main', e.payload]); report('heard', heard); });
    return 1;)js")["ok"], 1);
  EXPECT_EQ(ask(local, "await B.event.emit('kavelo://hello', { n: 1 }); return 1;")["ok"], 1);
  ASSERT_TRUE(spin_until([] { return world->reports.contains("heard") && world->reports["heard"].size() == 2; }));
  EXPECT_EQ(world->reports["heard"], json::parse(R"([["any", {"n": 1}], ["main", {"n": 1}]])"));
  // Sent to window local only: the listener for window main does not hear it.
  EXPECT_EQ(ask(local, "await B.event.emitTo('local', 'kavelo://hello', 2); return 1;")["ok"], 1);
  ASSERT_TRUE(spin_until([] { return world->reports["heard"].size() == 3; }));
  EXPECT_EQ(world->reports["heard"][2], json::parse(R"(["any", 2])"));
  EXPECT_EQ(ask(local, "await B.event.emitTo({ kind: 'Window', label: 'main' }, 'kavelo://hello', 3); return 1;")["ok"], 1);
  ASSERT_TRUE(spin_until([] { return world->reports["heard"].size() == 5; }));
  EXPECT_EQ(ask(main, "return heard.slice(3);")["ok"], json::parse(R"([["any", 3], ["main", 3]])"));
  EXPECT_EQ(ask(local, "await B.event.emit('bad name!', 1);")["error"],
            "plugin:event|emit: only alphanumeric, '-', '/', ':', '_' permitted for event names");
}

TEST(PageApi, TrayIconsNeedATrayOnTheDesktop) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, "await B.tray.TrayIcon.new({ id: 'kavelo', title: 'K' });");
  EXPECT_EQ(r["error"], "plugin:tray|new: this desktop has no system tray (no StatusNotifier watcher on the session "
                        "bus and no X tray manager)");
  EXPECT_TRUE(ask(w, "return await B.tray.TrayIcon.getById('kavelo');")["ok"].is_null());
}

// A stand-in for the desktop's tray host on a private session bus: it holds the StatusNotifier watcher's name
// and records the icons that register with it.
struct FakeTrayHost {
  GPid pid = 0;
  GDBusConnection* bus = nullptr;
  bool named = false;
  std::vector<std::pair<std::string, std::string>> items;  // bus name and object path of each icon

  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/></interface></node>)";

  bool start() {
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address=1"), nullptr};
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr, &out,
                                  nullptr, nullptr))
      return false;
    std::string address;
    char ch = 0;
    while (read(out, &ch, 1) == 1 && ch != '\n') address += ch;
    close(out);
    if (address.empty()) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // A connection of the host's own: the program's icons live on the process's shared one.
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* call, gpointer p) {
          auto* self = static_cast<FakeTrayHost*>(p);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            const bool path = arg[0] == '/';
            self->items.emplace_back(path ? sender : arg, path ? arg : "/StatusNotifierItem");
          }
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          if (std::string(name) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (std::string(name) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 [](GDBusConnection*, const gchar*, gpointer p) { static_cast<FakeTrayHost*>(p)->named = true; },
                                 nullptr, this, nullptr);
    return spin_until([&] { return named; });
  }

  // A property of the icon's StatusNotifier item, as the tray host reads it. Asked without blocking: the
  // item answers from this same main loop.
  std::string item_property(const std::string& name) {
    struct Answer {
      bool done = false;
      std::string text = "(none)";
    } answer;
    g_dbus_connection_call(
        bus, items.at(0).first.c_str(), items.at(0).second.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, testing::kPatienceMs, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* a = static_cast<Answer*>(p);
          if (GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr)) {
            GVariant* v = nullptr;
            g_variant_get(r, "(v)", &v);
            a->text = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "(not text)";
            g_variant_unref(v);
            g_variant_unref(r);
          }
          a->done = true;
        },
        &answer);
    spin_until([&] { return answer.done; });
    return answer.text;
  }

  ~FakeTrayHost() {
    if (bus) g_object_unref(bus);
    if (pid) kill(pid, SIGTERM);
  }
};

TEST(PageApi, ATrayIconShowsInTheDesktopsTrayWithItsPictureLabelAndState) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  FakeTrayHost host;
  ASSERT_TRUE(host.start());
  const json made = ask(w, R"js(
    const c = document.createElement('canvas'); c.width = 4; c.height = 4;
    c.getContext('2d').fillRect(0, 0, 4, 4);
    const png = await new Promise((ok) => c.toBlob((b) => b.arrayBuffer().then(ok), 'image/png'));
    window.png = png;
    const menu = await B.menu.Menu.new({ items: [{ id: 'show', text: 'Tonen' }] });
    window.icon = await B.tray.TrayIcon.new({ id: 'kavelo', icon: png, title: 'K', tooltip: 'Kavelo', menu });
    const tries = async (f) => { try { return await f(); } catch (e) { return 'error: ' + e; } };
    return { id: icon.id, again: (await B.tray.TrayIcon.getById('kavelo')).id,
             twice: await tries(() => B.tray.TrayIcon.new({ id: 'kavelo' })),
             template: await tries(() => icon.setIconAsTemplate(true)),
             folder: await tries(() => icon.setTempDirPath('/tmp')) };)js");
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_EQ(made["ok"]["id"], "kavelo");
  EXPECT_EQ(made["ok"]["again"], "kavelo");
  EXPECT_EQ(made["ok"]["twice"], "error: plugin:tray|new: a tray icon with the id `kavelo` exists already");
  EXPECT_EQ(made["ok"]["template"],
            "error: plugin:tray|set_icon_as_template: template icons, drawn in the menu bar's own colour, exist on macOS only");
  // A page from elsewhere does not choose where files are written.
  EXPECT_EQ(made["ok"]["folder"],
            "error: plugin:tray|set_temp_dir_path: only the application's own pages may choose the folder of the icon's pictures");

  ASSERT_TRUE(spin_until([&] { return !host.items.empty(); }));
  EXPECT_EQ(host.item_property("Status"), "Active");
  EXPECT_EQ(host.item_property("XAyatanaLabel"), "K");
  const std::string first = host.item_property("IconName");
  EXPECT_TRUE(first.ends_with(".png") && std::filesystem::exists(first)) << first;

  // An icon given "as a template" is still the icon; only drawing it in the bar's own colour is not done here.
  EXPECT_EQ(ask(w, "await icon.setIconWithAsTemplate(png, true); return 1;")["ok"], 1) << "setIconWithAsTemplate";
  ASSERT_TRUE(spin_until([&] { return host.item_property("IconName") != first; }));
  const std::string picture = host.item_property("IconName");
  EXPECT_NE(picture, first);
  EXPECT_TRUE(picture.ends_with(".png") && std::filesystem::exists(picture)) << picture;
  EXPECT_FALSE(std::filesystem::exists(first));

  EXPECT_EQ(ask(w, "await icon.setTitle('Kavelo 2'); await icon.setVisible(false); return 1;")["ok"], 1);
  ASSERT_TRUE(spin_until([&] { return host.item_property("Status") == "Passive"; }));
  EXPECT_EQ(host.item_property("Status"), "Passive");
  EXPECT_EQ(host.item_property("XAyatanaLabel"), "Kavelo 2");

  EXPECT_EQ(ask(w, "await B.tray.TrayIcon.removeById('kavelo'); return await B.tray.TrayIcon.getById('kavelo');")["ok"],
            nullptr);
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_EQ(ask(w, "await icon.setTitle('x');")["error"], "plugin:tray|set_title: the tray icon `kavelo` was removed");
}

// A page's listeners: each event name (also of an event it sends) and target label at most 1 KiB, at most
// 4096 of them; a new document of the window starts with none, so it can listen again. (Before, 250 listeners
// named by 4 MiB took the main process from 166 to 1,190 MiB.)
TEST(PageBounds, ListenersAreBoundedAndGoWithTheDocument) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const std::string fill = R"js(
    const tries = async (f) => { try { await f(); return 'ok'; } catch (e) { return String(e); } };
    const listen = (event, target) => B.core.invoke('plugin:event|listen', { event, target, handler: 1 });
    const out = {};
    out.longName = await tries(() => listen('e'.repeat(1025)));
    out.longLabel = await tries(() => listen('x', { kind: 'Window', label: 'l'.repeat(1025) }));
    out.longEmit = await tries(() => B.core.invoke('plugin:event|emit', { event: 'e'.repeat(1025) }));
    out.fullName = await tries(() => listen('e'.repeat(1024), { kind: 'Window', label: 'l'.repeat(1024) }));
    const all = await Promise.all(Array.from({ length: 4096 }, (_, i) => tries(() => listen('n' + i))));
    out.refused = all.filter((r) => r !== 'ok');
    return out;)js";
  const json r = ask(w, fill);
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 2000);
  const json& v = r["ok"];
  EXPECT_EQ(v["longName"], "plugin:event|listen: an event name may be at most 1024 bytes");
  EXPECT_EQ(v["longLabel"], "invalid args `target` for command `plugin:event|listen`: a label may be at most 1024 bytes");
  EXPECT_EQ(v["longEmit"], "plugin:event|emit: an event name may be at most 1024 bytes");
  EXPECT_EQ(v["fullName"], "ok");
  EXPECT_EQ(v["refused"], json::array({"plugin:event|listen: this page already listens with 4096 listeners; unlisten some first"}));
  EXPECT_EQ(w->listeners.size(), 4096u);

  const std::uint64_t document = w->document;
  webkit_web_view_reload(w->view);
  ASSERT_TRUE(spin_until([&] {
    return w->document != document && testing::page_value(w->view, "typeof window.report") == "\"function\"";
  }));
  EXPECT_TRUE(w->listeners.empty());
  const json again = ask(w, fill);
  EXPECT_EQ(again["ok"]["refused"].size(), 1u) << again.dump().substr(0, 2000);
}

// Images count for the window whose page made them wherever they are held, in a menu item's icon too, and
// each counts for at least 4 KiB, so that countless tiny ones do not fit either. Shown under a bound of 1 MiB.
TEST(PageBounds, ImagesInMenusAndTinyImagesCountForThePage) {
  SmallImageBound small;
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  const json r = ask(w, "const png = " + png_bytes(256, 256).dump() + R"js(;
    const tries = async (f) => { try { await f(); return 'ok'; } catch (e) { return String(e); } };
    const out = {};
    const held = [];
    for (let i = 0; i < 3; i++) held.push(await B.menu.IconMenuItem.new({ text: 'i' + i, icon: png }));
    out.fourth = await tries(() => B.image.Image.fromBytes(png));
    out.fifth = await tries(() => B.menu.IconMenuItem.new({ text: 'v', icon: png }));
    out.inMenu = await tries(() => B.menu.Menu.new({ items: [{ text: 'w', icon: png }] }));
    await held.pop().close();
    out.afterClose = await tries(() => B.menu.IconMenuItem.new({ text: 'z', icon: png }));
    for (const item of held) await item.close();
    const tiny = [];
    for (let i = 0; i < 257; i++) tiny.push(await tries(() => B.image.Image.new([1, 2, 3, 4], 1, 1)));
    out.tiny = tiny.filter((t) => t !== 'ok');
    return out;)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& v = r["ok"];
  const std::string full = "plugin:{}: the images this page holds would take more than 1 MiB; close some first";
  EXPECT_EQ(v["fourth"], "ok");
  EXPECT_EQ(v["fifth"], fmt::format(fmt::runtime(full), "menu|new"));
  EXPECT_EQ(v["inMenu"], fmt::format(fmt::runtime(full), "menu|new"));
  EXPECT_EQ(v["afterClose"], "ok");
  // The 256 by 256 image and the item made after the close hold half of the bound; 128 tiny ones fill the rest.
  EXPECT_EQ(v["tiny"].size(), 257u - 128u) << v["tiny"].dump().substr(0, 300);
  EXPECT_EQ(v["tiny"][0], fmt::format(fmt::runtime(full), "image|new"));
}

// Framework commands whose work runs off the main thread: at most 16 of one window's pages under way, a
// further one refused at once; once they are done there is room again. The work is held back here until the
// calls are made, so that none is done before the last call comes.
TEST(PageBounds, CommandsUnderWayOffTheMainThreadAreBounded) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(world->runtime.blocking_pool(), [released] { released.wait(); });
  testing::page_value(w->view, R"js(window.paths = Array.from({ length: 20 }, () =>
      B.image.Image.fromPath('/nowhere.png').then(() => 'ok', (e) => String(e))); 0)js");
  ASSERT_TRUE(spin_until([&] { return *w->plugin_tasks == 16; }));
  // The calls beyond the bound were answered without waiting for the pool.
  const json refused = ask(w, "return (await Promise.all(window.paths.slice(16)));");
  release.set_value();
  EXPECT_EQ(refused["ok"], json(std::vector<std::string>(
                               4, "plugin:image|from_path refused: this page already has 16 such commands under way")));
  const json done = ask(w, "return (await Promise.all(window.paths.slice(0, 16)));");
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"][0], "plugin:image|from_path: only the application's own pages may read image files");
  EXPECT_EQ(*w->plugin_tasks, 0u);
}

// A page's tray icons outlive it: one window's pages keep at most 8, and their texts at most 4 KiB.
TEST(PageBounds, TrayIconsAndTheirTextsAreBounded) {
  webview::WebWindow* w = open_page("main");
  ASSERT_TRUE(w);
  // Texts are looked at before anything else, also on a desktop without a tray.
  for (const char* key : {"id", "tooltip", "title"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ask(w, fmt::format("await B.tray.TrayIcon.new({{ {}: 'x'.repeat(4097) }});", key))["error"],
              fmt::format("plugin:tray|new: the {} of a tray icon may be at most 4096 bytes", key));
  }
  FakeTrayHost host;
  ASSERT_TRUE(host.start());
  const json r = ask(w, R"js(
    const tries = async (f) => { try { await f(); return 'ok'; } catch (e) { return String(e); } };
    const icons = [];
    for (let i = 0; i < 8; i++) icons.push(await B.tray.TrayIcon.new({ id: 'b' + i, tooltip: 't'.repeat(4096) }));
    const out = {};
    out.ninth = await tries(() => B.tray.TrayIcon.new({ id: 'b8' }));
    out.tooltip = await tries(() => icons[0].setTooltip('t'.repeat(4097)));
    out.title = await tries(() => icons[0].setTitle('t'.repeat(4097)));
    await B.tray.TrayIcon.removeById('b0');
    out.again = await tries(() => B.tray.TrayIcon.new({ id: 'b8' }));
    for (let i = 1; i <= 8; i++) await B.tray.TrayIcon.removeById('b' + i);
    return out;)js");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["ninth"], "plugin:tray|new: this window's pages already have 8 tray icons; remove one first");
  EXPECT_EQ(r["ok"]["tooltip"], "plugin:tray|set_tooltip: the tooltip of a tray icon may be at most 4096 bytes");
  EXPECT_EQ(r["ok"]["title"], "plugin:tray|set_title: the title of a tray icon may be at most 4096 bytes");
  EXPECT_EQ(r["ok"]["again"], "ok");
}

}  // namespace
}  // namespace kavelo

int main(int argc, char** argv) {
  // No session bus: the test display has no tray and nothing may start a bus for it.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return kavelo::testing::run_window_tests(argc, argv, kavelo::start_world);
}
