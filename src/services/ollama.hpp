// The local Ollama server: find its program, ask whether it answers, make a current one answer (reusing,
// replacing an older one, or starting "ollama serve"), report what was found, and stop the app's own
// server. The managed install (ollama_install.hpp) puts its own copy first in line.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// Where Ollama is looked for and how long its probes wait. The program always uses the defaults; tests
// point the address at a fake server, the fixed candidates at a folder of their own, and shorten the pause.
struct OllamaSettings {
  std::string base_url = "http://127.0.0.1:11434";
  std::chrono::milliseconds request_timeout{2000};  // one probe or version request, whole
  std::chrono::milliseconds pause{500};             // between two probes
  // The usual install places, tried in order before PATH.
  std::vector<std::filesystem::path> fixed_candidates = {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                                                         "/Applications/Ollama.app/Contents/Resources/ollama"};
};
OllamaSettings ollama_settings();
void set_ollama_settings(const OllamaSettings& settings);

// The managed Ollama folder, "ollama" in the app data folder (the same for every profile); none without a
// home folder. Not created here.
std::optional<std::filesystem::path> ollama_dir(const AppHandle& app);
// The managed folder when "bin/ollama" exists in it (any kind of file system object, links followed).
std::optional<std::filesystem::path> managed_ollama_root(const AppHandle& app);

// Whether anything answers "/api/tags" (any status) within the request time-out. Never fails.
Task<bool> ollama_health();

// Whether the app holds an "ollama serve" process it started (even one that has ended since).
bool has_ollama_child(const AppHandle& app);

// The managed program first, then the fixed candidates (anything that exists), then the folders of PATH:
// the first regular, executable file named "ollama". Empty PATH entries are skipped, so the current folder
// is never searched.
std::optional<std::filesystem::path> find_ollama_binary(const AppHandle& app);

// The numeric components of a version text: leading "v"s and any "-" or "+" suffix dropped, then split at
// "."; a piece that is not a number counts as 0.
std::vector<std::uint64_t> parse_ollama_version(std::string_view text);
// Whether `running` is an older version than `managed`; a missing component counts as 0.
bool ollama_version_older(std::string_view running, std::string_view managed);

struct MacosVersion {
  bool supported = true;
  std::string os_version;  // empty when "sw_vers" gives none
};
// From "sw_vers -productVersion": unsupported only when the major number parses and is below 14.
MacosVersion macos_version();

// Makes a current Ollama answer: reuses one that answers unless it is older than the managed install
// (then asks the desktop app to quit and stops the port's ollama listeners), else starts "ollama serve".
// Failure texts are English and reach the pages unchanged.
Task<std::expected<void, std::string>> ensure_ollama_running(AppHandle app);

// Started once at launch when the configuration asks for it: one ensure_ollama_running, a failure logged.
Task<void> ollama_auto_start_task(AppHandle app);

// The answer of the command `ollama_status`.
struct OllamaStatus {
  bool installed = false;
  bool running = false;
  bool managed = false;
  bool supported = true;
  std::string os_version;
  std::optional<std::string> path;
};
nlohmann::ordered_json to_json(const OllamaStatus& status);
Task<OllamaStatus> ollama_status_task(AppHandle app);

// Stops and forgets the "ollama serve" process that the app started, if any. Never fails.
void kill_ollama_child(const AppHandle& app);

}  // namespace kavelo
