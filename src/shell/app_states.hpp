// The runtime states of the whole app, as start-up registers them: the floor's (src/base/states.hpp) and
// team mode's with its hooks (src/team/team_runtime.hpp).
#pragma once
#include "platform/app.hpp"

namespace kavelo {

// The floor's service states, then team mode's (after the last plugin).
void register_service_states(const AppHandle& app);
// All of them: `MenuRuntime` (which start-up registers between the deep-link and dialog plugins), then the above.
void register_runtime_states(const AppHandle& app);

}  // namespace kavelo
