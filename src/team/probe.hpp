// Probing a team server before joining it: does a server in server mode answer at the address, and which
// certificate does it present? The one request of team mode that trusts any certificate: it records the
// fingerprint, which the join then pins.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// `HubProbe`: {fp, url}, the presented certificate's fingerprint and the normalised address. Changes
// nothing on this computer.
Task<std::expected<nlohmann::json, std::string>> hub_probe_task(AppHandle app, std::string url);

}  // namespace kavelo
