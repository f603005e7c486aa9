// Where window main is pointed in team mode: the answer of the `team_status` page command.
#pragma once
#include <nlohmann/json.hpp>

#include "platform/app.hpp"

namespace kavelo {

// {mode, server, own, proxy_url, on_backup} in that order: "team" with the active server's entry when
// `active_server` names a known server, else "local"; the first own entry; the running proxy's address
// and whether it forwards to the backup. Reads only.
nlohmann::ordered_json team_status(const AppHandle& app);

}  // namespace kavelo
