#include "src/team/proxy.hpp"

#include "src/shell/states.hpp"

namespace kavelo {

std::optional<std::string> team_proxy_url(const AppHandle& app) {
  auto team = app.state<TeamRuntime>();
  if (!team) return std::nullopt;
  return team->proxy_url.get();
}

}  // namespace kavelo
