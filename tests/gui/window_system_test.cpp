// The GTK/WebKitGTK window system with real pages: embedded pages from an asset lookup, loopback pages from
// a small HTTP server. Pages report what they saw through a "report" command.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/webview/asset_table.hpp"
#include "platform/webview/gtk_desktop.hpp"
#include "src/shell/menu.hpp"
#include "src/shell/states.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

using nlohmann::json;

const std::map<std::string, std::string> kPages = {
    {"/call.html", R"(<!doctype html><script>
      const seenInit = typeof window.__TEST_INIT__;
      const b = window.__KAVELO_BRIDGE__;
      (async () => {
        const echo = await b.core.invoke('echo', { a: 1, s: 'x' });
        let refusal = null;
        try { await b.core.invoke('fail'); } catch (e) { refusal = e; }
        await b.core.invoke('report', { name: 'call', seenInit, echo, refusal, modules: Object.keys(b).sort() });
      })();
    </script>)"},
    {"/main.html", R"(<!doctype html><script>
      window.__setTweak = (...args) => window.__KAVELO_BRIDGE__.core.invoke('report', { name: 'tweak', args });
      window.__KAVELO_BRIDGE__.event.listen('kavelo://ping', (e) =>
        window.__KAVELO_BRIDGE__.core.invoke('report', { name: 'event', payload: e.payload, event: e.event }))
        .then(() => window.__KAVELO_BRIDGE__.core.invoke('report', { name: 'listening' }));
    </script>)"},
    {"/late.html", R"(<!doctype html><script>
      window.callNow = () => { window.lateResult = null; window.__KAVELO_BRIDGE__.core.invoke('echo', {})
        .then(() => 'answered', (e) => e).then((r) => { window.lateResult = r; }); };
    </script>)"},
};

// Loopback pages, served on 127.0.0.1 and reachable as localhost (another origin) for frames.
const std::map<std::string, std::string> kRemote = {
    {"/page", R"(<!doctype html><script>
      const b = window.__KAVELO_BRIDGE__;
      (async () => {
        const echo = await b.core.invoke('echo', {});
        let listen = null;
        try { await b.event.listen('kavelo://ping', () => {}); listen = 'allowed'; } catch (e) { listen = e; }
        await b.core.invoke('report', { name: 'remote', echo, listen });
      })();
    </script>)"},
    {"/frame-host", R"(<!doctype html><script>
      window.addEventListener('message', (m) => window.__KAVELO_BRIDGE__.core.invoke('report', { name: 'frame', seen: m.data }));
    </script><iframe src="http://localhost:PORT/frame"></iframe>)"},
    {"/frame", R"(<!doctype html><script>
      document.dispatchEvent(new CustomEvent('kavelo-ipc-request', { detail: JSON.stringify({ id: 1, cmd: 'from-frame', args: '{}' }) }));
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kavelo;
      parent.postMessage({ bridge: typeof window.__KAVELO_BRIDGE__, handler: typeof h }, '*');
    </script>)"},
};

struct World {
  webview::Builder builder;
  std::unique_ptr<webview::App> app;
  webview::Desktop* desktop = nullptr;
  Runtime runtime{1, 1};
  SoupServer* server = nullptr;
  int port = 0;
  std::vector<Invocation> calls;     // every app command that reached the shell
  std::map<std::string, json> reports;
  std::vector<std::string> plugin_checks;
};

World* world = nullptr;

bool spin_until(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<json> wait_report(const std::string& name, int ms = 20000) {
  if (!spin_until([&] { return world->reports.contains(name); }, ms)) return std::nullopt;
  return world->reports[name];
}

std::string remote(const std::string& path) { return "http://127.0.0.1:" + std::to_string(world->port) + path; }

void start_world() {
  world = new World;
  World& w = *world;
  w.builder.opener().dialog().process();
  w.builder.step("runtime states", register_runtime_states);
  w.builder.permissions([](const std::string& command, const std::string& window, const std::string& url) {
    world->plugin_checks.push_back(command + " " + window + " " + url);
    return url.starts_with("kavelo-app://");
  });
  w.builder.invoke_handler([](const AppHandle&, Invocation inv) {
    if (inv.command == "report") {
      world->reports[inv.args.value("name", "")] = inv.args;
      return inv.respond(nullptr);
    }
    if (inv.command == "fail") return inv.respond(std::unexpected(nlohmann::ordered_json("it failed")));
    world->calls.push_back(inv);
    inv.respond(nlohmann::ordered_json(inv.args));
  });
  webview::AppContext ctx;
  ctx.identity = AppIdentity{};
  ctx.assets = [](std::string_view path) -> std::optional<std::string> {
    // The test pages first, then the real embedded pages (the boot page with its fonts).
    auto it = kPages.find(std::string(path));
    if (it == kPages.end()) return embedded_assets().get(path);
    return it->second;
  };
  auto app = w.builder.build(std::move(ctx), &w.runtime);
  ASSERT_TRUE(app) << app.error();
  w.app = std::move(*app);
  w.desktop = dynamic_cast<webview::Desktop*>(&w.app->handle().windows());

  w.server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      w.server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
        auto it = kRemote.find(path);
        if (it == kRemote.end()) return soup_server_message_set_status(msg, 404, nullptr);
        std::string body = it->second;
        if (auto at = body.find("PORT"); at != std::string::npos) body.replace(at, 4, std::to_string(world->port));
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
      },
      nullptr, nullptr);
  GError* err = nullptr;
  ASSERT_TRUE(soup_server_listen_local(w.server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err));
  GSList* uris = soup_server_get_uris(w.server);
  w.port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

WindowOptions window(const std::string& label, const std::string& url, std::string init = {}) {
  WindowOptions o;
  o.label = label;
  o.url = url;
  o.title = label;
  o.width = 400;
  o.height = 300;
  o.initialization_script = std::move(init);
  return o;
}

WindowSystem& windows() { return world->app->handle().windows(); }

TEST(Bridge, EmbeddedPageCallsCommandsAndSeesItsInitializationScriptFirst) {
  ASSERT_TRUE(windows().create_window(window("t1", "kavelo-app://localhost/call.html", "window.__TEST_INIT__ = 1;")));
  auto r = wait_report("call");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["seenInit"], "number");
  EXPECT_EQ((*r)["echo"], (json{{"a", 1}, {"s", "x"}}));
  EXPECT_EQ((*r)["refusal"], "it failed");
  EXPECT_EQ((*r)["modules"], (json{"app", "core", "dialog", "event", "opener", "process", "window"}));
  ASSERT_FALSE(world->calls.empty());
  EXPECT_EQ(world->calls.back().window_label, "t1");
  EXPECT_EQ(world->calls.back().page_url, "kavelo-app://localhost/call.html");
  EXPECT_EQ(windows().current_url("t1"), "kavelo-app://localhost/call.html");
}

TEST(Bridge, LoopbackPageIsNamedByItsOwnAddressAndRefusedFrameworkCommands) {
  ASSERT_TRUE(windows().create_window(window("t2", remote("/page"))));
  auto r = wait_report("remote");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["listen"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(world->calls.back().page_url, remote("/page"));
  EXPECT_EQ(world->plugin_checks.back(), "plugin:event|listen t2 " + remote("/page"));
}

TEST(Bridge, FramesSeeNeitherTheBridgeNorItsHandlerAndCannotCall) {
  const std::size_t before = world->calls.size();
  ASSERT_TRUE(windows().create_window(window("t3", remote("/frame-host"))));
  auto r = wait_report("frame");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["seen"], (json{{"bridge", "undefined"}, {"handler", "undefined"}}));
  spin_until([] { return false; }, 300);
  for (std::size_t i = before; i < world->calls.size(); ++i) EXPECT_NE(world->calls[i].command, "from-frame");
}

// Evaluates an expression in the page and answers its value as JSON text.
std::string page_value(webview::WebWindow* w, const std::string& expr) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_evaluate_javascript(
      w->view, expr.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          char* j = jsc_value_to_json(v, 0);
          o->json = j ? j : "undefined";
          g_free(j);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; });
  return out.json;
}

TEST(Bridge, ACallIsRefusedWhenTheWindowCommittedAnotherOrigin) {
  ASSERT_TRUE(windows().create_window(window("t4", "kavelo-app://localhost/late.html")));
  ASSERT_TRUE(spin_until([] { return windows().current_url("t4").has_value(); }));
  webview::WebWindow* w = world->desktop->find("t4");
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return page_value(w, "typeof window.callNow") == "\"function\""; }));
  const std::string own = w->committed_url;
  const std::size_t before = world->calls.size();
  // As when another page has committed while this document's call was on its way (or the other way round):
  // the call is judged by the document that made it, so it is refused instead of getting the other's rights.
  w->committed_url = remote("/page");
  page_value(w, "callNow()");
  ASSERT_TRUE(spin_until([&] { return page_value(w, "window.lateResult") != "null"; }));
  EXPECT_EQ(page_value(w, "window.lateResult"), "\"Command echo not allowed by ACL\"");
  EXPECT_EQ(world->calls.size(), before);
  // With its own origin committed, the same call goes through.
  w->committed_url = own;
  page_value(w, "callNow()");
  ASSERT_TRUE(spin_until([&] { return page_value(w, "window.lateResult") != "null"; }));
  EXPECT_EQ(page_value(w, "window.lateResult"), "\"answered\"");
  EXPECT_EQ(world->calls.size(), before + 1);
  EXPECT_EQ(webview::url_origin(remote("/x")), "http://127.0.0.1:" + std::to_string(world->port));
  EXPECT_EQ(webview::url_origin("kavelo-app://localhost/index.html"), "kavelo-app://localhost");
}

TEST(Bridge, AFrameworkCallWithAnArgumentOfTheWrongTypeIsRefused) {
  ASSERT_TRUE(windows().create_window(window("t5", "kavelo-app://localhost/late.html")));
  webview::WebWindow* w = nullptr;
  ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find("t5")) && windows().current_url("t5"); }));
  ASSERT_TRUE(spin_until([&] { return page_value(w, "typeof window.callNow") == "\"function\""; }));
  auto call = [&](const std::string& args) {
    page_value(w, "window.fs = null; window.__KAVELO_BRIDGE__.core.invoke('plugin:window|set_fullscreen', " + args +
                      ").then(() => 'done', (e) => e).then((r) => { window.fs = r; })");
    spin_until([&] { return page_value(w, "window.fs") != "null"; });
    return page_value(w, "window.fs");
  };
  EXPECT_EQ(call("{ value: 'yes' }"), "\"invalid args `value` for command plugin:window|set_fullscreen\"");
  EXPECT_EQ(call("{ value: false }"), "\"done\"");
}

TEST(MainThread, WorkPostedFromAnotherThreadRunsOnTheMainThreadEvenWhileTheLoopIsIdle) {
  // Nobody iterates the main loop while the other thread posts: the work must wait for it, not run there.
  std::optional<std::thread::id> ran_on;
  std::thread([&] { world->desktop->post([&] { ran_on = std::this_thread::get_id(); }); }).join();
  ASSERT_TRUE(spin_until([&] { return ran_on.has_value(); }));
  EXPECT_EQ(*ran_on, std::this_thread::get_id());
  // From the main thread too it is queued, not run inside the caller.
  bool ran = false;
  world->desktop->post([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(spin_until([&] { return ran; }));
}

TEST(Dialogs, AConfirmAskedFromAnotherThreadEndsWhenItsDialogIsDestroyedUnanswered) {
  // Shared with the asking thread, which outlives this test when the answer never comes.
  auto answer = std::make_shared<std::atomic<int>>(-1);
  WindowSystem* ws = &windows();
  std::thread([ws, answer] {
    *answer = ws->confirm(MessageDialog{.title = "t", .message = "m", .ok_label = "OK", .cancel_label = "Cancel"});
  }).detach();
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !dialog; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data)) dialog = GTK_WIDGET(l->data);
    g_list_free(all);
    return dialog != nullptr;
  }));
  // As when its parent window closes and takes the dialog with it.
  gtk_widget_destroy(dialog);
  EXPECT_TRUE(spin_until([&] { return answer->load() != -1; }, 5000));
  EXPECT_EQ(answer->load(), 0);
}

TEST(Bridge, EventsReachPagesThatListen) {
  ASSERT_TRUE(windows().create_window(window("main", "kavelo-app://localhost/main.html")));
  ASSERT_TRUE(wait_report("listening"));
  windows().emit("kavelo://ping", json{{"n", 1}});
  auto r = wait_report("event");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["payload"], (json{{"n", 1}}));
  EXPECT_EQ((*r)["event"], "kavelo://ping");
}

// Saves what the window's web view shows as a PNG in the artefact folder.
bool snapshot(const std::string& label, const std::string& file) {
  std::filesystem::create_directories(KAVELO_GUI_ARTEFACTS);
  struct Shot {
    bool done = false, saved = false;
    std::string path;
  } shot{false, false, std::string(KAVELO_GUI_ARTEFACTS) + "/" + file};
  webkit_web_view_get_snapshot(
      world->desktop->find(label)->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr)) {
          s->saved = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        s->done = true;
      },
      &shot);
  return spin_until([&] { return shot.done; }) && shot.saved;
}

// The boot page draws its text in Geist from the asset table. A canvas measures one text in Geist with two
// different fallbacks: the widths agree only when the Geist face itself drew both, and differ from the
// fallback alone.
TEST(BootPage, RendersItsTextInGeistFromTheAssetTable) {
  const char* measure = R"(window.addEventListener('load', async () => {
    await document.fonts.load('400 15px Geist');
    await document.fonts.load('500 14px Geist');
    await document.fonts.load('500 13px "Geist Mono"');
    await document.fonts.ready;
    const c = document.createElement('canvas').getContext('2d');
    const width = (font, text) => { c.font = font; return c.measureText(text).width; };
    const t = 'Kavelo engine starten 0123456789';
    const faces = [...document.fonts].filter((f) => f.status === 'loaded')
      .map((f) => f.family.replace(/["']/g, '') + ' ' + f.weight).sort();
    window.__KAVELO_BRIDGE__.core.invoke('report', { name: 'boot-fonts', faces,
      message: getComputedStyle(document.getElementById('checking-msg')).fontFamily,
      sans: [width('15px Geist, serif', t), width('15px Geist, monospace', t), width('15px serif', t)],
      mono: [width('500 13px "Geist Mono", serif', t), width('500 13px "Geist Mono", sans-serif', t),
             width('500 13px serif', t)] });
  });)";
  WindowOptions o = window("boot", "kavelo-app://localhost/index.html", measure);
  o.width = 900;
  o.height = 640;
  ASSERT_TRUE(windows().create_window(o));
  auto r = wait_report("boot-fonts");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["faces"], (json::array({"Geist 400", "Geist 500", "Geist Mono 500"}))) << r->dump();
  EXPECT_TRUE((*r)["message"].get<std::string>().starts_with("Geist")) << r->dump();
  for (const char* family : {"sans", "mono"}) {
    const auto& w = (*r)[family];
    EXPECT_EQ(w[0], w[1]) << family << " " << w.dump();
    EXPECT_NE(w[0], w[2]) << family << " " << w.dump();
  }
  EXPECT_TRUE(snapshot("boot", "boot-page-geist.png"));
}

GtkWidget* find_named(GtkWidget* root, const std::string& name) {
  if (gtk_widget_get_name(root) == name) return root;
  if (GTK_IS_MENU_ITEM(root))
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)))
      if (GtkWidget* f = find_named(sub, name)) return f;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* k = kids; k && !found; k = k->next) found = find_named(GTK_WIDGET(k->data), name);
  g_list_free(kids);
  return found;
}

TEST(Menu, DutchItemsWithAcceleratorsRunTheirScriptsInWindowMain) {
  const AppHandle app = world->app->handle();
  if (!windows().has_window("main")) {
    ASSERT_TRUE(windows().create_window(window("main", "kavelo-app://localhost/main.html")));
    ASSERT_TRUE(wait_report("listening"));
  }
  windows().set_menu_event_handler([app](const std::string& id) { on_menu_event(app, id); });
  ASSERT_TRUE(apply_app_menu(app, MenuLanguage::Dutch, false));
  webview::WebWindow* w = world->desktop->find("main");
  GtkWidget* item = find_named(w->menubar, "new-chat");
  ASSERT_TRUE(item);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), "Nieuwe chat");
  for (guint key : {GDK_KEY_n, GDK_KEY_k, GDK_KEY_comma, GDK_KEY_1, GDK_KEY_5}) {
    guint n = 0;
    gtk_accel_group_query(w->accel, key, GDK_CONTROL_MASK, &n);
    EXPECT_EQ(n, 1u) << gdk_keyval_name(key);
  }
  GtkWidget* models = find_named(w->menubar, "go-models");
  ASSERT_TRUE(models);
  EXPECT_FALSE(gtk_widget_get_sensitive(models));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(models)), "Modellen");

  // The accelerator chooses the item, which runs its script in the page.
  world->reports.erase("tweak");
  ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(w->gtk), GDK_KEY_n, GDK_CONTROL_MASK));
  auto r = wait_report("tweak");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["args"], (json::array({json{{"view", "chat"}, {"chatState", "empty"}, {"chatId", nullptr}}})));
}

}  // namespace
}  // namespace kavelo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kavelo::testing::TempDir home;
  setenv("HOME", home.str().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.str() + "/cache").c_str(), 1);
  kavelo::start_world();
  if (!kavelo::world || !kavelo::world->app) return 1;
  const int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::_Exit(rc);
}
