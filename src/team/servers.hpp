// The known team servers as the pages see and move them: the list, switching window main between this
// computer's engine, its own server and another party's, leaving the active server, and recording the
// server that runs on this computer.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// `TeamServerList`: {active, own, servers}, the own entry reported apart from the memberships.
nlohmann::json team_servers(const AppHandle& app);

// None: back to this computer's engine; "own": this app's membership of the own server; else a known
// server's id. Window main follows.
Task<std::expected<void, std::string>> team_switch_task(AppHandle app, std::optional<std::string> id);

// Forgets the active server (key, then entry) and stops the proxy. The server is not told. A leave that
// cannot save either file changes nothing.
Task<std::expected<void, std::string>> team_leave_task(AppHandle app);

// Records the server that runs on this computer as the one own entry.
Task<std::expected<void, std::string>> server_activate_task(AppHandle app, std::string url, std::string cert_fp);

}  // namespace kavelo
