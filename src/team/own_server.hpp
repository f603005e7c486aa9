// This computer's own team server: keeping this app joined to it (`join_own_server`) and the upkeep pass
// that the server supervisor hands over to at the end of its pass (`refresh_own_server`, src/team/upkeep.cpp).
#pragma once
#include <expected>
#include <string>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// `restarted`: the supervisor asked the own server to restart during its pass. Never fails: each stage
// logs its own failure or passes over it.
Task<void> refresh_own_server(AppHandle app, bool restarted);

// Makes this app's membership of its own server active: true when it did so now, false when there was
// nothing to do, or an error text.
Task<std::expected<bool, std::string>> join_own_server(AppHandle app);

}  // namespace kavelo
