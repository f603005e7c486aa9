// The unit-test fixtures' helpers that read or write the configuration record. Kept out of the fixtures'
// headers, so that a change to the configuration's header rebuilds only the tests that use the record.
#include <stdexcept>
#include <string>

#include "src/base/config.hpp"
#include "unit/engine_test_app.hpp"
#include "unit/member_test_app.hpp"
#include "unit/team_join_app.hpp"
#include "unit/team_test_app.hpp"

namespace kavelo::testing {

AppConfig EngineTestApp::config(const std::function<void(AppConfig&)>& change) const {
  AppConfig c = default_config();
  c.engine_url = "http://127.0.0.1:" + std::to_string(free_port());
  if (change) change(c);
  if (!save_config(app, c)) throw std::runtime_error("cannot save the test configuration");
  return c;
}

void MemberTest::configure(std::vector<ServerEntry> servers, std::optional<std::string> active, MemberKeys keys) {
  AppConfig config;
  config.servers = std::move(servers);
  config.active_server = std::move(active);
  config.engine_url = engine.url() + "/";
  ASSERT_TRUE(save_config(app, config));
  ASSERT_TRUE(save_member_keys(app, keys));
}

std::uint16_t TeamProxyTest::start_for(ServerEntry entry, std::optional<std::string> key) {
  AppConfig config;
  config.servers = {entry};
  config.active_server = entry.id;
  config.engine_url = engine_url;
  // The addresses the proxies took are kept, as the program keeps them.
  config.proxy_origins = load_config(app).proxy_origins;
  EXPECT_TRUE(save_config(app, config));
  MemberKeys keys;
  if (key) keys[entry.id] = *key;
  EXPECT_TRUE(save_member_keys(app, keys));
  start_local_proxy(app);
  auto url = team_proxy_url(app);
  EXPECT_TRUE(url);
  return url ? port_of(*url) : 0;
}

TeamJoinTest::TeamJoinTest() {
  windows->add_window("main", kBootPage);
  AppConfig config;
  config.engine_url = engine_url;
  save(config);
}

AppConfig TeamJoinTest::config() const { return load_config(app); }

void TeamJoinTest::save(const AppConfig& config) const { ASSERT_TRUE(save_config(app, config)); }

void TeamJoinTest::change(const std::function<void(AppConfig&)>& f) const {
  AppConfig c = config();
  f(c);
  save(c);
}

}  // namespace kavelo::testing
