// The three small commands around the server service: `service_uninstall` takes both forms of the service
// out of launchd and deletes their files while the server's data stays; `service_status` tells whether this
// computer has a set-up server and where its data lives; `peer_firewall_allow` lets the engine through the
// application firewall on its own.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// {"data_kept": true, "steps": [...]}: the agent's step first, then the daemon's; no step for a form that is
// not there.
nlohmann::json service_uninstall();

// {"configured": <"runtime.local.yaml" exists in the server data folder>, "data_dir": <that folder>}.
nlohmann::json service_status(const AppHandle& app);

// {"detail", "ok"} of the firewall step for `port` (8766 when absent), with the administrator prompt when the
// firewall is on. Fails when the app holds no engine.
Task<std::expected<nlohmann::json, std::string>> peer_firewall_allow(AppHandle app, std::optional<std::uint16_t> port);

}  // namespace kavelo
