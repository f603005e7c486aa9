// The registered runtime states: created once at start-up, alive as long as the program, reached through
// the application handle. Each field carries its own lock.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/locked.hpp"
#include "platform/system.hpp"
#include "src/team/timings.hpp"

namespace kavelo {

enum class MenuLanguage { Dutch, English };

// The language and admin flag that the app menu was last built for; none until the first menu is applied.
struct MenuChoice {
  MenuLanguage language = MenuLanguage::English;
  bool admin = false;
  bool operator==(const MenuChoice&) const = default;
};

struct MenuRuntime {
  Locked<std::optional<MenuChoice>> applied;
};

struct EngineRuntime {
  Locked<bool> agent_started{false};                 // the app itself started the engine's launch agent
  Locked<std::optional<std::string>> url;             // base URL of the engine the app started
  Locked<std::shared_ptr<ChildProcess>> child;        // the engine process the app spawned
};

struct OllamaRuntime {
  Locked<std::shared_ptr<ChildProcess>> child;  // "ollama serve" started by the app
  // The child that was given its full time to answer and never did: a later start replaces it.
  Locked<std::weak_ptr<ChildProcess>> silent;
};

struct OllamaInstallRuntime {
  std::atomic<bool> cancel{false};
  std::atomic<bool> busy{false};  // an install runs: a second one is refused
};

struct InstallerRuntime {
  std::atomic<bool> keep_alive{false};
};

struct UpdateRuntime {
  Locked<std::optional<nlohmann::json>> last_update;  // the last UpdateCheck with status "update"
};

struct ProxyShared;  // src/team/proxy.hpp
class ProxyTask;     // src/team/proxy.cpp

// Team mode's local proxy: its URL, its accept task and its shared state, each under its own lock; the
// lock of `proxy_task` and that of `proxy` are never held together. `lifecycle` serialises whole starts and
// stops, so overlapping ones can never leave a proxy running that nothing records. `timings` are read by
// each start and by team mode's other tasks. `copying` is set while local data is copied to a server.
struct TeamRuntime {
  Locked<std::optional<std::string>> proxy_url;
  Locked<std::shared_ptr<ProxyTask>> proxy_task;
  Locked<std::shared_ptr<ProxyShared>> proxy;
  Locked<TeamTimings> timings;
  std::mutex lifecycle;
  std::atomic<bool> copying{false};
};

// Registers all seven states with their fields empty: `MenuRuntime` (which start-up registers between the
// deep-link and dialog plugins), then the six others (after the last plugin).
void register_runtime_states(const AppHandle& app);
void register_menu_runtime(const AppHandle& app);
void register_service_states(const AppHandle& app);

// Takes the child out of its slot and, unless it has already ended, kills it; then waits for it. The slot's
// lock is held until the process has been collected, so no one sees a half-stopped child.
void stop_child(Locked<std::shared_ptr<ChildProcess>>& slot);

}  // namespace kavelo
