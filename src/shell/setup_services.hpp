// Services that the setup step starts whose work comes with later parts of the product: team mode's local
// proxy and bridge, the server supervisor, the removal of a duplicate server service, and Ollama's
// auto-start. Each is a placeholder that does nothing here; its own module replaces it (and removes it
// from this file) when that work lands.
#pragma once
#include <expected>
#include <string>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// Team mode's long-lived bridge task. Placeholder: ends at once.
Task<void> team_bridge_task(AppHandle app);
// Removes the per-user definition of the server service. Placeholder: removes nothing.
std::expected<void, std::string> remove_user_service(const std::string& uid, const std::string& plist_path);
// The server supervisor: one pass at start-up, then the own server's upkeep. Placeholder: ends at once.
Task<void> engine_supervisor_task(AppHandle app);
// Starts the managed Ollama when it is not running. Placeholder: ends at once.
Task<void> ollama_auto_start_task(AppHandle app);

}  // namespace kavelo
