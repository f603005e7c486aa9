/*
 * Creates team mode's runtime record, registers it as app state, then registers the window route,
 * which shares that record, and the upkeep hand-over.
 */
#include "src/team/team_runtime.hpp"

#include "src/base/navigation.hpp"
#include "src/services/supervisor.hpp"
#include "src/team/own_server.hpp"
#include "src/team/pkce.hpp"

namespace kavelo {

void register_team_mode(const AppHandle& app) {
  auto& s = app.states();
  auto team = std::make_shared<TeamRuntime>();
  // A failed token draw leaves run_token empty instead of stopping registration.
  team->run_token = random_token(16).value_or(std::string());
  s.manage(team);
  s.manage(std::make_shared<MainWindowRoute>(
      MainWindowRoute{.proxy_url = [team]() -> std::optional<std::string> { return team->proxy_url.get(); }}));
  s.manage(std::make_shared<SupervisorHandOver>(SupervisorHandOver{.next = refresh_own_server}));
}

}  // namespace kavelo
