#include "src/services/ollama.hpp"

#include "src/shell/config.hpp"
#include "src/shell/states.hpp"

namespace kavelo {

std::optional<std::filesystem::path> ollama_dir(const AppHandle& app) {
  auto data = app_data_dir(app);
  if (!data) return std::nullopt;
  return *data / "ollama";
}

void kill_ollama_child(const AppHandle& app) {
  if (auto ollama = app.state<OllamaRuntime>()) stop_child(ollama->child);
}

}  // namespace kavelo
