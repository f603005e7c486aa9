/*
 * Puts one freshly made, shared instance of each of seven runtime-state types into the
 * application's state store, UpdateRuntime among them.
 */
#include "src/states.hpp"

namespace kavelo {

void register_runtime_states(const AppHandle& app) {
  auto& s = app.states();
  s.manage(std::make_shared<MenuRuntime>());
  s.manage(std::make_shared<EngineRuntime>());
  s.manage(std::make_shared<TeamRuntime>());
  s.manage(std::make_shared<OllamaRuntime>());
  s.manage(std::make_shared<OllamaInstallRuntime>());
  s.manage(std::make_shared<InstallerRuntime>());
  s.manage(std::make_shared<UpdateRuntime>());
}

}  // namespace kavelo
