// Helpers of the tests of team mode's member services: an app whose local engine is the in-process engine
// fake and whose active server is a fake team server of another party, with the member key stored; and the
// requests both fakes received, in one order.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test_app.hpp"
#include "platform/env.hpp"
#include "src/base/config_fwd.hpp"
#include "src/base/server_entry.hpp"
#include "src/base/states.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/keys.hpp"
#include "support/fake_engine_api.hpp"
#include "support/fake_team_server.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace kavelo::testing {

class MemberTest : public ::testing::Test {
 protected:
  TempDir home;
  // The whole environment the code sees; a test adds to it with env.set, never with a second ScopedEnv.
  ScopedEnv env{{{"HOME", home.str()}}};
  Runtime runtime{3, 2};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = make_test_app(windows, &runtime);
  FakeTeamServer server;
  FakeEngineApi engine;
  LogCapture log;

  void SetUp() override {
    server.serve_member_services();
    server.add_member("key-1", "dev-1");
    // Every pause of team mode a few milliseconds, so retries and rests cost nothing.
    using std::chrono::milliseconds;
    app.state<TeamRuntime>()->timings.with([](TeamTimings& t) {
      t.bridge_idle_pause = t.bridge_failure_pause = milliseconds(5);
      t.upkeep_restart_pause = t.health_retry_pause = t.join_retry_pause = t.name_retry_pause = milliseconds(1);
      t.import_retry_pause = milliseconds(1);
    });
  }

  ServerEntry colleague() const {
    return ServerEntry{"srv1", "Team Een", server.base_url(), server.fingerprint(), false, "dev-1", "member"};
  }

  // The configuration with these servers, that active server and the engine fake as the local engine,
  // and the member keys.
  // (Defined in support/unit_fixtures.cpp, so that this header does not spread the configuration's header.)
  void configure(std::vector<ServerEntry> servers, std::optional<std::string> active, MemberKeys keys = {});
  // The colleague's server active, with key-1.
  void member_of_colleague() { configure({colleague()}, "srv1", {{"srv1", "key-1"}}); }

  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // "engine GET /api/network/status", "server DELETE /api/hub/compute/offer/node-1", ... in arrival order.
  std::vector<std::string> timeline() const {
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (const auto& r : engine.requests()) all.emplace_back(r.order, "engine " + r.method + " " + r.target);
    for (const auto& r : server.requests()) all.emplace_back(r.order, "server " + r.method + " " + r.target);
    std::sort(all.begin(), all.end());
    std::vector<std::string> out;
    for (auto& [order, line] : all) out.push_back(std::move(line));
    return out;
  }

  static nlohmann::json body_of(const ServedRequest& request) { return nlohmann::json::parse(request.body); }
};

}  // namespace kavelo::testing
