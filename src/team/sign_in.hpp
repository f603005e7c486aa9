// Joining a team server by signing in with the account service, through the server's identity provider:
// authorization code with PKCE in the person's browser, returning to a loopback listener, the code
// redeemed at the team server for a member key, and the membership recorded like a join by code.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// The body of `hub_join_tamrel`: the `HubJoinResult` of the join, or the first failure's text. Waits up to
// five minutes for the browser; nothing is stored unless the join completes.
Task<std::expected<nlohmann::json, std::string>> tamrel_sign_in(AppHandle app, std::string url, std::string fp);

}  // namespace kavelo
