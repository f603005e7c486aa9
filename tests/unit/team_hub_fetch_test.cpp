// Page requests to a team server: which paths and methods pass, which server is asked, and what comes back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <future>
#include <sstream>

#include "member_test_app.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/team/hub_fetch.hpp"

namespace kavelo::testing {
namespace {

using nlohmann::json;

class HubFetchTest : public MemberTest {
 protected:
  void SetUp() override {
    MemberTest::SetUp();
    member_of_colleague();
    // Any path under these prefixes answers with what arrived.
    for (const char* prefix : {"/api/hub/", "/api/v1/network/policy", "/api/admin/engine/restart", "/api/ollama/status"})
      server.route_prefix("*", prefix, [](const ServedRequest& r) {
        return Reply::json(200, {{"method", r.method}, {"target", r.target}, {"body", r.body},
                                 {"authorization", r.header("authorization").value_or("<none>")},
                                 {"client", r.header("x-kavelo-client").value_or("<none>")}});
      });
  }
  std::expected<nlohmann::ordered_json, std::string> fetch(std::string method, std::string path,
                                                          std::optional<json> body = std::nullopt) {
    return run(hub_fetch(app, std::nullopt, std::move(method), std::move(path), std::move(body)));
  }
};

TEST_F(HubFetchTest, OnlyTheAllowedPathsPass) {
  const std::pair<const char*, bool> cases[] = {
      {"/api/hub/members/list", true},
      {"/api/hub/", true},
      {"/api/v1/network/policy-extra", true},
      {"/api/ollama/statusx", true},
      {"/api/admin/engine/restart", true},
      {"/api/hub/members?role=admin", true},
      {"/api/hub/a%20b", true},
      {"/api/hub", false},
      {"/api/hubx/", false},
      {"/API/hub/", false},
      {"/api/echo", false},
      {"/api/hub/../admin", false},
      {"/api/hub/a..b", false},
      {"/api/hub/%2e%2e/admin", false},
      {"/api/hub/%2E%2E/admin", false},
      {"/api/hub/.%2e/admin", false},
      {"/api/hub/a%2fb", false},
      {"/api/hub/a%2Fb", false},
      {"/api/hub/a\\b", false},
      {"/api/hub/a%5cb", false},
      {"/api/hub/%zz", false},
  };
  for (const auto& [path, allowed] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(hub_fetch_path_allowed(path), allowed);
    auto answer = fetch("GET", path);
    if (allowed) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["body"]["target"], path);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "pad niet toegestaan");
    }
  }
}

TEST_F(HubFetchTest, Methods) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"patch", "PATCH"}, {"GET", "GET"}, {"Delete", "DELETE"}, {"PROPFIND", "PROPFIND"},
      {"GE T", std::nullopt}, {"", std::nullopt}, {"GET\r\nX: y", std::nullopt}, {"G(E)T", std::nullopt},
  };
  for (const auto& [method, sent] : cases) {
    SCOPED_TRACE(method);
    auto answer = fetch(method, "/api/hub/x");
    if (sent) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["body"]["method"], *sent);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "invalid HTTP method");
    }
  }
}

TEST_F(HubFetchTest, AnswersComeBackAsStatusAndBody) {
  server.route("GET", "/api/hub/missing", Reply::json(404, {{"error", "nope"}}));
  server.route("GET", "/api/hub/text", Reply::text(500, "kapot"));
  server.route("GET", "/api/hub/empty", Reply::text(204, ""));
  EXPECT_EQ(fetch("GET", "/api/hub/missing")->dump(), R"({"status":404,"body":{"error":"nope"}})");
  EXPECT_EQ(fetch("GET", "/api/hub/text")->dump(), R"({"status":500,"body":"kapot"})");
  EXPECT_EQ(fetch("GET", "/api/hub/empty")->dump(), R"({"status":204,"body":""})");
}

// Connections of this process to that local port that are still open, read from the kernel's table (IPv4;
// state 01 is ESTABLISHED).
std::size_t open_connections_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t count = 0;
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "01") ++count;
  }
  return count;
}

// A page gets at most 1 MiB of an answer. A longer one is refused as soon as that is known: from its length
// before the body, or while it arrives, and the client then closes the connection instead of reading on,
// so a 64 MiB answer costs no more memory than a small one.
TEST_F(HubFetchTest, AnAnswerLargerThanTheBoundIsRefusedUnread) {
  constexpr std::size_t kHuge = 64 * 1024 * 1024;
  // The bound pages are promised, written out rather than taken from the code, so a changed bound fails here.
  constexpr std::size_t kPromised = 1024 * 1024;
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("GET", "/api/hub/huge", Reply::endless(kHuge, 'x', produced));
  server.route("GET", "/api/hub/announced", Reply::text(200, std::string(kPromised + 1, 'x')));
  server.route("GET", "/api/hub/at-bound", Reply::text(200, std::string(kPromised, 'x')));

  for (const char* path : {"/api/hub/huge", "/api/hub/announced"}) {
    SCOPED_TRACE(path);
    auto refused = fetch("GET", path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Het antwoord van de server is te groot (meer dan 1 MiB).");
    EXPECT_EQ(open_connections_to(server.port()), 0u) << "the rest of the answer was left unread, but not closed";
  }
  // What the server could hand over before the client closed: the bound and what the sockets' buffers held.
  EXPECT_LT(produced->load(), kHuge / 4);
  auto at_bound = fetch("GET", "/api/hub/at-bound");
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ((*at_bound)["body"].get<std::string>().size(), kPromised);
}

TEST_F(HubFetchTest, SendsAsThisMember) {
  auto answer = fetch("POST", "/api/hub/x", json{{"a", 1}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["body"]["authorization"], "Bearer key-1");
  EXPECT_EQ((*answer)["body"]["client"], "2.1.23/macos/dev-1");
  EXPECT_EQ((*answer)["body"]["body"], R"({"a":1})");
  EXPECT_EQ(server.requests_to("/api/hub/x").back().header("content-type"), "application/json");
  // No body: nothing is sent; no key stored: no Authorization.
  configure({colleague()}, "srv1", {});
  answer = fetch("POST", "/api/hub/x");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["body"]["authorization"], "<none>");
  EXPECT_EQ((*answer)["body"]["body"], "");
}

// A page that passes null as the body, through the command table as a page calls it: no body is sent.
TEST_F(HubFetchTest, ANullBodyFromAPageSendsNone) {
  std::promise<std::expected<nlohmann::ordered_json, nlohmann::ordered_json>> answered;
  invoke_command(app, Invocation{"main", "kavelo-app://localhost/index.html", "hub_fetch",
                                 json{{"method", "POST"}, {"path", "/api/hub/x"}, {"body", nullptr}},
                                 [&](auto answer) { answered.set_value(std::move(answer)); }});
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto answer = future.get();
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ((*answer)["status"], 200);
  EXPECT_EQ((*answer)["body"]["body"], "");
  EXPECT_EQ(server.requests_to("/api/hub/x").back().header("content-type"), std::nullopt);
}

TEST_F(HubFetchTest, WhichServerIsAsked) {
  ServerEntry own = colleague();
  own.id = "own1";
  own.own = true;
  own.device_id = "dev-own";
  ServerEntry elsewhere = colleague();
  elsewhere.url = "https://127.0.0.1:1";  // nothing listens here
  struct Case {
    const char* name;
    std::vector<ServerEntry> servers;
    std::optional<std::string> active;
    std::optional<std::string> client;  // the device id the request went with; none: an error
  };
  const Case cases[] = {
      {"another party's server", {own, colleague()}, "srv1", "2.1.23/macos/dev-1"},
      {"this computer's own membership", {elsewhere, own}, "me-abc", "2.1.23/macos/dev-own"},
      {"no active server", {elsewhere, own}, std::nullopt, "2.1.23/macos/dev-own"},
      {"an active server that is gone", {own}, "srv9", "2.1.23/macos/dev-own"},
      {"nothing at all", {colleague()}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.servers, c.active, {{"srv1", "key-1"}});
    auto answer = fetch("GET", "/api/hub/who");
    if (c.client) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["body"]["client"], *c.client);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "Er is geen server ingesteld.");
    }
  }
  server.stop();
  configure({colleague()}, "srv1", {{"srv1", "key-1"}});
  auto answer = fetch("GET", "/api/hub/who");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("De server is niet bereikbaar: ")) << answer.error();
}

}  // namespace
}  // namespace kavelo::testing
