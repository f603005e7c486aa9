// The app's own Ollama server and its managed installation folder.
#pragma once
#include <filesystem>
#include <optional>

#include "platform/app.hpp"

namespace kavelo {

// The managed Ollama folder, "ollama" in the app data folder (the same for every profile); none without a
// home folder. Not created here.
std::optional<std::filesystem::path> ollama_dir(const AppHandle& app);

// Stops and forgets the "ollama serve" process that the app started, if any. Never fails.
void kill_ollama_child(const AppHandle& app);

}  // namespace kavelo
