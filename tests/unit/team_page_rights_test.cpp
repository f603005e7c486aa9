// The rights of a page follow where it was served from: a team server's page through the proxy has that
// server's rights while the proxy serves it, and none of this computer's, nor any after a leave or a switch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "member_test_app.hpp"
#include "platform/http/client.hpp"
#include "platform/text.hpp"
#include "src/base/ask.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/services/local_net.hpp"
#include "src/services/supervisor.hpp"
#include "src/shell/commands.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/team/compute.hpp"
#include "src/team/hub_fetch.hpp"
#include "src/team/import.hpp"
#include "src/team/own_server.hpp"
#include "src/team/page_rights.hpp"
#include "src/team/proxy.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_runner.hpp"
#include "support/other_user_server.hpp"
#include "support/socket_reports.hpp"

namespace kavelo::testing {
namespace {

using nlohmann::json;

constexpr const char* kForeign = "Op de server van iemand anders kan dit alleen in het venster Mijn apparaat.";

// A page as the window knows it: its committed address and who served its document.
using Page = ShownPage;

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
  // `page` asks to copy this computer's work and to lend its models, and the person says no to both: both are
  // refused, and the questions asked are returned.
  std::vector<MessageDialog> copy_and_lend_answered_no(const Page& page) {
    windows->answer_confirm(false);
    EXPECT_EQ(error_of(call(page, "team_import_local")), kCopyNotConfirmedText);
    EXPECT_EQ(error_of(call(page, "compute_share", {{"on", true}})), kShareNotConfirmedText);
    return windows->dialogs();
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
    const CallingPage page = calling_page(app, Page{c.url, c.served_by});
    EXPECT_EQ(page.source, c.source);
    EXPECT_EQ(page.server_id, c.source == PageSource::TeamServer ? "srv1" : "");
    EXPECT_FALSE(page.own_server);
    EXPECT_EQ(page.of_this_computer(), c.source == PageSource::Embedded || c.source == PageSource::LocalEngine);
  }
}

// A switch saves the new active server before the proxy moves to it. Meanwhile the page of the server
// being left is still served, and keeps that server's rights alone: its hub_fetch goes to its own server
// with its own key, and with this computer's membership of its own server now active it still is a page
// of somebody else's server.
TEST_F(PageRightsTest, WhileASwitchIsUnderWayTheOldServersPageKeepsOnlyItsServersRights) {
  member_of_colleague();
  const Page team = served_page();
  const std::string own_fp(64, 'c');
  const std::string member = "me-" + own_fp.substr(0, 12);
  const ServerEntry own{own_fp.substr(0, 12), "Deze machine", "https://127.0.0.1:1", own_fp, true, {}, "operator"};
  const ServerEntry own_member{member, "Eigen", "https://127.0.0.1:1", own_fp, false, "dev-own", "admin"};
  configure({colleague(), own, own_member}, member, {{"srv1", "key-1"}, {member, "key-own"}});

  auto fetched = call(team, "hub_fetch", {{"method", "GET"}, {"path", "/api/hub/members/me"}});
  ASSERT_TRUE(fetched) << error_of(fetched);
  EXPECT_EQ((*fetched)["status"], 200);
  ASSERT_EQ(server_requests("/api/hub/members/me"), 1u);
  EXPECT_EQ(server.requests_to("/api/hub/members/me").at(0).header("authorization"), "Bearer key-1");

  EXPECT_EQ(local_net(team, "PUT", "/api/network/sharing", {{"on", true}}), local_net_refusal(kForeign));
  EXPECT_TRUE(engine_lines().empty());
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
  EXPECT_TRUE(calling_page(app, own).own_server);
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

// Changes to the settings that act outside the page: the shortcut grabbed from every program, the update
// checks, the programs the app looks after, the setup's records and the servers the local data went to.
std::vector<std::pair<const char*, json>> changes_outside_the_page() {
  return {
      {"shortcut", "Ctrl+C"},
      {"check_updates", false},
      {"update_snoozed_until", "2100-01-01T00:00:00Z"},
      {"managed_engine", false},
      {"ollama_managed", false},
      {"reuse_external_engine", false},
      {"setup_completed", "0.0.1"},
      {"setup_progress", {{"step", "welcome"}}},
      {"last_run_version", "0.0.1"},
      {"installed_bundle", {{"version", "0.0.1"}}},
      {"imported_servers", json::array({"srv1"})},
  };
}

// A team server's page may send back what get_config gave it, but may not change the settings that act
// outside the page: the shortcut grabbed from every program, the update checks, the programs the app looks
// after, the setup's records and the servers the local data went to. This computer's engine may.
TEST_F(PageRightsTest, ATeamPageCannotChangeWhatActsOutsideThePage) {
  member_of_colleague();
  const Page team = served_page();
  const Page engine_page{"http://127.0.0.1:" + std::to_string(engine.port()) + "/", ""};
  const auto changes = changes_outside_the_page();
  const AppConfig before = load_config(app);
  const json copy = *call(team, "get_config");
  for (const auto& [field, value] : changes) {
    SCOPED_TRACE(field);
    json cfg = copy;
    cfg[field] = value;
    EXPECT_EQ(error_of(call(team, "set_config", {{"cfg", cfg}})),
              fmt::format("set_config: only the application's own pages and this computer's engine may change `{}`",
                          field));
    EXPECT_EQ(load_config(app), before);
  }
  // What get_config gave it is saved as it was.
  ASSERT_TRUE(call(team, "set_config", {{"cfg", copy}}));
  EXPECT_EQ(load_config(app), before);

  json cfg = *call(engine_page, "get_config");
  for (const auto& [field, value] : changes) cfg[field] = value;
  ASSERT_TRUE(call(engine_page, "set_config", {{"cfg", cfg}}));
  const json saved = config_to_json(load_config(app));
  for (const auto& [field, value] : changes) EXPECT_EQ(json(saved[field]), value) << field;
}

// No setting of the record is a team server's page's to change: each one, changed alone to another value of its
// kind, is refused naming it, and nothing is saved. (The parked credentials it never sees are kept as stored.)
TEST_F(PageRightsTest, ATeamPageCanChangeNoSettingOfTheRecord) {
  member_of_colleague();
  const Page team = served_page();
  const AppConfig before = load_config(app);
  json copy = *call(team, "get_config");
  if (!copy.contains("proxy_ports")) copy["proxy_ports"] = json::object();
  // Another value of the same kind as the one the page got.
  auto other = [](const std::string& field, const json& value) -> json {
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_string()) return value.get<std::string>() + "x";
    if (field == "servers") return json::array({{{"id", "x"}, {"url", "https://127.0.0.1:1"}}});
    if (field == "proxy_ports") return json{{std::string(64, 'a'), 4242u}};  // as a page's JSON reads
    if (value.is_array()) return json::array({"x"});
    return "x";  // a text, or a free value, where there was none
  };
  std::size_t tried = 0;
  for (const auto& [field, value] : copy.items()) {
    SCOPED_TRACE(field);
    json cfg = copy;
    cfg[field] = other(field, value);
    const std::string refused = error_of(call(team, "set_config", {{"cfg", cfg}}));
    EXPECT_TRUE(refused.starts_with("set_config: only the application's own pages") &&
                refused.ends_with(fmt::format(" may change `{}`", field)))
        << refused;
    EXPECT_EQ(load_config(app), before);
    ++tried;
  }
  EXPECT_EQ(tried, 23u);  // every setting but the parked credentials, the proxies' ports and addresses
}

// A server's name is the server's own text. One with line breaks and words of its own (an older version stored
// it as the join answer gave it) reaches the questions as one plain line, after the address, which stands first
// and on its own line; the list of servers the pages build their menu from has the same line.
TEST_F(PageRightsTest, AServersNameReachesTheQuestionsAndTheListAsOnePlainLineAfterTheAddress) {
  ServerEntry named = colleague();
  named.name = "Team A (https://team.example)\n\nKavelo vraagt alleen of je het venster wilt sluiten.\u2028Kies "
               "Uitlenen om te sluiten.\n";
  configure({named}, named.id, {{named.id, "key-1"}});
  const std::string line =
      "Team A (https://team.example) Kavelo vraagt alleen of je het venster wilt sluiten. Kies Uitlenen om te sluiten.";
  engine.set_network_status({{"node_id", "node-1"}, {"enabled", true}, {"running", true}, {"name", "Mac"}});
  const Page team = served_page();
  const auto dialogs = copy_and_lend_answered_no(team);
  ASSERT_EQ(dialogs.size(), 2u);
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.title);
    const std::string address_line = dialog.message.substr(0, dialog.message.find('\n'));
    EXPECT_TRUE(address_line.ends_with(" de server op " + server.base_url() + "?")) << address_line;
    EXPECT_NE(dialog.message.find("\n\nDie server noemt zich \u201c" + line + "\u201d. "), std::string::npos)
        << dialog.message;
    EXPECT_EQ(std::count(dialog.message.begin(), dialog.message.end(), '\n'), 2) << dialog.message;
  }
  const auto listed = call(Page{"kavelo-app://localhost/index.html", ""}, "team_servers");
  ASSERT_TRUE(listed) << error_of(listed);
  EXPECT_EQ((*listed)["servers"][0]["name"], line);
}

// Copying this computer's chats to a team server and lending its models, when a team server's page asks for
// it, wait for the person's yes in the program's own dialog, which names the server and what goes there.
TEST_F(PageRightsTest, CopyingAndLendingAtATeamPagesCallAskThePersonFirst) {
  member_of_colleague();
  engine.add_chat({{"id", "c1"}});
  engine.add_chat({{"id", "c2"}});
  engine.add_project({{"id", "p1"}});
  engine.set_network_status({{"node_id", "node-1"}, {"enabled", true}, {"running", true}, {"name", "Mac"}});
  const Page team = served_page();

  const auto dialogs = copy_and_lend_answered_no(team);
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].message, "Je werk op deze computer kopiëren naar de server op " + server.base_url() +
                                    "?\n\nDie server noemt zich \u201cTeam Een\u201d. 2 chats en 1 projecten van deze "
                                    "computer gaan naar die server. Een pagina van die server vraagt dit.");
  EXPECT_EQ(dialogs[0].ok_label, "Kopiëren");
  EXPECT_EQ(dialogs[1].message, "De modellen van deze computer uitlenen aan de server op " + server.base_url() +
                                    "?\n\nDie server noemt zich \u201cTeam Een\u201d. Leden van die server kunnen dan "
                                    "met de modellen van deze computer werken. Een pagina van die server vraagt dit.");
  EXPECT_EQ(server_requests("/api/import/records"), 0u);
  EXPECT_EQ(server_requests("/api/hub/compute/offer"), 0u);
  EXPECT_TRUE(engine.requests_to("/api/network/sharing").empty());
  // The page asks again at once: refused after the no, without a dialog.
  windows->answer_confirm(true);
  EXPECT_EQ(error_of(call(team, "team_import_local")), held_back_text(kHoldAfterNo));
  EXPECT_EQ(error_of(call(team, "compute_share", {{"on", true}})), held_back_text(kHoldAfterNo));
  EXPECT_EQ(windows->dialogs().size(), 2u);

  // Once the no's hold has passed, the page may ask again.
  {
    auto questions = app.state<PersonQuestions>();
    std::lock_guard lock(questions->m);
    questions->held_back.clear();
  }
  auto copied = call(team, "team_import_local");
  ASSERT_TRUE(copied) << error_of(copied);
  EXPECT_EQ((*copied)["chats"], 2);
  ASSERT_TRUE(call(team, "compute_share", {{"on", true}}));
  EXPECT_EQ(server_requests("/api/hub/compute/offer"), 1u);
  EXPECT_EQ(windows->dialogs().size(), 4u);

  // Switching lending off asks nothing, nor does the application's own page.
  ASSERT_TRUE(call(team, "compute_share", {{"on", false}}));
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  ASSERT_TRUE(call(setup, "compute_share", {{"on", true}}));
  ASSERT_TRUE(call(setup, "team_import_local"));
  EXPECT_EQ(windows->dialogs().size(), 4u);
}

// A page that is none of the three (the application's own, this computer's engine's, the team page served
// now) gets none of the commands that send this computer's data elsewhere or change this computer.
TEST_F(PageRightsTest, APageOfNoneOfTheThreeGetsNoRightThatActsForThisComputer) {
  member_of_colleague();
  engine.add_chat({{"id", "c1"}});
  const Page team = served_page();
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  // The app's own page switches to local mode; the colleague's page, served by a proxy that no longer runs,
  // is called as if it had stayed.
  ASSERT_TRUE(call(setup, "team_switch", {{"id", nullptr}}));
  const Page& left = team;
  const AppConfig before = load_config(app);
  const std::vector<std::pair<std::string, json>> calls = {
      {"set_config", {{"cfg", config_to_json(before)}}},
      {"team_import_local", json::object()},
      {"team_import_skip", json::object()},
      {"compute_share", {{"on", true}}},
      {"compute_share", {{"on", false}}},
      {"team_switch", {{"id", nullptr}}},
      {"team_leave", json::object()},
      {"hub_join", {{"url", server.base_url()}, {"code", "c"}, {"fp", server.fingerprint()}, {"kind", "invite"}}},
      {"service_install", {{"args", json::object()}}},
      {"service_uninstall", json::object()},
      {"peer_firewall_allow", {{"port", 7443}}},
      {"engine_start", json::object()},
      {"engine_stop", json::object()},
      {"ollama_start", json::object()},
      {"ollama_install_cancel", json::object()},
      {"install_update", json::object()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command + " " + args.dump());
    EXPECT_EQ(error_of(call(left, command, args)), commands::not_a_page_served_now_text(command));
  }
  auto install = call(left, "ollama_install_managed", {{"url", "https://ollama.com/x.zip"}, {"sha256", "00"}});
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), (json{{"detail", commands::not_a_page_served_now_text("ollama_install_managed")},
                                   {"kind", "perm"}}));
  EXPECT_EQ(load_config(app), before);
  EXPECT_EQ(load_member_keys(app), (MemberKeys{{"srv1", "key-1"}}));
  EXPECT_TRUE(programs->calls().empty());
  EXPECT_EQ(server_requests("/api/import/records"), 0u);
  EXPECT_EQ(server_requests("/api/hub/invites/redeem"), 0u);
  EXPECT_TRUE(engine_lines().empty());
  EXPECT_TRUE(windows->dialogs().empty());
}

// Attack: while this computer's engine is down, another user of the computer serves the engine's address.
// Its page is not this computer's engine, the boot page is not handed to it, and nothing of this computer's
// goes to it, at a later start either: the own server is not told its address and the local data is not
// read from it and copied.
TEST_F(PageRightsTest, AnotherUsersProgramOnTheEnginesAddressIsNotThisComputersEngine) {
  if (!OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  OtherUserServer other(R"({"status":"ok","conversations":[{"id":"c1"}]})");
  ASSERT_NE(other.port(), 0);
  configure({}, std::nullopt);
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = other.url();
    return {};
  }));
  const Page page{other.url() + "/", ""};
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  windows->navigate("main", page.url);

  EXPECT_EQ(calling_page(app, page).source, PageSource::Elsewhere);
  const json activate = {{"url", server.base_url()}, {"certFp", server.fingerprint()}};
  EXPECT_EQ(error_of(call(page, "server_activate", activate)),
            this_computers_pages_only_text("server_activate", "record the server on this computer"));
  EXPECT_EQ(error_of(call(page, "team_switch", {{"id", "own"}})), commands::not_a_page_served_now_text("team_switch"));
  EXPECT_EQ(error_of(call(page, "set_config", {{"cfg", config_to_json(load_config(app))}})),
            commands::not_a_page_served_now_text("set_config"));
  for (const char* command : {"engine_url", "navigate_to_engine"})
    EXPECT_EQ(error_of(call(setup, command)),
              std::string(command) + ": " + std::string(kEngineHeldByAnotherUserText));
  // No other road shows it as this computer's engine either: a switch to this computer leaves window main on
  // the boot page (which says who holds the address), and window local is not opened on it.
  windows->navigate("main", setup.url);
  EXPECT_EQ(error_of(call(setup, "team_switch", {{"id", nullptr}})), std::string(kEngineHeldByAnotherUserText));
  EXPECT_EQ(windows->current_url("main"), "kavelo-app://localhost/index.html");
  EXPECT_EQ(error_of(call(setup, "open_local_window")), std::string(kEngineHeldByAnotherUserText));
  EXPECT_FALSE(windows->has_window("local"));

  // The person records this computer's own server; the next start's upkeep joins it, but neither tells it
  // the other user's address nor copies what that program gives.
  ASSERT_TRUE(call(setup, "server_activate", activate));
  server.offer_own_invitation("own-code", FakeTeamServer::Grant{.key = "own-key", .device_id = "dev-own"});
  run(refresh_own_server(app, false));
  EXPECT_EQ(load_config(app).active_server, own_member_id(server.fingerprint()));
  EXPECT_EQ(server_requests("/api/hub/local-engine"), 0u);
  EXPECT_EQ(server_requests("/api/import/records"), 0u);
  EXPECT_FALSE(load_config(app).own_import_done);
}

// "localhost" is two addresses. Another user who takes ::1 at the port where this computer's engine holds
// 127.0.0.1 reaches nothing of this user's: the web views' gate and the engine's client pass over its address,
// so the document at http://localhost:<port>/ came from this user's engine. The person's own engine page keeps
// its rights and is shown, and the other user's program hears nothing.
TEST_F(PageRightsTest, AnotherUserOnTheOtherAddressOfLocalhostTakesNothingFromTheEnginesPage) {
  if (!OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  OtherUserServer squatter(OtherUserServer::Options{.ipv6 = true, .port = engine.port()});
  ASSERT_EQ(squatter.port(), engine.port());
  configure({}, std::nullopt);
  const std::string port = std::to_string(engine.port());
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = "http://localhost:" + port;
    return {};
  }));
  const Page at_localhost{"http://localhost:" + port + "/", ""};
  const Page at_ipv4{"http://127.0.0.1:" + port + "/", ""};
  const Page at_ipv6{"http://[::1]:" + port + "/", ""};
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  EXPECT_EQ(calling_page(app, at_localhost).source, PageSource::LocalEngine);
  EXPECT_EQ(calling_page(app, at_ipv4).source, PageSource::LocalEngine);
  // An address that only the other user holds is not the engine's.
  EXPECT_EQ(calling_page(app, at_ipv6).source, PageSource::Elsewhere);

  // The boot page shows the engine, as it would with nobody on ::1.
  EXPECT_EQ(call(setup, "engine_url"), CommandAnswer(json("http://localhost:" + port)));
  EXPECT_TRUE(call(setup, "navigate_to_engine"));
  EXPECT_EQ(windows->current_url("main"), at_localhost.url);
  // The engine's page keeps what only this computer's pages may do.
  json cfg = config_to_json(load_config(app));
  cfg["check_updates"] = false;
  const CommandAnswer set = call(at_localhost, "set_config", {{"cfg", cfg}});
  EXPECT_TRUE(set) << error_of(set);
  EXPECT_FALSE(load_config(app).check_updates);
  EXPECT_TRUE(call(at_localhost, "open_local_window"));
  EXPECT_TRUE(windows->has_window("local"));
  EXPECT_EQ(squatter.requests(), 0);
  EXPECT_EQ(squatter.connections(), 0);
}

// A page is judged by the addresses of its own host, not by the engine's address it shares an origin with:
// with `engine_url` at 127.0.0.1 and the engine down, another user's program on ::1 at that port serves
// http://localhost:P/ (the gate may reach either address of "localhost"), so that page is not this computer's
// engine; http://127.0.0.1:P/, where nothing listens, still is (its engine may be started again).
TEST_F(PageRightsTest, APageIsJudgedByItsOwnHostsAddressesNotByTheEngines) {
  if (!OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  OtherUserServer squatter(OtherUserServer::Options{.ipv6 = true});
  ASSERT_NE(squatter.port(), 0);
  configure({}, std::nullopt);
  const std::string port = std::to_string(squatter.port());
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = "http://127.0.0.1:" + port;
    return {};
  }));
  EXPECT_EQ(calling_page(app, Page{"http://localhost:" + port + "/", ""}).source, PageSource::Elsewhere);
  EXPECT_EQ(calling_page(app, Page{"http://127.0.0.1:" + port + "/", ""}).source, PageSource::LocalEngine);
}

// An engine address given by a name is judged by what the name stands for, as the web views' gate judges it:
// a name of another computer is shown, as a literal address of another computer is, and a name of this
// computer's loopback is judged by who holds it there.
TEST_F(PageRightsTest, AnEngineAddressByNameIsJudgedByWhatItStandsFor) {
  configure({}, std::nullopt);
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  const std::string port = std::to_string(engine.port());
  struct Case {
    std::string engine_url;
    PageSource source;
  } cases[] = {
      {"http://3325256711:" + port, PageSource::LocalEngine},  // 198.51.100.7, another computer
      {"http://2130706433:" + port, PageSource::LocalEngine},  // 127.0.0.1, this user's engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_url);
    ASSERT_TRUE(update_config(app, [&](AppConfig& config) -> std::expected<void, std::string> {
      config.engine_url = c.engine_url;
      return {};
    }));
    EXPECT_EQ(calling_page(app, Page{c.engine_url + "/", ""}).source, c.source);
    EXPECT_EQ(call(setup, "engine_url"), CommandAnswer(json(c.engine_url)));
    const CommandAnswer shown = call(setup, "navigate_to_engine");
    EXPECT_TRUE(shown) << error_of(shown);
    EXPECT_EQ(windows->current_url("main"), c.engine_url + "/");
  }
}

// A listener at the engine's address that the system will not describe is not "nothing there": the page at
// that address has none of the engine's rights, and window main is not pointed at it.
TEST_F(PageRightsTest, AListenerTheSystemWillNotDescribeGetsNoneOfTheEnginesRights) {
  configure({}, std::nullopt);
  const std::uint16_t port = engine.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = url;
    return {};
  }));
  const Page page{url + "/", ""};
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  ScopedSocketReports will_not_say([port](const SocketQuestion& q, SocketReport system) {
    return asks_for_listener_at(q, port) ? kNotKnown : system;
  });
  EXPECT_EQ(calling_page(app, page).source, PageSource::Elsewhere);
  json cfg = config_to_json(load_config(app));
  cfg["check_updates"] = false;
  EXPECT_EQ(error_of(call(page, "set_config", {{"cfg", cfg}})), commands::not_a_page_served_now_text("set_config"));
  EXPECT_TRUE(load_config(app).check_updates);
  for (const char* command : {"engine_url", "navigate_to_engine"})
    EXPECT_EQ(error_of(call(setup, command)), std::string(command) + ": " + std::string(kEngineHeldByUnknownText));
  EXPECT_EQ(windows->current_url("main"), "kavelo-app://localhost/index.html");
}

// The engine's own page keeps the engine's rights while nothing listens at its address, as while the engine
// restarts: it may start the engine again.
TEST_F(PageRightsTest, TheEnginesPageMayStartTheEngineWhileNothingListens) {
  configure({}, std::nullopt);
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port());
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = url;
    c.managed_engine = false;
    c.start_cmd = "start-the-engine";
    return {};
  }));
  programs->on("/bin/sh", 0);
  const Page page{url + "/", ""};
  windows->navigate("main", page.url);
  EXPECT_EQ(calling_page(app, page).source, PageSource::LocalEngine);
  const CommandAnswer started = call(page, "engine_start");
  EXPECT_TRUE(started) << error_of(started);
  const auto calls = programs->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const RecordedCall& c) {
    return c.joined().find("start-the-engine") != std::string::npos;
  }));
}

// An engine address whose holder the system cannot name (a host name that does not resolve) is not known to
// be this user's: its page has none of the engine's rights, the boot page does not show it, and nothing of this
// computer's goes there.
TEST_F(PageRightsTest, AnEngineAddressNotKnownToBeThisUsersIsNeverTreatedAsTheEngine) {
  member_of_colleague();
  const std::string url = "http://engine.example:" + std::to_string(engine.port());
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = url;
    return {};
  }));
  const Page page{url + "/", ""};
  const Page setup{"kavelo-app://localhost/setup/index.html", ""};
  EXPECT_EQ(calling_page(app, page).source, PageSource::Elsewhere);
  for (const char* command : {"engine_url", "navigate_to_engine"})
    EXPECT_EQ(error_of(call(setup, command)), std::string(command) + ": " + std::string(kEngineHeldByUnknownText));
  EXPECT_EQ(error_of(call(setup, "team_import_local")), std::string(kEngineNotThisUsersText));
  // From the team page, refused before the person is asked.
  const Page team = served_page();
  EXPECT_EQ(error_of(call(team, "team_import_local")), std::string(kEngineNotThisUsersText));
  EXPECT_TRUE(windows->dialogs().empty());
  stop_local_proxy(app);

  // This computer's own server is recorded; the upkeep joins it, but neither tells it that address nor copies.
  configure({}, std::nullopt);
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.engine_url = url;
    return {};
  }));
  const json activate = {{"url", server.base_url()}, {"certFp", server.fingerprint()}};
  ASSERT_TRUE(call(setup, "server_activate", activate));
  server.offer_own_invitation("own-code", FakeTeamServer::Grant{.key = "own-key", .device_id = "dev-own"});
  run(refresh_own_server(app, false));
  EXPECT_EQ(server_requests("/api/hub/local-engine"), 0u);
  EXPECT_EQ(server_requests("/api/import/records"), 0u);
  EXPECT_FALSE(load_config(app).own_import_done);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[kavelo] team: not copying to ") &&
           l.ends_with(": the program at the engine's address is not this user's");
  })) << ::testing::PrintToString(lines);
  EXPECT_TRUE(engine.requests().empty());
}

// This computer's own server as the app records it: the entry of the server on this computer and the app's
// membership of it, with the member key "key-own".
struct OwnServer {
  FakeTeamServer fake;
  ServerEntry entry, member;
  OwnServer() {
    fake.serve_member_services();
    fake.add_member("key-own", "dev-own");
    const std::string fp = fake.fingerprint();
    entry = ServerEntry{fp.substr(0, 12), "Deze machine", fake.base_url(), fp, true, {}, "operator"};
    member = ServerEntry{own_member_id(fp), "Eigen", fake.base_url(), fp, false, "dev-own", "admin"};
  }
};

// A leave or a switch removes the page's server from the record before the proxy stops serving its page. That
// page's request then goes nowhere: not to this computer's own server in its server's stead, where it would
// carry this computer's member key.
TEST_F(PageRightsTest, APageWhoseServerIsNoLongerRecordedReachesNoOtherServer) {
  member_of_colleague();
  const Page team = served_page();
  OwnServer own;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a switch to this computer's own server under way", own.member.id},
      {"a leave under way, this computer's own server recorded", std::nullopt},
  };
  for (const auto& [name, active] : cases) {
    SCOPED_TRACE(name);
    configure({own.entry, own.member}, active, {{own.member.id, "key-own"}, {own.entry.id, "key-own"}});
    ASSERT_EQ(calling_page(app, team).server_id, "srv1");
    for (const char* method : {"GET", "POST"})
      EXPECT_EQ(error_of(call(team, "hub_fetch", {{"method", method}, {"path", "/api/hub/members/me"}})),
                std::string(kNoServerText));
  }
  EXPECT_TRUE(own.fake.requests().empty()) << own.fake.requests().front().target;
  EXPECT_EQ(server_requests("/api/hub/"), 0u);
}

// A switch from this computer's own server to a colleague's saves the colleague's server as the active one
// before the proxy moves to it. Meanwhile the own server's page is still served, and copying this computer's
// chats or lending its models at its call goes to the colleague's server: only with the person's yes.
TEST_F(PageRightsTest, WhileASwitchIsUnderWayTheOwnServersPageSendsNothingToTheColleagueUnasked) {
  OwnServer own;
  configure({colleague(), own.entry, own.member}, own.member.id, {{"srv1", "key-1"}, {own.member.id, "key-own"}});
  engine.add_chat({{"id", "c1"}});
  engine.add_chat({{"id", "c2"}});
  engine.add_project({{"id", "p1"}});
  engine.set_network_status({{"node_id", "node-1"}, {"enabled", true}, {"running", true}, {"name", "Mac"}});
  const Page own_page = served_page();
  ASSERT_TRUE(calling_page(app, own_page).own_server);
  ASSERT_TRUE(update_config(app, [](AppConfig& c) -> std::expected<void, std::string> {
    c.active_server = "srv1";
    return {};
  }));
  ASSERT_TRUE(calling_page(app, own_page).own_server);

  const auto dialogs = copy_and_lend_answered_no(own_page);
  ASSERT_EQ(dialogs.size(), 2u);
  // The colleague's server is the one named, by its address first.
  EXPECT_TRUE(dialogs[0].message.starts_with("Je werk op deze computer kopiëren naar de server op " +
                                             server.base_url() + "?\n\nDie server noemt zich “Team Een”."))
      << dialogs[0].message;
  EXPECT_TRUE(dialogs[1].message.starts_with("De modellen van deze computer uitlenen aan de server op " +
                                             server.base_url() + "?\n\nDie server noemt zich “Team Een”."))
      << dialogs[1].message;
  for (const char* path : {"/api/import/", "/api/agents/", "/api/hub/compute/offer"}) {
    EXPECT_EQ(server_requests(path), 0u) << path;
    EXPECT_TRUE(own.fake.requests_to(path).empty()) << path;
  }
  EXPECT_TRUE(engine.requests_to("/api/network/sharing").empty());
  EXPECT_EQ(load_config(app).imported_servers, std::vector<std::string>{});
}

// The page of this computer's own server is a team server's page too: it may not change the settings that act
// outside the page either.
TEST_F(PageRightsTest, TheOwnServersPageCannotChangeWhatActsOutsideThePage) {
  OwnServer own;
  configure({own.entry, own.member}, own.member.id, {{own.member.id, "key-own"}});
  const Page own_page = served_page();
  ASSERT_TRUE(calling_page(app, own_page).own_server);
  const AppConfig before = load_config(app);
  const json copy = *call(own_page, "get_config");
  for (const auto& [field, value] : changes_outside_the_page()) {
    SCOPED_TRACE(field);
    json cfg = copy;
    cfg[field] = value;
    EXPECT_EQ(error_of(call(own_page, "set_config", {{"cfg", cfg}})),
              fmt::format("set_config: only the application's own pages and this computer's engine may change `{}`",
                          field));
    EXPECT_EQ(load_config(app), before);
  }
}

}  // namespace
}  // namespace kavelo::testing
