// The page bridge. Pages get `window.__KAVELO_BRIDGE__` before their own scripts; its calls travel as DOM events
// to a relay in an isolated script world, the only world that can see the script message handler. The relay
// runs in the top frame only and stamps each call with its own document's address, so a call is judged by
// the page that made it: it must come from the origin that the window has committed, else it is refused.
#include <fmt/format.h>

#include "platform/json_limits.hpp"
#include "platform/log.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

// Page world, document start, top frame only. The page's own scripts cannot reach the handler; everything
// they can do here they could do by sending the same DOM events themselves.
constexpr const char* kPageScript = R"js((() => {
  'use strict';
  if (window.__KAVELO_BRIDGE__) return;
  const LOADED = new Set(__PLUGINS__);
  const doc = document;
  const on = EventTarget.prototype.addEventListener;
  const send = EventTarget.prototype.dispatchEvent;
  const CE = CustomEvent, parse = JSON.parse, stringify = JSON.stringify;
  const pending = new Map();
  let seq = 0;
  on.call(doc, 'kavelo-ipc-response', (ev) => {
    let r;
    try { r = parse(ev.detail); } catch { return; }
    const p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(r.error);
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      try { text = stringify(args === undefined || args === null ? {} : args); } catch (e) { reject(String(e)); return; }
      const id = ++seq;
      pending.set(id, { resolve, reject });
      send.call(doc, new CE('kavelo-ipc-request', { detail: stringify({ id, cmd: String(cmd), args: text }) }));
    });
  }
  const handlers = new Map();
  let handlerSeq = 0;
  on.call(doc, 'kavelo-ipc-event', (ev) => {
    let e;
    try { e = parse(ev.detail); } catch { return; }
    const hs = e && handlers.get(e.event);
    if (!hs) return;
    for (const [id, fn] of [...hs]) {
      try { fn({ event: e.event, id, payload: e.payload }); } catch (err) { console.error(err); }
    }
  });
  async function listen(event, handler) {
    const name = String(event);
    let hs = handlers.get(name);
    const first = !hs;
    if (first) { hs = new Map(); handlers.set(name, hs); }
    const id = ++handlerSeq;
    hs.set(id, handler);
    if (first) {
      try { await invoke('plugin:event|listen', { event: name }); } catch (e) {
        hs.delete(id);
        if (!hs.size) handlers.delete(name);
        throw e;
      }
    }
    return () => {
      const cur = handlers.get(name);
      if (!cur || !cur.delete(id) || cur.size) return;
      handlers.delete(name);
      invoke('plugin:event|unlisten', { event: name }).catch(() => {});
    };
  }
  async function once(event, handler) {
    const un = await listen(event, (e) => { un(); handler(e); });
    return un;
  }
  const call = (plugin) => (cmd, args) => invoke(`plugin:${plugin}|${cmd}`, args);
  const api = {
    core: { invoke },
    event: { listen, once },
    app: { getName: () => call('app')('name'), getVersion: () => call('app')('version') },
    window: {
      startDragging: () => call('window')('start_dragging'),
      toggleMaximize: () => call('window')('toggle_maximize'),
      minimize: () => call('window')('minimize'),
      close: () => call('window')('close'),
      setFullscreen: (on) => call('window')('set_fullscreen', { value: !!on }),
    },
  };
  if (LOADED.has('deep-link')) api.deepLink = {
    getCurrent: () => call('deep-link')('get_current'),
    onOpenUrl: (fn) => listen('deep-link://new-url', (e) => fn(e.payload)),
  };
  if (LOADED.has('opener')) api.opener = { openUrl: (url) => call('opener')('open_url', { url: String(url) }) };
  if (LOADED.has('dialog')) api.dialog = {
    open: (options) => call('dialog')('open', { options: options || {} }),
    message: (message, options) => call('dialog')('message', { message: String(message), options: options || {} }),
    ask: (message, options) => call('dialog')('ask', { message: String(message), options: options || {} }),
    confirm: (message, options) => call('dialog')('confirm', { message: String(message), options: options || {} }),
  };
  if (LOADED.has('process')) api.process = {
    exit: (code) => call('process')('exit', { code: code | 0 }),
    relaunch: () => call('process')('restart'),
  };
  if (LOADED.has('updater')) api.updater = { check: () => call('updater')('check') };
  if (LOADED.has('global-shortcut')) api.globalShortcut = {
    register: (shortcut) => call('global-shortcut')('register', { shortcut: String(shortcut) }),
    unregister: (shortcut) => call('global-shortcut')('unregister', { shortcut: String(shortcut) }),
    isRegistered: (shortcut) => call('global-shortcut')('is_registered', { shortcut: String(shortcut) }),
  };
  const freeze = (o) => { for (const v of Object.values(o)) if (v && typeof v === 'object') freeze(v); return Object.freeze(o); };
  Object.defineProperty(window, '__KAVELO_BRIDGE__', { value: freeze(api), enumerable: false, configurable: false, writable: false });
  // Elements marked as drag regions move the window; a double click toggles maximising.
  on.call(doc, 'mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-kavelo-drag-region]')) return;
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize').catch(() => {});
    else invoke('plugin:window|start_dragging').catch(() => {});
  }, true);
})();
)js";

// Isolated world, document start, top frame only.
constexpr const char* kRelayScript = R"js((() => {
  'use strict';
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.kavelo;
  document.addEventListener('kavelo-ipc-request', async (ev) => {
    let req;
    try { req = JSON.parse(ev.detail); } catch { return; }
    if (!req || typeof req !== 'object') return;
    let res;
    const size = String(req.cmd).length + String(req.args).length;
    try {
      // Each UTF-16 unit is at least one byte: a call this long is over the bound before it is copied out.
      if (size > __MAX_BYTES__) res = { ok: false, error: `arguments of command ${String(req.cmd)} refused: larger than __MAX_BYTES__ bytes` };
      else res = await handler.postMessage({ cmd: String(req.cmd), args: String(req.args), url: String(document.URL) });
    } catch (e) {
      res = { ok: false, error: String(e && e.message || e) };
    }
    document.dispatchEvent(new CustomEvent('kavelo-ipc-response', { detail: JSON.stringify({ ...res, id: req.id }) }));
  });
})();
)js";

std::string js_string(const std::string& s) {
  // A JSON string is a JavaScript string literal; the dump escapes control characters and keeps UTF-8.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string property(JSCValue* obj, const char* name) {
  if (!obj || !jsc_value_is_object(obj)) return {};
  JSCValue* p = jsc_value_object_get_property(obj, name);
  std::string r;
  if (p && jsc_value_is_string(p)) {
    char* s = jsc_value_to_string(p);
    r = s ? s : "";
    g_free(s);
  }
  if (p) g_object_unref(p);
  return r;
}

void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

// Answers one page call exactly once, on the main thread, whichever thread settles it.
class Reply : public std::enable_shared_from_this<Reply> {
 public:
  Reply(Desktop& d, WebKitScriptMessageReply* r, JSCContext* c)
      : d_(d), reply_(webkit_script_message_reply_ref(r)), ctx_(JSC_CONTEXT(g_object_ref(c))) {}
  ~Reply() {
    // Dropped without an answer: the page's promise must not hang. WebKit objects are touched on the main
    // thread only, wherever the last owner let go.
    auto done = [reply = reply_, ctx = ctx_] {
      if (reply) {
        JSCValue* v = jsc_value_new_from_json(ctx, R"({"ok":false,"error":"command dropped without an answer"})");
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
      }
      g_object_unref(ctx);
    };
    if (d_.is_main_thread()) done();
    else d_.post(done);
  }
  void settle(std::expected<nlohmann::ordered_json, nlohmann::ordered_json> result) {
    nlohmann::ordered_json envelope = result ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                     : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
    if (d_.is_main_thread()) return finish(envelope);
    d_.post([self = shared_from_this(), envelope = std::move(envelope)] { self->finish(envelope); });
  }

 private:
  void finish(const nlohmann::ordered_json& envelope) {
    if (!reply_) return;
    const std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(ctx_, text.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }
  Desktop& d_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

}  // namespace

void Desktop::attach_bridge(WebWindow& w, const std::string& initialization_script) {
  nlohmann::json loaded = nlohmann::json::array();
  if (plugins.deep_link) loaded.push_back("deep-link");
  if (plugins.dialog) loaded.push_back("dialog");
  if (plugins.global_shortcut) loaded.push_back("global-shortcut");
  if (plugins.opener) loaded.push_back("opener");
  if (plugins.process) loaded.push_back("process");
  if (plugins.updater) loaded.push_back("updater");
  std::string page = kPageScript;
  page.replace(page.find("__PLUGINS__"), std::string_view("__PLUGINS__").size(), loaded.dump());
  add_script(w.ucm, page, nullptr);
  if (!initialization_script.empty()) add_script(w.ucm, initialization_script, nullptr);
  std::string relay = kRelayScript;
  for (auto at = relay.find("__MAX_BYTES__"); at != std::string::npos; at = relay.find("__MAX_BYTES__", at))
    relay.replace(at, std::string_view("__MAX_BYTES__").size(), std::to_string(kJsonMaxBytes));
  add_script(w.ucm, relay, kBridgeWorld);

  g_signal_connect(w.ucm, fmt::format("script-message-with-reply-received::{}", kBridgeHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* w = static_cast<WebWindow*>(data);
                     auto* self = static_cast<Desktop*>(g_object_get_data(G_OBJECT(w->gtk), "kavelo-desktop"));
                     self->on_page_message(*w, value, reply);
                     return TRUE;
                   }),
                   &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm, kBridgeHandler, kBridgeWorld);
}

void Desktop::on_committed(WebWindow& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  w.committed_url = uri ? uri : "";
  // A new document listens for nothing until it asks.
  w.listened.clear();
  std::lock_guard lock(registry_m_);
  registry_[w.label] = w.committed_url;
}

void Desktop::deliver_event(WebWindow& w, const std::string& /*event*/, const std::string& detail_json) {
  const std::string script =
      "document.dispatchEvent(new CustomEvent('kavelo-ipc-event', { detail: " + js_string(detail_json) + " }));";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Desktop::on_page_message(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<Reply>(*this, raw_reply, jsc_value_get_context(message));
  const std::string command = property(message, "cmd");
  const std::string args_text = property(message, "args");
  const std::string sender_url = property(message, "url");

  // The call belongs to the document that sent it. While a navigation is under way the window's committed
  // address may already be another page's (or still the old one's): such a call is refused, never judged
  // with the rights of the other page.
  if (w.committed_url.empty() || url_origin(sender_url) != url_origin(w.committed_url)) {
    reply->settle(std::unexpected(nlohmann::ordered_json(refusal_text(command))));
    return;
  }
  // Bounded before parsing: a deeply nested value would exhaust the stack wherever it is later copied or
  // printed, and a huge one the memory.
  if (auto why = json_bounds_violation(args_text)) {
    reply->settle(std::unexpected(nlohmann::ordered_json(fmt::format("arguments of command {} refused: {}", command, *why))));
    return;
  }
  nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    reply->settle(std::unexpected(nlohmann::ordered_json(fmt::format("invalid args for command {}", command))));
    return;
  }

  if (command.starts_with("plugin:")) {
    if (!permission_hook || !permission_hook(command, w.label, w.committed_url)) {
      reply->settle(std::unexpected(nlohmann::ordered_json(refusal_text(command))));
      return;
    }
    const std::string label = w.label;
    auto ok = [&](nlohmann::ordered_json v = nullptr) { reply->settle(std::move(v)); };
    if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
      const auto it = args.find("event");
      if (it == args.end() || !it->is_string()) {
        reply->settle(std::unexpected(nlohmann::ordered_json(fmt::format("invalid args `event` for command {}", command))));
        return;
      }
      if (command == "plugin:event|listen") w.listened.insert(*it);
      else w.listened.erase(*it);
      return ok();
    }
    if (command == "plugin:app|name") return ok(context.identity.product_name);
    if (command == "plugin:app|version") return ok(context.identity.version);
    if (command == "plugin:deep-link|get_current") return ok(current_deep_links());
    if (command == "plugin:window|start_dragging") {
      if (w.press_button == 1)
        gtk_window_begin_move_drag(GTK_WINDOW(w.gtk), w.press_button, static_cast<int>(w.press_x),
                                   static_cast<int>(w.press_y), w.press_time);
      return ok();
    }
    if (command == "plugin:window|toggle_maximize" || command == "plugin:window|internal_toggle_maximize") {
      if (w.maximizable) {
        if (gtk_window_is_maximized(GTK_WINDOW(w.gtk))) gtk_window_unmaximize(GTK_WINDOW(w.gtk));
        else gtk_window_maximize(GTK_WINDOW(w.gtk));
      }
      return ok();
    }
    if (command == "plugin:window|minimize") {
      gtk_window_iconify(GTK_WINDOW(w.gtk));
      return ok();
    }
    if (command == "plugin:window|close") {
      gtk_window_close(GTK_WINDOW(w.gtk));
      return ok();
    }
    if (command == "plugin:window|set_fullscreen") {
      // Read by hand: a value of another type would throw out of this GTK callback and end the program.
      const auto it = args.find("value");
      if (it != args.end() && !it->is_boolean()) {
        reply->settle(std::unexpected(nlohmann::ordered_json(fmt::format("invalid args `value` for command {}", command))));
        return;
      }
      set_fullscreen(label, it != args.end() && it->get<bool>());
      return ok();
    }
    reply->settle(std::unexpected(nlohmann::ordered_json(fmt::format("Command {} not found", command))));
    return;
  }

  if (!command_hook) {
    reply->settle(std::unexpected(nlohmann::ordered_json(fmt::format("Command {} not found", command))));
    return;
  }
  Invocation inv;
  inv.window_label = w.label;
  inv.page_url = w.committed_url;
  inv.command = command;
  inv.args = std::move(args);
  inv.respond = [reply](std::expected<nlohmann::ordered_json, nlohmann::ordered_json> result) { reply->settle(std::move(result)); };
  command_hook(handle(), std::move(inv));
}

}  // namespace kavelo::webview
