/*
 * Registers the app's runtime states in a fixed order: the menu runtime first, then the floor's
 * base states, then team mode's.
 */
#include "src/shell/app_states.hpp"

#include "src/base/states.hpp"
#include "src/team/team_runtime.hpp"

namespace kavelo {

void register_service_states(const AppHandle& app) {
  register_base_states(app);
  register_team_mode(app);
}

void register_runtime_states(const AppHandle& app) {
  register_menu_runtime(app);
  register_service_states(app);
}

}  // namespace kavelo
