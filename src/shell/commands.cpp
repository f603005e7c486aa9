#include "src/shell/commands.hpp"

#include "src/shell/menu.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "manifest/capabilities.hpp"
#include "manifest/manifest.hpp"
#include "platform/accelerator.hpp"
#include "platform/text.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/services/engine.hpp"
#include "src/shell/host.hpp"
#include "src/base/local.hpp"
#include "src/services/local_net.hpp"
#include "src/shell/menu.hpp"
#include "src/base/navigation.hpp"
#include "src/services/ollama.hpp"
#include "src/services/ollama_install.hpp"
#include "src/services/service_install.hpp"
#include "src/services/service_status.hpp"
#include "src/base/setup_state.hpp"
#include "src/base/states.hpp"
#include "src/shell/updates.hpp"
#include "src/team/compute.hpp"
#include "src/team/hub_fetch.hpp"
#include "src/team/import.hpp"
#include "src/team/join.hpp"
#include "src/team/page_rights.hpp"
#include "src/team/probe.hpp"
#include "src/team/servers.hpp"
#include "src/team/sign_in.hpp"
#include "src/team/team_status.hpp"

namespace kavelo::commands {
namespace {

using nlohmann::ordered_json;

// Where the calling page came from (src/team/page_rights.hpp).
CallingPage caller_of(const CommandCall& call) {
  if (call.embedded_page) return {PageSource::Embedded};
  return calling_page(call.app, ShownPage{call.page_url, call.page_served_by});
}

CommandAnswer refuse(std::string text) { return std::unexpected(ordered_json(std::move(text))); }

// The page that a question to the person is asked for, and its question (the command).
AskedBy asker_of(const CommandCall& call) { return asked_by(call.page_url, call.page_served_by, call.command); }

// This computer's own pages: the embedded ones and its engine's.
bool of_this_computer(PageSource source) { return source == PageSource::Embedded || source == PageSource::LocalEngine; }

// The commands that send this computer's data elsewhere or change this computer answer only the pages that
// are this computer's or the team page served now; a page left behind after a leave or a switch, or another
// user's program on the engine's address, gets this refusal.
std::optional<CommandAnswer> refuse_elsewhere(const CommandCall& call, const CallingPage& page) {
  if (page.source != PageSource::Elsewhere) return std::nullopt;
  return refuse(not_a_page_served_now_text(call.command));
}

CommandAnswer answer(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(ordered_json(result.error()));
  return nullptr;
}

template <class T>
CommandAnswer answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(ordered_json(result.error()));
  return ordered_json(std::move(*result));
}

}  // namespace

std::string not_a_page_served_now_text(std::string_view command) {
  return fmt::format(
      "{}: only the application's own pages, this computer's engine and the page of the server shown now may do this",
      command);
}

CommandAnswer engine_start(const CommandCall& call) {
  if (auto refused = refuse_elsewhere(call, caller_of(call))) return std::move(*refused);
  return answer(kavelo::engine_start(call.app));
}

CommandAnswer engine_stop(const CommandCall& call) {
  if (auto refused = refuse_elsewhere(call, caller_of(call))) return std::move(*refused);
  return answer(kavelo::engine_stop(call.app));
}

Task<CommandAnswer> engine_status(CommandCall call) { co_return to_json(co_await engine_status_task(call.app)); }

Task<CommandAnswer> local_net(CommandCall call) {
  // Arguments are named before the co_await: g++ 12 destroys a temporary of a co_await expression while the
  // awaited task still uses it.
  std::string method = call.text("method");
  std::string path = call.text("path");
  std::optional<nlohmann::json> body;
  if (const nlohmann::json& given = call.value("body"); !given.is_null()) body = given;
  // Only a page of this computer keeps the rights of this computer's own role; any other page has at most
  // those of somebody else's server.
  const bool caller_may_be_own = caller_of(call).of_this_computer();
  AskedBy asker = asker_of(call);
  nlohmann::json reply = co_await kavelo::local_net(call.app, std::move(method), std::move(path), std::move(body),
                                                    caller_may_be_own, std::move(asker));
  co_return ordered_json(std::move(reply));
}

Task<CommandAnswer> local_pending_count(CommandCall call) {
  co_return ordered_json(co_await kavelo::local_pending_count(call.app));
}

Task<CommandAnswer> service_install(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  auto args = parse_install_args(call.value("args"));
  if (!args) co_return std::unexpected(ordered_json(argument_error(call.command, "args", args.error())));
  co_return answer(co_await kavelo::service_install(call.app, std::move(*args)));
}

CommandAnswer service_status(const CommandCall& call) { return ordered_json(kavelo::service_status(call.app)); }

Task<CommandAnswer> service_uninstall(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  // Removal waits for launchctl and the password prompt: off the runtime's threads.
  co_return ordered_json(co_await run_blocking(call.app.runtime(), [] { return kavelo::service_uninstall(); }));
}

Task<CommandAnswer> peer_firewall_allow(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  const nlohmann::json& value = call.value("port");
  std::optional<std::uint16_t> port = json_port(value);
  if (!value.is_null() && !port)
    co_return std::unexpected(ordered_json(
        argument_error(call.command, "port", json_type_error(value, "a number from 0 to 65535"))));
  co_return answer(co_await kavelo::peer_firewall_allow(call.app, port));
}

namespace {

// The refusal of a command that would show the program at the engine's address as this computer's engine,
// while window main would show the engine itself (no team server is shown) and that program is not known to
// be this user's.
std::optional<CommandAnswer> refuse_foreign_engine(const CommandCall& call) {
  const MainTarget main = main_target(call.app, load_config(call.app));
  if (!main.engine_itself) return std::nullopt;
  if (auto held = held_by_another_text(address_holder(main.url))) return refuse(fmt::format("{}: {}", call.command, *held));
  return std::nullopt;
}

}  // namespace

CommandAnswer engine_url(const CommandCall& call) {
  if (auto refused = refuse_foreign_engine(call)) return std::move(*refused);
  return main_ui_url(call.app, load_config(call.app));
}

CommandAnswer engine_url_local(const CommandCall& call) { return local_engine_url(call.app); }

CommandAnswer navigate_to_engine(const CommandCall& call) {
  if (auto refused = refuse_foreign_engine(call)) return std::move(*refused);
  return answer(navigate_main_to_engine(call.app));
}

CommandAnswer navigate_to_boot(const CommandCall& call) { return answer(navigate_main_to_boot(call.app)); }

CommandAnswer open_local_window(const CommandCall& call) { return answer(kavelo::open_local_window(call.app)); }

CommandAnswer installer_attention(const CommandCall& call) { return answer(kavelo::installer_attention(call.app)); }

CommandAnswer get_config(const CommandCall& call) {
  ordered_json value = kavelo::get_config(call.app);
  if (!call.embedded_page) value.erase("pending_cloud_credentials");
  return value;
}

namespace {

// A setting that a page may send back as get_config gave it, or leave out (the stored value stays); a
// different value refuses the whole call, naming the field and the pages that may change it.
template <class T>
std::expected<void, std::string> keep_for_page(const CommandCall& call, std::string_view field, T AppConfig::*member,
                                               const AppConfig& stored, AppConfig& next, bool engine_may) {
  if (!call.value("cfg").contains(field)) next.*member = stored.*member;
  if (next.*member == stored.*member) return {};
  const std::string what = fmt::format("change `{}`", field);
  return std::unexpected(engine_may ? this_computers_pages_only_text(call.command, what)
                                    : own_pages_only_text(call.command, what));
}

// Keeps the fields named in turn, until one refuses; `kept` is then that refusal.
struct FieldKeeper {
  const CommandCall& call;
  const AppConfig& stored;
  AppConfig& next;
  bool engine_may;
  std::expected<void, std::string> kept{};

  template <class T>
  void operator()(std::string_view field, T AppConfig::*member) {
    if (kept) kept = keep_for_page(call, field, member, stored, next, engine_may);
  }
};

// The settings that only the embedded pages change: which programs run (the engine's command lines and
// agent), where secrets and files go (the team servers and the active one, the update service, the setup
// records' folder) and which program counts as this computer's engine (told to the own server, read by the
// copy of local data, given the team's tool calls).
std::expected<void, std::string> keep_protected(const CommandCall& call, const AppConfig& stored, AppConfig& next) {
  FieldKeeper keep{call, stored, next, false};
  keep("engine_url", &AppConfig::engine_url);
  keep("launch_agent", &AppConfig::launch_agent);
  keep("start_cmd", &AppConfig::start_cmd);
  keep("stop_cmd", &AppConfig::stop_cmd);
  keep("update_endpoint", &AppConfig::update_endpoint);
  keep("state_dir", &AppConfig::state_dir);
  keep("servers", &AppConfig::servers);
  keep("active_server", &AppConfig::active_server);
  keep("proxy_ports", &AppConfig::proxy_ports);
  keep("proxy_origins", &AppConfig::proxy_origins);
  // Whether this computer still joins its own server, and whether its local data was copied there.
  keep("own_import_done", &AppConfig::own_import_done);
  keep("own_member_off", &AppConfig::own_member_off);
  // The page's copy never held the parked credentials.
  next.pending_cloud_credentials = stored.pending_cloud_credentials;
  return keep.kept;
}

// The settings that act outside the page, which this computer's engine may change too but a team server's
// page may not: the key grabbed from every program, whether and when updates are looked for and installed,
// which programs the app starts and looks after (and whether an engine already running is taken as the
// managed one), the setup's records (a reset one sends the person through setup again, or repeats a
// bundle's install), and the servers the local data was copied to (a team page records its own copy or skip
// through the commands for that; a list it chose could offer the copy again, or take the file to its bound).
// With keep_protected this covers every setting a page can send.
std::expected<void, std::string> keep_outside_the_page(const CommandCall& call, const AppConfig& stored,
                                                       AppConfig& next) {
  FieldKeeper keep{call, stored, next, true};
  keep("shortcut", &AppConfig::shortcut);
  keep("check_updates", &AppConfig::check_updates);
  keep("update_snoozed_until", &AppConfig::update_snoozed_until);
  keep("managed_engine", &AppConfig::managed_engine);
  keep("ollama_managed", &AppConfig::ollama_managed);
  keep("reuse_external_engine", &AppConfig::reuse_external_engine);
  keep("setup_completed", &AppConfig::setup_completed);
  keep("setup_progress", &AppConfig::setup_progress);
  keep("last_run_version", &AppConfig::last_run_version);
  keep("installed_bundle", &AppConfig::installed_bundle);
  keep("imported_servers", &AppConfig::imported_servers);
  return keep.kept;
}

}  // namespace

CommandAnswer set_config(const CommandCall& call) {
  auto next = config_from_json(call.value("cfg"));
  if (!next) return std::unexpected(ordered_json(argument_error(call.command, "cfg", next.error())));
  const CallingPage page = caller_of(call);
  if (auto refused = refuse_elsewhere(call, page)) return std::move(*refused);
  return answer(update_config(call.app, [&](AppConfig& stored) -> std::expected<void, std::string> {
    // The proxies' ports are the program's own record: a configuration that does not name them keeps them.
    if (!call.value("cfg").contains("proxy_ports")) next->proxy_ports = stored.proxy_ports;
    if (!call.value("cfg").contains("proxy_origins")) next->proxy_origins = stored.proxy_origins;
    if (page.source != PageSource::Embedded) {
      if (auto kept = keep_protected(call, stored, *next); !kept) return kept;
      if (!of_this_computer(page.source))
        if (auto kept = keep_outside_the_page(call, stored, *next); !kept) return kept;
    }
    // The shortcut is checked only when the call changes it: a stored one that the rule refuses (from an
    // older version, or written by hand) is left unregistered at start and does not block the rest of the
    // record, such as a snooze or the setup's progress sent back with it. An empty one stands for the default.
    if (next->shortcut != stored.shortcut && !trim(next->shortcut).empty())
      if (auto shortcut = parse_global_shortcut(next->shortcut); !shortcut)
        return std::unexpected(argument_error(call.command, "cfg", "shortcut: " + shortcut.error()));
    if (auto bounded = config_within_bounds(*next, stored); !bounded)
      return std::unexpected(fmt::format("{}: {}", call.command, bounded.error()));
    stored = std::move(*next);
    return {};
  }));
}

CommandAnswer take_cloud_credentials(const CommandCall& call) {
  // The permission check lets every page call this; only the embedded pages parked anything to take.
  if (!call.embedded_page)
    return std::unexpected(ordered_json(own_pages_only_text(call.command, "take the parked credentials")));
  return answer(kavelo::take_cloud_credentials(call.app));
}

CommandAnswer stash_cloud_credentials(const CommandCall& call) {
  return answer(kavelo::stash_cloud_credentials(call.app, call.value("credentials")));
}

CommandAnswer team_import_skip(const CommandCall& call) {
  if (auto refused = refuse_elsewhere(call, caller_of(call))) return std::move(*refused);
  auto skippable = [](const AppConfig& c) { return c.active_server && !c.active_server->starts_with("me-"); };
  // No active server, or this computer's own: nothing to record, and the file stays untouched.
  if (!skippable(load_config(call.app))) return nullptr;
  return answer(update_config(call.app, [&](AppConfig& c) -> std::expected<void, std::string> {
    if (!skippable(c)) return {};
    auto& list = c.imported_servers;
    if (std::find(list.begin(), list.end(), *c.active_server) == list.end()) list.push_back(*c.active_server);
    return {};
  }));
}

CommandAnswer team_status(const CommandCall& call) { return kavelo::team_status(call.app); }

CommandAnswer team_servers(const CommandCall& call) { return ordered_json(kavelo::team_servers(call.app)); }

Task<CommandAnswer> hub_probe(CommandCall call) {
  std::string url = call.text("url");
  co_return answer(co_await hub_probe_task(call.app, std::move(url)));
}

Task<CommandAnswer> hub_join(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  std::string url = call.text("url");
  std::string code = call.text("code");
  std::string fp = call.text("fp");
  std::string kind = call.text("kind");
  co_return answer(co_await hub_join_task(call.app, std::move(url), std::move(code), std::move(fp), std::move(kind)));
}

Task<CommandAnswer> hub_join_tamrel(CommandCall call) {
  std::string url = call.text("url");
  std::string fp = call.text("fp");
  co_return answer(co_await tamrel_sign_in(call.app, std::move(url), std::move(fp)));
}

Task<CommandAnswer> team_switch(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  std::optional<std::string> id;
  if (const nlohmann::json& given = call.value("id"); !given.is_null()) id = given.get<std::string>();
  co_return answer(co_await team_switch_task(call.app, std::move(id)));
}

Task<CommandAnswer> team_leave(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  co_return answer(co_await team_leave_task(call.app));
}

Task<CommandAnswer> server_activate(CommandCall call) {
  // The own entry decides which server this computer joins, restarts and copies its local data to: only
  // this computer's pages may name it.
  const PageSource source = caller_of(call).source;
  if (source != PageSource::Embedded && source != PageSource::LocalEngine)
    co_return refuse(this_computers_pages_only_text(call.command, "record the server on this computer"));
  std::string url = call.text("url");
  std::string cert_fp = call.text("certFp");
  co_return answer(co_await server_activate_task(call.app, std::move(url), std::move(cert_fp)));
}

Task<CommandAnswer> compute_status(CommandCall call) { co_return answer(co_await kavelo::compute_status(call.app)); }

Task<CommandAnswer> compute_share(CommandCall call) {
  const CallingPage page = caller_of(call);
  auto refused = refuse_elsewhere(call, page);
  if (refused) co_return std::move(*refused);
  // A team server's page is code from another computer: lending this computer's models at its call is the
  // person's decision.
  std::optional<AskedBy> ask_first;
  if (!of_this_computer(page.source)) ask_first = asker_of(call);
  co_return answer(co_await kavelo::compute_share(call.app, call.flag("on"), std::move(ask_first)));
}

Task<CommandAnswer> team_import_local(CommandCall call) {
  const CallingPage page = caller_of(call);
  auto refused = refuse_elsewhere(call, page);
  if (refused) co_return std::move(*refused);
  std::optional<AskedBy> ask_first;
  if (!of_this_computer(page.source)) ask_first = asker_of(call);
  co_return answer(co_await kavelo::team_import_local(call.app, std::move(ask_first)));
}

Task<CommandAnswer> team_import_preview(CommandCall call) {
  co_return answer(co_await kavelo::team_import_preview(call.app));
}

Task<CommandAnswer> hub_fetch(CommandCall call) {
  // A member's standing at a server is lent only to this computer's pages and to the page of the server
  // shown now.
  const CallingPage page = caller_of(call);
  if (page.source == PageSource::Elsewhere) co_return refuse(page_not_served_text(call.command));
  std::optional<std::string> page_server;
  if (page.source == PageSource::TeamServer) page_server = page.server_id;
  std::string method = call.text("method");
  std::string path = call.text("path");
  std::optional<nlohmann::json> body;
  if (const nlohmann::json& given = call.value("body"); !given.is_null()) body = given;
  co_return answer(
      co_await kavelo::hub_fetch(call.app, std::move(page_server), std::move(method), std::move(path), std::move(body)));
}

CommandAnswer setup_state_read(const CommandCall& call) {
  return answer(kavelo::setup_state_read(call.app, call.text("name")));
}

CommandAnswer setup_state_write(const CommandCall& call) {
  return answer(kavelo::setup_state_write(call.app, call.text("name"), call.value("value")));
}

CommandAnswer mark_setup_complete(const CommandCall& call) { return answer(kavelo::mark_setup_complete(call.app)); }

CommandAnswer installer_keep_alive(const CommandCall& call) {
  if (auto installer = call.app.state<InstallerRuntime>()) installer->keep_alive.store(call.flag("on"));
  return nullptr;
}

CommandAnswer desktop_menu_sync(const CommandCall& call) {
  return answer(kavelo::desktop_menu_sync(call.app, call.text("lang"), call.flag("admin")));
}

Task<CommandAnswer> ollama_status(CommandCall call) { co_return to_json(co_await ollama_status_task(call.app)); }

Task<CommandAnswer> ollama_start(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  co_return answer(co_await ensure_ollama_running(call.app));
}

CommandAnswer ollama_install(const CommandCall& call) {
  return answer(open_external_url(call.app, fmt::format("https://{}/download", manifest::kOllamaSiteHost)));
}

CommandAnswer admit_ollama_install_managed(const CommandCall& call) {
  // Checked before anything is marked; refused in this command's own form.
  if (caller_of(call).source == PageSource::Elsewhere)
    return std::unexpected(to_json(OllamaInstallFailure{not_a_page_served_now_text(call.command), "perm"}));
  auto admitted = admit_ollama_install(call.app, call.text("url"));
  if (!admitted) return std::unexpected(to_json(admitted.error()));
  return nullptr;
}

Task<CommandAnswer> ollama_install_managed(CommandCall call) {
  std::string url = call.text("url"), sha256 = call.text("sha256");
  auto installed = co_await ollama_install_managed_task(call.app, std::move(url), std::move(sha256));
  if (!installed) co_return std::unexpected(to_json(installed.error()));
  co_return nullptr;
}

CommandAnswer ollama_install_cancel(const CommandCall& call) {
  if (auto refused = refuse_elsewhere(call, caller_of(call))) return std::move(*refused);
  if (auto install = call.app.state<OllamaInstallRuntime>()) install->cancel.store(true);
  if (auto dir = ollama_dir(call.app)) {
    std::error_code ignored;
    std::filesystem::remove_all(*dir / "staging", ignored);
  }
  return nullptr;
}

CommandAnswer open_external(const CommandCall& call) { return answer(open_external_url(call.app, call.text("url"))); }

CommandAnswer open_privacy_settings(const CommandCall& call) {
  return answer(kavelo::open_privacy_settings(call.app, call.text("kind")));
}

CommandAnswer open_network_privacy_settings(const CommandCall& call) {
  return answer(kavelo::open_network_privacy_settings(call.app));
}

CommandAnswer open_storage_settings(const CommandCall& call) { return answer(kavelo::open_storage_settings(call.app)); }

Task<CommandAnswer> check_update(CommandCall call) { co_return ordered_json(co_await check_update_task(call.app)); }

CommandAnswer pending_update(const CommandCall& call) { return ordered_json(kavelo::pending_update(call.app)); }

Task<CommandAnswer> install_update(CommandCall call) {
  auto refused = refuse_elsewhere(call, caller_of(call));
  if (refused) co_return std::move(*refused);
  co_return ordered_json(co_await install_update_task(call.app));
}

CommandAnswer open_installer_update(const CommandCall& call) { return answer(open_installer_for_update(call.app)); }

Task<CommandAnswer> host_info(CommandCall call) { co_return to_json(co_await host_info_task(call.app)); }

Task<CommandAnswer> pick_folder(CommandCall call) {
  AskedBy asker = asker_of(call);
  auto path = co_await pick_folder_task(call.app, std::move(asker));
  if (!path) co_return refuse(std::move(path.error()));
  co_return *path ? ordered_json(**path) : ordered_json(nullptr);
}

}  // namespace kavelo::commands
