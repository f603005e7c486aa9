/*
 * Defines the team bridge task as a coroutine that ends immediately.
 */
#include "src/shell/setup_services.hpp"

namespace kavelo {

Task<void> team_bridge_task(AppHandle) { co_return; }

}  // namespace kavelo
