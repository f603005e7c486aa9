// The server service on macOS: the launchd definition of `ai.kavelo.server` (a system daemon installed through
// an administrator prompt, or a per-user agent), its removal, administrator scripts, and the application
// firewall rule that lets the engine take connections. Every program goes through the program runner; the
// folders and the firewall tool are settings so that tests point them at temporary folders.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system.hpp"
#include "src/services/engine.hpp"
#include "src/services/step_report.hpp"

namespace kavelo {

inline constexpr std::string_view kServerServiceLabel = "ai.kavelo.server";

// Where the service's files live, which programs it uses, and the waits of the service commands. Tests
// replace them with ScopedServiceSettings.
struct ServiceSettings {
  std::filesystem::path daemon_dir = "/Library/LaunchDaemons";
  // Absent: "Library/LaunchAgents" under HOME (a relative path when HOME is not set).
  std::optional<std::filesystem::path> agent_dir;
  std::string firewall_tool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  // The account name of the user running the app, from the user database; nothing when there is none.
  std::function<std::optional<std::string>()> account_name;

  // The health wait after an install: tries, the pause after each failed try, and one request's time-out.
  int health_tries = 45;
  std::chrono::milliseconds health_pause{1000};
  std::chrono::milliseconds health_timeout{4000};
  std::chrono::milliseconds gate_timeout{8000};
  // The address a UDP socket is pointed at (nothing is sent) to learn which local address leads outside.
  std::string lan_probe_host = "8.8.8.8";
  std::uint16_t lan_probe_port = 80;

  // The supervisor's probe, its hang check, and the grace between TERM and KILL of a hung server.
  std::chrono::milliseconds probe_timeout{4000};
  std::chrono::milliseconds hang_timeout{12000};
  std::chrono::milliseconds term_grace{6000};
};
ServiceSettings service_settings();
void set_service_settings(const ServiceSettings& settings);

using ScopedServiceSettings = ScopedTimings<ServiceSettings, service_settings, set_service_settings>;

// The account name of the process's real user, from the user database.
std::optional<std::string> user_database_account();

// The trimmed output of "id -u"; empty when it cannot run or its output is not UTF-8.
std::string service_user_id();
// "<agent folder>/ai.kavelo.server.plist" and "<daemon folder>/ai.kavelo.server.plist".
std::filesystem::path agent_plist_path();
std::filesystem::path daemon_plist_path();
// "server.log" in the server data folder.
std::filesystem::path service_log_path(const std::filesystem::path& data_dir);

// "&", "<" and ">" as entities ("&" first, so an existing entity is escaped again); quotes stay.
std::string xml_escape(std::string_view text);

// The program the service runs and its leading arguments.
struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The property list of the service; `user_name` only for the system daemon.
std::string write_launchd_plist(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& data_dir, std::uint16_t port, std::string_view name,
                                const std::optional<std::string>& user_name, const std::filesystem::path& log_path);

// Runs `script` through osascript's "do shell script … with administrator privileges" (the system asks for the
// password). True when it ran and succeeded; false when it failed or the prompt was cancelled; an error text
// when osascript cannot start. Every value inside the script must already be quoted for the shell.
std::expected<bool, std::string> run_admin_script(const std::string& script);

// Runs the program and waits: its standard output followed by its standard error, trimmed, and whether it
// ended with status 0; an error text when it cannot start.
std::expected<std::pair<std::string, bool>, std::string> run_command_report(const ProgramCall& call);

// Takes the per-user service out of launchd ("launchctl bootout gui/<uid>/ai.kavelo.server"); its report.
std::expected<std::pair<std::string, bool>, std::string> bootout_user_service(const std::string& uid);

// Takes the per-user service out of launchd and deletes its file; failures are ignored.
void remove_user_service(const std::string& uid, const std::filesystem::path& agent_plist);

// Writes and loads the service: the system daemon when `elevate` (after the administrator prompt), else, or
// when that is refused, the per-user agent, which is never put beside an existing daemon. Exactly one step,
// "Kavelo Server als dienst registreren".
std::vector<StepReport> install_launchd_service(const EngineCommand& engine, std::string_view name,
                                                std::uint16_t port, bool elevate,
                                                const std::filesystem::path& data_dir);

// Lets the engine through the application firewall when it is on: through the administrator prompt when
// `elevate`, else the step asks the person to allow it when macOS asks. One step, "Firewall-regel voor poort N".
StepReport allow_engine_in_firewall(std::uint16_t port, bool elevate, const std::filesystem::path& engine);

}  // namespace kavelo
