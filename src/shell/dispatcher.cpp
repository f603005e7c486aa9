#include "src/shell/dispatcher.hpp"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "manifest/capabilities.hpp"
#include "manifest/manifest.hpp"
#include "src/services/ollama_install.hpp"
#include "src/shell/commands.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using Args = std::vector<ArgSpec>;
constexpr ArgType text = ArgType::Text, flag = ArgType::Flag, number = ArgType::Number, value = ArgType::Value;
constexpr bool optional = true;

CommandEntry now(std::string_view name, Args args, AtOnceBody body) {
  return {name, CommandKind::AtOnce, std::move(args), body, nullptr};
}
CommandEntry task(std::string_view name, Args args, TaskBody body) {
  return {name, CommandKind::Task, std::move(args), nullptr, body};
}
CommandEntry task(std::string_view name, Args args, AtOnceBody admit, TaskBody body, RefusalForm refusal) {
  return {name, CommandKind::Task, std::move(args), nullptr, body, admit, refusal};
}

// The install's failures are objects, its refusals too.
ordered_json install_refusal(std::string text) { return to_json(OllamaInstallFailure{std::move(text), "perm"}); }

const json& null_value() {
  static const json null;
  return null;
}

CommandAnswer reject(std::string text) { return std::unexpected(ordered_json(std::move(text))); }

// Runs the entry's at-once body, or the admission of a task entry.
CommandAnswer run_at_once(const CommandEntry& entry, const CommandCall& call) {
  if (auto error = check_args(entry, call.args)) return reject(*error);
  const AtOnceBody body = entry.kind == CommandKind::Task ? entry.admit : entry.at_once;
  try {
    return body(call);
  } catch (const std::exception& e) {
    return reject(e.what());
  }
}

// A task reads its own arguments when it first runs, and answers once whatever happens inside it.
Task<void> run_task(const CommandEntry* entry, CommandCall call, decltype(Invocation::respond) respond) {
  CommandAnswer answer;
  try {
    if (auto error = check_args(*entry, call.args)) {
      answer = reject(*error);
    } else {
      answer = co_await entry->task(std::move(call));
    }
  } catch (const std::exception& e) {
    answer = reject(e.what());
  }
  respond(std::move(answer));
}

Task<void> deliver(CommandAnswer answer, decltype(Invocation::respond) respond) {
  respond(std::move(answer));
  co_return;
}

// Task commands of one window's pages run at most this many at a time; later ones wait their turn in the
// order they came. A page that fires thousands of calls at once then holds a few connections and task frames
// instead of one of each per call, and every call is still answered once. The places are the window's, not
// its address's: a page that moves to another address gets no new ones.
constexpr std::size_t kTasksPerPage = 16;
// Beyond this many calls waiting, or this much of their arguments, a window's further task commands are
// refused at once: a page that never stops calling then holds a bounded amount of memory.
constexpr std::size_t kWaitingPerPage = 1024;
constexpr std::size_t kWaitingBytesPerPage = std::size_t{64} << 20;

// About what a value holds in memory: its texts and keys, and a node for each value.
std::size_t held_bytes(const json& v) {
  std::size_t n = sizeof(json);
  if (v.is_string()) n += v.get_ref<const std::string&>().size();
  else if (v.is_array())
    for (const json& item : v) n += held_bytes(item);
  else if (v.is_object())
    for (const auto& [key, item] : v.items()) n += key.size() + held_bytes(item);
  return n;
}

struct PendingTask {
  const CommandEntry* entry;
  CommandCall call;
  decltype(Invocation::respond) respond;
  std::size_t bytes = 0;  // what its arguments hold
};

// The answer of a refused call, in its command's form.
CommandAnswer refused(const CommandEntry& entry, std::string text) {
  if (entry.refusal) return std::unexpected(entry.refusal(std::move(text)));
  return reject(std::move(text));
}

// The windows' queues, one set per async runtime, dropped with it: a call still waiting when the runtime
// stops is dropped with its responder.
class PageTaskQueues final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PageTaskQueues(asio::execution_context& context) : service(context) {}

  // The task back to run when the window has a free place for it; nothing when it waits for one; the
  // rejection when too many of the window's calls wait already or when `admit` rejects the call. `admit`
  // runs only for a call that has its place, and before that place is taken.
  std::expected<std::optional<PendingTask>, CommandAnswer> admit(const std::string& window, PendingTask& task,
                                                                 const std::function<CommandAnswer()>& admit) {
    std::lock_guard lock(m_);
    auto [it, made] = pages_.try_emplace(window);
    Page& p = it->second;
    const bool runs = p.running < kTasksPerPage;
    if (!runs && p.waiting.size() >= kWaitingPerPage)
      return std::unexpected(refused(*task.entry, fmt::format("{} refused: this page already has {} commands waiting to run",
                                                              task.entry->name, kWaitingPerPage)));
    if (!runs && p.waiting_bytes + task.bytes > kWaitingBytesPerPage)
      return std::unexpected(refused(*task.entry, fmt::format("{} refused: the commands this page has waiting to run "
                                                              "would hold more than {} MiB",
                                                              task.entry->name, kWaitingBytesPerPage >> 20)));
    if (CommandAnswer admitted = admit(); !admitted) {
      if (made) pages_.erase(it);
      return std::unexpected(std::move(admitted));
    }
    if (runs) {
      ++p.running;
      return std::move(task);
    }
    p.waiting_bytes += task.bytes;
    p.waiting.push_back(std::move(task));
    p.had_to_wait = true;
    return std::nullopt;
  }

  // Called when a task of the page has ended: the next waiting task, which takes over its place.
  std::optional<PendingTask> next(const std::string& page) {
    bool after_burst = false;
    {
      std::lock_guard lock(m_);
      auto it = pages_.find(page);
      if (it == pages_.end()) return std::nullopt;
      Page& p = it->second;
      if (!p.waiting.empty()) {
        std::optional<PendingTask> task(std::move(p.waiting.front()));
        p.waiting.pop_front();
        p.waiting_bytes -= task->bytes;
        return task;
      }
      if (--p.running > 0) return std::nullopt;
      after_burst = p.had_to_wait;
      pages_.erase(it);
    }
    if (after_burst) release_free_memory();
    return std::nullopt;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(m_);
    pages_.clear();
  }

  struct Page {
    std::size_t running = 0;
    std::deque<PendingTask> waiting;
    std::size_t waiting_bytes = 0;
    bool had_to_wait = false;
  };
  std::mutex m_;
  std::unordered_map<std::string, Page> pages_;
};

// One of a page's places: runs a task, then the tasks that waited for a place, until none is waiting.
Task<void> run_page_tasks(PageTaskQueues& queues, std::string page, PendingTask first) {
  for (std::optional<PendingTask> task(std::move(first)); task; task = queues.next(page))
    co_await run_task(task->entry, std::move(task->call), std::move(task->respond));
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  namespace c = commands;
  static const std::vector<CommandEntry> table = {
      task("engine_status", {}, c::engine_status),
      now("engine_start", {}, c::engine_start),
      now("engine_stop", {}, c::engine_stop),
      now("engine_url", {}, c::engine_url),
      now("engine_url_local", {}, c::engine_url_local),
      now("navigate_to_engine", {}, c::navigate_to_engine),
      now("navigate_to_boot", {}, c::navigate_to_boot),
      now("open_local_window", {}, c::open_local_window),
      now("installer_attention", {}, c::installer_attention),
      task("local_pending_count", {}, c::local_pending_count),
      task("local_net", {{"method", text}, {"path", text}, {"body", value, optional}}, c::local_net),
      task("service_install", {{"args", value}}, c::service_install),
      now("service_status", {}, c::service_status),
      task("service_uninstall", {}, c::service_uninstall),
      task("peer_firewall_allow", {{"port", number, optional}}, c::peer_firewall_allow),
      task("ollama_status", {}, c::ollama_status),
      task("ollama_start", {}, c::ollama_start),
      now("ollama_install", {}, c::ollama_install),
      task("ollama_install_managed", {{"url", text}, {"sha256", text}}, c::admit_ollama_install_managed,
           c::ollama_install_managed, install_refusal),
      now("ollama_install_cancel", {}, c::ollama_install_cancel),
      task("hub_probe", {{"url", text}}, c::hub_probe),
      task("hub_join", {{"url", text}, {"code", text}, {"fp", text}, {"kind", text}}, c::hub_join),
      task("hub_join_tamrel", {{"url", text}, {"fp", text}}, c::hub_join_tamrel),
      task("hub_fetch", {{"method", text}, {"path", text}, {"body", value, optional}}, c::hub_fetch),
      task("compute_status", {}, c::compute_status),
      task("compute_share", {{"on", flag}}, c::compute_share),
      task("server_activate", {{"url", text}, {"certFp", text}}, c::server_activate),
      now("team_status", {}, c::team_status),
      now("team_servers", {}, c::team_servers),
      task("team_switch", {{"id", text, optional}}, c::team_switch),
      task("team_leave", {}, c::team_leave),
      task("team_import_preview", {}, c::team_import_preview),
      task("team_import_local", {}, c::team_import_local),
      now("team_import_skip", {}, c::team_import_skip),
      now("get_config", {}, c::get_config),
      now("set_config", {{"cfg", value}}, c::set_config),
      now("take_cloud_credentials", {}, c::take_cloud_credentials),
      now("stash_cloud_credentials", {{"credentials", value}}, c::stash_cloud_credentials),
      now("mark_setup_complete", {}, c::mark_setup_complete),
      now("setup_state_read", {{"name", text}}, c::setup_state_read),
      now("setup_state_write", {{"name", text}, {"value", value}}, c::setup_state_write),
      now("installer_keep_alive", {{"on", flag}}, c::installer_keep_alive),
      task("check_update", {}, c::check_update),
      now("pending_update", {}, c::pending_update),
      task("install_update", {}, c::install_update),
      now("open_installer_update", {}, c::open_installer_update),
      task("host_info", {}, c::host_info),
      task("pick_folder", {}, c::pick_folder),
      now("open_external", {{"url", text}}, c::open_external),
      now("open_privacy_settings", {{"kind", text}}, c::open_privacy_settings),
      now("open_network_privacy_settings", {}, c::open_network_privacy_settings),
      now("open_storage_settings", {}, c::open_storage_settings),
      now("desktop_menu_sync", {{"lang", text}, {"admin", flag}}, c::desktop_menu_sync),
  };
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandEntry*> out;
    for (const auto& entry : command_table()) out.emplace(entry.name, &entry);
    return out;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string own_pages_only_text(std::string_view command, std::string_view what) {
  return fmt::format("{}: only the application's own pages may {}", command, what);
}

std::string this_computers_pages_only_text(std::string_view command, std::string_view what) {
  return fmt::format("{}: only the application's own pages and this computer's engine may {}", command, what);
}

std::string page_not_served_text(std::string_view command) {
  return fmt::format("{}: this page's server is no longer the one shown; reload the page", command);
}

std::optional<std::string> check_args(const CommandEntry& entry, const json& args) {
  return kavelo::check_args(entry.name, entry.args, args);
}

std::string CommandCall::text(std::string_view key) const { return args.at(key).get<std::string>(); }

bool CommandCall::flag(std::string_view key) const { return args.at(key).get<bool>(); }

const json& CommandCall::value(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  return it == args.end() ? null_value() : *it;
}

void invoke_command(const AppHandle& app, Invocation inv) {
  if (!manifest::command_allowed(inv.window_label, inv.page_url, inv.command)) {
    inv.respond(reject(manifest::acl_refusal(inv.command)));
    return;
  }
  const CommandEntry* entry = find_command(inv.command);
  if (!entry) {
    inv.respond(reject(unknown_command_text(inv.command)));
    return;
  }
  const bool embedded = manifest::is_embedded_page(inv.page_url);
  CommandCall call{app,           std::move(inv.command),  std::move(inv.args), std::move(inv.window_label),
                   embedded,      std::move(inv.page_url), std::move(inv.page_served_by)};
  if (entry->kind == CommandKind::AtOnce) {
    inv.respond(run_at_once(*entry, call));
    return;
  }
  if (!app.has_runtime()) {
    inv.respond(reject(fmt::format("{}: the async runtime is not running", entry->name)));
    return;
  }
  auto& queues = asio::use_service<PageTaskQueues>(app.runtime().io());
  std::string window = call.window_label;
  const std::size_t bytes = held_bytes(call.args);
  PendingTask pending{entry, std::move(call), std::move(inv.respond), bytes};
  auto task = queues.admit(window, pending, [&]() -> CommandAnswer {
    return entry->admit ? run_at_once(*entry, pending.call) : CommandAnswer(nullptr);
  });
  if (!task) {
    // A refusal still answers from the runtime, as every task command does.
    app.runtime().spawn_detached(deliver(std::move(task.error()), std::move(pending.respond)), entry->name.data());
  } else if (*task) {
    app.runtime().spawn_detached(run_page_tasks(queues, std::move(window), std::move(**task)), "command task");
  }
}

}  // namespace kavelo
