// Services that the setup step starts whose work comes with later parts of the product: team mode's bridge.
// A placeholder that does nothing here; its own module replaces it (and removes this file) when that work lands.
#pragma once
#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// Team mode's long-lived bridge task. Placeholder: ends at once.
Task<void> team_bridge_task(AppHandle app);

}  // namespace kavelo
