/*
 * Builds the team_status answer from a fresh load of the configuration and, when team mode's
 * runtime is registered, from the live proxy. One lookup helper turns the first matching server
 * entry into JSON, or null, for both the active and the own entry.
 */
#include "src/team/team_status.hpp"

#include <algorithm>

#include "src/base/config.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {

nlohmann::ordered_json team_status(const AppHandle& app) {
  const AppConfig config = load_config(app);
  const auto& servers = config.servers;
  auto entry_or_null = [&](auto matches) -> nlohmann::ordered_json {
    auto it = std::find_if(servers.begin(), servers.end(), matches);
    return it == servers.end() ? nlohmann::ordered_json(nullptr) : serialize_server_entry(*it);
  };
  // With no active_server every entry is rejected, so server is null and mode becomes local.
  const auto server =
      entry_or_null([&](const ServerEntry& e) { return config.active_server && e.id == *config.active_server; });
  std::optional<std::string> proxy_url;
  bool on_backup = false;
  // Without a registered TeamRuntime, proxy_url stays empty and on_backup false.
  if (auto team = app.state<TeamRuntime>()) {
    proxy_url = team->proxy_url.get();
    // The proxy's record stays locked while its routing is read, so the two belong to the same proxy.
    on_backup = team->proxy.with([](const std::shared_ptr<ProxyShared>& proxy) {
      // No proxy record yet reads as not on backup.
      return proxy && proxy->failover.get().on_backup;
    });
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = server.is_null() ? "local" : "team";
  out["server"] = server;
  out["own"] = entry_or_null([](const ServerEntry& e) { return e.own; });
  out["proxy_url"] = proxy_url ? nlohmann::ordered_json(*proxy_url) : nlohmann::ordered_json(nullptr);
  out["on_backup"] = on_backup;
  return out;
}

}  // namespace kavelo
