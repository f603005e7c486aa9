// The GTK/WebKitGTK window system with real pages: embedded pages from an asset lookup, loopback pages from
// a small HTTP server. Pages report what they saw through a "report" command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/log.hpp"
#include "platform/webview/asset_table.hpp"
#include "platform/webview/gtk_desktop.hpp"
#include "src/base/ask.hpp"
#include "src/shell/menu.hpp"
#include "src/base/states.hpp"
#include "src/shell/app_states.hpp"
#include "support/fake_runner.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "gui/page_support.hpp"
#include "gui/support/app_world.hpp"

// The display's time (gdk/gdkx.h, whose X11 names clash with the test framework's).
extern "C" guint32 gdk_x11_get_server_time(GdkWindow* window);

namespace kavelo {
namespace {

using nlohmann::json;
using testing::spin_until;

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
    // One of the program's own pages that only the program, or another of its own pages, may bring.
    {"/own.html", R"(<!doctype html><title>own</title><p>own</p>)"},
    {"/late.html", R"(<!doctype html><script>
      window.callNow = () => { window.lateResult = null; window.__KAVELO_BRIDGE__.core.invoke('echo', {})
        .then(() => 'answered', (e) => e).then((r) => { window.lateResult = r; }); };
    </script>)"},
};

// A page that, on a click, asks to hold the pointer and to take the whole screen, and reports what it got.
constexpr const char* kHoldPage = R"(<!doctype html><body style="margin:0"><div style="position:fixed;inset:0"></div><script>
  const report = (o) => window.__KAVELO_BRIDGE__.core.invoke('report', o);
  document.addEventListener('pointerlockchange', () => report({ name: 'pointer', held: document.pointerLockElement !== null }));
  document.addEventListener('pointerlockerror', () => report({ name: 'pointer', held: false }));
  document.addEventListener('click', () => {
    document.body.requestPointerLock();
    // Where full screen is off the page has no such function.
    try {
      document.documentElement.requestFullscreen().then(() => { window.screenAnswer = 'full'; }, () => { window.screenAnswer = 'refused'; });
    } catch { window.screenAnswer = 'refused'; }
  });
</script></body>)";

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
    {"/links", R"(<!doctype html><style>a { display: block; font-size: 32px; margin: 12px; }</style>
      <a id="here" href="/page?here">here</a>
      <a id="blank" href="/page?blank" target="_blank">elsewhere</a>)"},
    {"/download", R"(<!doctype html><body><script>
      const save = (href, name) => {
        const a = document.createElement('a');
        a.href = href;
        a.download = name;
        document.body.appendChild(a);
        a.click();
      };
      // One at a time: a download asked for while the last one's navigation is pending takes its place.
      save(URL.createObjectURL(new Blob([new Uint8Array(1 << 20)])), 'fill-blob.bin');
      setTimeout(() => save('data:application/octet-stream;base64,AAAA', 'fill-data.bin'), 700);
      setTimeout(() => save('/page', 'fill-page.html'), 1400);
    </script></body>)"},
    // A page that opens the file chooser on any press of the pointer, as a hostile page would, and tells what
    // it got.
    {"/attach", R"(<!doctype html><body style="margin:0"><input id="f" type="file" style="display:none">
      <div style="position:fixed;inset:0"></div><script>
      const f = document.getElementById('f');
      const report = (o) => window.__KAVELO_BRIDGE__.core.invoke('report', o);
      document.addEventListener('mousedown', () => f.click());
      f.addEventListener('change', async () => report({ name: 'attached',
        files: await Promise.all([...f.files].map(async (x) => ({ name: x.name, text: await x.text() }))) }));
    </script></body>)"},
    // A page's alert, confirm and prompt, each reporting what it answered.
    {"/messages", R"(<!doctype html><script>
      const report = (o) => window.__KAVELO_BRIDGE__.core.invoke('report', o);
      window.ask = (kind, text) => setTimeout(() => {
        const answer = kind === 'alert' ? (alert(text), 'closed') : kind === 'confirm' ? confirm(text) : prompt(text, 'standaard');
        report({ name: kind, answer });
      }, 0);
      // `n` confirms in a row, as a page that asks again and again does.
      window.askMany = (n) => setTimeout(() => {
        const answers = [];
        for (let i = 0; i < n; i++) answers.push(confirm('Nog een vraag ' + i));
        report({ name: 'many', answers });
      }, 0);
    </script>)"},
    {"/hold", kHoldPage},
    // A page that keeps what it got in its own variables, for a test to read whether or not it has the bridge: a
    // frame of another origin of this computer, the bridge's answer, and on a click the pointer and the screen.
    {"/rights", R"(<!doctype html><body style="margin:0"><div style="position:fixed;inset:0"></div><script>
      window.framed = 'nothing';
      window.addEventListener('message', (m) => { window.framed = JSON.stringify(m.data); });
      window.frame = () => {
        const f = document.createElement('iframe');
        f.src = 'http://localhost:PORT/frame';
        document.body.append(f);
        return 1;
      };
      window.bridgeAnswer = 'none';
      window.__KAVELO_BRIDGE__.core.invoke('echo', {}).then(() => 'answered', (e) => String(e)).then((r) => { window.bridgeAnswer = r; });
      window.pointer = 'none';
      document.addEventListener('pointerlockchange', () => { window.pointer = document.pointerLockElement !== null ? 'held' : 'let go'; });
      document.addEventListener('pointerlockerror', () => { window.pointer = 'refused'; });
      document.addEventListener('click', () => {
        document.body.requestPointerLock();
        try {
          document.documentElement.requestFullscreen().then(() => { window.screenAnswer = 'full'; }, () => { window.screenAnswer = 'refused'; });
        } catch { window.screenAnswer = 'refused'; }
      });
    </script></body>)"},
    // A page that makes a document of its own from the one above and goes to it at a Blob's address, or goes to
    // WebKit's blank page.
    {"/moves", R"(<!doctype html><script>
      window.go = async (how) => {
        const html = await (await fetch('/rights')).text();
        if (how === 'blob') location = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
        if (how === 'about') location = 'about:blank';
      };
    </script>)"},
    // A page that asks on its own as it loads, for the page that frames it.
    {"/asks", R"(<!doctype html><script>setTimeout(() => prompt('Wachtwoord?'), 0);</script>)"},
    // A page on this computer that frames a page of another origin.
    {"/framed-asks", R"(<!doctype html><iframe src="http://localhost:PORT/asks"></iframe>)"},
    // A page that tries each way to the program's own pages it is told to.
    {"/to-own", R"(<!doctype html><body><script>
      const own = 'kavelo-app://localhost/own.html';
      window.go = (how, to) => {
        if (how === 'location') location = own + '?location';
        if (how === 'link') { const a = document.createElement('a'); a.href = own + '?link'; document.body.appendChild(a); a.click(); }
        if (how === 'form') {
          const f = document.createElement('form');
          f.action = own;
          f.method = 'get';
          document.body.appendChild(f);
          f.submit();
        }
        if (how === 'frame') { const i = document.createElement('iframe'); i.src = own + '?frame'; document.body.appendChild(i); }
        if (how === 'redirect') location = to;
        if (how === 'history') history.back();
      };
    </script></body>)"},
    // A page that takes memory until it is stopped: 32 MiB at a time, each written to, up to `mib`.
    {"/hog", R"(<!doctype html><script>
      window.kept = [];
      window.hog = (mib) => {
        const more = () => {
          if (window.kept.length * 32 >= mib) return;
          window.kept.push(new Uint8Array(32 << 20).fill(7));
          setTimeout(more, 50);
        };
        more();
      };
    </script>)"},
    // The same, by the page's SharedWorker: the arrays are the worker's, the page itself holds nothing.
    {"/shared-worker", R"(<!doctype html><script>
      const source = `const kept = [];
        onconnect = (e) => {
          e.ports[0].onmessage = (m) => {
            const more = () => {
              if (kept.length * 32 >= m.data) return;
              kept.push(new Uint8Array(32 << 20).fill(7));
              setTimeout(more, 50);
            };
            more();
          };
        };`;
      window.hog = (mib) => {
        window.worker = new SharedWorker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
        window.worker.port.postMessage(mib);
      };
    </script>)"},
    // A page that keeps Blobs until it is stopped: 32 MiB at a time, up to `mib`; the web process lets go of each
    // array, and the Blob's bytes are the network process's to hold.
    {"/blobs", R"(<!doctype html><script>
      window.kept = [];
      window.blobs = (mib) => {
        const more = () => {
          if (window.kept.length * 32 >= mib) return;
          window.kept.push(new Blob([new Uint8Array(32 << 20).fill(window.kept.length & 255)]));
          setTimeout(more, 50);
        };
        more();
      };
    </script>)"},
    // A page that asks for a print dialog again and again.
    {"/prints", R"(<!doctype html><script>window.prints = (n) => { for (let i = 0; i < n; i++) window.print(); };</script>)"},
    // A colour input that fills the page.
    {"/colour", R"(<!doctype html><body style="margin:0">
      <input type="color" style="position:fixed;inset:0;width:100%;height:100%"></body>)"},
    // A page that frames a page of another origin of this computer and tells what the frame told it, or
    // that it told nothing by the time it had loaded.
    {"/frame-other", R"(<!doctype html><script>
      let seen = null;
      const report = () => window.__KAVELO_BRIDGE__.core.invoke('report', { name: 'framed from ' + location.host, seen });
      window.addEventListener('message', (m) => { seen = m.data; report(); });
      const f = document.createElement('iframe');
      f.src = 'http://127.0.0.1:PORT/frame';
      f.onload = () => setTimeout(() => { if (!seen) report(); }, 1000);
      document.documentElement.append(f);
    </script>)"},
    {"/frame", R"(<!doctype html><script>
      document.dispatchEvent(new CustomEvent('kavelo-ipc-request', { detail: JSON.stringify({ id: 1, cmd: 'from-frame', args: '{}' }) }));
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kavelo;
      parent.postMessage({ bridge: typeof window.__KAVELO_BRIDGE__, handler: typeof h }, '*');
    </script>)"},
};

struct World : testing::AppWorld {
  testing::PageServer pages;
  std::vector<std::string> assets_served;  // the paths of the program's own pages, as the asset lookup served them
  std::vector<Invocation> calls;     // every app command that reached the shell
  std::map<std::string, json> reports;
  std::vector<std::string> plugin_checks;
};

World* world = nullptr;
constexpr unsigned kTestPageMemoryMib = 640;

std::optional<json> wait_report(const std::string& name, int ms = testing::kPatienceMs) {
  if (!spin_until([&] { return world->reports.contains(name); }, ms)) return std::nullopt;
  return world->reports[name];
}

std::string remote(const std::string& path) { return world->pages.url(path); }

// The loopback pages, each link to this server ("PORT") made to its port on 127.0.0.1.
std::optional<std::string> serve_remote(const std::string& path) {
  auto it = kRemote.find(path);
  if (it == kRemote.end()) return std::nullopt;
  std::string body = it->second;
  if (auto at = body.find("PORT"); at != std::string::npos) body.replace(at, 4, std::to_string(world->pages.port()));
  return body;
}

bool start_world() {
  world = new World;
  World& w = *world;
  w.builder.opener().dialog().process();
  // The pages of these tests hold far less; one that takes more is stopped soon after.
  static_cast<webview::Desktop&>(w.builder.handle().windows()).page_memory_mib = kTestPageMemoryMib;
  static_cast<webview::Desktop&>(w.builder.handle().windows()).page_memory_poll_seconds = 1.0;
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
  ctx.assets = [](std::string_view path) -> std::optional<std::string> {
    // The test pages first, then the real embedded pages (the boot page with its fonts).
    world->assets_served.emplace_back(path);
    auto it = kPages.find(std::string(path));
    if (it == kPages.end()) return embedded_assets().get(path);
    return it->second;
  };
  return w.build(std::move(ctx)) && w.pages.listen(serve_remote);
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

WindowSystem& windows() { return world->windows(); }

TEST(Bridge, EmbeddedPageCallsCommandsAndSeesItsInitializationScriptFirst) {
  ASSERT_TRUE(windows().create_window(window("t1", "kavelo-app://localhost/call.html", "window.__TEST_INIT__ = 1;")));
  auto r = wait_report("call");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["seenInit"], "number");
  EXPECT_EQ((*r)["echo"], (json{{"a", 1}, {"s", "x"}}));
  EXPECT_EQ((*r)["refusal"], "it failed");
  EXPECT_EQ((*r)["modules"], (json{"app", "core", "dialog", "dpi", "event", "image", "menu", "mocks", "opener", "path",
                                  "process", "tray", "webview", "webviewWindow", "window"}));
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
  // The frame made its call before it wrote to the host page, whose report came through the same channel
  // after it: a call of the frame that got through would be here already.
  for (std::size_t i = before; i < world->calls.size(); ++i) EXPECT_NE(world->calls[i].command, "from-frame");
}

std::string page_value(webview::WebWindow* w, const std::string& expr) { return testing::page_value(w->view, expr); }

// The stop of an origin past its storage bound reaches a frame of it in a window whose own page is of another
// origin, and from then on no document of it shows, in any window.
TEST(StorageStop, ReachesAFrameOfTheOriginInAnotherOriginsPageAndRefusesItsDocumentsAfter) {
  const std::string other = "http://localhost:" + std::to_string(world->pages.port());
  const Origin stopped = *url_origin(other + "/");
  world->reports.erase("frame");
  ASSERT_TRUE(windows().create_window(window("holder", remote("/frame-host"))));
  ASSERT_TRUE(wait_report("frame"));  // the frame of localhost runs in the page of 127.0.0.1
  webview::WebWindow* holder = world->desktop->find("holder");
  ASSERT_TRUE(holder);
  bool ended = false;
  g_signal_connect(holder->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer ended) {
                     *static_cast<bool*>(ended) = true;
                   }),
                   &ended);
  EXPECT_EQ(world->desktop->stop_pages_of(stopped), 1u);
  EXPECT_TRUE(spin_until([&] { return ended; }));

  ASSERT_TRUE(windows().create_window(window("after", other + "/page")));
  webview::WebWindow* after = world->desktop->find("after");
  ASSERT_TRUE(after);
  struct Outcome {
    bool failed = false, finished = false;
  } outcome;
  g_signal_connect(after->view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer o) {
                     static_cast<Outcome*>(o)->failed = true;
                     return FALSE;
                   }),
                   &outcome);
  g_signal_connect(after->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer o) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Outcome*>(o)->finished = true;
                   }),
                   &outcome);
  ASSERT_TRUE(spin_until([&] { return outcome.failed || outcome.finished; }));
  EXPECT_TRUE(outcome.failed);
  EXPECT_NE(windows().current_url("after"), std::optional<std::string>(other + "/page"));
  // The origin shows again for the tests after this one in the same program.
  world->desktop->stopped_origins.erase(stopped);
}

// This computer's pages (the engine's among them) show other origins in frames at every name and address of
// this computer, not only at 127.x.
TEST(Frames, APageOfThisComputerAtLocalhostOrIpv6LoopbackShowsAnotherOriginInAFrame) {
  testing::PageServer six;
  std::vector<std::string> pages = {"http://localhost:" + std::to_string(world->pages.port()) + "/frame-other"};
  if (six.listen(serve_remote, true)) pages.push_back(six.url("/frame-other"));
  else std::cerr << "no IPv6 loopback here: the page at [::1] is not tried\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i]);
    ASSERT_TRUE(windows().create_window(window("framer" + std::to_string(i), pages[i])));
    const std::string host = pages[i].substr(7, pages[i].find('/', 7) - 7);
    // A refused frame tells nothing, and its page has nothing to report either.
    auto r = wait_report("framed from " + host, 20000);
    EXPECT_TRUE(r && (*r)["seen"] == (json{{"bridge", "undefined"}, {"handler", "undefined"}}))
        << (r ? r->dump() : "no report: the frame was refused");
  }
}

// What the team proxy's rules rest on: the web view marks where each request comes from. A page the window
// opens is marked "none"; the page's own requests and its form sent without a referrer (Origin "null") are
// marked "same-origin"; a picture it shows from another site is marked "cross-site" and names no origin.
TEST(Fetch, TheWebViewMarksWhereARequestComesFrom) {
  testing::HttpServer site;
  testing::HttpServer other;
  other.route("GET", "/pixel", testing::Reply::text(200, "", "image/gif"));
  site.route("GET", "/start",
             testing::Reply::text(200,
                                  "<!doctype html><meta name=referrer content=no-referrer>"
                                  "<img src='http://localhost:" + std::to_string(other.port()) + "/pixel'>"
                                  "<form id=f method=post action=/form><input name=note value=1></form>"
                                  "<script>fetch('/same').then(() => document.getElementById('f').submit());</script>",
                                  "text/html"));
  site.route("GET", "/same", testing::Reply::text(200, "ok"));
  site.route("POST", "/form", testing::Reply::text(200, "sent", "text/html"));
  ASSERT_TRUE(windows().create_window(window("t-fetch", site.url("/start"))));
  ASSERT_TRUE(spin_until([&] { return !site.requests_to("/form").empty() && !other.requests_to("/pixel").empty(); }));

  const testing::ServedRequest start = site.requests_to("/start").front();
  const testing::ServedRequest same = site.requests_to("/same").front();
  const testing::ServedRequest form = site.requests_to("/form").front();
  const testing::ServedRequest pixel = other.requests_to("/pixel").front();
  EXPECT_EQ(start.header("sec-fetch-site"), "none");
  EXPECT_EQ(same.header("sec-fetch-site"), "same-origin");
  EXPECT_EQ(form.header("sec-fetch-site"), "same-origin");
  EXPECT_EQ(form.header("origin"), "null");
  EXPECT_EQ(form.body, "note=1");
  EXPECT_EQ(pixel.header("sec-fetch-site"), "cross-site");
  EXPECT_EQ(pixel.header("origin"), std::nullopt);
}

// A page's service worker script is fetched with the marks the team proxy refuses it by.
TEST(Fetch, AServiceWorkersScriptIsMarkedAsOne) {
  testing::HttpServer site;
  site.route("GET", "/start",
             testing::Reply::text(200,
                                  "<!doctype html><script>navigator.serviceWorker.register('/sw.js')"
                                  ".catch((e) => fetch('/failed?' + encodeURIComponent(String(e))));</script>",
                                  "text/html"));
  site.route("GET", "/sw.js", testing::Reply::text(200, "self.onfetch = () => {};", "text/javascript"));
  ASSERT_TRUE(windows().create_window(window("t-worker", site.url("/start"))));
  ASSERT_TRUE(spin_until([&] { return !site.requests_to("/sw.js").empty(); }));
  const testing::ServedRequest script = site.requests_to("/sw.js").front();
  EXPECT_EQ(script.header("service-worker"), "script");
  EXPECT_EQ(script.header("sec-fetch-dest"), "serviceworker");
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
  EXPECT_EQ(origin_text(*url_origin(remote("/x"))), "http://127.0.0.1:" + std::to_string(world->pages.port()));
  EXPECT_EQ(origin_text(*url_origin("kavelo-app://localhost/index.html")), "kavelo-app://localhost");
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
  EXPECT_EQ(call("{ value: 'yes' }"), "\"invalid args `value` for command `plugin:window|set_fullscreen`: invalid type: "
                                      "string \\\"yes\\\", expected a boolean\"");
  EXPECT_EQ(call("{ value: false }"), "\"done\"");
}

// Calls sent straight to the relay, as a hostile page can: one nested far too deep, two too large (one counted
// in characters already in the page, one only in bytes), and one within bounds. Only the last reaches the
// shell; the others are refused with their reason and the program goes on.
TEST(Bridge, DeeplyNestedAndHugeArgumentsAreRefusedBeforeTheyReachTheShell) {
  ASSERT_TRUE(windows().create_window(window("t6", "kavelo-app://localhost/late.html")));
  webview::WebWindow* w = nullptr;
  ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find("t6")) && windows().current_url("t6"); }));
  ASSERT_TRUE(spin_until([&] { return page_value(w, "typeof window.callNow") == "\"function\""; }));
  const std::size_t before = world->calls.size();
  page_value(w, R"js(
    window.bounds = null;
    (() => {
      const calls = {
        101: '{"x":' + '['.repeat(100000) + ']'.repeat(100000) + '}',
        102: '{"x":"' + 'a'.repeat(8 * 1024 * 1024) + '"}',
        103: '{"x":"' + '\u00e9'.repeat(5 * 1024 * 1024) + '"}',
        104: '{"x":' + '['.repeat(63) + ']'.repeat(63) + '}',
      };
      const seen = {};
      document.addEventListener('kavelo-ipc-response', (ev) => {
        const r = JSON.parse(ev.detail);
        if (!(r.id in calls)) return;
        seen[r.id] = r.ok ? { ok: JSON.stringify(r.value).length } : { error: r.error };
        if (Object.keys(seen).length === 4) window.bounds = seen;
      });
      for (const [id, args] of Object.entries(calls))
        document.dispatchEvent(new CustomEvent('kavelo-ipc-request',
          { detail: JSON.stringify({ id: Number(id), cmd: 'echo', args }) }));
    })();
  )js");
  ASSERT_TRUE(spin_until([&] { return page_value(w, "window.bounds") != "null"; }));
  const json bounds = json::parse(page_value(w, "window.bounds"));
  EXPECT_EQ(bounds["101"], (json{{"error", "arguments of command echo refused: nested deeper than 64 levels"}}));
  EXPECT_EQ(bounds["102"], (json{{"error", "arguments of command echo refused: larger than 8388608 bytes"}}));
  EXPECT_EQ(bounds["103"], (json{{"error", "arguments of command echo refused: larger than 8388608 bytes"}}));
  EXPECT_EQ(bounds["104"], (json{{"ok", 5 + 2 * 63 + 1}}));
  ASSERT_EQ(world->calls.size(), before + 1);
  EXPECT_EQ(world->calls.back().args, json::parse(R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}"));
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

GtkWidget* shown_of_type(GType type, int ms);
// The message dialog shown now, once it is on screen; null when none came within the patience.
GtkWidget* shown_dialog() { return shown_of_type(GTK_TYPE_MESSAGE_DIALOG, testing::kPatienceMs); }

// Keys as the person types them, through the X server (xdotool), to the window that has the keyboard.
void keys(const std::string& xdotool_args) {
  ASSERT_EQ(std::system(("xdotool " + xdotool_args).c_str()), 0) << xdotool_args;
}

// Gives the dialog the keyboard, as the desktop does when it appears, and waits until it has it.
void give_keyboard(GtkWidget* dialog) {
  gdk_window_focus(gtk_widget_get_window(dialog), GDK_CURRENT_TIME);
  ASSERT_TRUE(spin_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(dialog)); }, 10000));
}

const MessageDialog kLendQuestion{.title = "Kavelo · modellen uitlenen bevestigen", .message = "Uitlenen?",
                                  .ok_label = "Uitlenen", .cancel_label = "Annuleren"};

// The questions of these tests take input after a shorter wait than the program's; the tests that press keys
// let it pass first.
constexpr std::chrono::milliseconds kTestArmDelay{300};
void wait_out_arm_delay() { spin_until([] { return false; }, int(kTestArmDelay.count()) + 200); }

// Where the person clicks to press a dialog's button: its middle, on the screen.
std::pair<int, int> middle_of(GtkWidget* widget) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {x + a.x + a.width / 2, y + a.y + a.height / 2};
}

// The pointer as the person moves it, through the X server.
void pointer(const std::string& xdotool_args) { keys(xdotool_args); }

// The mapped toplevel of that type, once one shows; null when none came within `ms`.
GtkWidget* shown_of_type(GType type, int ms = testing::kPatienceMs) {
  GtkWidget* found = nullptr;
  spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found != nullptr;
  }, ms);
  return found;
}

// The page decides when the question appears, and one Enter that the person meant for the page must not say
// yes: the default answer is the safe one.
TEST(Dialogs, EnterChoosesTheSafeAnswer) {
  world->desktop->question_arm_delay = kTestArmDelay;
  auto answer = std::make_shared<std::optional<bool>>();
  windows().confirm(kLendQuestion, [answer](bool ok) { *answer = ok; });
  GtkWidget* dialog = shown_dialog();
  ASSERT_TRUE(dialog);
  give_keyboard(dialog);
  wait_out_arm_delay();
  keys("key Return");
  ASSERT_TRUE(spin_until([&] { return answer->has_value(); }, 10000));
  EXPECT_EQ(**answer, false);
}

// A key that is already down when the dialog shows or gets the keyboard (the person was typing in the page as
// it asked) answers nothing, nor do its repeats; once let go, keys count. Also where nothing gives the dialog
// the focus (no window manager): window main keeps it, and the modal dialog takes main's keys.
TEST(Dialogs, AKeyAlreadyDownWhenTheDialogGetsTheKeyboardAnswersNothing) {
  world->desktop->question_arm_delay = kTestArmDelay;
  ASSERT_TRUE(windows().create_window(window("main", "kavelo-app://localhost/main.html")));
  webview::WebWindow* w = nullptr;
  ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find("main")) && gtk_widget_get_mapped(w->gtk); }));
  GtkWidget* main = w->gtk;
  for (const bool focus_moves : {false, true}) {
    SCOPED_TRACE(focus_moves ? "the dialog is given the keyboard" : "window main keeps the keyboard");
    gdk_window_focus(gtk_widget_get_window(main), GDK_CURRENT_TIME);
    ASSERT_TRUE(spin_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(main)); }, 10000));
    auto answer = std::make_shared<std::optional<bool>>();
    keys("keydown Return");
    windows().confirm(kLendQuestion, [answer](bool ok) { *answer = ok; });
    GtkWidget* dialog = shown_dialog();
    ASSERT_TRUE(dialog);
    if (focus_moves) give_keyboard(dialog);
    // Held, the key repeats: each repeat reaches the dialog as a press.
    keys("keydown Return");
    keys("keydown Return");
    spin_until([] { return false; }, 1000);
    EXPECT_FALSE(answer->has_value());
    keys("keyup Return");
    spin_until([] { return false; }, 300);
    EXPECT_FALSE(answer->has_value());
    ASSERT_TRUE(gtk_widget_get_mapped(dialog));
    // Let go, a key counts again: with the keyboard, Tab and space choose ok; through window main, Return
    // chooses the default, cancel.
    keys(focus_moves ? "key Tab space" : "key Return");
    ASSERT_TRUE(spin_until([&] { return answer->has_value(); }, 10000));
    EXPECT_EQ(**answer, focus_moves);
  }
}

// Puts the lending question; answers the dialog once it shows (null when none came), its answer in `answer`.
GtkWidget* ask_to_lend(std::shared_ptr<std::optional<bool>>& answer) {
  answer = std::make_shared<std::optional<bool>>();
  windows().confirm(kLendQuestion, [answer](bool ok) { *answer = ok; });
  return shown_dialog();
}

// The question's answer once it came (within 10 s), or the failure that it did not.
::testing::AssertionResult answered(const std::shared_ptr<std::optional<bool>>& answer, bool expected) {
  if (!spin_until([&] { return answer->has_value(); }, 10000)) return ::testing::AssertionFailure() << "no answer";
  if (**answer != expected) return ::testing::AssertionFailure() << "answered " << **answer;
  return ::testing::AssertionSuccess();
}
// Whether the question still stands unanswered.
::testing::AssertionResult unanswered(const std::shared_ptr<std::optional<bool>>& answer, GtkWidget* dialog) {
  if (answer->has_value()) return ::testing::AssertionFailure() << "answered " << **answer;
  if (!gtk_widget_get_mapped(dialog)) return ::testing::AssertionFailure() << "the question is gone";
  return ::testing::AssertionSuccess();
}

// A web view hands a key that its page did not take back to its window once the page has answered, which
// under load comes after the key was let go; by then a question may stand and have the keyboard, and the key
// reaches it. A key pressed before the question showed answers nothing, however late it comes.
TEST(Dialogs, AKeyPressedBeforeTheQuestionShowedAnswersNothingHoweverLateItComes) {
  world->desktop->question_arm_delay = kTestArmDelay;
  ASSERT_TRUE(windows().create_window(window("main", "kavelo-app://localhost/main.html")));
  webview::WebWindow* w = nullptr;
  ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find("main")) && gtk_widget_get_mapped(w->gtk); }));
  GdkWindow* main = gtk_widget_get_window(w->gtk);
  const guint32 pressed = gdk_x11_get_server_time(main);
  std::shared_ptr<std::optional<bool>> answer;
  GtkWidget* dialog = ask_to_lend(answer);
  ASSERT_TRUE(dialog);
  give_keyboard(dialog);
  wait_out_arm_delay();
  // Return, pressed in the page before the question showed, handed back as a web view does: the event as it
  // came from the display, through the toolkit's dispatch.
  GdkKeymapKey* codes = nullptr;
  gint n = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(main)), GDK_KEY_Return,
                                                &codes, &n) && n > 0);
  const guint16 code = static_cast<guint16>(codes[0].keycode);
  g_free(codes);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* key = gdk_event_new(type);
    key->key.window = GDK_WINDOW(g_object_ref(main));
    key->key.time = pressed;
    key->key.keyval = GDK_KEY_Return;
    key->key.hardware_keycode = code;
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(main))));
    gtk_main_do_event(key);
    gdk_event_free(key);
  }
  spin_until([] { return false; }, 500);
  ASSERT_TRUE(unanswered(answer, dialog));
  // A key pressed now counts.
  keys("key Tab space");
  EXPECT_TRUE(answered(answer, true));
}

// A page decides when a question appears, and can make it appear where the person is about to click (the
// second click of a double-click): the buttons take no click until the question has been on screen for the
// delay, and a click cut short by it does not count when its release comes later. A click after the delay does.
TEST(Dialogs, TheButtonsTakeNoClickUntilTheQuestionHasBeenOnScreenForTheDelay) {
  constexpr std::chrono::milliseconds kDelay{2000};
  world->desktop->question_arm_delay = kDelay;
  auto answer = std::make_shared<std::optional<bool>>();
  windows().confirm(kLendQuestion, [answer](bool ok) { *answer = ok; });
  const auto shown = std::chrono::steady_clock::now();
  GtkWidget* dialog = shown_dialog();
  ASSERT_TRUE(dialog);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(ok);
  spin_until([] { return false; }, 100);  // laid out
  const auto [x, y] = middle_of(ok);
  pointer(fmt::format("mousemove {} {} click 1", x, y));
  // Pressed at once, and held until after the delay: neither half answers.
  pointer("mousedown 1");
  spin_until([] { return false; }, 200);
  ASSERT_LT(std::chrono::steady_clock::now() - shown, kDelay) << "the clicks came too late to tell";
  EXPECT_FALSE(answer->has_value());
  spin_until([] { return false; }, int(kDelay.count()));
  pointer("mouseup 1");
  spin_until([] { return false; }, 300);
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(gtk_widget_get_mapped(dialog));
  // After the delay a click answers, as the person chose.
  pointer("click 1");
  ASSERT_TRUE(spin_until([&] { return answer->has_value(); }, 10000));
  EXPECT_EQ(**answer, true);
}

// The folder chooser opens as the questions do: the keyboard on Cancel (not on its own places or list), so
// that Enter typed into the page as it asked chooses nothing.
TEST(Dialogs, TheFolderChooserOpensWithTheKeyboardOnCancel) {
  world->desktop->question_arm_delay = kTestArmDelay;
  auto chosen = std::make_shared<std::optional<std::optional<std::string>>>();
  windows().pick_folder("Kies een map", [chosen](std::optional<std::string> path) { *chosen = std::move(path); });
  GtkWidget* chooser = shown_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(chooser);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(cancel);
  give_keyboard(chooser);
  spin_until([] { return false; }, 500);  // the chooser's own start has run
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
  EXPECT_EQ(focus, cancel) << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");
  wait_out_arm_delay();
  keys("key Return");
  ASSERT_TRUE(spin_until([&] { return chosen->has_value(); }, 10000));
  EXPECT_EQ(**chosen, std::nullopt);
}

// A dialog destroyed without an answer (its parent window closed and took it along) still answers: no.
TEST(Dialogs, ADialogDestroyedUnansweredAnswersNo) {
  auto answer = std::make_shared<std::optional<bool>>();
  windows().confirm(MessageDialog{.title = "t", .message = "m", .ok_label = "OK", .cancel_label = "Cancel"},
                    [answer](bool ok) { *answer = ok; });
  GtkWidget* dialog = shown_dialog();
  ASSERT_TRUE(dialog);
  gtk_widget_destroy(dialog);
  ASSERT_TRUE(spin_until([&] { return answer->has_value(); }, 5000));
  EXPECT_EQ(**answer, false);
}

// The delay is counted again each time the question gets the keyboard back: keys the person typed for another
// window as the question came back must not answer it.
TEST(Dialogs, TheDelayStartsAgainWhenTheQuestionGetsTheKeyboardBack) {
  constexpr std::chrono::milliseconds kDelay{2000};
  world->desktop->question_arm_delay = kDelay;
  ASSERT_TRUE(windows().create_window(window("main", "kavelo-app://localhost/main.html")));
  webview::WebWindow* w = nullptr;
  ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find("main")) && gtk_widget_get_mapped(w->gtk); }));
  std::shared_ptr<std::optional<bool>> answer;
  GtkWidget* dialog = ask_to_lend(answer);
  ASSERT_TRUE(dialog);
  give_keyboard(dialog);
  spin_until([] { return false; }, int(kDelay.count()) + 200);  // armed now
  gdk_window_focus(gtk_widget_get_window(w->gtk), GDK_CURRENT_TIME);
  ASSERT_TRUE(spin_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(w->gtk)); }, 10000));
  give_keyboard(dialog);
  const auto back = std::chrono::steady_clock::now();
  keys("key Tab space");
  spin_until([] { return false; }, 300);
  ASSERT_LT(std::chrono::steady_clock::now() - back, kDelay) << "the keys came too late to tell";
  ASSERT_TRUE(unanswered(answer, dialog));
  // Once it has had the keyboard for the delay, the same keys answer.
  spin_until([] { return false; }, int(kDelay.count()));
  keys("key Tab space");
  EXPECT_TRUE(answered(answer, true));
}

// Log lines that contain `part`, from the moment it is made until it goes.
struct LogLines {
  explicit LogLines(std::string part) {
    set_log_sink([this, part = std::move(part)](std::string_view line) {
      std::lock_guard lock(m);
      if (line.find(part) != std::string_view::npos) lines.emplace_back(line);
    });
  }
  ~LogLines() { set_log_sink({}); }
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return std::exchange(lines, {});
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// A window on a loopback page, once the page has loaded.
webview::WebWindow* page_window(const std::string& label, const std::string& path) {
  if (!windows().create_window(window(label, remote(path)))) return nullptr;
  webview::WebWindow* w = nullptr;
  if (!spin_until([&] { return (w = world->desktop->find(label)) && gtk_widget_get_mapped(w->gtk); })) return nullptr;
  if (!spin_until([&] { return page_value(w, "document.readyState") == "\"complete\""; })) return nullptr;
  spin_until([] { return false; }, 200);  // painted
  return w;
}

// Where the person clicks on the first row of a file chooser's list, once the list shows a row; none when
// it shows none within the patience.
std::optional<std::pair<int, int>> first_row_of(GtkWidget* chooser) {
  GtkTreeView* list = nullptr;
  const bool shown = spin_until([&] {
    std::vector<GtkWidget*> todo{chooser};
    list = nullptr;
    while (!todo.empty() && !list) {
      GtkWidget* w = todo.back();
      todo.pop_back();
      if (GTK_IS_TREE_VIEW(w) && gtk_widget_get_mapped(w) && gtk_tree_view_get_model(GTK_TREE_VIEW(w)) &&
          gtk_tree_model_iter_n_children(gtk_tree_view_get_model(GTK_TREE_VIEW(w)), nullptr) > 0)
        list = GTK_TREE_VIEW(w);
      if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) todo.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    }
    return list != nullptr;
  });
  if (!shown) return std::nullopt;
  spin_until([] { return false; }, 200);  // laid out
  GtkTreePath* first = gtk_tree_path_new_first();
  GdkRectangle row;
  gtk_tree_view_get_cell_area(list, first, nullptr, &row);
  gtk_tree_path_free(first);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_tree_view_get_bin_window(list), &x, &y);
  return std::pair{x + 40, y + row.y + row.height / 2};
}

// A page opens the file chooser when it likes (here on the press of a double-click): the chooser is a question.
// It waits its turn (not shown while another question is open, and none is shown while it is), opens with the
// keyboard on Cancel, and takes no click until it has been on screen for the delay, also on its list, whose
// double-click chooses; after the delay, the person's choice hands the file to the page.
TEST(PageDialogs, TheFileChooserIsAQuestionLikeTheProgramsOwn) {
  constexpr std::chrono::milliseconds kDelay{2000};
  world->desktop->question_arm_delay = kDelay;
  testing::TempDir folder;
  { std::ofstream(folder.path() / "secret.txt") << "geheim"; }
  webview::WebWindow* w = page_window("attach", "/attach");
  ASSERT_TRUE(w);
  const auto [px, py] = middle_of(GTK_WIDGET(w->view));
  const std::string origin = remote("");
  QuestionPlace& place = *world->desktop->shared->question_place;
  {
    LogLines log("file chooser");
    ASSERT_TRUE(place.take());  // a question of the program's own stands
    pointer(fmt::format("mousemove {} {} click 1", px, py));
    ASSERT_TRUE(spin_until([&] { return !log.lines.empty(); }, 20000));
    EXPECT_EQ(log.taken(), std::vector<std::string>{"[kavelo] a page's file chooser was not shown: another question is "
                                                    "open (" + origin + ")"});
    EXPECT_FALSE(shown_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG, 500));
    place.give_back();
  }
  pointer("click 1");
  GtkWidget* chooser = shown_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(chooser);
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_NE(std::string(gtk_window_get_title(GTK_WINDOW(chooser))).find(origin), std::string::npos);
  // While it is open, the program's own questions wait their turn.
  EXPECT_FALSE(place.take());
  const AppHandle app = world->app->handle();
  EXPECT_EQ(world->runtime.block_on(ask_person(app, asked_by(origin, "", "compute_share"), kLendQuestion)),
            std::unexpected(std::string(kQuestionOpenText)));
  // The chooser opens where the program runs; it is asked for the folder until it shows it (under load it may
  // still be opening its first folder when asked).
  ASSERT_TRUE(spin_until([&] {
    gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    const bool there = now && folder.path() == now;
    g_free(now);
    if (!there) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.path().c_str());
      spin_until([] { return false; }, 200);
    }
    return there;
  }, 20000));
  const auto row = first_row_of(chooser);
  ASSERT_TRUE(row);
  pointer(fmt::format("mousemove {} {} click --repeat 2 --delay 100 1", row->first, row->second));
  spin_until([] { return false; }, 300);
  ASSERT_LT(std::chrono::steady_clock::now() - shown, kDelay) << "the clicks came too late to tell";
  EXPECT_FALSE(world->reports.contains("attached"));
  ASSERT_TRUE(gtk_widget_get_mapped(chooser));
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
  EXPECT_EQ(focus, gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL))
      << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");
  spin_until([] { return false; }, int(kDelay.count()));
  // After the delay, clicks count: the row, then Open (single clicks: under load a double-click's two may come
  // too far apart to make one).
  pointer("click 1");
  const auto [ox, oy] = middle_of(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT));
  pointer(fmt::format("mousemove {} {} click 1", ox, oy));
  auto attached = wait_report("attached", 20000);
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["files"], (json::array({{{"name", "secret.txt"}, {"text", "geheim"}}})));
  // Answered, the place is free again.
  ASSERT_TRUE(spin_until([&] { return place.take(); }, 5000));
  place.give_back();
}

// For its length, lets a window's pages ask as many questions in a row as a test needs.
struct ManyQuestions {
  ManyQuestions() { world->desktop->page_questions_in_a_row = 1000; }
  ~ManyQuestions() { world->desktop->page_questions_in_a_row = 3; }
};

// A page's alert, confirm and prompt are questions too: shown one at a time and never beside another question
// (a page asking meanwhile gets no, null or a closed alert at once), with the page's address in the title,
// its text bounded, the keyboard on the safe answer and no key taken before the delay.
TEST(PageDialogs, APagesAlertConfirmAndPromptAreQuestions) {
  world->desktop->question_arm_delay = kTestArmDelay;
  // This test asks more questions in a row than a page may; that bound has a test of its own.
  const ManyQuestions many;
  webview::WebWindow* w = page_window("messages", "/messages");
  ASSERT_TRUE(w);
  const std::string origin = remote("");
  QuestionPlace& place = *world->desktop->shared->question_place;
  {
    LogLines log("message");
    ASSERT_TRUE(place.take());
    for (const char* kind : {"alert", "confirm", "prompt"}) {
      world->desktop->eval("messages", fmt::format("ask('{}', 'Alles wissen?')", kind));
      auto r = wait_report(kind, 20000);
      ASSERT_TRUE(r) << kind;
      world->reports.erase(kind);
      EXPECT_EQ((*r)["answer"], std::string(kind) == "alert" ? json("closed") : std::string(kind) == "confirm" ? json(false) : json(nullptr)) << kind;
    }
    EXPECT_EQ(log.taken().size(), 3u);
    EXPECT_FALSE(shown_of_type(GTK_TYPE_MESSAGE_DIALOG, 300));
    place.give_back();
  }
  {
    // Keys before the delay answer nothing. The delay is made far longer than any load could stretch the keys'
    // way here, and they have been taken (the display's round trip, then the loop's turn) before it is judged.
    SCOPED_TRACE("keys before the delay");
    world->desktop->question_arm_delay = std::chrono::minutes(10);
    world->desktop->eval("messages", "ask('confirm', 'Alles wissen?')");
    GtkWidget* dialog = shown_dialog();
    world->desktop->question_arm_delay = kTestArmDelay;
    ASSERT_TRUE(dialog);
    give_keyboard(dialog);
    keys("key Tab space");
    keys("key Return");
    gdk_display_sync(gdk_display_get_default());
    spin_until([] { return false; }, 500);
    EXPECT_FALSE(world->reports.contains("confirm"));
    ASSERT_TRUE(gtk_widget_get_mapped(dialog));
    gtk_widget_destroy(dialog);
    auto r = wait_report("confirm", 20000);
    ASSERT_TRUE(r);
    world->reports.erase("confirm");
    EXPECT_EQ((*r)["answer"], false);
    ASSERT_TRUE(spin_until([&] { return place.take(); }, 5000));
    place.give_back();
  }
  struct Case {
    const char* kind;
    const char* keys;  // after the delay
    json answer;
  } cases[] = {
      {"confirm", "key Return", false},
      {"confirm", "key Tab space", true},
      {"prompt", "key Return", nullptr},
      {"prompt", "key Tab space", "standaard"},
      {"alert", "key Return", "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ", " + c.keys);
    world->desktop->eval("messages", fmt::format("ask('{}', 'Alles wissen? ' + 'x'.repeat(100000))", c.kind));
    GtkWidget* dialog = shown_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)),
              fmt::format("De pagina op {} {}:", origin, std::string(c.kind) == "alert" ? "zegt" : "vraagt"));
    gchar* text = nullptr;
    g_object_get(dialog, "secondary-text", &text, nullptr);
    const std::string shown_text = text ? text : "";
    g_free(text);
    EXPECT_TRUE(shown_text.starts_with("Alles wissen? xxx"));
    EXPECT_LE(shown_text.size(), 1003u);
    EXPECT_FALSE(place.take());
    give_keyboard(dialog);
    wait_out_arm_delay();
    keys(c.keys);
    auto r = wait_report(c.kind, 20000);
    ASSERT_TRUE(r);
    world->reports.erase(c.kind);
    EXPECT_EQ((*r)["answer"], c.answer);
    ASSERT_TRUE(spin_until([&] { return place.take(); }, 5000));
    place.give_back();
  }
}

// What no page of the program has a use for is refused without a dialog, and the log says so: printing (which
// would write a file where the page's dialog suggests), the colour chooser and a site's sign-in form.
TEST(PageDialogs, PrintingTheColourChooserAndASitesSignInAreRefused) {
  testing::HttpServer site;
  site.route("GET", "/sign-in", [] {
    testing::Reply r = testing::Reply::text(401, "no", "text/html");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"team\"");
    return r;
  }());
  LogLines log("was refused");
  // A dialog that shows all the same is named and closed at once: WebKit runs its print dialog in a main loop
  // of its own, which would hold the test until it is answered.
  std::vector<std::string> dialogs;
  const guint watch = g_timeout_add(
      100,
      +[](gpointer seen) -> gboolean {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            static_cast<std::vector<std::string>*>(seen)->push_back(G_OBJECT_TYPE_NAME(l->data));
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
          }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
      },
      &dialogs);
  webview::WebWindow* w = page_window("refused", "/colour");
  ASSERT_TRUE(w);
  const std::string origin = remote("");
  world->desktop->eval("refused", "window.print()");
  const auto [x, y] = middle_of(GTK_WIDGET(w->view));
  pointer(fmt::format("mousemove {} {} click 1", x, y));
  EXPECT_TRUE(spin_until([&] { return log.lines.size() >= 2; }, 20000));
  windows().navigate("refused", site.url("/sign-in"));
  EXPECT_TRUE(spin_until([&] { return log.lines.size() >= 3; }, 20000));
  // The site's own answer shows: WebKit draws its sign-in form inside the view, where no dialog watch sees it,
  // and the load would wait for it.
  // Nor is it drawn inside the view, where WebKit puts its own sign-in form (and the load would wait for it):
  // the load has ended, and the view holds nothing but the page.
  EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(w->view); }, 20000));
  std::vector<std::string> inside;
  gtk_container_forall(GTK_CONTAINER(w->view), +[](GtkWidget* child, gpointer seen) {
    // The view's own text input takes a child of its own.
    if (!GTK_IS_TEXT_VIEW(child)) static_cast<std::vector<std::string>*>(seen)->push_back(G_OBJECT_TYPE_NAME(child));
  }, &inside);
  EXPECT_EQ(inside, std::vector<std::string>{});
  spin_until([] { return false; }, 1000);
  g_source_remove(watch);
  EXPECT_EQ(dialogs, std::vector<std::string>{});
  auto lines = log.taken();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[kavelo] a page's colour chooser was refused: no page of the program takes a colour (" + origin + ")",
                       "[kavelo] a page's print dialog was refused: the program prints nothing for pages (" + origin + ")",
                       "[kavelo] a page's sign-in dialog was refused: pages sign in their own way (" + site.url() + ")"}));
}

// The secondary text of a message dialog: what the page wrote.
std::string dialog_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "secondary-text", &text, nullptr);
  std::string shown = text ? text : "";
  g_free(text);
  return shown;
}

// Whether the dialog lies wholly on its monitor.
::testing::AssertionResult on_screen(GtkWidget* dialog) {
  GdkWindow* gw = gtk_widget_get_window(dialog);
  GdkRectangle at{}, screen{};
  gdk_window_get_frame_extents(gw, &at);
  gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw), &screen);
  if (at.x >= screen.x && at.y >= screen.y && at.x + at.width <= screen.x + screen.width &&
      at.y + at.height <= screen.y + screen.height)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << at.width << "x" << at.height << " at " << at.x << "," << at.y << " on a screen of "
                                       << screen.width << "x" << screen.height;
}

// Closes the message dialogs that show, unanswered, and waits for the page's report of the kind.
void close_and_wait(const std::string& kind) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(all);
  if (!kind.empty()) {
    EXPECT_TRUE(wait_report(kind, 20000)) << kind;
    world->reports.erase(kind);
  }
}

// A page's question fits on the screen whatever its text: its text is cut at 1000 bytes or 12 lines, before a
// character, and takes at most that many lines however they wrap.
TEST(PageDialogs, AQuestionFitsOnTheScreenWhateverItsText) {
  const ManyQuestions many;
  webview::WebWindow* w = page_window("long-questions", "/messages");
  ASSERT_TRUE(w);
  struct Case {
    const char* text;       // JavaScript
    std::string expected;   // shown, when it is to be checked
  } cases[] = {
      {"'Regel\\n'.repeat(990)", [] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += i < 11 ? "Regel\n" : "Regel";
         return s + "…";
       }()},
      {"'\\r\\n'.repeat(500)", [] {
         std::string s;
         for (int i = 0; i < 11; ++i) s += "\r\n";
         return s + "…";
       }()},
      {"'\\u2028'.repeat(500)", [] {
         std::string s;
         for (int i = 0; i < 11; ++i) s += "\u2028";
         return s + "…";
       }()},
      {"'x'.repeat(100000)", std::string(1000, 'x') + "…"},
      {"'x' + 'é'.repeat(1000)", [] {
         std::string s = "x";
         for (int i = 0; i < 499; ++i) s += "é";
         return s + "…";
       }()},
      {"'e' + '\\u0300'.repeat(2000)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    world->desktop->eval("long-questions", fmt::format("ask('confirm', {})", c.text));
    GtkWidget* dialog = shown_dialog();
    ASSERT_TRUE(dialog);
    spin_until([] { return false; }, 300);  // laid out
    const std::string text = dialog_text(dialog);
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
    EXPECT_LE(text.size(), 1000u + std::string("…").size());
    if (!c.expected.empty()) {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_TRUE(on_screen(dialog));
    close_and_wait("confirm");
  }
}

// A question names the page that asked it where only that page can have asked, and otherwise says that it
// cannot tell: a frame of another site may have asked (WebKit does not say which frame did), and an address
// that cannot be read names no page.
TEST(PageDialogs, AQuestionSaysWhoAsksOrThatItCannotTell) {
  const ManyQuestions many;
  const std::string origin = remote("");
  webview::WebWindow* framed = page_window("framed", "/framed-asks");
  ASSERT_TRUE(framed);
  GtkWidget* dialog = shown_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)),
            "De pagina op " + origin + " of een kader van een andere site daarin vraagt:");
  close_and_wait("");
  // A document given without an address of its own (about:blank) has no origin to name.
  webview::WebWindow* unreadable = page_window("unreadable", "/messages");
  ASSERT_TRUE(unreadable);
  webkit_web_view_load_html(unreadable->view, "<!doctype html><script>setTimeout(() => alert('Hallo'), 0)</script>",
                            nullptr);
  dialog = shown_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), std::string("Een pagina waarvan het adres niet te lezen is zegt:"));
  close_and_wait("");
}

// A page that asks again and again: after three questions within the span its next ones are refused at once
// (the page sees a cancel, the log says so once), and they stay refused while it goes on asking.
TEST(PageDialogs, APageThatAsksAgainAndAgainIsRefused) {
  world->desktop->question_arm_delay = kTestArmDelay;
  ASSERT_TRUE(page_window("asks-again", "/messages"));
  LogLines log("questions are refused");
  world->desktop->eval("asks-again", "askMany(6)");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    GtkWidget* dialog = shown_dialog();
    ASSERT_TRUE(dialog);
    bool gone = false;
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer gone) { *static_cast<bool*>(gone) = true; }),
                     &gone);
    give_keyboard(dialog);
    wait_out_arm_delay();
    keys("key Tab space");
    ASSERT_TRUE(spin_until([&] { return gone; }, 10000));
  }
  auto r = wait_report("many", 20000);
  world->reports.erase("many");
  close_and_wait("");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["answers"], json::array({true, true, true, false, false, false}));
  const auto lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[kavelo] a page's message was not shown: the pages of this window asked 3 questions within 20 s; "
                      "their further questions are refused until they have asked none for 20 s (" + remote("") + ")");
  // Still asking, it is still refused.
  world->desktop->eval("asks-again", "askMany(1)");
  r = wait_report("many", 20000);
  close_and_wait("");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["answers"], json::array({false}));
  EXPECT_TRUE(log.taken().empty());
}

// A page's question holds no window: while it shows, the window takes its keys (its menu's shortcuts) and
// closes when the person closes it, the question with it.
TEST(PageDialogs, AWindowTakesKeysAndClosesWhileAPageAsks) {
  world->desktop->question_arm_delay = kTestArmDelay;
  webview::WebWindow* w = page_window("asking", "/messages");
  ASSERT_TRUE(w);
  GtkAccelGroup* group = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->gtk), group);
  bool pressed = false;
  gtk_accel_group_connect(group, GDK_KEY_j, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) -> gboolean {
                                           *static_cast<bool*>(p) = true;
                                           return TRUE;
                                         }),
                                         &pressed, nullptr));
  g_object_unref(group);
  world->desktop->eval("asking", "ask('confirm', 'Alles wissen?')");
  GtkWidget* dialog = shown_dialog();
  ASSERT_TRUE(dialog);
  bool gone = false;
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer gone) { *static_cast<bool*>(gone) = true; }), &gone);
  gdk_window_focus(gtk_widget_get_window(w->gtk), GDK_CURRENT_TIME);
  ASSERT_TRUE(spin_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(w->gtk)); }, 10000));
  keys("key ctrl+j");
  EXPECT_TRUE(spin_until([&] { return pressed; }, 10000));
  // The window manager's close, as it reaches the window.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w->gtk)));
  gdk_event_put(close);
  gdk_event_free(close);
  EXPECT_TRUE(spin_until([&] { return !world->desktop->find("asking"); }, 10000));
  EXPECT_TRUE(spin_until([&] { return gone; }, 10000));
  QuestionPlace& place = *world->desktop->shared->question_place;
  ASSERT_TRUE(spin_until([&] { return place.take(); }, 5000));
  place.give_back();
  if (!gone) close_and_wait("");
}

// Holding the pointer and taking the whole screen are left to this computer's pages: a team server's page (the
// proxy marks who served it) is refused both, and the log says so; the engine's page may.
TEST(PageDialogs, PointerLockAndFullScreenAreLeftToThisComputersPages) {
  testing::HttpServer team;
  testing::Reply page = testing::Reply::text(200, kHoldPage, "text/html");
  page.headers.emplace_back(kServedByHeader, "run-token hostile1");
  team.route("GET", "/hold", page);
  struct Case {
    std::string label, url;
    bool may;
  } cases[] = {{"hold-team", team.url("/hold"), false}, {"hold-local", remote("/hold"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogLines log("was refused: only this computer's pages");
    ASSERT_TRUE(windows().create_window(window(c.label, c.url)));
    webview::WebWindow* w = nullptr;
    ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find(c.label)) && gtk_widget_get_mapped(w->gtk); }));
    ASSERT_TRUE(spin_until([&] { return page_value(w, "document.readyState") == "\"complete\""; }));
    spin_until([] { return false; }, 200);  // painted
    // Reached only where the page's request was let through.
    int full_screen = 0;
    g_signal_connect(w->view, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer n) -> gboolean {
                       ++*static_cast<int*>(n);
                       return FALSE;
                     }),
                     &full_screen);
    world->reports.erase("pointer");
    const auto [x, y] = middle_of(GTK_WIDGET(w->view));
    pointer(fmt::format("mousemove {} {} click 1", x, y));
    auto r = wait_report("pointer", 20000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["held"], c.may);
    ASSERT_TRUE(spin_until([&] { return page_value(w, "String(window.screenAnswer)") != "\"undefined\""; }, 20000));
    EXPECT_EQ(page_value(w, "window.screenAnswer"), c.may ? "\"full\"" : "\"refused\"");
    EXPECT_EQ(full_screen, c.may ? 1 : 0);
    std::vector<std::string> lines = log.taken();
    if (c.may) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "[kavelo] a page's hold on the pointer was refused: only this computer's pages may hold it (" + team.url() + ")"}));
    }
    page_value(w, "document.exitPointerLock(), document.fullscreenElement && document.exitFullscreen(), 1");
    spin_until([] { return false; }, 500);
    gtk_widget_destroy(w->gtk);
  }
}

// A document's rights come from the answer that delivered it. A loopback page (this computer's) shows another
// origin in a frame, calls the bridge, holds the pointer and takes the screen; the same document made by that
// page at a Blob's address has none of that, though the address carries the page's origin; nor has WebKit's
// blank page. (WebKit itself keeps a page from going to a data: address.)
TEST(Rights, ADocumentThatNoServerDeliveredHasNoPagesRights) {
  const std::string other = "http://localhost:" + std::to_string(world->pages.port());
  struct Case {
    std::string how;
    bool served;
  } cases[] = {{"blob", false}, {"served", true}, {"about", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string label = "rights-" + c.how;
    LogLines log("was refused");
    webview::WebWindow* w = page_window(label, c.how == "served" ? "/rights" : "/moves");
    ASSERT_TRUE(w);
    if (c.how != "served") {
      const std::uint64_t before = w->document;
      world->desktop->eval(label, "go('" + c.how + "')");
      ASSERT_TRUE(spin_until([&] { return w->document > before && page_value(w, "document.readyState") == "\"complete\""; },
                             20000));
      spin_until([] { return false; }, 200);  // painted
    }
    EXPECT_EQ(w->served_origin.has_value(), c.served) << w->committed_url;
    EXPECT_EQ(webview::this_computers_page(*w), c.served) << w->committed_url;
    if (c.how == "about") {
      gtk_widget_destroy(w->gtk);
      continue;
    }
    // The pointer and the screen, on a click.
    int full_screen = 0;
    g_signal_connect(w->view, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer n) -> gboolean {
                       ++*static_cast<int*>(n);
                       return FALSE;
                     }),
                     &full_screen);
    const auto [x, y] = middle_of(GTK_WIDGET(w->view));
    pointer(fmt::format("mousemove {} {} click 1", x, y));
    ASSERT_TRUE(spin_until([&] { return page_value(w, "window.pointer") != "\"none\""; }, 20000));
    ASSERT_TRUE(spin_until([&] { return page_value(w, "String(window.screenAnswer)") != "\"undefined\""; }, 20000));
    EXPECT_EQ(page_value(w, "window.pointer"), c.served ? "\"held\"" : "\"refused\"");
    // Full screen is the served page's to ask for (PageDialogs.PointerLockAndFullScreenAreLeftToThisComputersPages
    // shows it taken); the document no server delivered does not even have the function.
    if (!c.served) {
      EXPECT_EQ(page_value(w, "window.screenAnswer"), "\"refused\"");
      EXPECT_EQ(page_value(w, "typeof document.documentElement.requestFullscreen"), "\"undefined\"");
      EXPECT_EQ(full_screen, 0);
    }
    // A frame of another origin, asked for once the pointer and the screen were: a page with one in it holds
    // neither. Then the bridge.
    page_value(w, "document.exitPointerLock(), document.fullscreenElement && document.exitFullscreen(), frame()");
    if (c.served) {
      EXPECT_TRUE(spin_until([&] { return page_value(w, "window.framed") != "\"nothing\""; }, 20000));
    } else {
      EXPECT_TRUE(spin_until([&] {
        for (const auto& line : log.lines)
          if (line.find("a frame of " + other) != std::string::npos) return true;
        return false;
      }, 20000));
      spin_until([] { return false; }, 500);
      EXPECT_EQ(page_value(w, "window.framed"), "\"nothing\"");
    }
    ASSERT_TRUE(spin_until([&] { return page_value(w, "window.bridgeAnswer") != "\"none\""; }, 20000));
    EXPECT_EQ(page_value(w, "window.bridgeAnswer"), c.served ? "\"answered\"" : "\"Command echo not allowed by ACL\"");
    // The refusals name the page as the person reads its address: a Blob's by the origin that made it.
    std::vector<std::string> expected;
    if (!c.served)
      expected = {"[kavelo] a page's hold on the pointer was refused: only this computer's pages may hold it (" +
                      webview::readable_origin(w->committed_url).value_or("a page whose address cannot be read") + ")",
                  fmt::format("[kavelo] web views: a frame of {} in window {} was refused: a page shows no other origin's "
                              "document in a frame (a document no server delivered)", other, label)};
    EXPECT_EQ(log.taken(), expected);
    spin_until([] { return false; }, 500);
    gtk_widget_destroy(w->gtk);
  }
}

// Only the program brings its own pages into a window, or one of them another: every other page's way there is
// refused before anything of them is served, and the window keeps its page.
TEST(Navigation, NoPageButTheProgramsOwnReachesTheProgramsOwnPages) {
  testing::HttpServer site;
  testing::Reply moved;
  moved.status = 302;
  moved.headers.emplace_back("Location", "kavelo-app://localhost/own.html?redirect");
  site.route("GET", "/moved", moved);
  const auto served = [] { return std::ranges::count(world->assets_served, std::string("/own.html")); };
  for (const std::string how : {"location", "link", "form", "frame", "redirect", "history"}) {
    SCOPED_TRACE(how);
    const std::string label = "to-own-" + how;
    if (how == "history") {
      ASSERT_TRUE(windows().create_window(window(label, "kavelo-app://localhost/own.html?start")));
      ASSERT_TRUE(spin_until([&] { return windows().current_url(label) == "kavelo-app://localhost/own.html?start"; }));
      windows().navigate(label, remote("/to-own"));
    } else {
      ASSERT_TRUE(windows().create_window(window(label, remote("/to-own"))));
    }
    webview::WebWindow* w = nullptr;
    ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find(label)) && windows().current_url(label) == remote("/to-own"); }));
    ASSERT_TRUE(spin_until([&] { return page_value(w, "document.readyState") == "\"complete\""; }));
    LogLines log("a page's way to the program's own page");
    const auto before = served();
    world->desktop->eval(label, fmt::format("go('{}', '{}')", how, site.url("/moved")));
    ASSERT_TRUE(spin_until([&] { return !log.lines.empty(); }, 20000));
    spin_until([] { return false; }, 500);
    EXPECT_EQ(served(), before);
    EXPECT_EQ(windows().current_url(label), remote("/to-own"));
    EXPECT_EQ(log.taken()[0], fmt::format("[kavelo] a page's way to the program's own page kavelo-app://localhost/own.html"
                                          "?{} in window {} was refused: only the program brings its own pages ({})",
                                          how == "form" ? "" : how == "history" ? "start" : how, label, remote("")));
    gtk_widget_destroy(w->gtk);
  }
  // A redirect that one of its own pages asked for comes from the site that answered: it brings none of them.
  {
    ASSERT_TRUE(windows().create_window(window("own-redirected", "kavelo-app://localhost/own.html?start")));
    ASSERT_TRUE(spin_until([&] { return windows().current_url("own-redirected") == "kavelo-app://localhost/own.html?start"; }));
    webview::WebWindow* w = world->desktop->find("own-redirected");
    ASSERT_TRUE(w);
    ASSERT_TRUE(spin_until([&] { return page_value(w, "document.readyState") == "\"complete\""; }));
    LogLines log("a page's way to the program's own page");
    const auto before = served();
    world->desktop->eval("own-redirected", fmt::format("location = '{}'", site.url("/moved")));
    ASSERT_TRUE(spin_until([&] { return !log.lines.empty(); }, 20000));
    spin_until([] { return false; }, 500);
    EXPECT_EQ(served(), before);
    EXPECT_EQ(windows().current_url("own-redirected"), "kavelo-app://localhost/own.html?start");
    EXPECT_EQ(log.taken(), std::vector<std::string>{"[kavelo] a page's way to the program's own page kavelo-app://"
                                                    "localhost/own.html?redirect in window own-redirected was refused: "
                                                    "only the program brings its own pages (kavelo-app://localhost)"});
    gtk_widget_destroy(w->gtk);
  }
  // One of its own pages goes on to another.
  ASSERT_TRUE(windows().create_window(window("own-to-own", "kavelo-app://localhost/own.html?start")));
  ASSERT_TRUE(spin_until([&] { return windows().current_url("own-to-own") == "kavelo-app://localhost/own.html?start"; }));
  world->desktop->eval("own-to-own", "location = 'kavelo-app://localhost/own.html?next'");
  EXPECT_TRUE(spin_until([&] { return windows().current_url("own-to-own") == "kavelo-app://localhost/own.html?next"; }, 20000));
  gtk_widget_destroy(world->desktop->find("own-to-own")->gtk);
}

// What a page makes the program log takes a bounded share of the log: past it the page's lines are counted, and
// the count is written when the window leaves the page's origin; another window's page still has its own share.
TEST(PageLog, APagesLinesTakeABoundedShareAndTheRestIsCounted) {
  LogLines log("[kavelo] ");
  webview::WebWindow* w = page_window("prints", "/prints");
  ASSERT_TRUE(w);
  constexpr int kPrints = 3000;
  EXPECT_EQ(page_value(w, fmt::format("prints({}), 1", kPrints)), "1");
  // Away to another origin (localhost for 127.0.0.1), then closed: the counts are written.
  const std::string elsewhere = "http://localhost:" + std::to_string(world->pages.port()) + "/page";
  windows().navigate("prints", elsewhere);
  ASSERT_TRUE(spin_until([&] { return windows().current_url("prints") == elsewhere; }, 20000));
  gtk_widget_destroy(w->gtk);
  webview::WebWindow* other = page_window("prints-other", "/prints");
  ASSERT_TRUE(other);
  EXPECT_EQ(page_value(other, "prints(1), 1"), "1");
  const std::string refused = "[kavelo] a page's print dialog was refused: the program prints nothing for pages (" + remote("") + ")";
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(log.m);
    return std::ranges::count_if(log.lines, [&](const std::string& l) { return l.find("prints-other") != std::string::npos || l == refused; }) > 0 &&
           std::ranges::count_if(log.lines, [](const std::string& l) { return l.find("were left out") != std::string::npos; }) > 0;
  }, 20000));
  spin_until([] { return false; }, 500);
  gtk_widget_destroy(other->gtk);
  spin_until([] { return false; }, 500);
  std::size_t written = 0, bytes = 0, left_out = 0, notices = 0;
  for (const std::string& line : log.taken()) {
    if (line == refused) {
      ++written;
      bytes += line.size() + 1;
    }
    if (line.starts_with("[kavelo] window prints: the pages of " + remote("") + " have written 64 KiB to the log")) ++notices;
    const std::string counted = "[kavelo] window prints: ";
    if (line.starts_with(counted) && line.ends_with(" further lines of the pages of " + remote("") + " were left out of the log"))
      left_out += std::stoul(line.substr(counted.size()));
  }
  // The other window's one line is among the written.
  EXPECT_EQ(written + left_out, std::size_t{kPrints} + 1);
  EXPECT_LE(bytes, webview::kPageLogBytes + 200);
  EXPECT_GT(left_out, std::size_t{kPrints} / 2);
  EXPECT_EQ(notices, 1u);
}

// The line that counts what was left out is one of the page's own and takes its share: a window that moves
// between two origins whose shares are used up writes no count at each move, and the counts, written as the
// window closes, account for every line.
TEST(PageLog, MovesBetweenOriginsWhoseSharesAreUsedUpWriteNoCountEachTime) {
  webview::WebWindow* w = page_window("moves", "/prints");
  ASSERT_TRUE(w);
  const std::string there[] = {remote("/prints"), "http://localhost:" + std::to_string(world->pages.port()) + "/prints"};
  const std::string origins[] = {remote(""), "http://localhost:" + std::to_string(world->pages.port())};
  constexpr int kPrints = 1500, kMoves = 8, kEachMove = 5;
  LogLines log("[kavelo] ");
  EXPECT_EQ(page_value(w, fmt::format("prints({}), 1", kPrints)), "1");
  for (int move = 1; move <= kMoves; ++move) {
    windows().navigate("moves", there[move % 2]);
    ASSERT_TRUE(spin_until([&] { return windows().current_url("moves") == there[move % 2]; }, 20000));
    ASSERT_TRUE(spin_until([&] { return page_value(w, "document.readyState") == "\"complete\""; }));
    EXPECT_EQ(page_value(w, fmt::format("prints({}), 1", move == 1 ? kPrints : kEachMove)), "1");
  }
  spin_until([] { return false; }, 500);
  std::vector<std::string> moving = log.taken();
  const auto counts = [](const std::vector<std::string>& lines) {
    return std::ranges::count_if(lines, [](const std::string& l) { return l.find("were left out") != std::string::npos; });
  };
  EXPECT_EQ(counts(moving), 0) << "a count was written as the window moved between origins whose shares are used up";
  gtk_widget_destroy(w->gtk);
  spin_until([] { return false; }, 500);
  std::vector<std::string> lines = moving;
  for (std::string& line : log.taken()) lines.push_back(std::move(line));
  std::size_t written = 0, left_out = 0;
  std::set<std::string> counted_origins;
  for (const std::string& line : lines) {
    for (const std::string& origin : origins) {
      if (line == "[kavelo] a page's print dialog was refused: the program prints nothing for pages (" + origin + ")") ++written;
      const std::string counted = "[kavelo] window moves: ";
      if (line.starts_with(counted) && line.ends_with(" further lines of the pages of " + origin + " were left out of the log")) {
        left_out += std::stoul(line.substr(counted.size()));
        counted_origins.insert(origin);
      }
    }
  }
  EXPECT_EQ(counts(lines), 2);
  EXPECT_EQ(counted_origins.size(), 2u);
  EXPECT_EQ(written + left_out, std::size_t{2 * kPrints + (kMoves - 1) * kEachMove});
}

// A page past its memory is stopped (its web process ended) and its window says so in its place; the program
// and its other windows go on. What the page's SharedWorker holds is the page's: the worker runs in the page's
// own web process, under the same bound.
TEST(PageMemory, APagePastItsMemoryIsStoppedAndTheWindowSaysSo) {
  for (const std::string path : {"/hog", "/shared-worker"}) {
    SCOPED_TRACE(path);
    const std::string label = path.substr(1);
    LogLines log("of memory and was stopped");
    webview::WebWindow* w = page_window(label, path);
    ASSERT_TRUE(w);
    world->desktop->eval(label, fmt::format("hog({})", 3 * kTestPageMemoryMib));
    ASSERT_TRUE(spin_until([&] { return !log.lines.empty(); }, 60000));
    EXPECT_EQ(log.taken(), std::vector<std::string>{fmt::format("[kavelo] window {}: the page of {} used more than {} MiB "
                                                                "of memory and was stopped", label, remote(""), kTestPageMemoryMib)});
    const std::string notice = fmt::format("\"De pagina op {} gebruikte meer dan {} MiB geheugen en is gestopt. Kavelo "
                                           "werkt verder.\"", remote(""), kTestPageMemoryMib);
    EXPECT_TRUE(spin_until([&] {
      return page_value(w, "document.getElementById('stopped') ? document.getElementById('stopped').textContent : ''") == notice;
    }, 20000));
    EXPECT_EQ(windows().current_url(label), "about:blank");
    webview::WebWindow* next = page_window("after-" + label, "/messages");
    ASSERT_TRUE(next);
    EXPECT_EQ(page_value(next, "typeof window.ask"), "\"function\"");
    gtk_widget_destroy(w->gtk);
    gtk_widget_destroy(next->gtk);
  }
}

// A page's Blobs are held by the network process, which has the same memory bound: past it the process ends,
// the page is stopped and its window says so; the program goes on.
TEST(PageMemory, APagesBlobsPastTheNetworkProcesssMemoryStopThePageAndTheWindowSaysSo) {
  LogLines log("memory");
  webview::WebWindow* w = page_window("blobs", "/blobs");
  ASSERT_TRUE(w);
  world->desktop->eval("blobs", fmt::format("blobs({})", 3 * kTestPageMemoryMib));
  const std::string page_stopped = fmt::format("[kavelo] window blobs: the page of {} used more than {} MiB of memory and was stopped",
                                               remote(""), kTestPageMemoryMib);
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(log.m);
    return std::ranges::find(log.lines, page_stopped) != log.lines.end();
  }, 120000)) << "the page was not stopped for the Blobs its network process held";
  const auto lines = log.taken();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("[kavelo] web views: the network process held ") &&
           l.ends_with(fmt::format(" MiB or more of memory for the pages, past its bound of {} MiB, and was ended; the pages "
                                   "from elsewhere are stopped", kTestPageMemoryMib));
  }));
  const std::string notice = fmt::format("\"De pagina op {} gebruikte meer dan {} MiB geheugen en is gestopt. Kavelo werkt "
                                         "verder.\"", remote(""), kTestPageMemoryMib);
  EXPECT_TRUE(spin_until([&] {
    return page_value(w, "document.getElementById('stopped') ? document.getElementById('stopped').textContent : ''") == notice;
  }, 20000));
  webview::WebWindow* next = page_window("after-blobs", "/messages");
  ASSERT_TRUE(next);
  EXPECT_EQ(page_value(next, "typeof window.ask"), "\"function\"");
  gtk_widget_destroy(w->gtk);
  gtk_widget_destroy(next->gtk);
}

// No page of the program saves files: a download that a page starts (a Blob, a data address, a link with
// `download`) is cancelled before anything is written, and the log says so.
TEST(Downloads, APagesDownloadIsCancelledBeforeItWritesAnything) {
  std::mutex m;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    if (line.find("download") != std::string_view::npos) lines.emplace_back(line);
  });
  ASSERT_TRUE(windows().create_window(window("downloads", remote("/download"))));
  const bool all_three = spin_until([&] {
    std::lock_guard lock(m);
    return lines.size() >= 3;
  }, 20000);
  spin_until([] { return false; }, 500);
  set_log_sink({});
  EXPECT_TRUE(all_three);
  const std::string origin = remote("");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[kavelo] a page's download was refused: the program saves no files for pages (blob:)",
                       "[kavelo] a page's download was refused: the program saves no files for pages (data:)",
                       "[kavelo] a page's download was refused: the program saves no files for pages (" + origin + ")"}));
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::getenv("HOME")))
    if (e.path().filename().string().starts_with("fill")) written.push_back(e.path().string());
  EXPECT_EQ(written, std::vector<std::string>{});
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

// A left click with the given modifier keys held, given to the web view as the toolkit gives a person's
// click, on the element's middle.
void click(webview::WebWindow* w, const std::string& id, GdkModifierType mods) {
  const json box = json::parse(page_value(
      w, "(() => { const r = document.getElementById('" + id + "').getBoundingClientRect(); "
         "return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()"));
  GtkWidget* view = GTK_WIDGET(w->view);
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(target));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = box["x"].get<double>();
    e->button.y = box["y"].get<double>();
    e->button.state = mods;
    e->button.button = 1;
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

TEST(Windows, FixingTheSizeRightAfterAResizeKeepsTheAskedSize) {
  // As the setup pages are opened for an update: a resize, then at once a fixed size, before the window
  // manager has answered the resize.
  ASSERT_TRUE(windows().create_window(window("sized", "kavelo-app://localhost/call.html")));
  webview::WebWindow* w = nullptr;
  auto size_is = [&](int width, int height) {
    int ww = 0, wh = 0;
    gtk_window_get_size(GTK_WINDOW(w->gtk), &ww, &wh);
    return gtk_widget_get_mapped(w->gtk) && ww == width && wh == height;
  };
  ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find("sized")) && size_is(400, 300); }));
  auto fixed_at = [&](int width, int height) {
    return size_is(width, height) && !gtk_window_get_resizable(GTK_WINDOW(w->gtk));
  };
  // Moves the window by a pixel and waits until GTK has the X server's answer to that: the server answers
  // requests in order and GTK takes its events in order, so every change asked for before has arrived.
  auto settle = [&] {
    struct Seen {
      int x = -1;
    } seen;
    auto on_configure = +[](GtkWidget*, GdkEventConfigure* e, gpointer out) -> gboolean {
      static_cast<Seen*>(out)->x = e->x;
      return FALSE;
    };
    const gulong id = g_signal_connect(w->gtk, "configure-event", G_CALLBACK(on_configure), &seen);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->gtk), &x, &y);
    const int to = x + (x % 2 == 0 ? 1 : -1);
    gtk_window_move(GTK_WINDOW(w->gtk), to, y);
    EXPECT_TRUE(spin_until([&] { return seen.x == to; })) << "the move to " << to << " never came back";
    g_signal_handler_disconnect(w->gtk, id);
  };
  windows().set_size("sized", 320, 240);
  windows().set_resizable("sized", false);
  EXPECT_TRUE(spin_until([&] { return fixed_at(320, 240); }));
  settle();
  EXPECT_TRUE(fixed_at(320, 240));
  // A fixed window takes a smaller size too, and stays fixed.
  windows().set_size("sized", 300, 200);
  EXPECT_TRUE(spin_until([&] { return fixed_at(300, 200); }));
  // Asking a fixed window for the size it has (the setup pages opened for an update a second time) leaves it
  // fixed at that size.
  windows().set_size("sized", 300, 200);
  windows().set_resizable("sized", false);
  settle();
  EXPECT_TRUE(fixed_at(300, 200));
  windows().hide("sized");
}

TEST(Renderer, OnlyARasteriserThatDrawsOnTheCpuCountsAsSoftware) {
  struct Case {
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.7, 256 bits) (MESA_LLVMPIPE))", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true},
      {"Apple Software Renderer", true},
      // GPUs, some of which name the compiler their driver is built with.
      {"AMD Radeon RX 6800 XT (navi21, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3080/PCIe/SSE2", false},
      {"D3D12 (NVIDIA GeForce RTX 3060)", false},
      {"virgl (Mesa Intel(R) Xe Graphics (TGL GT2))", false},
      {"Apple M1", false},
      // Unknown or unreadable: the GPU path stays, as on a machine whose renderer is not known.
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(webview::software_gl_renderer(c.renderer), c.software) << c.renderer;
}

// The virtual X server has no GPU: its GL is Mesa's software rasteriser, so the windows' pages paint on the CPU.
TEST(Renderer, OnTheVirtualDisplaysSoftwareRendererPagesPaintWithoutGpuCompositing) {
  EXPECT_TRUE(webview::software_gl_renderer(webview::display_gl_renderer())) << webview::display_gl_renderer();
  ASSERT_TRUE(windows().create_window(window("painted", "kavelo-app://localhost/call.html")));
  webview::WebWindow* w = world->desktop->find("painted");
  ASSERT_TRUE(w);
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(w->view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  windows().hide("painted");
}

TEST(Links, AClickForAnotherWindowGoesToTheSystemHandlerAndLeavesThePage) {
  struct Case {
    std::string link;
    GdkModifierType mods;
    bool elsewhere;  // handed to the system's handler, the window keeps its page
  };
  const std::vector<Case> cases = {
      {"here", GdkModifierType(0), false},
      {"here", GDK_CONTROL_MASK, true},
      {"here", GDK_SHIFT_MASK, true},
      {"here", GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), true},
      {"blank", GdkModifierType(0), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " with modifiers " + std::to_string(c.mods));
    auto fake = std::make_shared<testing::FakeRunner>();
    testing::ScopedRunner scoped(fake);
    const std::string label = "links" + std::to_string(n++);
    ASSERT_TRUE(windows().create_window(window(label, remote("/links"))));
    webview::WebWindow* w = nullptr;
    ASSERT_TRUE(spin_until([&] { return (w = world->desktop->find(label)) && windows().current_url(label); }));
    ASSERT_TRUE(spin_until([&] { return page_value(w, "document.readyState") == "\"complete\""; }));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->view)); }));
    click(w, c.link, c.mods);
    const std::string target = remote("/page?" + c.link);
    if (c.elsewhere) {
      ASSERT_TRUE(spin_until([&] { return !fake->calls().empty(); }));
      EXPECT_EQ(fake->calls()[0].joined(), "xdg-open " + target);
      EXPECT_EQ(windows().current_url(label), remote("/links"));
      EXPECT_EQ(page_value(w, "location.href"), "\"" + remote("/links") + "\"");
    } else {
      ASSERT_TRUE(spin_until([&] { return windows().current_url(label) == target; }));
      EXPECT_TRUE(fake->calls().empty());
    }
  }
}

// Saves what the window's web view shows as a PNG in the artefact folder.
bool snapshot(const std::string& label, const std::string& file) {
  return testing::save_snapshot(world->desktop->find(label)->view, std::string(KAVELO_GUI_ARTEFACTS) + "/" + file);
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
  // The page loads its fonts and measures them first; a busy machine can take a while.
  auto r = wait_report("boot-fonts", 120000);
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

TEST(Menu, DutchItemsWithAcceleratorsRunTheirScriptsInWindowMain) {
  const AppHandle app = world->app->handle();
  if (!windows().has_window("main")) {
    ASSERT_TRUE(windows().create_window(window("main", "kavelo-app://localhost/main.html")));
    ASSERT_TRUE(wait_report("listening"));
  }
  windows().set_menu_event_handler([app](const std::string& id) { on_menu_event(app, id); });
  ASSERT_TRUE(apply_app_menu(app, MenuLanguage::Dutch, false));
  webview::WebWindow* w = world->desktop->find("main");
  GtkWidget* item = testing::find_named(w->menubar, "new-chat");
  ASSERT_TRUE(item);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), "Nieuwe chat");
  for (guint key : {GDK_KEY_n, GDK_KEY_k, GDK_KEY_comma, GDK_KEY_1, GDK_KEY_5}) {
    guint n = 0;
    gtk_accel_group_query(w->accel, key, GDK_CONTROL_MASK, &n);
    EXPECT_EQ(n, 1u) << gdk_keyval_name(key);
  }
  GtkWidget* models = testing::find_named(w->menubar, "go-models");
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
  return kavelo::testing::run_window_tests(argc, argv, kavelo::start_world);
}
