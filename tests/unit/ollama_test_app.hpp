// An application for the Ollama tests: a temporary home folder, the registered states, a small runtime, the
// fake Ollama server as the Ollama address, fixed install places inside the test folder, and short pauses.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine_test_app.hpp"
#include "src/services/ollama.hpp"
#include "support/fake_ollama.hpp"

namespace kavelo::testing {

using ScopedOllamaSettings = ScopedTimings<OllamaSettings, ollama_settings, set_ollama_settings>;

// An executable file (mode 0755) at `path`, with its folders.
inline void make_program(const std::filesystem::path& path) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
}

struct OllamaTestApp {
  EngineTestApp base{{.bundled_engine = false}};
  AppHandle& app = base.app;
  FakeOllama ollama;
  std::filesystem::path places = base.dir.path() / "places";  // the fixed install places live here
  std::optional<ScopedOllamaSettings> settings;

  OllamaTestApp() {
    OllamaSettings s;
    s.base_url = ollama.base_url();
    s.pause = std::chrono::milliseconds(1);
    s.fixed_candidates = {places / "homebrew/ollama", places / "local/ollama", places / "app/ollama"};
    settings.emplace(s);
  }
  ~OllamaTestApp() { kill_ollama_child(app); }

  // Points the Ollama address at a port where nothing listens.
  void nothing_listens() {
    OllamaSettings s = ollama_settings();
    s.base_url = "http://127.0.0.1:" + std::to_string(free_port());
    set_ollama_settings(s);
  }

  std::filesystem::path managed() const { return base.home / "Library/Application Support/ai.kavelo.desktop/ollama"; }
  // A managed install with this "version.txt" (none: no file).
  std::filesystem::path install_managed(std::optional<std::string> version) const {
    auto program = managed() / "bin" / "ollama";
    make_program(program);
    if (version) write_file(managed() / "version.txt", *version);
    return program;
  }

  template <class T>
  T run(Task<T> task) {
    return base.runtime.block_on(std::move(task));
  }
};

}  // namespace kavelo::testing
