// The server supervisor: once per start it checks this computer's own team server over HTTPS and restarts it
// when it holds its port without answering, runs another version than the app, or runs an older build of the
// engine than the one in the app; then it hands over to what team mode registered (the own server's upkeep).
// Also the server service's data folder and the restart tools (launchd kickstart, stopping the engine
// processes that hold the port).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// "server-data" in the app data folder (in "profiles/<name>" under a profile). Not created here.
std::filesystem::path server_data_dir(const AppHandle& app);

// What the supervisor hands over to at the end of its pass, with whether the pass asked the own server to
// restart: team mode registers the own server's upkeep here at start-up. Without it the pass ends alone.
struct SupervisorHandOver {
  std::function<Task<void>(AppHandle app, bool restarted)> next;
};

// One pass of the supervisor, then the registered hand-over with whether this pass asked for a restart.
Task<void> engine_supervisor_task(AppHandle app);
// The pass alone: true when it asked the own server to restart, whether or not that worked.
Task<bool> server_supervisor_pass(AppHandle app);

// Restarts the service in the user domain, else in the system domain; outcomes are not examined.
void kickstart_server_service();

// Stops the app's own engine processes that listen on the port of `server_url`: TERM, then after the grace
// KILL to those that still listen.
void stop_server_port_holders(const AppHandle& app, const std::string& server_url);

// The pids (as lsof prints them, whole numbers above 1 only) that listen on `port` and whose command path is
// `engine`.
std::vector<std::string> engine_pids_listening(std::uint16_t port, const std::filesystem::path& engine);
// The command path of one process ("ps -o comm= -p <pid>", trimmed); empty when it cannot be read.
std::string process_command_path(const std::string& pid);

// Whether the engine file changed more than 5 s after the server started: the later of its modification and
// status-change times against `started_at` (seconds since the epoch, fractions kept, negative as 0).
// Nothing when `started_at` is not a number.
std::optional<bool> engine_newer_than_server(const nlohmann::json& started_at,
                                             std::chrono::system_clock::time_point modified,
                                             std::int64_t status_changed_seconds);

}  // namespace kavelo
