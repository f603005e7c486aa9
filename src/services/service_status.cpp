/*
 * Implements the uninstall, status and peer-firewall commands for the server service.
 * service_uninstall looks for the per-user agent and the system daemon property lists and removes
 * each one it finds, the daemon through an administrator script, with one StepReport per form
 * found. service_status only checks for runtime.local.yaml in the server data folder.
 * peer_firewall_allow runs the firewall step on a blocking thread and turns a thrown exception
 * into an error text.
 */
#include "src/services/service_status.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "platform/text.hpp"
#include "src/services/engine.hpp"
#include "src/services/launchd.hpp"
#include "src/services/step_report.hpp"
#include "src/services/supervisor.hpp"
#include "src/services/shell_command.hpp"

namespace kavelo {

namespace fs = std::filesystem;
using json = nlohmann::json;

json service_uninstall() {
  const std::string uid = service_user_id();
  const fs::path agent = agent_plist_path();
  const fs::path daemon = daemon_plist_path();
  std::vector<StepReport> steps;
  std::error_code ec;
  if (fs::exists(agent, ec)) {
    // The outcome of the bootout is not reported: it fails whenever the job was not loaded, and the file,
    // which launchd would load again, is gone either way.
    remove_user_service(uid, agent);
    steps.push_back({"Gebruikersdienst verwijderd", utf8_lossy(agent.native()), true});
  }
  if (fs::exists(daemon, ec)) {
    const std::string path = utf8_lossy(daemon.native());
    // One administrator prompt runs both the bootout and the removal. The path is shell-quoted so
    // spaces or quotes keep it one argument. The step is ok only when the script succeeded and
    // reported true.
    auto answer = run_admin_script(
        fmt::format("launchctl bootout system/{}; rm -f {}", kServerServiceLabel, shell_quote(path)));
    steps.push_back({"Systeemdienst verwijderd", path, answer && *answer});
  }
  return {{"data_kept", true}, {"steps", steps_to_json(steps)}};
}

json service_status(const AppHandle& app) {
  const fs::path dir = server_data_dir(app);
  std::error_code ec;
  // With an error in ec, fs::status gives a status that exists() reads as false, so an unreadable
  // folder counts as not configured.
  bool configured = fs::exists(fs::status(dir / "runtime.local.yaml", ec));
  return {{"configured", configured}, {"data_dir", utf8_lossy(dir.native())}};
}

Task<std::expected<json, std::string>> peer_firewall_allow(AppHandle app, std::optional<std::uint16_t> port) {
  auto engine = builtin_engine_path(app);
  if (!engine) co_return std::unexpected("De ingebouwde engine is niet gevonden.");
  const std::uint16_t p = port.value_or(8766);
  try {
    StepReport step = co_await run_blocking(app.runtime(), [&] { return allow_engine_in_firewall(p, true, *engine); });
    co_return json{{"detail", step.detail}, {"ok", step.ok}};
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kavelo
