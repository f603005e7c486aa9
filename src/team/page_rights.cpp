#include "src/team/page_rights.hpp"

#include <algorithm>

#include "manifest/manifest.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/navigation.hpp"
#include "src/team/own_server.hpp"
#include "src/team/proxy.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/upkeep.hpp"

namespace kavelo {
namespace {

// Scheme, host and port alike, "localhost" taken for "127.0.0.1".
bool same_origin(std::string_view page_url, std::string_view base) {
  auto fold = [](std::optional<std::string> origin) -> std::optional<std::string> {
    if (origin) {
      const auto at = origin->find("://localhost:");
      if (at != std::string::npos) origin->replace(at + 3, 9, "127.0.0.1");
    }
    return origin;
  };
  const auto page = fold(window_origin(page_url));
  return page && page == fold(window_origin(base));
}

}  // namespace

CallingPage calling_page(const AppHandle& app, std::string_view page_url, std::string_view served_by) {
  if (manifest::is_embedded_page(page_url)) return {PageSource::Embedded};
  // A team page counts only when the proxy that runs now passed its document on: a page loaded before a
  // leave or a switch names a server that is no longer served (also when the new proxy got the same port).
  if (auto team = app.state<TeamRuntime>(); team && !served_by.empty()) {
    auto proxy = team->proxy.get();
    const auto proxy_url = team->proxy_url.get();
    if (proxy && proxy_url && proxy->served_by == served_by && same_origin(page_url, *proxy_url)) {
      const AppConfig config = load_config(app);
      auto own = std::find_if(config.servers.begin(), config.servers.end(), [](const ServerEntry& e) { return e.own; });
      const bool own_server = own != config.servers.end() && proxy->server_id == own_member_id(own->cert_fp);
      return {PageSource::TeamServer, proxy->server_id, own_server};
    }
  }
  // The engine's address is a loopback port any user may take while the engine is down: its page counts
  // as this computer's engine only while the program listening there is this user's.
  if (same_origin(page_url, local_engine_url(app)) && local_engine_holder(app) == EngineHolder::ThisUser)
    return {PageSource::LocalEngine};
  return {};
}

}  // namespace kavelo
