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

// Registers the states of this file with their fields empty: `MenuRuntime` on its own (start-up registers it
// between the deep-link and dialog plugins), the five others and the questions to the person
// (`PersonQuestions`, src/base/ask.hpp) together (after the last plugin). Team mode
// registers its own states (src/team/team_runtime.hpp); start-up registers them all (src/shell/app_states.hpp).
void register_menu_runtime(const AppHandle& app);
void register_base_states(const AppHandle& app);

// Takes the child out of its slot and, unless it has already ended, kills it; then waits for it. The slot's
// lock is held until the process has been collected, so no one sees a half-stopped child.
void stop_child(Locked<std::shared_ptr<ChildProcess>>& slot);

}  // namespace kavelo
