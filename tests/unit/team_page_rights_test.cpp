// The rights of a page follow where it was served from: a team server's page through the proxy has that
// server's rights while the proxy serves it, and none of this computer's, nor any after a leave or a switch.
#include <gtest/gtest.h>

#include <future>

#include "member_test_app.hpp"
#include "platform/http/client.hpp"
#include "platform/text.hpp"
#include "src/base/config.hpp"
#include "src/services/local_net.hpp"
#include "src/services/supervisor.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/team/own_server.hpp"
#include "src/team/page_rights.hpp"
#include "src/team/proxy.hpp"
#include "support/fake_runner.hpp"

namespace kavelo::testing {
namespace {

using nlohmann::json;

constexpr const char* kForeign = "Op de server van iemand anders kan dit alleen in het venster Mijn apparaat.";

// A page as the window knows it: its committed address and who served its document.
struct Page {
  std::string url;
  std::string served_by;
};

class PageRightsTest : public MemberTest {
 protected:
  // The programs the supervisor would run (launchctl and the like) answer from a script.
  std::shared_ptr<FakeRunner> programs = std::make_shared<FakeRunner>();
  ScopedRunner scoped_runner{programs};

  void SetUp() override {
    MemberTest::SetUp();
    windows->add_window("main", "kavelo-app://localhost/index.html");
    engine.route("PUT", "/api/network/sharing", Reply::json(200, {{"sharing", true}}));
    engine.route("GET", "/api/network/pair/status", Reply::json(200, {{"code", "4711"}, {"peer_name", "Bob"}}));
    engine.route("POST", "/api/network/pair/confirm", Reply::json(200, {{"paired", true}}));
  }
  void TearDown() override { stop_local_proxy(app); }

  // The page of the server the proxy serves now, as the window commits it: the proxy's address, and the
  // served-by header of the answer that brought it.
  Page served_page() {
    EXPECT_TRUE(start_local_proxy(app));
    const std::string url = team_proxy_url(app).value_or("") + "/";
    http::Client client;
    auto answer = runtime.block_on(client.send(http::Request::get(url + "api/echo")));
    EXPECT_TRUE(answer && answer->ok());
    Page page{url, answer ? answer->header(kServedByHeader).value_or("") : ""};
    EXPECT_FALSE(page.served_by.empty());
    windows->navigate("main", url);
    return page;
  }

  // Calls a command the way the page bridge does, from window main, and waits for its answer.
  CommandAnswer call(const Page& page, const std::string& command, json args = json::object()) {
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    Invocation inv{"main", page.url, command, std::move(args),
                   [answered](CommandAnswer answer) { answered->set_value(std::move(answer)); }, page.served_by};
    invoke_command(app, std::move(inv));
    auto future = answered->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    return future.get();
  }
  json local_net(const Page& page, const std::string& method, const std::string& path, json body = nullptr) {
    auto answer = call(page, "local_net", {{"method", method}, {"path", path}, {"body", body}});
    return answer ? json(*answer) : json(answer.error());
  }
  std::string error_of(const CommandAnswer& answer) {
    return answer ? "<value " + answer->dump() + ">" : answer.error().get<std::string>();
  }
  std::vector<std::string> engine_lines() const {
    std::vector<std::string> out;
    for (const auto& r : engine.requests())
      if (r.path.starts_with("/api/network/")) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::size_t server_requests(std::string_view path) const { return server.requests_to(path).size(); }
};

// Which kind of page the shell sees in each caller, the proxy's page counting only with the served-by
// value of the proxy that runs now.
TEST_F(PageRightsTest, WhereAPageWasServedFrom) {
  member_of_colleague();
  const Page team = served_page();
  const std::string engine_page = "http://localhost:" + std::to_string(engine.port()) + "/chat";
  const std::string other_port = "http://127.0.0.1:9/";
  struct Case {
    std::string url, served_by;
    PageSource source;
  };
  const std::vector<Case> cases = {
      {"kavelo-app://localhost/setup/index.html", "", PageSource::Embedded},
      {engine_page, "", PageSource::LocalEngine},
      {"http://127.0.0.1:" + std::to_string(engine.port()) + "/", "", PageSource::LocalEngine},
      {team.url + "chat?x=1", team.served_by, PageSource::TeamServer},
      {team.url, "", PageSource::Elsewhere},                       // not passed on by the proxy
      {team.url, team.served_by + "x", PageSource::Elsewhere},     // another proxy's, or made up
      {other_port, team.served_by, PageSource::Elsewhere},         // the value, but not the proxy's origin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.served_by);
    const CallingPage page = calling_page(app, c.url, c.served_by);
    EXPECT_EQ(page.source, c.source);
    EXPECT_EQ(page.server_id, c.source == PageSource::TeamServer ? "srv1" : "");
    EXPECT_FALSE(page.own_server);
  }
}

// A server cannot name itself in the header that says who served a page: the proxy's own value stands.
TEST_F(PageRightsTest, TheServerCannotSayWhoServedItsPage) {
  member_of_colleague();
  const Page team = served_page();
  Reply claimed = Reply::text(200, "<p>team</p>", "text/html");
  claimed.headers.emplace_back(kServedByHeader, team.served_by.substr(0, team.served_by.find(' ')) + " me-x");
  server.route("GET", "/claimed", claimed);
  http::Client client;
  auto answer = runtime.block_on(client.send(http::Request::get(team.url + "claimed")));
  ASSERT_TRUE(answer);
  std::vector<std::string> values;
  for (const auto& [name, value] : answer->headers)
    if (iequals(name, kServedByHeader)) values.push_back(value);
  EXPECT_EQ(values, std::vector<std::string>{team.served_by});
}

// Attack: the page leaves its server and then calls local_net and hub_fetch with this computer's rights.
TEST_F(PageRightsTest, APageWhoseServerWasLeftKeepsNoRights) {
  member_of_colleague();
  const Page team = served_page();
  // While its server is served: that server's rights.
  auto fetched = call(team, "hub_fetch", {{"method", "GET"}, {"path", "/api/hub/members/me"}});
  ASSERT_TRUE(fetched) << error_of(fetched);
  EXPECT_EQ((*fetched)["status"], 200);
  EXPECT_EQ(local_net(team, "PUT", "/api/network/sharing", {{"on", true}}), local_net_refusal(kForeign));

  ASSERT_TRUE(call(team, "team_leave"));
  EXPECT_FALSE(load_config(app).active_server);
  // Window main does not stay on the page of the server left.
  EXPECT_EQ(windows->window("main")->url, "http://127.0.0.1:" + std::to_string(engine.port()) + "/");

  EXPECT_EQ(local_net(team, "PUT", "/api/network/sharing", {{"on", true}}), local_net_refusal(kForeign));
  EXPECT_EQ(local_net(team, "DELETE", "/api/network/peers/1"), local_net_refusal(kForeign));
  windows->answer_confirm(false);
  EXPECT_EQ(local_net(team, "POST", "/api/network/pair/confirm", {{"peer_node_id", "node-42"}}),
            local_net_refusal("Niet bevestigd."));
  ASSERT_EQ(windows->dialogs().size(), 1u);
  EXPECT_EQ(engine_lines(), std::vector<std::string>{"GET /api/network/pair/status?peer_node_id=node-42"});
  EXPECT_EQ(error_of(call(team, "hub_fetch", {{"method", "GET"}, {"path", "/api/hub/members/me"}})),
            page_not_served_text("hub_fetch"));
  EXPECT_EQ(server_requests("/api/hub/members/me"), 1u);
}

// Attack: the page records its own server as this computer's, switches to "own", and the next start treats
// it as this computer's service: joins it, restarts it, copies the local data to it.
TEST_F(PageRightsTest, AServersPageCannotMakeItselfThisComputersServer) {
  member_of_colleague();
  server.offer_own_invitation("own-code", FakeTeamServer::Grant{.key = "own-key", .device_id = "dev-own"});
  engine.add_chat({{"id", "c1"}});
  const Page team = served_page();

  const json activate = {{"url", server.base_url()}, {"certFp", server.fingerprint()}};
  EXPECT_EQ(error_of(call(team, "server_activate", activate)),
            this_computers_pages_only_text("server_activate", "record the server on this computer"));
  const AppConfig after = load_config(app);
  EXPECT_EQ(after.servers, std::vector<ServerEntry>{colleague()});

  EXPECT_EQ(error_of(call(team, "team_switch", {{"id", "own"}})), "Op deze computer draait geen Kavelo Server.");
  EXPECT_EQ(local_net(team, "PUT", "/api/network/sharing", {{"on", true}}), local_net_refusal(kForeign));

  // The next start: the supervisor's pass and the upkeep find no server of this computer to look after.
  EXPECT_FALSE(run(server_supervisor_pass(app)));
  run(refresh_own_server(app, false));
  for (const char* path : {"/api/hub/invites", "/api/hub/local-engine", "/api/import/records",
                           "/api/admin/engine/restart", "/api/health"})
    EXPECT_EQ(server_requests(path), 0u) << path;
  EXPECT_TRUE(engine_lines().empty());
  EXPECT_FALSE(load_config(app).own_import_done);
}

// The page of this computer's own server, recorded by the app's own page, has this computer's rights; the
// page of another server that the proxy served before on the same address does not.
TEST_F(PageRightsTest, TheOwnServersPageHasThisComputersRights) {
  member_of_colleague();
  const Page colleague_page = served_page();
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  const json activate = {{"url", server.base_url()}, {"certFp", server.fingerprint()}};
  ASSERT_TRUE(call(setup, "server_activate", activate));
  server.offer_own_invitation("own-code", FakeTeamServer::Grant{.key = "own-key", .device_id = "dev-own"});
  ASSERT_TRUE(call(setup, "team_switch", {{"id", "own"}}));
  const std::string member = "me-" + server.fingerprint().substr(0, 12);
  ASSERT_EQ(load_config(app).active_server, member);

  const Page own = served_page();
  EXPECT_NE(own.served_by, colleague_page.served_by);
  EXPECT_TRUE(calling_page(app, own.url, own.served_by).own_server);
  EXPECT_EQ(local_net(own, "PUT", "/api/network/sharing", {{"on", true}}),
            (json{{"body", {{"sharing", true}}}, {"status", 200}}));
  // Served by the colleague's proxy, as a page left in the window would be (also on the same address).
  const Page earlier{own.url, colleague_page.served_by};
  EXPECT_EQ(local_net(earlier, "PUT", "/api/network/sharing", {{"on", true}}), local_net_refusal(kForeign));
  EXPECT_EQ(engine_lines(), std::vector<std::string>{"PUT /api/network/sharing"});
  // Even the own server's page does not rename the own server.
  EXPECT_EQ(error_of(call(own, "server_activate", activate)),
            this_computers_pages_only_text("server_activate", "record the server on this computer"));
}

}  // namespace
}  // namespace kavelo::testing
