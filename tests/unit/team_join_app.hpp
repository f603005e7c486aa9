// Helpers of the join, probe, server-list and sign-in tests: an app with a runtime, the recording window
// system (window main on the boot page), a fake team server, scripted names for this computer and its user,
// and the product's team timings unless a test shortens them.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "engine_test_app.hpp"
#include "platform/env.hpp"
#include "src/base/config_fwd.hpp"
#include "src/base/folders.hpp"
#include "src/base/server_entry.hpp"
#include "src/base/states.hpp"
#include "src/team/keys.hpp"
#include "src/team/proxy.hpp"
#include "support/fake_runner.hpp"
#include "support/fake_team_server.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace kavelo::testing {

inline constexpr const char* kBootPage = "kavelo-app://localhost/index.html";

class TeamJoinTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}, {"USERNAME", "Anna de Vries"}, {"COMPUTERNAME", "Werkplek-7"}}};
  std::shared_ptr<FakeRunner> programs = std::make_shared<FakeRunner>();
  ScopedRunner scoped_runner{programs};
  Runtime runtime{3, 2};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = make_test_app(windows, &runtime);
  FakeTeamServer server;
  LogCapture log;
  // This computer's engine: nothing listens there, so no engine of another test is reached.
  const std::string engine_url = "http://127.0.0.1:9";

  // (This and the configuration helpers below are defined in support/unit_fixtures.cpp, so that this header
  // does not spread the configuration's header.)
  TeamJoinTest();
  void TearDown() override { stop_local_proxy(app); }

  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  AppConfig config() const;
  void save(const AppConfig& config) const;
  void change(const std::function<void(AppConfig&)>& f) const;
  MemberKeys keys() const { return load_member_keys(app); }
  std::filesystem::path config_file() const { return *config_dir(app) / "config.json"; }

  // The server's entry as a join by code records it, under the server's own id.
  ServerEntry entry_of(const FakeTeamServer& s, std::string name = "Team Een") const {
    return ServerEntry{s.fingerprint().substr(0, 12), std::move(name), s.base_url(), s.fingerprint(), false, "dev-1",
                       "member"};
  }
  std::vector<ServedRequest> served(std::string_view path) const {
    std::vector<ServedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Runs `f` while this process may write no file larger than `bytes` (a larger write fails with "File too
  // large"): a small key file still saves, the configuration does not.
  template <class F>
  auto with_file_size_limit(rlim_t bytes, F f) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = f();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    return result;
  }
  std::optional<std::string> main_url() const { return windows->window("main")->url; }
  std::optional<std::string> proxy_url() const { return team_proxy_url(app); }
};

}  // namespace kavelo::testing
