// An application for the engine and local-network tests: a temporary home folder and resource folder, the
// registered states, a small runtime, and the recording window system.
#pragma once
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "src/base/config_fwd.hpp"
#include "src/services/engine.hpp"
#include "src/base/states.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace kavelo::testing {

struct EngineTestApp {
  struct Options {
    bool bundled_engine = true;
    std::optional<nlohmann::json> build_info;
    std::map<std::string, std::string> env;  // on top of HOME
  };

  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path resources = dir.path() / "resources";
  std::optional<ScopedEnv> env;
  Runtime runtime{2, 2};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app;

  EngineTestApp() : EngineTestApp(Options{}) {}
  explicit EngineTestApp(Options options) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(resources);
    if (options.bundled_engine) install_fake_engine(resources, options.build_info);
    options.env["HOME"] = home.string();
    env.emplace(options.env);
    app = make_test_app(windows, &runtime, resources);
  }
  ~EngineTestApp() {
    kill_engine_child(app);
    runtime.stop();
  }

  EngineRuntime& engine_runtime() const { return *app.state<EngineRuntime>(); }
  std::filesystem::path data_dir() const { return engine_data_dir(app); }

  // Saves the defaults with `change` applied; the engine address points at a port nothing listens on, so that
  // no engine of another test running at the same time is found there.
  // (Defined in support/unit_fixtures.cpp, so that this header does not spread the configuration's header.)
  AppConfig config(const std::function<void(AppConfig&)>& change = {}) const;
};

// Scripts the shell for run_shell: each command line takes the next exit status (0 when none are left), and
// "/usr/bin/id -u" answers 501.
inline void script_shell(FakeRunner& runner, std::vector<int> exit_codes) {
  auto codes = std::make_shared<std::deque<int>>(exit_codes.begin(), exit_codes.end());
  auto m = std::make_shared<std::mutex>();
  runner.on("/bin/sh", [codes, m](const ProgramCall&) -> std::expected<ProgramResult, std::string> {
    std::lock_guard lock(*m);
    ProgramResult r;
    r.exit_code = 0;
    if (!codes->empty()) {
      r.exit_code = codes->front();
      codes->pop_front();
    }
    if (*r.exit_code != 0) r.err = "command failed\n";
    return r;
  });
  runner.on("/usr/bin/id", 0, "501\n");
}

// The command lines given to the shell, in order.
inline std::vector<std::string> shell_lines(const FakeRunner& runner) {
  std::vector<std::string> out;
  for (const auto& c : runner.calls())
    if (c.program == "/bin/sh" && c.args.size() == 2) out.push_back(c.args[1]);
  return out;
}

inline std::vector<RecordedCall> calls_of(const FakeRunner& runner, const std::string& program) {
  std::vector<RecordedCall> out;
  for (const auto& c : runner.calls())
    if (c.program == program) out.push_back(c);
  return out;
}

inline std::vector<RecordedCall> spawns(const FakeRunner& runner) {
  std::vector<RecordedCall> out;
  for (const auto& c : runner.calls())
    if (c.spawned) out.push_back(c);
  return out;
}

}  // namespace kavelo::testing
