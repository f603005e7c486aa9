/*
 * Handles the event loop's run events, the close request of window main and a second start of the
 * program, and holds the exit sequence. The exit sequence stops the engine child and the Ollama
 * child. In between, it stops the engine's launch agent only when the app started it and the
 * engine reports no connected clients.
 */
#include "src/shell/run_events.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "src/base/config.hpp"
#include "src/services/engine.hpp"
#include "src/base/navigation.hpp"
#include "src/services/ollama.hpp"
#include "src/services/shell_command.hpp"
#include "src/base/states.hpp"

namespace kavelo {
namespace {

// The engine's count of connected clients, when its health answer holds a usable one.
std::optional<std::uint64_t> client_count(const std::optional<EngineHealth>& health) {
  // A missing health answer, a non-object, or an object without sse_clients all count as an
  // unknown client count.
  if (!health || !health->is_object()) return std::nullopt;
  auto it = health->find("sse_clients");
  if (it == health->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed value is accepted only when it is not negative. A negative number, a fraction such as
  // 2.5 or a string such as "3" stays unknown, and the agent is then left running.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Stops the launch agent that the app started, unless a client still uses the engine.
void stop_engine_agent(const AppConfig& config) {
  // The health request blocks the calling thread during the exit sequence.
  auto clients = client_count(engine_health_blocking(config.engine_url));
  if (!clients) {
    klog("leaving engine agent running \u2014 client count unknown");
    return;
  }
  if (*clients > 0) {
    klog("leaving engine agent running \u2014 {} client(s) still connected", *clients);
    return;
  }
  const std::string& label = config.launch_agent;
  // The label is checked as a launchd label and shell-quoted before it enters the command. With
  // uid 501 the target is gui/501/<label>.
  if (!is_launchd_label(label)) {
    klog("could not stop engine agent {}: not a valid launchd label", label);
    return;
  }
  auto target = shell_quote(fmt::format("gui/{}/{}", current_uid(), label));
  if (auto stopped = run_shell(fmt::format("launchctl kill SIGTERM {}", target)); stopped)
    klog("stopped engine agent {} (no clients left)", label);
  else
    klog("could not stop engine agent {}: {}", label, stopped.error());
}

}  // namespace

// The agent step runs only when take_agent_started reports that this app started the agent.
void run_exit_sequence(const AppHandle& app) {
  kill_engine_child(app);
  AppConfig config = load_config(app);
  if (take_agent_started(app)) stop_engine_agent(config);
  kill_ollama_child(app);
}

// Both ExitRequested and Exit run the sequence, so one shutdown can run it twice. The event is
// never marked as prevented here.
void on_run_event(const AppHandle& app, RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::Reopen:
      if (app.windows().has_window(std::string(kMainWindow))) {
        app.windows().show(std::string(kMainWindow));
        app.windows().focus(std::string(kMainWindow));
      }
      break;
    case RunEventKind::ExitRequested:
    case RunEventKind::Exit:
      run_exit_sequence(app);
      break;
    default:
      break;
  }
}

void on_window_event(const AppHandle& app, RunEvent& event) {
  // Only close requests for window main are considered; other windows close normally.
  if (event.kind != RunEventKind::WindowCloseRequested || event.window_label != kMainWindow) return;
  auto installer = app.state<InstallerRuntime>();
  // When the installer keeps the app alive, the close is cancelled and the window is hidden
  // instead, so the process keeps running.
  if (!installer || !installer->keep_alive.load()) return;
  event.prevent = true;
  app.windows().hide(event.window_label);
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  if (app.windows().has_window(std::string(kMainWindow))) raise_window(app, kMainWindow);
}

}  // namespace kavelo
