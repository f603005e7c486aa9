// The event plugin: pages listen for events by name and for a target, and send events to every page or to
// the pages of one target. The shell's own events reach every listener of their name.
#include "platform/webview/plugins.hpp"

#include <algorithm>

namespace kavelo::webview {
namespace {

using nlohmann::json;

// What one window's pages may make the main process keep in listeners: their number, and the length of each
// event name and target label (real names are a few dozen bytes). The listeners go with the document.
constexpr std::size_t kMaxEventName = 1024;
// Checked in "listen" before a listener is added, so the 4097th listener of one page fails until
// "unlisten" frees a slot.
constexpr std::size_t kMaxListeners = 4096;

// Checks the length before the characters, so an over-long name fails on its size alone; an empty
// name fails the character check.
std::expected<std::string, std::string> event_name(const PluginCall& call) {
  std::string name = call.text("event");
  if (name.size() > kMaxEventName) return call.fail(fmt::format("an event name may be at most {} bytes", kMaxEventName));
  // The cast to unsigned char keeps bytes above 127 in range for std::isalnum, and such bytes fail
  // the check, so only ASCII names pass.
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) return call.fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  return name;
}

std::expected<EventTarget, std::string> target_argument(const PluginCall& call, std::string_view key) {
  const json& v = call.arg(key);
  // A missing target gives a default EventTarget, which "listen" stores when no target is given.
  if (v.is_null()) return EventTarget{};
  static const std::vector<std::string_view> kinds = {"Any", "AnyLabel", "App", "Window", "Webview", "WebviewWindow"};
  // A value that is not an object, or an object without a string "kind", falls through to the
  // unknown-kind error.
  const json& kind = v.is_object() ? v.value("kind", json()) : json();
  if (!kind.is_string() || std::find(kinds.begin(), kinds.end(), kind.get<std::string>()) == kinds.end())
    return std::unexpected(argument_error(call.command, key, "unknown event target kind"));
  EventTarget t{kind.get<std::string>(), ""};
  // "Any" and "App" keep an empty label; every other kind needs a string label no longer than an
  // event name.
  if (t.kind != "Any" && t.kind != "App") {
    const json& label = v.value("label", json());
    if (!label.is_string()) return std::unexpected(argument_error(call.command, key, "the target has no label"));
    t.label = label.get<std::string>();
    if (t.label.size() > kMaxEventName)
      return std::unexpected(argument_error(call.command, key, fmt::format("a label may be at most {} bytes", kMaxEventName)));
  }
  return t;
}

// The name is checked before emit_to, so a bad name sends nothing; a null target from "emit" goes
// to every page.
PluginAnswer emit(PluginCall& c, std::optional<EventTarget> target) {
  auto name = event_name(c);
  if (!name) return std::unexpected(name.error());
  c.desktop.emit_to(target, *name, nlohmann::ordered_json(c.arg("payload")));
  return nullptr;
}

}  // namespace

PluginModule event_plugin() {
  using enum ArgType;
  return {"event",
          {
              {"emit", CommandKind::AtOnce, {{"event", Text}, {"payload", Value, true}},
               [](PluginCall& c) { return emit(c, std::nullopt); }},
              {"emit_to", CommandKind::AtOnce, {{"target", Object}, {"event", Text}, {"payload", Value, true}},
               [](PluginCall& c) -> PluginAnswer {
                 auto target = target_argument(c, "target");
                 if (!target) return std::unexpected(target.error());
                 return emit(c, *target);
               }},
              {"listen", CommandKind::AtOnce, {{"event", Text}, {"target", Object, true}, {"handler", Integer}},
               [](PluginCall& c) -> PluginAnswer {
                 auto name = event_name(c);
                 if (!name) return std::unexpected(name.error());
                 auto target = target_argument(c, "target");
                 if (!target) return std::unexpected(target.error());
                 auto handler = c.id("handler");
                 if (!handler) return std::unexpected(handler.error());
                 // The limit is checked only after every argument is valid, so a bad call fails on
                 // its argument even when the page is full.
                 if (c.caller.listeners.size() >= kMaxListeners)
                   return c.fail(fmt::format("this page already listens with {} listeners; unlisten some first", kMaxListeners));
                 // The listener is kept under a fresh id from the desktop, and that id is what the
                 // page later passes to "unlisten".
                 const std::uint32_t id = c.desktop.next_id();
                 c.caller.listeners[id] = EventListener{*name, *target, *handler};
                 return id;
               }},
              {"unlisten", CommandKind::AtOnce, {{"event", Text}, {"eventId", Integer}},
               [](PluginCall& c) -> PluginAnswer {
                 auto event_id = c.id("eventId");
                 if (!event_id) return std::unexpected(event_id.error());
                 auto it = c.caller.listeners.find(*event_id);
                 // The listener is removed only when the id and the event name both match; an
                 // unknown id or another name still answers null.
                 if (it != c.caller.listeners.end() && it->second.event == c.text("event")) c.caller.listeners.erase(it);
                 return nullptr;
               }},
          }};
}

}  // namespace kavelo::webview
