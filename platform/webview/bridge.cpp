// The page bridge. Pages get `window.__KAVELO_BRIDGE__` before their own scripts; its calls travel as DOM events
// to a relay in an isolated script world, the only world that can see the script message handler. The relay
// runs in the top frame only and stamps each call with its own document's address, so a call is judged by
// the page that made it: it must come from the origin that the window has committed, else it is refused.
#include <fmt/format.h>

#include "platform/json_limits.hpp"
#include "platform/log.hpp"
#include "platform/webview/plugins.hpp"

namespace kavelo::webview {
namespace {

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
      // The answer comes as JSON text: an object handed across as a value loses the order of its members.
      else res = JSON.parse(await handler.postMessage({ cmd: String(req.cmd), args: String(req.args), url: String(document.URL) }));
    } catch (e) {
      res = { ok: false, error: String(e && e.message || e) };
    }
    document.dispatchEvent(new CustomEvent('kavelo-ipc-response', { detail: JSON.stringify({ ...res, id: req.id }) }));
  });
})();
)js";

// A page's console output goes to the log through the bridge's world, not the engine's own console
// printing, which writes a page's text as it is: a message holding a line break would write lines of its
// own into the log. Page world, document start, top frame only; each message is cut in the page already.
constexpr const char* kConsoleScript = R"js((() => {
  'use strict';
  if (window.top !== window) return;
  const text = (v) => {
    if (typeof v === 'string') return v;
    if (v instanceof Error) return String(v.stack || v);
    try { const j = JSON.stringify(v); return j === undefined ? String(v) : j; } catch { return String(v); }
  };
  const send = (level, args) => {
    let message = '';
    for (const a of args) {
      if (message.length >= __MAX_CHARS__) break;
      message += (message ? ' ' : '') + text(a);
    }
    document.dispatchEvent(new CustomEvent('kavelo-console', { detail: JSON.stringify([level, message.slice(0, __MAX_CHARS__)]) }));
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const own = console[level];
    console[level] = function (...args) { send(level, args); return own.apply(this, args); };
  }
  window.addEventListener('error', (e) => send('error', [e.error || e.message]));
  window.addEventListener('unhandledrejection', (e) => send('error', ['unhandled rejection:', e.reason]));
})();
)js";

// Isolated world, document start, top frame only: passes the page's console messages on.
constexpr const char* kConsoleRelayScript = R"js((() => {
  'use strict';
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.__HANDLER__;
  document.addEventListener('kavelo-console', (ev) => {
    // JSON writes a character in at most six ("\u0001"), so a message cut to its characters in the page passes.
    if (typeof ev.detail === 'string' && ev.detail.length <= 6 * __MAX_CHARS__ + 64) handler.postMessage(ev.detail);
  });
})();
)js";

constexpr const char* kConsoleHandler = "kavelo_console";
// One message's text in the log is cut at this many bytes; the pages' messages of one run together stop
// being logged once they reach the bound (said once in the log).
constexpr std::size_t kConsoleMessageBytes = kLogTextBytes;
constexpr std::size_t kConsoleLogBytes = 4 * 1024 * 1024;

std::string with_values(std::string script, std::string_view name, std::string_view value) {
  for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at + value.size()))
    script.replace(at, name.size(), value);
  return script;
}

// Main thread only: what the pages' console messages have written to the log in this run.
std::size_t console_logged = 0;

void log_console_message(const WebWindow& w, const std::string& detail) {
  if (console_logged >= kConsoleLogBytes) return;
  const nlohmann::json message = nlohmann::json::parse(detail, nullptr, false);
  if (!message.is_array() || message.size() != 2 || !message[0].is_string() || !message[1].is_string()) return;
  const std::string level = message[0];
  if (level != "log" && level != "info" && level != "warn" && level != "error" && level != "debug") return;
  // The log cuts the text as it cuts every text from elsewhere; the bound counts what it writes.
  const std::string& text = message[1].get_ref<const std::string&>();
  klog("console {} {}: {}", w.label, level, text);
  console_logged += escape_controls(cut_for_log(text, kConsoleMessageBytes)).size();
  if (console_logged >= kConsoleLogBytes)
    klog("console: the pages have written {} MiB to the log in this run; their further messages are left out",
         kConsoleLogBytes >> 20);
}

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

// A DOM event for the page's modules, sent from the bridge's own world.
void dispatch_to_page(WebWindow& w, const char* name, const std::string& detail_json) {
  const std::string script = fmt::format("document.dispatchEvent(new CustomEvent('{}', {{ detail: {} }}));", name,
                                         js_string(detail_json));
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool has_label(const EventTarget& t) { return t.kind != "Any" && t.kind != "App"; }

// Whether a listener that hears `listener` gets an event sent to `to`. A listener for any target hears
// everything; an event for any target reaches every listener; a label alone matches every kind of that
// label; a web view window is both its window and its web view.
bool hears(const EventTarget& listener, const EventTarget& to) {
  if (listener.kind == "Any" || to.kind == "Any") return true;
  if (to.kind == "AnyLabel" || listener.kind == "AnyLabel")
    return has_label(listener) && has_label(to) && listener.label == to.label;
  if (listener.label != to.label) return false;
  if (listener.kind == to.kind) return true;
  return listener.kind == "WebviewWindow" || to.kind == "WebviewWindow";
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
        JSCValue* v = jsc_value_new_string(ctx, R"({"ok":false,"error":"command dropped without an answer"})");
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
    JSCValue* v = jsc_value_new_string(ctx_, text.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }
  Desktop& d_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// The origin of the answer that delivered the committed document: a server's answer (http, https) or the
// program's own pages' handler's, for the very address committed. WebKit makes some documents without such an
// answer: a Blob's or a data: or about: address's (whose answer is of that scheme, though a Blob's address
// carries its maker's origin), an error page (none of its own: the main resource is the failed load's, or the
// last document's). None for each of them.
std::optional<Origin> delivered_origin(const std::string& committed, WebKitURIResponse* answer) {
  const char* answered = answer ? webkit_uri_response_get_uri(answer) : nullptr;
  if (!answered) return std::nullopt;
  const auto without_fragment = [](std::string_view url) { return url.substr(0, url.find('#')); };
  if (without_fragment(answered) != without_fragment(committed)) return std::nullopt;
  auto origin = own_origin(committed);
  if (!origin) return std::nullopt;
  if (origin->scheme == kAssetScheme) return origin;
  if ((origin->scheme == "http" || origin->scheme == "https") && webkit_uri_response_get_status_code(answer) != 0)
    return origin;
  return std::nullopt;
}

}  // namespace

void Desktop::attach_bridge(WebWindow& w, const std::string& initialization_script) {
  nlohmann::json loaded = nlohmann::json::array();
  if (plugins.deep_link) loaded.push_back("deep-link");
  if (plugins.dialog) loaded.push_back("dialog");
  if (plugins.global_shortcut) loaded.push_back("global-shortcut");
  if (plugins.opener) loaded.push_back("opener");
  if (plugins.process) loaded.push_back("process");
  if (plugins.updater) loaded.push_back("updater");
  // What the page's modules need to know before any call: their window and this platform's path separators.
  const nlohmann::json meta = {{"label", w.label}, {"sep", "/"}, {"delimiter", ":"}};
  std::string page = page_api_script();
  page.replace(page.find("__PLUGINS__"), std::string_view("__PLUGINS__").size(), loaded.dump());
  page.replace(page.find("__META__"), std::string_view("__META__").size(), meta.dump());
  add_script(w.ucm, page, nullptr);
  if (!initialization_script.empty()) add_script(w.ucm, initialization_script, nullptr);
  std::string relay = kRelayScript;
  for (auto at = relay.find("__MAX_BYTES__"); at != std::string::npos; at = relay.find("__MAX_BYTES__", at))
    relay.replace(at, std::string_view("__MAX_BYTES__").size(), std::to_string(kJsonMaxBytes));
  add_script(w.ucm, relay, kBridgeWorld);
  // A character more than the log takes, so that the log can say that a message was cut.
  const std::string max_chars = std::to_string(kConsoleMessageBytes + 1);
  add_script(w.ucm, with_values(kConsoleScript, "__MAX_CHARS__", max_chars), nullptr);
  add_script(w.ucm, with_values(with_values(kConsoleRelayScript, "__MAX_CHARS__", max_chars), "__HANDLER__", kConsoleHandler),
             kBridgeWorld);
  g_signal_connect(w.ucm, fmt::format("script-message-with-reply-received::{}", kConsoleHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     if (jsc_value_is_string(value)) {
                       char* detail = jsc_value_to_string(value);
                       log_console_message(*static_cast<WebWindow*>(data), detail ? detail : "");
                       g_free(detail);
                     }
                     JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
                     webkit_script_message_reply_return_value(reply, nothing);
                     g_object_unref(nothing);
                     return TRUE;
                   }),
                   &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm, kConsoleHandler, kBridgeWorld);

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
  // A load the program asked for that was not decided on by now was replaced.
  w.program_load.reset();
  page_log_settle(w, false);
  // The answer that brought the document is known by the time it commits.
  w.served_by.clear();
  WebKitWebResource* resource = webkit_web_view_get_main_resource(w.view);
  WebKitURIResponse* answer = resource ? webkit_web_resource_get_response(resource) : nullptr;
  w.served_origin = delivered_origin(w.committed_url, answer);
  SoupMessageHeaders* headers = w.served_origin ? webkit_uri_response_get_http_headers(answer) : nullptr;
  if (const char* served_by = headers ? soup_message_headers_get_one(headers, kServedByHeader) : nullptr)
    w.served_by = served_by;
  // A new document listens for nothing until it asks, and holds none of the old one's resources.
  ++w.document;
  w.listeners.clear();
  w.resources.clear();
  std::lock_guard lock(registry_m_);
  registry_[w.label] = w.committed_url;
}

void Desktop::emit_to(const std::optional<EventTarget>& target, const std::string& event,
                      const nlohmann::ordered_json& payload, std::function<bool(const WebWindow&)> may_hear) {
  auto job = [this, target, event, payload, may_hear = std::move(may_hear)] {
    for (WebWindow* w : open_windows()) {
      if (may_hear && !may_hear(*w)) continue;
      nlohmann::ordered_json heard = nlohmann::ordered_json::array();
      for (const auto& [id, l] : w->listeners)
        if (l.event == event && (!target || hears(l.target, *target))) heard.push_back({id, l.handler});
      if (heard.empty()) continue;
      const std::string detail =
          nlohmann::ordered_json{{"event", event}, {"payload", payload}, {"listeners", heard}}.dump(
              -1, ' ', false, nlohmann::json::error_handler_t::replace);
      dispatch_to_page(*w, "kavelo-ipc-event", detail);
    }
  };
  if (is_main_thread()) job();
  else post(std::move(job));
}

void Desktop::send_channel(const std::string& window, std::uint64_t document, std::uint32_t id,
                           nlohmann::json message) {
  auto job = [this, window, document, id, message = std::move(message)] {
    WebWindow* w = find(window);
    if (!w || w->document != document) return;
    const std::string detail = nlohmann::json{{"id", id}, {"message", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    dispatch_to_page(*w, "kavelo-ipc-channel", detail);
  };
  if (is_main_thread()) job();
  else post(std::move(job));
}

void Desktop::on_page_message(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<Reply>(*this, raw_reply, jsc_value_get_context(message));
  const std::string command = property(message, "cmd");
  const std::string args_text = property(message, "args");
  const std::string sender_url = property(message, "url");

  // The call belongs to the document that sent it. While a navigation is under way the window's committed
  // address may already be another page's (or still the old one's): such a call is refused, never judged
  // with the rights of the other page.
  // A document that no server delivered (a Blob's among them, whatever origin its address carries) has no
  // page's rights.
  if (w.committed_url.empty() || !one_origin(sender_url, w.committed_url) || !w.served_origin ||
      own_origin(sender_url) != w.served_origin) {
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
    run_plugin_command(*this, w, command, std::move(args), [reply](PluginAnswer answer) {
      if (answer) reply->settle(std::move(*answer));
      else reply->settle(std::unexpected(nlohmann::ordered_json(std::move(answer.error()))));
    });
    return;
  }

  if (!command_hook) {
    reply->settle(std::unexpected(nlohmann::ordered_json(fmt::format("Command {} not found", command))));
    return;
  }
  Invocation inv;
  inv.window_label = w.label;
  inv.page_url = w.committed_url;
  inv.page_served_by = w.served_by;
  inv.command = command;
  inv.args = std::move(args);
  inv.respond = [reply](std::expected<nlohmann::ordered_json, nlohmann::ordered_json> result) { reply->settle(std::move(result)); };
  command_hook(handle(), std::move(inv));
}

}  // namespace kavelo::webview
