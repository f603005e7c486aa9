// Lending this computer's models: compute status and compute sharing against the engine fake and a fake
// team server.
#include <gtest/gtest.h>

#include "member_test_app.hpp"
#include "src/base/config.hpp"
#include "src/team/compute.hpp"
#include "support/other_user_server.hpp"

namespace kavelo::testing {
namespace {

using nlohmann::json;

// Tests how this computer's models are lent to a team server. The status call merges the engine's
// network status with the server's account of this member's machines. Switching on walks a fixed
// chain of engine and server requests and stops at the first one that fails. Switching off
// withdraws the offer first and then tells the engine. Each test checks the answer, and most also
// check timeline(), the order of requests across both fakes, to prove which side was asked and
// when.
class ComputeTest : public MemberTest {
 protected:
  // The case tables below hold lambdas that capture nothing, so a case reaches the fixture's two
  // fakes only through these references.
  struct Fakes {
    FakeEngineApi& engine;
    FakeTeamServer& server;
  };
};

// The first case traces the sum: the counts 2 and 3 are whole numbers inside objects and give 5.
// The string "x", the bare 4, -1 and 1.5 add nothing. A 500 or a text reply from the server drops
// even the fields it sent, leaving the defaults: accepts true, offered false, models 0.
TEST_F(ComputeTest, StatusReadsTheEngineAndTheServer) {
  struct Case {
    const char* name;
    Reply mine;
    json local_status;
    json expected;
  };
  // Sharing shows true only for a boolean true; the text case's "yes" gives sharing false.
  const json sharing = {{"share_models", true}};
  const Case cases[] = {
      {"models summed over objects with whole counts",
       Reply::json(200, {{"offered", true}, {"accepts", false},
                         {"machines", json::array({{{"models", 2}}, {{"models", 3}}, {{"models", "x"}}, 4,
                                                   {{"models", -1}}, {{"models", 1.5}}})}}),
       sharing,
       {{"accepts", false}, {"available", true}, {"models", 5}, {"offered", true}, {"server", "Team Een"}, {"sharing", true}}},
      {"defaults for what the server leaves out", Reply::json(200, json::object()), sharing,
       {{"accepts", true}, {"available", true}, {"models", 0}, {"offered", false}, {"server", "Team Een"}, {"sharing", true}}},
      {"server refusing", Reply::json(500, {{"offered", true}, {"accepts", false}, {"machines", json::array({{{"models", 9}}})}}),
       sharing,
       {{"accepts", true}, {"available", true}, {"models", 0}, {"offered", false}, {"server", "Team Een"}, {"sharing", true}}},
      {"server answering text", Reply::text(200, "busy"), {{"share_models", "yes"}},
       {{"accepts", true}, {"available", true}, {"models", 0}, {"offered", false}, {"server", "Team Een"}, {"sharing", false}}},
  };
  member_of_colleague();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass replaces the route, so the server answers with this case's reply rather than an
    // earlier one.
    server.member_route("GET", "/api/hub/compute/mine", [&](const ServedRequest&, const std::string&) { return c.mine; });
    engine.set_network_status(c.local_status);
    auto answer = run(compute_status(app));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.expected);
  }
  // The server was asked as this member: key and client header.
  auto asked = server.requests_to("/api/hub/compute/mine");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().header("authorization"), "Bearer key-1");
  EXPECT_EQ(asked.back().header("x-kavelo-client"), "2.1.23/macos/dev-1");
}

// A server that cannot be reached is treated like a refusing one: the engine side is still
// reported, and the server fields take the same defaults.
TEST_F(ComputeTest, StatusWithTheServerDownStillAnswersTheEngineSide) {
  member_of_colleague();
  engine.set_network_status({{"share_models", true}});
  server.stop();
  auto answer = run(compute_status(app));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"accepts", true}, {"available", true}, {"models", 0}, {"offered", false},
                           {"server", "Team Een"}, {"sharing", true}}));
}

// In each case there is no usable membership. The active id may be absent, this computer's own
// server, missing from the list ("srv2" while only the colleague entry is listed), or without a
// key.
TEST_F(ComputeTest, NothingToLendAsksNobody) {
  const ServerEntry own_member{"me-abc", "Eigen", server.base_url(), server.fingerprint(), false, "dev-1", "admin"};
  struct Case {
    const char* name;
    std::vector<ServerEntry> servers;
    std::optional<std::string> active;
    MemberKeys keys;
    std::string share_error;
  };
  const Case cases[] = {
      {"no active server", {colleague()}, std::nullopt, {{"srv1", "key-1"}}, std::string(kNothingToShareText)},
      {"this computer's own server", {own_member}, "me-abc", {{"me-abc", "key-1"}}, std::string(kNothingToShareText)},
      {"entry gone", {colleague()}, "srv2", {{"srv2", "key-1"}}, std::string(kServerGoneText)},
      {"no key", {colleague()}, "srv1", {}, std::string(kNoKeyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.servers, c.active, c.keys);
    auto status = run(compute_status(app));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (json{{"available", false}}));
    // On and off fail with the same text, so the check comes before either direction does any
    // work.
    for (bool on : {true, false}) {
      auto shared = run(compute_share(app, on, std::nullopt));
      ASSERT_FALSE(shared);
      EXPECT_EQ(shared.error(), c.share_error);
    }
  }
  // The empty timeline, taken across all cases, shows that neither the engine nor the server was
  // contacted.
  EXPECT_EQ(timeline(), std::vector<std::string>{});
}

// Because the status says enabled is false, the network is enabled and the status is read again
// before sharing is switched on. The hub's identity is fetched before the trust call because the
// trust body is built from it.
TEST_F(ComputeTest, SwitchingOnTalksToBothSidesInOrder) {
  member_of_colleague();
  engine.set_network_status({{"node_id", "node-1"}, {"enabled", false}, {"running", true}, {"name", "Mac"},
                             {"pubkey_hex", "cd34"}, {"port", 7444}});
  auto answer = run(compute_share(app, true, std::nullopt));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"models", 2}, {"offered", true}, {"sharing", true}}));
  EXPECT_EQ(timeline(), (std::vector<std::string>{
                            "engine GET /api/network/status",
                            "engine POST /api/network/enable",
                            "engine GET /api/network/status",
                            "engine PUT /api/network/sharing",
                            "server GET /api/hub/compute/identity",
                            "engine POST /api/network/trust",
                            "server POST /api/hub/compute/offer",
                        }));
  EXPECT_EQ(body_of(engine.requests_to("/api/network/sharing").at(0)), (json{{"enabled", true}}));
  // The expected trust body pairs the hub's node fields with the server's own certificate
  // fingerprint from the fake.
  EXPECT_EQ(body_of(engine.requests_to("/api/network/trust").at(0)),
            (json{{"node_id", "hub-node"}, {"name", "Hub"}, {"pubkey_hex", "ab12"}, {"cert_fp", server.fingerprint()},
                  {"cert_expires_at", 1900000000}, {"port", 7443}, {"host", "127.0.0.1"}}));
  // What the status leaves out goes as null; the platform is the status's `os`, here absent.
  EXPECT_EQ(body_of(server.requests_to("/api/hub/compute/offer").at(0)),
            (json{{"node_id", "node-1"}, {"name", "Mac"}, {"pubkey_hex", "cd34"}, {"cert_fp", nullptr},
                  {"cert_expires_at", nullptr}, {"port", 7444}, {"platform", nullptr}}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer key-1");
    EXPECT_EQ(r.header("x-kavelo-client"), "2.1.23/macos/dev-1");
  }
}

// The default status needs no enable, so the status is read only once. The answer's models follows
// the offer reply: an empty object there gives null.
TEST_F(ComputeTest, SwitchingOnWithTheNodeRunningSkipsTheEnable) {
  member_of_colleague();
  server.member_route("POST", "/api/hub/compute/offer",
                      [](const ServedRequest&, const std::string&) { return Reply::json(200, json::object()); });
  auto answer = run(compute_share(app, true, std::nullopt));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"models", nullptr}, {"offered", true}, {"sharing", true}}));
  EXPECT_TRUE(engine.requests_to("/api/network/enable").empty());
  EXPECT_EQ(engine.requests_to("/api/network/status").size(), 1u);
  // Here the platform comes from the default status's os.
  EXPECT_EQ(body_of(server.requests_to("/api/hub/compute/offer").at(0))["platform"], "macos");
}

// Each case breaks one step. The last request in the timeline must be that step's, which proves
// nothing after it was sent. The error reads "step: status error". A string error is used as it
// stands, an error object is dumped as JSON, and the error is empty when the body has none or is
// not JSON.
TEST_F(ComputeTest, SwitchingOnStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(Fakes)> arrange;
    std::string error;
    const char* last_request;
  };
  const Case cases[] = {
      {"identity refused with an error text",
       [](Fakes f) {
         f.server.route("GET", "/api/hub/compute/identity", Reply::json(403, {{"error", "forbidden"}}));
       },
       "identiteit van de server: 403 forbidden", "server GET /api/hub/compute/identity"},
      {"identity refused with text", [](Fakes f) { f.server.route("GET", "/api/hub/compute/identity", Reply::text(403, "no")); },
       "identiteit van de server: 403 ", "server GET /api/hub/compute/identity"},
      {"identity refused with an error object",
       [](Fakes f) {
         f.server.route("GET", "/api/hub/compute/identity", Reply::json(403, {{"error", {{"type", "x"}}}}));
       },
       "identiteit van de server: 403 {\"type\":\"x\"}", "server GET /api/hub/compute/identity"},
      {"status refused", [](Fakes f) { f.engine.route("GET", "/api/network/status", Reply::json(503, json::object())); },
       "status: 503 ", "engine GET /api/network/status"},
      {"enable refused",
       [](Fakes f) {
         f.engine.set_network_status({{"enabled", false}, {"running", false}});
         f.engine.route("POST", "/api/network/enable", Reply::json(500, {{"error", "kapot"}}));
       },
       "netwerk aanzetten: 500 kapot", "engine POST /api/network/enable"},
      {"sharing refused", [](Fakes f) { f.engine.route("PUT", "/api/network/sharing", Reply::json(409, json::object())); },
       "delen aanzetten: 409 ", "engine PUT /api/network/sharing"},
      {"node not running, no reason given",
       [](Fakes f) { f.engine.set_network_status({{"enabled", true}, {"running", false}}); },
       "Het netwerk van deze computer draait niet: de poort is bezet", "engine PUT /api/network/sharing"},
      {"node not running with its reason",
       [](Fakes f) { f.engine.set_network_status({{"enabled", true}, {"running", false}, {"bind_error", "poort 7444"}}); },
       "Het netwerk van deze computer draait niet: poort 7444", "engine PUT /api/network/sharing"},
      {"server takes no lent models",
       [](Fakes f) {
         f.server.route("GET", "/api/hub/compute/identity", Reply::json(200, {{"accepts_lent_models", false}}));
       },
       "Deze server gebruikt de modellen van leden niet.", "server GET /api/hub/compute/identity"},
      {"trust refused", [](Fakes f) { f.engine.route("POST", "/api/network/trust", Reply::json(400, {{"error", "nee"}})); },
       "de server vertrouwen: 400 nee", "engine POST /api/network/trust"},
      {"offer refused",
       [](Fakes f) { f.server.route("POST", "/api/hub/compute/offer", Reply::json(402, {{"error", "vol"}})); },
       "aanbieden aan de server: 402 vol", "server POST /api/hub/compute/offer"},
  };
  member_of_colleague();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the plain answers: a case's routes must not leak into the next.
    engine.serve_defaults();
    engine.set_network_status(FakeEngineApi::default_network_status());
    server.serve_member_services();
    // Fakes is built from the fixture's members by reference, so the arrangement changes the very
    // fakes that compute_share talks to.
    c.arrange(Fakes{engine, server});
    auto answer = run(compute_share(app, true, std::nullopt));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(timeline().back(), c.last_request);
  }
}

TEST_F(ComputeTest, SwitchingOnFailsWhenASideCannotBeReached) {
  member_of_colleague();
  // With only the server down, the engine steps go through and the chain fails at the first server
  // request.
  server.stop();
  auto answer = run(compute_share(app, true, std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("De server is niet bereikbaar: ")) << answer.error();
  // With both sides down, the engine error is reported, because the chain's first request goes to
  // the engine.
  engine.stop();
  answer = run(compute_share(app, true, std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("De eigen engine is niet bereikbaar: ")) << answer.error();
}

TEST_F(ComputeTest, SwitchingOffWithdrawsTheOfferThenStopsSharing) {
  member_of_colleague();
  // The slash and question mark must be percent-encoded, so the id stays one path segment in the
  // DELETE below.
  engine.set_network_status({{"node_id", "node/1?x"}});
  auto answer = run(compute_share(app, false, std::nullopt));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"offered", false}, {"sharing", false}}));
  // The node id is one path segment, whatever it holds.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"engine GET /api/network/status",
                                                  "server DELETE /api/hub/compute/offer/node%2F1%3Fx",
                                                  "engine PUT /api/network/sharing"}));
  EXPECT_EQ(body_of(engine.requests_to("/api/network/sharing").at(0)), (json{{"enabled", false}}));
}

// Switching off answers that sharing is off once the engine has been told, whatever the server made of
// the withdrawal; an engine that answers the sharing request at all has been told.
TEST_F(ComputeTest, SwitchingOffDoesNotDependOnTheServersAnswer) {
  struct Case {
    const char* name;
    json status;
    Reply withdrawal;
    Reply sharing;
    // With a dropped connection the client may send again, so counting the requests would make the
    // test flaky.
    std::optional<std::size_t> deletes;  // none: not counted (the client may send again on a dropped connection)
  };
  Reply no_answer;  // the connection closes without an answer, as a server that went down
  no_answer.drop = true;
  const Case cases[] = {
      {"withdrawn", {{"node_id", "n1"}}, Reply::json(200, json::object()), Reply::json(200, json::object()), 1},
      {"no node id: nothing to withdraw", {{"enabled", true}}, Reply::json(500, json::object()),
       Reply::json(200, json::object()), 0},
      {"offer already gone", {{"node_id", "n1"}}, Reply::json(404, {{"error", "unknown"}}),
       Reply::json(200, json::object()), 1},
      {"withdrawal refused", {{"node_id", "n1"}}, Reply::json(500, {{"error", "db"}}), Reply::json(200, json::object()), 1},
      {"no answer from the server", {{"node_id", "n1"}}, no_answer, Reply::json(200, json::object()), std::nullopt},
      {"sharing request answered 500", {{"node_id", "n1"}}, Reply::json(200, json::object()),
       Reply::json(500, {{"error", "busy"}}), 1},
  };
  member_of_colleague();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.set_network_status(c.status);
    engine.route("PUT", "/api/network/sharing", c.sharing);
    // A prefix route catches the DELETE for whichever node id the case's status holds.
    server.route_prefix("DELETE", "/api/hub/compute/offer/", [&](const ServedRequest&) { return c.withdrawal; });
    // The counts are taken before the call, so each case checks only its own requests and not
    // those of earlier passes.
    const auto before_deletes = server.requests_to("/api/hub/compute/offer/").size();
    const auto before_puts = engine.requests_to("/api/network/sharing").size();
    auto answer = run(compute_share(app, false, std::nullopt));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json{{"offered", false}, {"sharing", false}}));
    if (c.deletes) {
      EXPECT_EQ(server.requests_to("/api/hub/compute/offer/").size() - before_deletes, *c.deletes);
    }
    // In every case the engine gets exactly one sharing request, whatever happened to the
    // withdrawal.
    EXPECT_EQ(engine.requests_to("/api/network/sharing").size() - before_puts, 1u);
  }
}

TEST_F(ComputeTest, SwitchingOffFailsOnlyWhenTheEngineCannotBeTold) {
  member_of_colleague();
  engine.set_network_status({{"node_id", "n1"}});
  Reply no_answer;
  no_answer.drop = true;
  // A dropped connection is the one sharing reply that counts as the engine not being told.
  engine.route("PUT", "/api/network/sharing", no_answer);
  auto answer = run(compute_share(app, false, std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  // The withdrawal was still sent once, because it precedes the engine request.
  EXPECT_EQ(server.requests_to("/api/hub/compute/offer/").size(), 1u);
}

// Lending offers the node at the engine's address: never one that another user's program holds while this
// computer's engine is down.
TEST_F(ComputeTest, NothingIsLentWhileAnotherUsersProgramHoldsTheEnginesAddress) {
  if (!OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  // The other user's program answers with a status that would pass for a running, enabled node.
  OtherUserServer other(R"({"node_id":"node-of-nobody","enabled":true,"running":true,"port":7444})");
  ASSERT_NE(other.port(), 0);
  member_of_colleague();
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = other.url();
    return {};
  }));
  auto answer = run(compute_share(app, true, std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kEngineNotThisUsersLendText);
  // No request reached the other program, so ownership is checked before the engine's address is
  // used at all.
  EXPECT_EQ(other.requests(), 0);
  // requests_to matches by prefix, as the DELETE counts above rely on, so this covers every
  // compute route on the server.
  EXPECT_TRUE(server.requests_to("/api/hub/compute").empty());
}

}  // namespace
}  // namespace kavelo::testing
