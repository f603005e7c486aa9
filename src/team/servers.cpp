#include "src/team/servers.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "src/base/config.hpp"
#include "src/base/navigation.hpp"
#include "src/base/page.hpp"
#include "src/team/keys.hpp"
#include "src/team/own_server.hpp"
#include "src/base/pin.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {

namespace {

using Result = std::expected<void, std::string>;

bool is_membership_of_own(const std::string& id) { return id.starts_with("me-"); }

nlohmann::json server_list_entry(const ServerEntry& entry, const std::optional<std::string>& active) {
  return {{"active", active && *active == entry.id},
          {"id", entry.id},
          {"name", entry.name},
          {"role", entry.role},
          {"self", is_membership_of_own(entry.id)},
          {"url", entry.url}};
}

// After a switch that could not finish, window main goes to the address that answers now (this
// computer's engine when no proxy runs), never staying on a proxy that was stopped.
void show_live_page(const AppHandle& app) { (void)navigate_main_to_engine(app); }

Task<Result> switch_to_local(AppHandle app) {
  auto saved = update_config(app, [](AppConfig& c) -> Result {
    if (c.active_server && is_membership_of_own(*c.active_server)) c.own_member_off = true;
    c.active_server.reset();
    return {};
  });
  if (!saved) co_return saved;
  stop_local_proxy(app);
  co_return navigate_main_to_engine(app);
}

Task<Result> switch_to_own(AppHandle app) {
  auto saved = update_config(app, [](AppConfig& c) -> Result {
    c.own_member_off = false;
    c.active_server.reset();
    return {};
  });
  if (!saved) co_return saved;
  stop_local_proxy(app);
  auto joined = co_await join_own_server(app);
  if (!joined || !*joined) {
    show_live_page(app);
    co_return std::unexpected(joined ? std::string("Op deze computer draait geen Kavelo Server.") : joined.error());
  }
  co_return navigate_main_to_engine(app);
}

Task<Result> switch_to_server(AppHandle app, std::string id) {
  const AppConfig config = load_config(app);
  const bool known = std::any_of(config.servers.begin(), config.servers.end(),
                                 [&](const ServerEntry& e) { return e.id == id && !e.own; });
  if (!known || !load_member_keys(app).contains(id))
    co_return std::unexpected(std::string("Die server is niet bekend op deze computer."));
  auto saved = update_config(app, [&](AppConfig& c) -> Result {
    if (is_membership_of_own(id)) c.own_member_off = false;
    c.active_server = id;
    return {};
  });
  if (!saved) co_return saved;
  // g++ 12 mishandles a variable of an if statement's initialiser inside a coroutine: one step at a time.
  auto started = start_local_proxy(app);
  if (!started) {
    show_live_page(app);
    co_return started;
  }
  co_return navigate_main_to_engine(app);
}

}  // namespace

nlohmann::json team_servers(const AppHandle& app) {
  const AppConfig config = load_config(app);
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& entry : config.servers)
    if (!entry.own) servers.push_back(server_list_entry(entry, config.active_server));
  nlohmann::json own = nullptr;
  auto it = std::find_if(config.servers.begin(), config.servers.end(), [](const ServerEntry& e) { return e.own; });
  if (it != config.servers.end()) {
    const bool joined = std::any_of(config.servers.begin(), config.servers.end(),
                                    [](const ServerEntry& e) { return is_membership_of_own(e.id); });
    own = {{"joined", joined}, {"name", it->name}, {"url", it->url}};
  }
  return {{"active", config.active_server ? nlohmann::json(*config.active_server) : nlohmann::json(nullptr)},
          {"own", own},
          {"servers", servers}};
}

Task<Result> team_switch_task(AppHandle app, std::optional<std::string> id) {
  if (!id) co_return co_await switch_to_local(app);
  if (*id == "own") co_return co_await switch_to_own(app);
  co_return co_await switch_to_server(app, *id);
}

Task<Result> team_leave_task(AppHandle app) {
  std::optional<std::string> left;
  std::optional<std::string> removed_key;
  auto saved = update_config(app, [&](AppConfig& c) -> Result {
    left = std::exchange(c.active_server, std::nullopt);
    if (!left) return {};
    if (is_membership_of_own(*left)) c.own_member_off = true;
    // The key goes first: when it cannot be removed, the configuration is not saved and the proxy keeps
    // running, so the server stays as it was.
    auto dropped = update_member_keys(app, [&](MemberKeys& keys) {
      if (auto node = keys.extract(*left)) removed_key = std::move(node.mapped());
    });
    if (!dropped) return dropped;
    std::erase_if(c.servers, [&](const ServerEntry& e) { return e.id == *left && !e.own; });
    return {};
  });
  if (!saved) {
    // Nor does a configuration that cannot be saved leave the server without its key.
    if (removed_key) restore_member_key(app, *left, removed_key);
    co_return saved;
  }
  // A page of the server left would stay in window main with nothing behind it: the window goes to this
  // computer's engine instead, as after a switch.
  const auto proxy = team_proxy_url(app);
  stop_local_proxy(app);
  if (proxy && main_window_shows(app, *proxy)) (void)navigate_main_to_engine(app);
  co_return Result{};
}

Task<Result> server_activate_task(AppHandle app, std::string url, std::string cert_fp) {
  auto address = normalize_server_url(url);
  if (!address) co_return std::unexpected(address.error());
  auto fp = normalize_fingerprint(cert_fp);
  if (!fp) co_return std::unexpected(std::string(kInvalidFingerprintText));
  const ServerEntry own{fp->substr(0, 12), "Deze machine", *address, *fp, true, std::nullopt, "operator"};
  co_return update_config(app, [&](AppConfig& c) -> Result {
    std::erase_if(c.servers, [](const ServerEntry& e) { return e.own; });
    c.servers.push_back(own);
    return {};
  });
}

}  // namespace kavelo
