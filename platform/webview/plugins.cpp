// The framework's command table: the modules of the plugins put together, and how one permitted call runs.
#include "platform/webview/plugins.hpp"

#include <algorithm>
#include <map>

#include "platform/runtime.hpp"

namespace kavelo::webview {
namespace {

using nlohmann::json;

// Built on first use: each command is keyed "plugin:<plugin>|<name>", so the window module's
// "inner_size" is found as "plugin:window|inner_size". The transparent comparator lets lookups
// take a string_view without building a string.
const std::map<std::string, const PluginCommand*, std::less<>>& table() {
  // Static and never changed after this, so the command pointers stored in the index stay valid
  // for the life of the program.
  static const std::vector<PluginModule> modules = {
      app_plugin(),       deep_link_plugin(), event_plugin(),   image_plugin(),   menu_plugin(),
      path_plugin(),      resources_plugin(), tray_plugin(),    webview_plugin(), window_plugin(),
  };
  static const auto index = [] {
    std::map<std::string, const PluginCommand*, std::less<>> out;
    for (const auto& m : modules)
      for (const auto& c : m.commands) out.emplace(fmt::format("plugin:{}|{}", m.plugin, c.name), &c);
    return out;
  }();
  return index;
}

// A window's pages have at most this many commands whose work runs off the main thread under way; a further
// one is refused at once, so that a page cannot pile up work, and the arguments it holds, without end.
constexpr std::size_t kPluginTasksPerWindow = 16;

// A lasting null, so arg can hand back a reference even for a key that is absent.
const json& null_json() {
  static const json null;
  return null;
}

}  // namespace

const PluginCommand* find_plugin_command(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : it->second;
}

// Map order, so the names come out sorted.
std::vector<std::string> plugin_command_names() {
  std::vector<std::string> out;
  for (const auto& [name, entry] : table()) out.push_back(name);
  return out;
}

// Missing keys read as null, so text, integer, number and flag throw nlohmann's type error on a
// missing or mistyped argument; run_plugin_command catches it and turns it into the command's
// failure.
const json& PluginCall::arg(std::string_view key) const {
  auto it = args.find(key);
  return it == args.end() ? null_json() : *it;
}
std::string PluginCall::text(std::string_view key) const { return arg(key).get<std::string>(); }
std::int64_t PluginCall::integer(std::string_view key) const { return arg(key).get<std::int64_t>(); }
double PluginCall::number(std::string_view key) const { return arg(key).get<double>(); }
bool PluginCall::flag(std::string_view key) const { return arg(key).get<bool>(); }

std::optional<std::uint32_t> as_id(const json& v) {
  // The signed test runs first because reading a negative value as unsigned would wrap. For
  // example, -1 fails the first test, 4294967296 fails the second, and 4294967295 passes.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::uint64_t>() > 0xffffffffu) return std::nullopt;
  return v.get<std::uint32_t>();
}

std::expected<std::uint32_t, std::string> PluginCall::id(std::string_view key) const {
  if (auto v = as_id(arg(key))) return *v;
  return std::unexpected(argument_error(command, key, json_type_error(arg(key), "an id from 0 to 4294967295")));
}

std::expected<WebWindow*, std::string> PluginCall::window(std::string_view key) const {
  const json& label = arg(key);
  // A missing label reads as null and means the caller's own window.
  if (label.is_null()) return &caller;
  if (!label.is_string()) return fail(json_type_error(label, "a window label"));
  if (WebWindow* w = desktop.find(label.get<std::string>())) return w;
  return fail(fmt::format("no window with the label `{}`", label.get<std::string>()));
}

std::uint32_t add_resource(PluginCall& call, std::shared_ptr<Resource> r) {
  // Ids come from the desktop's one counter, while the resource is stored in the calling window's
  // own table.
  const std::uint32_t rid = call.desktop.next_id();
  call.caller.resources.emplace(rid, std::move(r));
  return rid;
}

std::expected<ChannelRef, std::string> channel_argument(const PluginCall& call, std::string_view key) {
  return channel_value(call, key, call.arg(key));
}

std::expected<ChannelRef, std::string> channel_value(const PluginCall& call, std::string_view key, const json& v) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::uint32_t id = 0;
    // One to nine digits only: at most 999999999, so stoul cannot throw and the value fits in 32
    // bits. "__CHANNEL__:42" gives id 42 bound to the caller's label and document; "__CHANNEL__:"
    // and "__CHANNEL__:4a" are refused.
    if (s.starts_with(prefix) && s.size() > prefix.size() && s.size() <= prefix.size() + 9 &&
        std::all_of(s.begin() + prefix.size(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      id = static_cast<std::uint32_t>(std::stoul(s.substr(prefix.size())));
      return ChannelRef{call.caller.label, call.caller.document, id};
    }
  }
  return std::unexpected(argument_error(call.command, key, json_type_error(v, "a channel")));
}

void run_plugin_command(Desktop& desktop, WebWindow& caller, std::string command, json args,
                        std::function<void(PluginAnswer)> respond) {
  const PluginCommand* entry = find_plugin_command(command);
  if (!entry) return respond(std::unexpected(fmt::format("Command {} not found", command)));
  if (auto error = check_args(command, entry->args, args)) return respond(std::unexpected(*error));
  // Both tests must hold: the page is the program's own, and its committed URL lies under the
  // asset base. The result is fixed here and carried into any task.
  const bool embedded = programs_own_page(caller) && caller.committed_url.starts_with(kAssetBase);
  if (entry->kind == CommandKind::AtOnce) {
    PluginCall call{desktop, caller, std::move(command), std::move(args), embedded};
    try {
      // At-once bodies run right here on the main thread, and any std::exception becomes a failure
      // that names the command.
      respond(entry->at_once(call));
    } catch (const std::exception& e) {
      respond(call.fail(e.what()));
    }
    return;
  }
  Runtime* runtime = desktop.shared ? desktop.shared->runtime : nullptr;
  if (!runtime) return respond(std::unexpected(fmt::format("{}: the async runtime is not running", command)));
  if (*caller.plugin_tasks >= kPluginTasksPerWindow)
    return respond(std::unexpected(
        fmt::format("{} refused: this page already has {} such commands under way", command, kPluginTasksPerWindow)));
  // The slot is taken before the work is posted, and it is given back on the main thread before
  // any answer, including a failed one.
  ++*caller.plugin_tasks;
  // The work runs on the blocking pool; its result comes back to the main thread, to the same document.
  asio::post(runtime->blocking_pool(), [&desktop, label = caller.label, document = caller.document, embedded,
                                        under_way = caller.plugin_tasks, command = std::move(command),
                                        args = std::move(args), body = entry->task,
                                        respond = std::move(respond)]() mutable {
    std::expected<MainThreadStep, std::string> step;
    try {
      // An exception from the off-thread body becomes an error rather than escaping the pool
      // thread.
      step = body(args, embedded);
    } catch (const std::exception& e) {
      step = std::unexpected(std::string(e.what()));
    }
    desktop.post([&desktop, label, document, embedded, under_way = std::move(under_way), command = std::move(command),
                  args = std::move(args), step = std::move(step), respond = std::move(respond)]() mutable {
      --*under_way;
      if (!step) return respond(std::unexpected(fmt::format("{}: {}", command, step.error())));
      WebWindow* w = desktop.find(label);
      // The window is found again by label, and the document number must still match; otherwise
      // the page has closed or navigated, and the step is never run against the new one.
      if (!w || w->document != document)
        return respond(std::unexpected(fmt::format("{}: the page that asked has gone", command)));
      // The call is rebuilt around the window as it is found now, with the same arguments and the
      // embedded flag taken when the command came in.
      PluginCall call{desktop, *w, std::move(command), std::move(args), embedded};
      try {
        respond((*step)(call));
      } catch (const std::exception& e) {
        respond(call.fail(e.what()));
      }
    });
  });
}

}  // namespace kavelo::webview
