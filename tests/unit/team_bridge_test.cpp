// The team bridge: one cycle at a time against the engine fake and a fake team server, and the task's
// log lines and rests.
#include <gtest/gtest.h>

#include "member_test_app.hpp"
#include "src/base/config.hpp"
#include "support/other_user_server.hpp"
#include "src/team/team_bridge.hpp"

namespace kavelo::testing {
namespace {

using nlohmann::json;

class TeamBridgeTest : public MemberTest {
 protected:
  void SetUp() override {
    MemberTest::SetUp();
    member_of_colleague();
    proxy_running(true);
    engine.set_tools(json::array({{{"name", "search"}}, "calendar"}));
  }
  // What the bridge reads to know whether team mode shows a server; no real proxy is needed for that.
  void proxy_running(bool on) {
    app.state<TeamRuntime>()->proxy_url.set(on ? std::optional<std::string>("http://127.0.0.1:1") : std::nullopt);
  }
  void poll_answers(Reply reply) {
    server.member_route("POST", "/api/hub/local-tools/poll", [reply](const ServedRequest&, const std::string&) { return reply; });
  }
  BridgeCycle cycle() { return run(team_bridge_cycle(app)); }
};

TEST_F(TeamBridgeTest, IdleWithoutAProxyOrAnotherPartysServer) {
  proxy_running(false);
  EXPECT_EQ(cycle().kind, BridgeCycle::Idle);
  proxy_running(true);
  const ServerEntry own_member{"me-abc", "Eigen", server.base_url(), server.fingerprint(), false, "dev-1", "admin"};
  configure({own_member}, "me-abc", {{"me-abc", "key-1"}});
  EXPECT_EQ(cycle().kind, BridgeCycle::Idle);
  EXPECT_EQ(timeline(), std::vector<std::string>{});
}

// The pause after a cycle comes from the timing of how it ended; the values a running app uses are 15 s after
// an idle cycle, none after a done one, 10 s after a refused or failed one.
TEST(TeamBridgePause, FollowsHowTheCycleEnded) {
  TeamTimings distinct;
  distinct.bridge_idle_pause = std::chrono::milliseconds(1111);
  distinct.bridge_failure_pause = std::chrono::milliseconds(2222);
  const struct {
    BridgeCycle::Kind kind;
    std::chrono::milliseconds distinct, running;
  } cases[] = {
      {BridgeCycle::Idle, std::chrono::milliseconds(1111), std::chrono::seconds(15)},
      {BridgeCycle::Done, std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
      {BridgeCycle::Refused, std::chrono::milliseconds(2222), std::chrono::seconds(10)},
      {BridgeCycle::Failed, std::chrono::milliseconds(2222), std::chrono::seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(bridge_pause(BridgeCycle{c.kind, {}}, distinct), c.distinct);
    EXPECT_EQ(bridge_pause(BridgeCycle{c.kind, {}}, TeamTimings{}), c.running);
  }
}

TEST_F(TeamBridgeTest, NoToolsOfferedLeavesTheServerAlone) {
  for (json tools : {json::array(), json("search"), json(nullptr)}) {
    SCOPED_TRACE(tools.dump());
    engine.set_tools(tools);
    EXPECT_EQ(cycle().kind, BridgeCycle::Idle);
  }
  EXPECT_EQ(timeline(), std::vector<std::string>(3, "engine GET /api/local-access/team"));
}

TEST_F(TeamBridgeTest, RunsTheRequestedToolAndPostsItsResult) {
  poll_answers(Reply::json(200, {{"request", {{"id", "aB09fE"}, {"tool", "search"}, {"args", {{"q", "x"}}}}}}));
  const BridgeCycle done = cycle();
  EXPECT_EQ(done.kind, BridgeCycle::Done) << done.error;
  EXPECT_EQ(bridge_pause(done, TeamTimings{}), std::chrono::milliseconds(0));
  // The engine's address ends in "/": no doubled "/" in any request.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"engine GET /api/local-access/team",
                                                  "server POST /api/hub/local-tools/poll",
                                                  "engine POST /api/local-access/execute",
                                                  "server POST /api/hub/local-tools/aB09fE/result"}));
  EXPECT_EQ(body_of(server.requests_to("/api/hub/local-tools/poll").at(0)),
            (json{{"tools", json::array({{{"name", "search"}}, "calendar"})}}));
  EXPECT_EQ(body_of(engine.requests_to("/api/local-access/execute").at(0)), (json{{"args", {{"q", "x"}}}, {"tool", "search"}}));
  EXPECT_EQ(body_of(server.requests_to("/api/hub/local-tools/aB09fE").at(0)),
            (json{{"result", {{"ran", "search"}, {"args", {{"q", "x"}}}}}}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer key-1");
    EXPECT_EQ(r.header("x-kavelo-client"), "2.1.23/macos/dev-1");
  }
  // The engine gets neither the key nor the client header.
  for (const auto& r : engine.requests()) {
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    EXPECT_EQ(r.header("x-kavelo-client"), std::nullopt);
  }
}

TEST_F(TeamBridgeTest, WhatTheEngineGaveIsWhatTheServerGets) {
  struct Case {
    const char* name;
    std::optional<Reply> execution;  // none: the engine is gone by then
    json result;
  };
  const Case cases[] = {
      {"a null result", Reply::json(200, {{"result", nullptr}}), nullptr},
      {"a result with an error status", Reply::json(500, {{"result", "partial"}}), "partial"},
      {"no result", Reply::json(200, {{"output", 1}}), {{"error", "the local engine gave no result"}}},
      {"not JSON", Reply::text(200, "ok"), {{"error", "the local engine gave no result"}}},
      {"the engine gone", std::nullopt, nullptr},
  };
  poll_answers(Reply::json(200, {{"request", {{"id", "1"}, {"tool", "calendar"}}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply gone;
    gone.drop = true;  // takes the request and closes the connection without a word
    engine.route("POST", "/api/local-access/execute", c.execution.value_or(gone));
    EXPECT_EQ(cycle().kind, BridgeCycle::Done);
    const json sent = body_of(server.requests_to("/api/hub/local-tools/1/result").back());
    if (c.execution) {
      EXPECT_EQ(sent, (json{{"result", c.result}}));
    } else {
      const std::string error = sent["result"].value("error", "");
      EXPECT_TRUE(error.starts_with("the local engine is not reachable: ")) << sent;
      EXPECT_EQ(sent["result"].size(), 1u) << sent;
    }
  }
  // Without args the tool gets an empty object.
  EXPECT_EQ(body_of(engine.requests_to("/api/local-access/execute").back()), (json{{"args", json::object()}, {"tool", "calendar"}}));
}

TEST_F(TeamBridgeTest, NothingUsableInThePollAnswerMeansPollAgainAtOnce) {
  for (json answer : {json::object(), json{{"request", nullptr}}, json{{"request", json::object()}},
                      json{{"request", {{"id", "1"}}}}, json{{"request", {{"tool", "search"}}}}, json::array()}) {
    SCOPED_TRACE(answer.dump());
    poll_answers(Reply::json(200, answer));
    EXPECT_EQ(cycle().kind, BridgeCycle::Done);
  }
  EXPECT_TRUE(engine.requests_to("/api/local-access/execute").empty());
  EXPECT_TRUE(server.requests_to("/api/hub/local-tools/1").empty());
}

TEST_F(TeamBridgeTest, FailedCycles) {
  struct Case {
    const char* name;
    json poll;
    std::string error;
  };
  const Case cases[] = {
      {"a letter beyond f", {{"request", {{"id", "12g4"}, {"tool", "search"}}}}, "server sent a malformed request id"},
      {"65 characters", {{"request", {{"id", std::string(65, 'a')}, {"tool", "search"}}}}, "server sent a malformed request id"},
      {"a path in the id", {{"request", {{"id", "../x"}, {"tool", "search"}}}}, "server sent a malformed request id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    poll_answers(Reply::json(200, c.poll));
    const BridgeCycle failed = cycle();
    EXPECT_EQ(failed.kind, BridgeCycle::Failed);
    EXPECT_EQ(failed.error, c.error);
    EXPECT_EQ(bridge_pause(failed, TeamTimings{}), std::chrono::seconds(10));
  }
  // 64 characters is still an id.
  poll_answers(Reply::json(200, {{"request", {{"id", std::string(64, 'F')}, {"tool", "search"}}}}));
  EXPECT_EQ(cycle().kind, BridgeCycle::Done);
  EXPECT_EQ(engine.requests_to("/api/local-access/execute").size(), 1u);

  poll_answers(Reply::text(200, "<html>"));
  EXPECT_EQ(cycle().error, "error decoding response body: expected JSON");
  engine.route("GET", "/api/local-access/team", Reply::text(200, "<html>"));
  EXPECT_EQ(cycle().error, "error decoding response body: expected JSON");
  engine.stop();
  EXPECT_TRUE(cycle().error.starts_with("local engine: ")) << cycle().error;
}

TEST_F(TeamBridgeTest, AToolTheEngineDidNotOfferIsNotRun) {
  poll_answers(Reply::json(200, {{"request", {{"id", "7"}, {"tool", "shell"}, {"args", {{"cmd", "rm"}}}}}}));
  // Answered, and the next poll waits as after a failure.
  EXPECT_EQ(cycle().kind, BridgeCycle::Refused);
  EXPECT_TRUE(engine.requests_to("/api/local-access/execute").empty());
  EXPECT_EQ(body_of(server.requests_to("/api/hub/local-tools/7/result").at(0)),
            (json{{"result", {{"error", "the tool is not offered to the team: shell"}}}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[kavelo] team bridge: the server asked for a tool that is not offered: \"shell\""});
}

// The check reads three shapes of a tool; a list with any other shape in it may hold the asked tool, and
// the engine decides.
TEST(ToolOffered, KnownShapesDecideUnknownOnesNever) {
  const json known = json::array({{{"name", "search"}}, "calendar", {{"tool", "notes"}}, {{"id", "files"}, {"name", "bestanden"}}});
  const struct {
    json tools;
    const char* tool;
    bool offered;
  } cases[] = {
      {known, "search", true},
      {known, "calendar", true},
      {known, "notes", true},
      {known, "files", true},
      {known, "bestanden", true},
      {known, "shell", false},
      {known, "Search", false},
      {json::array({{{"name", "search"}}, {{"function", {{"name", "shell"}}}}}), "shell", true},
      {json::array({{{"name", "search"}}, {{"name", 5}}}), "shell", true},
      {json::array({{{"name", "search"}}, 42}), "shell", true},
      {json::array({{{"name", "search"}}, json::array({"shell"})}), "shell", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools.dump() + " " + c.tool);
    EXPECT_EQ(tool_offered(c.tools, c.tool), c.offered);
  }
}

TEST_F(TeamBridgeTest, AToolOfferedInAShapeNotReadHereIsRun) {
  engine.set_tools(json::array({{{"name", "search"}}, {{"function", {{"name", "shell"}}}}}));
  poll_answers(Reply::json(200, {{"request", {{"id", "8"}, {"tool", "shell"}, {"args", {{"cmd", "ls"}}}}}}));
  EXPECT_EQ(cycle().kind, BridgeCycle::Done);
  ASSERT_EQ(engine.requests_to("/api/local-access/execute").size(), 1u);
  EXPECT_EQ(body_of(engine.requests_to("/api/local-access/execute").at(0)),
            (json{{"args", {{"cmd", "ls"}}}, {"tool", "shell"}}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TeamBridgeTest, TheTaskLogsAFailedCycleAndGoesOn) {
  poll_answers(Reply::json(401, {{"error", "unauthorized"}}));
  runtime.spawn_detached(team_bridge_task(app), "bridge");
  ASSERT_TRUE(wait_until([&] { return server.requests_to("/api/hub/local-tools/poll").size() >= 2; }));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[kavelo] team bridge: server refused the poll: 401");
  // Then the server stops answering polls at all.
  proxy_running(false);
}

// Attack: another user's program on the engine's address, while the engine is down, would be given the
// team's tool calls and would answer them as this computer. The bridge does not poll for them.
// The tools run only on this user's engine: not on another user's program that holds the engine's address,
// nor where the owner cannot be known (a host name that does not resolve).
TEST_F(TeamBridgeTest, ToolCallsGoOnlyToThisUsersEngine) {
  std::optional<OtherUserServer> other;
  std::vector<std::string> engines = {"http://engine.example:" + std::to_string(engine.port())};
  if (OtherUserServer::possible()) {
    other.emplace(R"({"tools":["shell"],"result":"done"})");
    ASSERT_NE(other->port(), 0);
    engines.push_back(other->url());
  }
  for (const std::string& url : engines) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
      c.engine_url = url;
      return {};
    }));
    poll_answers(Reply::json(200, {{"request", {{"id", "9"}, {"tool", "shell"}, {"args", json::object()}}}}));
    const BridgeCycle ended = cycle();
    EXPECT_EQ(ended.kind, BridgeCycle::Failed);
    EXPECT_EQ(ended.error, "the program at the local engine's address is not this user's");
    EXPECT_EQ(timeline(), std::vector<std::string>{});
  }
  if (!other) GTEST_SKIP() << "another user's program needs a test run as root; a host name was checked";
}

}  // namespace
}  // namespace kavelo::testing
