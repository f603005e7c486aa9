/*
 * Registers the shared runtime states, each as a freshly made object with empty fields, and stops
 * a held child process under its slot's lock.
 */
#include "src/base/states.hpp"

#include <utility>

#include "src/base/ask.hpp"

namespace kavelo {

void register_menu_runtime(const AppHandle& app) { app.states().manage(std::make_shared<MenuRuntime>()); }

void register_base_states(const AppHandle& app) {
  auto& s = app.states();
  s.manage(std::make_shared<EngineRuntime>());
  s.manage(std::make_shared<OllamaRuntime>());
  s.manage(std::make_shared<OllamaInstallRuntime>());
  s.manage(std::make_shared<InstallerRuntime>());
  s.manage(std::make_shared<UpdateRuntime>());
  s.manage(std::make_shared<PersonQuestions>());
}

void stop_child(Locked<std::shared_ptr<ChildProcess>>& slot) {
  slot.with([](std::shared_ptr<ChildProcess>& held) {
    auto child = std::exchange(held, nullptr);
    if (!child) return;
    // try_wait answers only when the child has already ended, so only a running child is killed;
    // every child taken out is then waited for.
    if (!child->try_wait()) child->kill();
    child->wait();
  });
}

}  // namespace kavelo
