// This computer's own team server: keeping this app joined to it (`join_own_server`) and the upkeep pass
// that the server supervisor hands over to at the end of its pass (`refresh_own_server`, src/team/upkeep.cpp).
#pragma once
#include <chrono>
#include <expected>
#include <string>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// `restarted`: the supervisor asked the own server to restart during its pass. Never fails: each stage
// logs its own failure or passes over it.
Task<void> refresh_own_server(AppHandle app, bool restarted);

// The whole time-out of the request that asks the own server for an invitation.
inline constexpr std::chrono::seconds kOwnInviteTimeout{15};

// Makes this app's membership of the server on this computer the active server: re-activates a membership
// whose entry and key are kept, or asks the own server for an invitation and redeems it. True when the
// membership is active now (the proxy restarted for it); false when there is nothing to do (a server is
// active already, the person left the own server, or no own server is recorded); else the error text.
Task<std::expected<bool, std::string>> join_own_server(AppHandle app);

// "me-" and the first 12 characters of the own server's fingerprint: this app's membership id there.
std::string own_member_id(const std::string& own_cert_fp);

}  // namespace kavelo
