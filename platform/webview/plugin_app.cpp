// The app plugin: who the application is, and the listeners of application events. The one such event the
// framework knows is the back button, which no computer of this platform has.
#include "platform/webview/plugins.hpp"

namespace kavelo::webview {
namespace {

using nlohmann::ordered_json;

constexpr const char* kBackButton = "back-button";

PluginAnswer unknown_or_no_back_button(PluginCall& call) {
  const std::string event = call.text("event");
  if (event != kBackButton) return call.fail(fmt::format("unknown event `{}`", event));
  return call.fail("this platform has no back button, so it never sends that event");
}

}  // namespace

PluginModule app_plugin() {
  using enum ArgType;
  return {"app",
          {
              {"bundle_type", CommandKind::AtOnce, {},
               // The program runs as it was built, not from an installed bundle of a known type.
               [](PluginCall&) -> PluginAnswer { return nullptr; }},
              // The desktop layer is built and shipped with the program and has no release of its own: its
              // version is the program's.
              {"framework_version", CommandKind::AtOnce, {},
               [](PluginCall& c) -> PluginAnswer { return c.desktop.context.identity.version; }},
              {"identifier", CommandKind::AtOnce, {},
               [](PluginCall& c) -> PluginAnswer { return c.desktop.context.identity.identifier; }},
              {"name", CommandKind::AtOnce, {},
               [](PluginCall& c) -> PluginAnswer { return c.desktop.context.identity.product_name; }},
              {"register_listener", CommandKind::AtOnce, {{"event", Text}, {"handler", Text}},
               [](PluginCall& c) -> PluginAnswer {
                 if (auto ch = channel_argument(c, "handler"); !ch) return std::unexpected(ch.error());
                 return unknown_or_no_back_button(c);
               }},
              {"remove_listener", CommandKind::AtOnce, {{"event", Text}, {"channelId", Integer}},
               unknown_or_no_back_button},
              {"supports_multiple_windows", CommandKind::AtOnce, {},
               [](PluginCall&) -> PluginAnswer { return true; }},
              {"version", CommandKind::AtOnce, {},
               [](PluginCall& c) -> PluginAnswer { return c.desktop.context.identity.version; }},
          }};
}

PluginModule deep_link_plugin() {
  return {"deep-link",
          {{"get_current", CommandKind::AtOnce, {},
            [](PluginCall& c) -> PluginAnswer { return ordered_json(c.desktop.current_deep_links()); }}}};
}

PluginModule resources_plugin() {
  return {"resources",
          {{"close", CommandKind::AtOnce, {{"rid", ArgType::Integer}}, [](PluginCall& c) -> PluginAnswer {
              if (auto r = resource<Resource>(c, c.arg("rid")); !r) return std::unexpected(r.error());
              c.caller.resources.erase(*as_id(c.arg("rid")));
              return nullptr;
            }}}};
}

}  // namespace kavelo::webview
