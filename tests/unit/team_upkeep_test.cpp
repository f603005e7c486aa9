// The upkeep pass of this computer's own server against a fake team server in the part of that server.
#include <gtest/gtest.h>

#include <future>

#include "member_test_app.hpp"
#include "src/team/import.hpp"
#include "src/base/config.hpp"
#include "src/team/own_server.hpp"
#include "src/services/supervisor.hpp"
#include "src/team/proxy.hpp"
#include "support/fake_runner.hpp"
#include "support/other_user_server.hpp"

namespace kavelo::testing {
namespace {

using nlohmann::json;

class UpkeepTest : public MemberTest {
 protected:
  std::shared_ptr<FakeRunner> programs = std::make_shared<FakeRunner>();
  ScopedRunner scoped_runner{programs};
  std::string prefix = server.fingerprint().substr(0, 12);

  void SetUp() override {
    MemberTest::SetUp();
    env.set("COMPUTERNAME", "Mac-van-Test");
    programs->on("id", 0, "Test Persoon\n");
    // The server still knows this member by the computer's name.
    server.serve_member_services("Mac-van-Test");
  }
  ServerEntry own_entry() const {
    return ServerEntry{prefix, "Eigen server", server.base_url(), server.fingerprint(), true, std::nullopt, "admin"};
  }
  ServerEntry member_entry() const {
    return ServerEntry{"me-" + prefix, "Eigen server", server.base_url(), server.fingerprint(), false, "dev-1", "admin"};
  }
  // This app a member of its own server already, that membership active.
  void member_of_own_server() {
    configure({own_entry(), member_entry()}, "me-" + prefix, {{"me-" + prefix, "key-1"}});
  }
  void refresh(bool restarted = false) { run(refresh_own_server(app, restarted)); }
  std::vector<std::string> server_lines() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(UpkeepTest, AFullPassOnTheOwnServer) {
  member_of_own_server();
  AppConfig config = load_config(app);
  config.engine_url = "http://localhost:" + std::to_string(engine.port()) + "/";
  ASSERT_TRUE(save_config(app, config));
  engine.add_project({{"id", "p1"}});
  engine.add_chat({{"id", "c1"}});
  engine.add_chat({{"id", "c2"}});

  refresh();
  EXPECT_EQ(server_lines(), (std::vector<std::string>{"GET /api/health", "POST /api/hub/local-engine",
                                                      "GET /api/hub/members/me", "PATCH /api/hub/members/me",
                                                      "POST /api/import/records", "POST /api/import/records"}));
  EXPECT_EQ(body_of(server.requests_to("/api/hub/local-engine").at(0)),
            (json{{"url", "http://127.0.0.1:" + std::to_string(engine.port())}}));
  const auto patch = server.requests_to("/api/hub/members/me").at(1);
  EXPECT_EQ(body_of(patch), (json{{"display_name", "Test Persoon"}}));
  EXPECT_EQ(patch.header("authorization"), "Bearer key-1");
  // Only the copy says which client it is.
  for (const auto& r : server.requests())
    EXPECT_EQ(r.header("x-kavelo-client").has_value(), r.path == "/api/import/records") << r.target;
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[kavelo] team: copied 2 chats and 1 projects from this machine to its server (ok=true)"});
  EXPECT_TRUE(load_config(app).own_import_done);

  // The next start: the name is right now and the copy was made; nothing is sent twice.
  refresh();
  EXPECT_EQ(server.requests_to("/api/import").size(), 2u);
  EXPECT_EQ(server.requests_to("/api/hub/members/me").size(), 3u);
}

// Another user on ::1 at the port where this computer's engine holds 127.0.0.1 takes nothing from the upkeep:
// the own server is told 127.0.0.1, the address the engine holds, and the local work is copied from the
// engine, whose client passes over the other user's address.
TEST_F(UpkeepTest, AnotherUserOnTheOtherAddressOfLocalhostTakesNothingFromThePass) {
  if (!OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  OtherUserServer squatter(OtherUserServer::Options{.body = R"({"items":[{"id":"planted"}]})", .ipv6 = true,
                                                    .port = engine.port()});
  ASSERT_EQ(squatter.port(), engine.port());
  member_of_own_server();
  AppConfig config = load_config(app);
  config.engine_url = "http://localhost:" + std::to_string(engine.port());
  ASSERT_TRUE(save_config(app, config));
  engine.add_chat({{"id", "c1"}});

  refresh();
  ASSERT_EQ(server.requests_to("/api/hub/local-engine").size(), 1u);
  EXPECT_EQ(body_of(server.requests_to("/api/hub/local-engine").at(0)),
            (json{{"url", "http://127.0.0.1:" + std::to_string(engine.port())}}));
  EXPECT_FALSE(server.requests_to("/api/import/records").empty());
  for (const auto& r : server.requests_to("/api/import/records"))
    EXPECT_EQ(r.body.find("planted"), std::string::npos) << r.body;
  EXPECT_EQ(squatter.connections(), 0);
}

// The own server is told the address the engine holds, 127.0.0.1, whichever form of this computer's name the
// engine's address has; a port it does not name stays unnamed.
TEST_F(UpkeepTest, EveryFormOfThisComputersNameIsToldAs127001) {
  member_of_own_server();
  const std::string port = std::to_string(engine.port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://Localhost:" + port, "http://127.0.0.1:" + port},
      {"http://LOCALHOST.:" + port + "/", "http://127.0.0.1:" + port},
      {"http://engine.localhost:" + port, "http://127.0.0.1:" + port},
      {"http://localhost", "http://127.0.0.1"},
      {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port},
  };
  for (const auto& [engine_url, told] : cases) {
    SCOPED_TRACE(engine_url);
    AppConfig config = load_config(app);
    config.engine_url = engine_url;
    ASSERT_TRUE(save_config(app, config));
    refresh();
    const auto asks = server.requests_to("/api/hub/local-engine");
    ASSERT_FALSE(asks.empty());
    EXPECT_EQ(body_of(asks.back()), (json{{"url", told}}));
  }
}

// Team mode registers the upkeep as what the server supervisor hands over to: a supervisor pass that finds no
// server service to check (nothing restarted) still ends in a full upkeep pass.
TEST_F(UpkeepTest, TheServerSupervisorHandsOverToIt) {
  member_of_own_server();
  run(engine_supervisor_task(app));
  EXPECT_EQ(server_lines(), (std::vector<std::string>{"GET /api/health", "POST /api/hub/local-engine",
                                                      "GET /api/hub/members/me", "PATCH /api/hub/members/me"}));
}

TEST_F(UpkeepTest, AFailedCopyIsLoggedAndMadeAgainNextTime) {
  member_of_own_server();
  engine.add_chat({{"id", "c1"}});
  server.route("POST", "/api/import/records", Reply::json(500, json::object()));
  refresh();
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[kavelo] team: copied 0 chats and 0 projects from this machine to its server (ok=false)"});
  EXPECT_FALSE(load_config(app).own_import_done);
  EXPECT_EQ(server.requests_to("/api/import/records").size(), 3u);
}

// Only one copy runs at a time: while another is under way, the pass sends nothing and says it skipped.
TEST_F(UpkeepTest, ACopyWhileAnotherRunsIsSkippedNotFailed) {
  member_of_own_server();
  engine.add_chat({{"id", "c1"}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> arrived{false};
  // The other copy goes to another party's server, which holds its upload until the pass has ended.
  FakeTeamServer colleague;
  colleague.route("POST", "/api/import/records", [&, released](const ServedRequest&) {
    arrived = true;
    released.wait();
    return Reply::json(200, json::object());
  });
  const ServerEntry colleague_entry{"0123456789ab", "Team Een", colleague.base_url(), colleague.fingerprint(), false,
                                    "dev-2", "member"};
  auto other = asio::co_spawn(runtime.io(), import_local_data(app, colleague_entry, "key-2"), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return arrived.load(); }));
  refresh();
  release.set_value();
  EXPECT_TRUE(other.get().ok);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[kavelo] team: the copy from this machine to its server was skipped: another copy is running"});
  EXPECT_FALSE(load_config(app).own_import_done);
  EXPECT_TRUE(server.requests_to("/api/import").empty());
}

TEST_F(UpkeepTest, AnOwnServerThatNeverAnswersStillGetsTheLaterStages) {
  member_of_own_server();
  app.state<TeamRuntime>()->timings.with([](TeamTimings& t) { t.health_attempts = 3; });
  server.set_health(503);
  server.route("POST", "/api/hub/local-engine", Reply::json(404, json::object()));
  refresh();
  EXPECT_EQ(server.requests_to("/api/health").size(), 3u);
  EXPECT_EQ(log.lines().at(0), "[kavelo] team: the own server did not take the local engine address (404 Not Found)");
  EXPECT_EQ(server.requests_to("/api/hub/members/me").size(), 2u);

  server.route("POST", "/api/hub/local-engine", Reply::json(299, json::object()));
  server.set_health(200);
  refresh();
  EXPECT_EQ(log.lines().size(), 2u);  // 299 is taken; only the earlier lines
  server.route("POST", "/api/hub/local-engine", Reply::json(432, json::object()));
  refresh();
  EXPECT_EQ(log.lines().back(),
            "[kavelo] team: the own server did not take the local engine address (432 <unknown status code>)");
}

TEST_F(UpkeepTest, AServerThatCannotBeReached) {
  member_of_own_server();
  app.state<TeamRuntime>()->timings.with([](TeamTimings& t) { t.health_attempts = 2; });
  server.stop();
  refresh();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[kavelo] team: could not tell the own server the local engine address: ")) << lines[0];
  // The engine had nothing to copy: that copy is complete.
  EXPECT_EQ(lines[1], "[kavelo] team: copied 0 chats and 0 projects from this machine to its server (ok=true)");
}

TEST_F(UpkeepTest, AnotherPartysServerGetsItsNameCorrectedButNoCopy) {
  member_of_colleague();
  engine.add_chat({{"id", "c1"}});
  refresh();
  // No own entry: no health wait, no engine address; the name on the active server is corrected.
  EXPECT_EQ(server_lines(), (std::vector<std::string>{"GET /api/hub/members/me", "PATCH /api/hub/members/me"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(UpkeepTest, TheNameIsLeftAloneUnlessItIsTheComputers) {
  for (const char* shown : {"Test Persoon", "Iemand Anders"}) {
    SCOPED_TRACE(shown);
    server.serve_member_services(shown);
    member_of_colleague();
    refresh();
  }
  const auto requests = server.requests();
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const ServedRequest& r) { return r.method == "PATCH"; }));
  // A refused correction is tried four times, ten seconds apart in the product.
  server.serve_member_services("Mac-van-Test");
  server.route("PATCH", "/api/hub/members/me", Reply::json(500, json::object()));
  refresh();
  EXPECT_EQ(server.requests_to("/api/hub/members/me").size(), 2u + 8u);
}

TEST_F(UpkeepTest, AfterARestartWindowMainIsReloadedWhenItShowsTheProxy) {
  member_of_own_server();
  app.state<TeamRuntime>()->proxy_url.set("http://127.0.0.1:4321");
  windows->add_window("main", "http://localhost:4321/chats");
  refresh(/*restarted=*/true);
  EXPECT_EQ(log.lines().at(0), "[kavelo] server restarted: reloading the app from it");
  EXPECT_EQ(windows->window("main")->url, "http://127.0.0.1:4321/");

  // Without a restart, or with the window elsewhere, nothing is reloaded.
  windows->add_window("main", "http://localhost:4321/chats");
  refresh(/*restarted=*/false);
  windows->add_window("main", "http://127.0.0.1:9999/");
  refresh(/*restarted=*/true);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[kavelo] server restarted: reloading the app from it"), 1);
}

TEST_F(UpkeepTest, AFullPassJoinsTheOwnServer) {
  configure({own_entry()}, std::nullopt, {});
  server.offer_own_invitation("inv-1", FakeTeamServer::Grant{.key = "key-own", .server_name = "Eigen server",
                                                             .role = "admin", .device_id = "dev-own"});
  engine.add_chat({{"id", "c1"}});
  windows->add_window("main", engine.url("/chats"));
  refresh();
  EXPECT_EQ(server_lines(), (std::vector<std::string>{"GET /api/health", "POST /api/hub/local-engine",
                                                      "POST /api/hub/invites", "POST /api/hub/invites/redeem",
                                                      "GET /api/hub/members/me", "PATCH /api/hub/members/me",
                                                      "POST /api/import/records"}));
  // Joining starts the proxy to the own server before the pass reports the membership and the copy.
  const auto proxy = team_proxy_url(app);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[kavelo] team: proxy for Eigen server on " + *proxy,
                             "[kavelo] team: this app is now a member of the server on this machine",
                             "[kavelo] team: copied 1 chats and 0 projects from this machine to its server (ok=true)"}));
  const AppConfig config = load_config(app);
  EXPECT_EQ(config.active_server, "me-" + prefix);
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[1], (ServerEntry{"me-" + prefix, "Eigen server", server.base_url(), server.fingerprint(), false,
                                            "dev-own", "admin"}));
  EXPECT_EQ(member_key_for(app, "me-" + prefix), "key-own");
  EXPECT_TRUE(config.own_import_done);
  // Window main showed this computer's engine: it now shows the own server through the proxy.
  EXPECT_EQ(windows->window("main")->url, *proxy + "/");
  EXPECT_EQ(server.requests_to("/api/hub/members/me").at(0).header("authorization"), "Bearer key-own");
  stop_local_proxy(app);
}

TEST_F(UpkeepTest, AKeptMembershipIsActivatedWithoutAsking) {
  configure({own_entry(), member_entry()}, std::nullopt, {{"me-" + prefix, "key-1"}});
  windows->add_window("main", "kavelo-app://localhost/index.html");
  refresh();
  EXPECT_TRUE(server.requests_to("/api/hub/invites").empty());
  EXPECT_EQ(load_config(app).active_server, "me-" + prefix);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[kavelo] team: this app is now a member of the server on this machine"),
            lines.end());
  // The window showed an embedded page, not the engine: it stays there.
  EXPECT_EQ(windows->window("main")->url, "kavelo-app://localhost/index.html");
  stop_local_proxy(app);
}

TEST_F(UpkeepTest, AnInvitationWithoutACodeIsAskedForAgain) {
  configure({own_entry()}, std::nullopt, {});
  app.state<TeamRuntime>()->timings.with([](TeamTimings& t) { t.join_attempts = 3; });
  server.route("POST", "/api/hub/invites", Reply::json(200, {{"invite", "x"}}));
  refresh();
  EXPECT_EQ(server.requests_to("/api/hub/invites").size(), 3u);
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, "[kavelo] team: joining the server on this machine: de server gaf geen code"));
  EXPECT_EQ(load_config(app).active_server, std::nullopt);
  // A person who left the own server is not joined again.
  AppConfig config = load_config(app);
  config.own_member_off = true;
  ASSERT_TRUE(save_config(app, config));
  refresh();
  EXPECT_EQ(server.requests_to("/api/hub/invites").size(), 3u);
}

}  // namespace
}  // namespace kavelo::testing
