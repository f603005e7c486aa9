#include "src/shell/setup_services.hpp"

namespace kavelo {

Task<void> team_bridge_task(AppHandle) { co_return; }

std::expected<void, std::string> remove_user_service(const std::string&, const std::string&) { return {}; }

Task<void> engine_supervisor_task(AppHandle) { co_return; }

Task<void> ollama_auto_start_task(AppHandle) { co_return; }

}  // namespace kavelo
