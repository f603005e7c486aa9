#include "src/team/page_rights.hpp"

#include <algorithm>

#include "manifest/manifest.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/navigation.hpp"
#include "src/team/own_server.hpp"
#include "src/team/proxy.hpp"
#include "src/team/team_runtime.hpp"

namespace kavelo {

CallingPage calling_page(const AppHandle& app, const ShownPage& page) {
  const std::string& page_url = page.url;
  const std::string& served_by = page.served_by;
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
  // The windows are shown only what this user's programs deliver (the web views' gate), so a document at the
  // engine's origin came from this user's program there, whatever another user holds at another address of
  // its host. The address is a loopback port any user may take while the engine is down: once no address of
  // the host is this user's and another user's program holds one, the page loses the engine's rights. With
  // nothing listening it keeps them: the engine's page may start the engine again.
  if (is_this_computers_engine_page(app, page_url)) return {PageSource::LocalEngine};
  return {};
}

}  // namespace kavelo
