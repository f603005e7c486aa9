// The local network bridge: its rules, its forwarding to the fake engine, the pairing confirmation, and the
// pending count.
#include <gtest/gtest.h>

#include "engine_test_app.hpp"
#include "src/shell/commands.hpp"
#include "src/base/config.hpp"
#include "src/services/local_net.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using testing::EngineTestApp;
using testing::FakeEngineProcess;

const char* kForeign = "Op de server van iemand anders kan dit alleen in het venster Mijn apparaat.";

TEST(LocalNetRules, PathMethodAndRole) {
  enum Expect { Forward, Confirm, BadPath, BadMethod, Foreign };
  struct Case {
    std::string method;
    std::string path;
    bool own;
    Expect expect;
  };
  const std::string long_tail(400 - 13, 'a');
  const std::vector<Case> cases = {
      {"GET", "/api/network", true, BadPath},
      {"GET", "/api/network/", true, Forward},
      {"GET", "/api/network/x", true, Forward},
      {"GET", "/api/network/../config", true, BadPath},
      {"GET", "/api/network/a/../b", true, BadPath},
      {"GET", "/api/network//x", true, BadPath},
      {"GET", "/api/network/x#y", true, BadPath},
      {"GET", "/api/network/x y", true, BadPath},
      {"GET", "/api/network/x\ty", true, BadPath},
      {"GET", "/api/network/caf\xc3\xa9", true, BadPath},
      {"GET", "/api/network/%2e%2e/config", true, BadPath},
      {"GET", "/api/network/%2E./config", true, BadPath},
      {"GET", "/api/network/a%2Fb", true, BadPath},
      {"GET", "/api/network/x%2", true, Forward},
      {"GET", "/api/network/peers?name=a%2Eb%2f", true, Forward},
      {"GET", "/api/network/peers/a%20b", true, Forward},
      {"GET", "/api/network/" + long_tail, true, Forward},
      {"GET", "/api/network/" + long_tail + "a", true, BadPath},
      {"PATCH", "/api/network/../x", true, BadPath},  // the path is checked first
      {"PATCH", "/api/network/x", true, BadMethod},
      {"HEAD", "/api/network/x", true, BadMethod},
      {"DELETE", "/api/network/peers/1", true, Forward},
      {"PUT", "/api/network/settings", true, Forward},
      {"POST", "/api/network/pair/confirm", true, Forward},  // no confirmation on one's own computer
      {"GET", "/api/network/peers?x=1", false, Forward},
      {"DELETE", "/api/network/peers/1", false, Foreign},
      {"PUT", "/api/network/settings", false, Foreign},
      {"POST", "/api/network/pair/start?x=1", false, Forward},
      {"POST", "/api/network/pair/start/", false, Foreign},
      {"POST", "/api/network/refresh-models", false, Forward},
      {"POST", "/api/network/pair/decline", false, Forward},
      {"POST", "/api/network/pair/confirm", false, Confirm},
      {"POST", "/api/network/pair/confirm?now=1", false, Confirm},
      {"POST", "/api/network/other", false, Foreign},
  };
  for (const auto& c : cases) {
    auto route = route_local_net(c.method, c.path, c.own);
    SCOPED_TRACE(c.method + " " + c.path + (c.own ? " own" : " foreign"));
    switch (c.expect) {
      case Forward: EXPECT_EQ(route, LocalNetRoute::Forward); break;
      case Confirm: EXPECT_EQ(route, LocalNetRoute::ConfirmFirst); break;
      case BadPath: EXPECT_EQ(route, std::unexpected(local_net_refusal("pad niet toegestaan"))); break;
      case BadMethod: EXPECT_EQ(route, std::unexpected(local_net_refusal("methode niet toegestaan"))); break;
      case Foreign: EXPECT_EQ(route, std::unexpected(local_net_refusal(kForeign))); break;
    }
  }
  EXPECT_EQ(local_net_refusal("x").dump(), R"({"body":{"detail":"x"},"status":403})");
}

struct Bridge {
  EngineTestApp t;
  FakeEngineProcess engine{{.data = t.dir.path() / "engine"}};

  explicit Bridge(std::optional<std::string> active_server = std::nullopt) {
    t.config([&](AppConfig& c) {
      c.engine_url = engine.url() + "/";
      c.active_server = active_server;
    });
  }
  json call(std::string method, std::string path, std::optional<json> body = std::nullopt) {
    return t.runtime.block_on(local_net(t.app, std::move(method), std::move(path), std::move(body)));
  }
  std::vector<json> sent() const {
    std::vector<json> out;
    for (auto& r : engine.requests())
      if (r["target"].get<std::string>().starts_with("/api/network/")) out.push_back(r);
    return out;
  }
};

TEST(LocalNet, ForwardsToTheOwnEngineAndPassesItsAnswerOn) {
  Bridge b;
  b.engine.script({{"routes",
                    {{"POST /api/network/pair/start", {{"status", 201}, {"json", {{"started", true}}}}},
                     {"DELETE /api/network/peers/7", {{"status", 500}, {"json", {{"detail", "kapot"}}}}},
                     {"GET /api/network/empty", {{"status", 200}, {"text", ""}}},
                     {"GET /api/network/latin", {{"status", 200}, {"hex", "636166e9"}}}}}});
  struct Case {
    std::string method, path;
    std::optional<json> body;
    json reply;
    std::string sent_method;
  };
  const std::vector<Case> cases = {
      {"post", "/api/network/pair/start?x=1", json{{"peer", "a"}}, {{"body", {{"started", true}}}, {"status", 201}},
       "POST"},
      {"DELETE", "/api/network/peers/7", std::nullopt, {{"body", {{"detail", "kapot"}}}, {"status", 500}}, "DELETE"},
      {"GET", "/api/network/nothing-here", std::nullopt, {{"body", "Not Found"}, {"status", 404}}, "GET"},
      {"GET", "/api/network/empty", json(nullptr), {{"body", ""}, {"status", 200}}, "GET"},
      {"GET", "/api/network/latin", std::nullopt, {{"body", "caf\xef\xbf\xbd"}, {"status", 200}}, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    testing::clear_fake_engine_requests(b.engine.data());
    EXPECT_EQ(b.call(c.method, c.path, c.body), c.reply);
    auto sent = b.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], c.sent_method);
    EXPECT_EQ(sent[0]["target"], c.path);
    const bool has_body = c.body && !c.body->is_null();
    EXPECT_EQ(sent[0]["body"], has_body ? c.body->dump() : "");
    EXPECT_EQ(sent[0]["content_type"], has_body ? "application/json" : "");
  }
}

// Through the command's body: the arguments as the page sent them, a null body sends none, and the reply's
// keys come in sorted order.
TEST(LocalNet, CommandAnswersTheReply) {
  Bridge b;
  b.engine.script({{"routes", {{"PUT /api/network/settings", {{"json", {{"saved", true}}}}}}}});
  CommandCall call{.app = b.t.app,
                   .command = "local_net",
                   .args = {{"method", "put"}, {"path", "/api/network/settings"}, {"body", nullptr}},
                   .embedded_page = true};
  auto answer = b.t.runtime.block_on(commands::local_net(call));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"body":{"saved":true},"status":200})");
  ASSERT_EQ(b.sent().size(), 1u);
  EXPECT_EQ(b.sent()[0]["body"], "");
  auto count = b.t.runtime.block_on(commands::local_pending_count(CommandCall{.app = b.t.app}));
  EXPECT_EQ(count, nlohmann::ordered_json(0));
}

// Every kind of body a page can send goes through the command to the engine as JSON, unchanged.
TEST(LocalNet, CommandForwardsEveryKindOfBody) {
  Bridge b;
  b.engine.script({{"routes", {{"POST /api/network/pair/start", {{"json", {{"started", true}}}}}}}});
  for (const json& body : {json("a text body"), json::array({1, "two", json::object()}),
                           json{{"peer_node_id", "node-1"}, {"nested", {{"list", {1, 2, 3}}}}}, json(42), json(true),
                           json::object(), json::array()}) {
    SCOPED_TRACE(body.dump());
    testing::clear_fake_engine_requests(b.engine.data());
    CommandCall call{.app = b.t.app,
                     .command = "local_net",
                     .args = {{"method", "POST"}, {"path", "/api/network/pair/start"}, {"body", body}}};
    auto answer = b.t.runtime.block_on(commands::local_net(std::move(call)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"body":{"started":true},"status":200})");
    auto sent = b.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], body.dump());
    EXPECT_EQ(sent[0]["content_type"], "application/json");
  }
}

TEST(LocalNet, RefusalsSendNothing) {
  Bridge b("team-1");
  EXPECT_EQ(b.call("GET", "/api/network"), local_net_refusal("pad niet toegestaan"));
  EXPECT_EQ(b.call("PATCH", "/api/network/x"), local_net_refusal("methode niet toegestaan"));
  EXPECT_EQ(b.call("DELETE", "/api/network/x"), local_net_refusal(kForeign));
  EXPECT_TRUE(b.sent().empty());
}

TEST(LocalNet, RoleFollowsTheActiveServer) {
  for (auto [active, own] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"me-studio", true}, {"me", false}, {"team-1", false}}) {
    SCOPED_TRACE(active.value_or("none"));
    Bridge b(active);
    json r = b.call("DELETE", "/api/network/x");
    EXPECT_EQ(r == local_net_refusal(kForeign), !own);
  }
}

TEST(LocalNet, UnreachableEngineIs503) {
  Bridge b;
  b.engine.stop();
  json r = b.call("GET", "/api/network/x");
  EXPECT_EQ(r["status"], 503);
  EXPECT_TRUE(r["body"]["detail"].get<std::string>().starts_with("De eigen engine is niet bereikbaar: ")) << r;
}

// An answer nested deeper than any real one is handed over as the text it is, not parsed: the program goes
// on instead of running out of stack where the value is copied and written out.
TEST(LocalNet, DeeplyNestedEngineAnswerComesBackAsText) {
  Bridge b;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string shallow = std::string(63, '[') + std::string(63, ']');
  b.engine.script({{"routes",
                    {{"GET /api/network/deep", {{"text", deep}, {"content_type", "application/json"}}},
                     {"GET /api/network/shallow", {{"text", shallow}, {"content_type", "application/json"}}}}}});
  CommandCall call{.app = b.t.app, .command = "local_net", .args = {{"method", "GET"}, {"path", "/api/network/deep"}}};
  auto answer = b.t.runtime.block_on(commands::local_net(std::move(call)));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 200);
  EXPECT_EQ((*answer)["body"], deep);
  EXPECT_EQ(answer->dump().size(), deep.size() + 24);
  EXPECT_EQ(b.call("GET", "/api/network/shallow"), (json{{"body", json::parse(shallow)}, {"status", 200}}));
}

// Only the scheme, host and port of the engine's address count, and only an engine on this computer is
// asked: a path, query or fragment there cannot move the request, and another host gets nothing.
TEST(LocalNet, ForwardsOnlyToTheOriginOfAnEngineOnThisComputer) {
  Bridge b;
  b.engine.script({{"routes", {{"GET /api/network/peers", {{"json", {{"peers", json::array()}}}}}}}});
  const std::string port = std::to_string(b.engine.port());
  const json forwarded = {{"body", {{"peers", json::array()}}}, {"status", 200}};
  struct Case {
    std::string engine_url;
    bool sent;
  } cases[] = {
      {"http://127.0.0.1:" + port, true},
      {"http://127.0.0.1:" + port + "?x=", true},
      {"http://127.0.0.1:" + port + "/#", true},
      {"http://127.0.0.1:" + port + "/elsewhere?next=", true},
      {"http://someone:secret@127.0.0.1:" + port + "/", true},
      {"http://LOCALHOST:" + port, true},
      // Every form that reaches this computer's loopback is this computer, as everywhere else in the program
      // (the engine's client still judges who answers there).
      {"http://0.0.0.0:" + port, true},
      {"http://[::ffff:127.0.0.1]:" + port, true},
      {"http://127.0.0.1.example:" + port, false},
      {"ftp://127.0.0.1:" + port, false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_url);
    b.t.config([&](AppConfig& config) { config.engine_url = c.engine_url; });
    testing::clear_fake_engine_requests(b.engine.data());
    json r = b.call("GET", "/api/network/peers");
    std::vector<std::string> targets;
    for (const auto& request : b.engine.requests()) targets.push_back(request["target"]);
    if (c.sent) {
      EXPECT_EQ(r, forwarded);
      EXPECT_EQ(targets, std::vector<std::string>{"/api/network/peers"});
    } else {
      EXPECT_EQ(r["status"], 503) << r;
      EXPECT_TRUE(r["body"]["detail"].get<std::string>().starts_with("De eigen engine is niet bereikbaar: ")) << r;
      EXPECT_TRUE(targets.empty());
      EXPECT_EQ(b.t.runtime.block_on(local_pending_count(b.t.app)), 0u);
      EXPECT_TRUE(b.engine.requests().empty());
    }
  }
}

// An engine that takes the connection and never answers: the forward and each pending source give up at
// their time-outs. Those are long beside a loopback request, so the engine has every request before they
// run out, however slow the machine.
TEST(LocalNet, SilentEngineTimesOut) {
  ScopedLocalNetTimings waits({.forward_timeout = std::chrono::seconds(2),
                               .pair_status_timeout = std::chrono::seconds(2),
                               .pending_timeout = std::chrono::seconds(2)});
  Bridge b;
  const json stall = {{"stall", true}};
  b.engine.script({{"routes",
                    {{"GET /api/network/x", stall},
                     {"GET /api/network/pair/incoming", stall},
                     {"GET /api/network/hub-offers", stall},
                     {"GET /api/network/hub-requests", stall}}}});
  json r = b.call("GET", "/api/network/x");
  EXPECT_EQ(r["status"], 503);
  EXPECT_TRUE(r["body"]["detail"].get<std::string>().starts_with("De eigen engine is niet bereikbaar: ")) << r;
  EXPECT_EQ(b.t.runtime.block_on(local_pending_count(b.t.app)), 0u);
  // The engine notes a request in its own time.
  EXPECT_TRUE(testing::wait_until([&] { return b.sent().size() >= 4u; }));
  EXPECT_EQ(b.sent().size(), 4u);
}

TEST(LocalNetPairing, PeerIdMustBeWellFormed) {
  Bridge b("team-1");
  for (std::optional<json> body : std::vector<std::optional<json>>{
           std::nullopt, json(nullptr), json{{"peer_node_id", "ab"}}, json{{"peer_node_id", 1234}},
           json{{"peer_node_id", std::string(65, 'a')}}, json{{"peer_node_id", "abc de"}},
           json{{"peer_node_id", "abc/../x"}}, json{{"other", "abcd"}}, json::array({"abcd"})}) {
    SCOPED_TRACE(body ? body->dump() : "no body");
    EXPECT_EQ(b.call("POST", "/api/network/pair/confirm", body), local_net_refusal("ongeldige computer"));
  }
  EXPECT_TRUE(b.sent().empty());
  EXPECT_TRUE(b.t.windows->dialogs().empty());
}

TEST(LocalNetPairing, PersonConfirmsTheCodeBeforeItIsForwarded) {
  struct Case {
    const char* name;
    json status_answer;  // the fake engine's answer to pair/status
    std::optional<bool> person;  // none: no dialog expected
    json reply;
    std::string peer_in_dialog;
  };
  const json confirmed = {{"paired", true}};
  const std::vector<Case> cases = {
      {"named peer, person pairs", {{"json", {{"code", "4711"}, {"peer_name", "Anna's Mac"}}}}, true,
       {{"body", confirmed}, {"status", 200}}, "Anna's Mac"},
      {"unnamed peer, person pairs", {{"json", {{"code", "4711"}, {"peer_name", 3}}}}, true,
       {{"body", confirmed}, {"status", 200}}, "die computer"},
      {"person cancels", {{"json", {{"code", ""}}}}, false, local_net_refusal("Niet bevestigd."), "die computer"},
      {"no code", {{"json", json::object()}}, std::nullopt, {{"body", {{"status", "lost"}}}, {"status", 200}}, ""},
      {"status lookup fails", {{"status", 500}, {"json", {{"code", "4711"}}}}, std::nullopt,
       {{"body", {{"status", "lost"}}}, {"status", 200}}, ""},
      {"status lookup not JSON", {{"text", "code=4711"}}, std::nullopt,
       {{"body", {{"status", "lost"}}}, {"status", 200}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b("team-1");
    b.engine.script({{"routes",
                      {{"GET /api/network/pair/status", c.status_answer},
                       {"POST /api/network/pair/confirm", {{"json", confirmed}}}}}});
    b.t.windows->answer_confirm(c.person.value_or(false));
    const json body = {{"peer_node_id", "node-42_x"}};
    EXPECT_EQ(b.call("post", "/api/network/pair/confirm", body), c.reply);

    auto sent = b.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["target"], "/api/network/pair/status?peer_node_id=node-42_x");
    EXPECT_EQ(sent.size(), c.person == true ? 2u : 1u);
    if (sent.size() == 2) {
      EXPECT_EQ(sent[1]["body"], body.dump());
    }

    auto dialogs = b.t.windows->dialogs();
    ASSERT_EQ(dialogs.size(), c.person ? 1u : 0u);
    if (c.person) {
      EXPECT_EQ(dialogs[0].title, "Kavelo · koppelen bevestigen");
      const std::string code = c.status_answer["json"]["code"];
      EXPECT_EQ(dialogs[0].message, "Deze computer koppelen aan " + c.peer_in_dialog + "?\n\nCode: " + code +
                                        "\n\nKies alleen Koppelen als precies deze code ook op het scherm van " +
                                        c.peer_in_dialog + " staat.");
      EXPECT_EQ(dialogs[0].ok_label, "Koppelen");
      EXPECT_EQ(dialogs[0].cancel_label, "Annuleren");
    }
  }
}

TEST(LocalPendingCount, CountsTheArraysOfTheThreeSources) {
  Bridge b;
  b.engine.script({{"routes",
                    {{"GET /api/network/pair/incoming", {{"json", {{"incoming", {1, 2}}}}}},
                     {"GET /api/network/hub-offers", {{"status", 500}, {"json", {{"offers", {1, 2, 3, 4}}}}}},
                     {"GET /api/network/hub-requests", {{"json", {1}}}}}}});
  EXPECT_EQ(b.t.runtime.block_on(local_pending_count(b.t.app)), 6u);
  b.engine.script({{"routes",
                    {{"GET /api/network/pair/incoming", {{"json", {{"incoming", {1, 2}}}}}},
                     {"GET /api/network/hub-offers", {{"json", {{"offers", 3}}}}},
                     {"GET /api/network/hub-requests", {{"json", {1}}}}}}});
  EXPECT_EQ(b.t.runtime.block_on(local_pending_count(b.t.app)), 2u);
  auto sent = b.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3]["target"], "/api/network/pair/incoming");
  EXPECT_EQ(sent[sent.size() - 2]["target"], "/api/network/hub-offers");
  EXPECT_EQ(sent[sent.size() - 1]["target"], "/api/network/hub-requests");

  b.engine.stop();
  EXPECT_EQ(b.t.runtime.block_on(local_pending_count(b.t.app)), 0u);
}

}  // namespace
}  // namespace kavelo
