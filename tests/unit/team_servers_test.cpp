/*
 * Tests the team-server list, switching, leaving, activating this machine's server and joining it
 * as a member. Each test first sets the saved configuration with change() and stores member keys,
 * and often starts the local proxy. It then runs one task to completion. Afterwards it checks the
 * configuration, the key file, whether a proxy runs and where window main was navigated. A second
 * fake server stands for the one on this computer and records every request, so tests can also
 * assert that nothing was asked of it.
 */
#include "src/team/servers.hpp"

#include <gtest/gtest.h>

#include "src/base/config.hpp"
#include "src/team/own_server.hpp"
#include "team_join_app.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using testing::FakeTeamServer;
using testing::Reply;
using testing::ServedRequest;

// Adds the own fake server, three entries derived from the fixture's servers, and thin wrappers
// that run each team task to completion through run().
class ServersTest : public testing::TeamJoinTest {
 protected:
  FakeTeamServer own_server;  // the server that runs on this computer
  // The id is the first 12 characters of the fingerprint, the rule ActivateKeepsOneOwnEntry also
  // checks: fingerprint "ab" followed by 62 'c' gives id "abcccccccccc".
  const std::string own_id = own_server.fingerprint().substr(0, 12);
  // The "me-" prefix gives the membership of the own server an id distinct from the own entry,
  // although both carry the same URL and fingerprint.
  const std::string member_id = "me-" + own_id;
  // The fifth field is true only for this entry. TheListAnswers shows such an entry reported under
  // "own" and left out of "servers".
  const ServerEntry own_entry{own_id, "Deze machine", own_server.base_url(), own_server.fingerprint(), true, {}, "operator"};
  // The flag is false and it has a device id and the admin role, the values the own-server grant
  // in JoiningTheOwnServerByItsInvitation produces.
  const ServerEntry member_entry{member_id, "Mijn server", own_server.base_url(), own_server.fingerprint(), false,
                                 "dev-own", "admin"};
  // Built from the fixture's default fake server, the one team server every test can switch to.
  const ServerEntry team_entry = entry_of(server);

  // An empty id means back to this computer's engine, and "own" means the own membership, as the
  // switching table shows.
  std::expected<void, std::string> switch_to(std::optional<std::string> id) {
    return run(team_switch_task(app, std::move(id)));
  }
  std::expected<void, std::string> leave() { return run(team_leave_task(app)); }
  std::expected<void, std::string> activate(std::string url, std::string fp) {
    return run(server_activate_task(app, std::move(url), std::move(fp)));
  }
  std::expected<bool, std::string> join_own() { return run(join_own_server(app)); }
  // Keeps only the text after the last space of each "navigate " call on window main, so the
  // result lists the URLs the window was sent to, in order.
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (const auto& call : windows->calls_for("main"))
      if (call.starts_with("navigate ")) out.push_back(call.substr(call.rfind(' ') + 1));
    return out;
  }
};

// The membership flagged self is the one at the own server's URL. The active flag follows
// active_server.
TEST_F(ServersTest, TheListAnswers) {
  change([&](AppConfig& c) {
    c.servers = {ServerEntry{"0123456789ab", "Deze machine", "https://10.0.0.5:8443", std::string(64, 'a'), true, {}, "operator"},
                 ServerEntry{"me-0123456789ab", "Mijn server", "https://10.0.0.5:8443", std::string(64, 'a'), false, "d1", "admin"},
                 ServerEntry{"fedcba987654", "Team Een", "https://team.example", std::string(64, 'f'), false, {}, "member"}};
    c.active_server = "me-0123456789ab";
  });
  EXPECT_EQ(team_servers(app).dump(),
            R"({"active":"me-0123456789ab","own":{"joined":true,"name":"Deze machine","url":"https://10.0.0.5:8443"},)"
            R"("servers":[{"active":true,"id":"me-0123456789ab","name":"Mijn server","role":"admin","self":true,)"
            R"("url":"https://10.0.0.5:8443"},{"active":false,"id":"fedcba987654","name":"Team Een","role":"member",)"
            R"("self":false,"url":"https://team.example"}]})");
  // With no entries, "own" is null and "servers" is empty. The active id is still reported even
  // though no entry has it.
  change([&](AppConfig& c) {
    c.servers = {};
    c.active_server = "gone";
  });
  EXPECT_EQ(team_servers(app).dump(), R"({"active":"gone","own":null,"servers":[]})");
}

// Where a switch leaves the active server, the own-membership flag, the proxy and window main.
TEST_F(ServersTest, SwitchingTable) {
  // The expected navigation of main after the switch: none, to the engine's root, or to the
  // proxy's root.
  enum Window { stays, to_engine, to_proxy };
  struct Case {
    const char* name;
    std::optional<std::string> start_active;
    // own_member_off before the switch, while off is its expected value after.
    bool start_off;
    // Without the own entry, "own" cannot resolve and fails with the no-server message.
    bool has_own;  // the own entry, and the membership with its key
    std::optional<std::string> command;
    std::optional<std::string> active;
    bool off;
    // Whether a local proxy is expected to be running after the switch.
    bool proxy;
    Window window;
    std::optional<std::string> error;
  };
  // Given both for ids with no entry and for the own entry's own id, which is not a membership one
  // can switch to.
  const std::string unknown = "Die server is niet bekend op deze computer.";
  // For example, leaving the own membership for local sets off to true, while leaving a team
  // server for local keeps it false. Choosing the membership by id or by "own" clears it. A failed
  // unknown id keeps the team server active with its proxy.
  const Case cases[] = {
      {"team server to local", team_entry.id, false, true, std::nullopt, std::nullopt, false, false, to_engine, {}},
      {"own membership to local", member_id, false, true, std::nullopt, std::nullopt, true, false, to_engine, {}},
      {"local to own", std::nullopt, true, true, "own", member_id, false, true, to_proxy, {}},
      {"team server to own", team_entry.id, false, true, "own", member_id, false, true, to_proxy, {}},
      {"own without a server here", team_entry.id, false, false, "own", std::nullopt, false, false, to_engine,
       "Op deze computer draait geen Kavelo Server."},
      {"local to team server", std::nullopt, true, true, team_entry.id, team_entry.id, true, true, to_proxy, {}},
      {"own membership by id", team_entry.id, true, true, member_id, member_id, false, true, to_proxy, {}},
      {"the own entry's id", std::nullopt, false, true, own_id, std::nullopt, false, false, stays, unknown},
      {"an unknown id", team_entry.id, false, true, "000000000000", team_entry.id, false, true, stays, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rebuilds the configuration, so no case sees the state left by the one before.
    change([&](AppConfig& cfg) {
      cfg.servers = {team_entry};
      if (c.has_own) cfg.servers = {own_entry, member_entry, team_entry};
      cfg.active_server = c.start_active;
      cfg.own_member_off = c.start_off;
    });
    // Both keys are stored each time, so in this table only the missing own entry or an unknown id
    // can make a switch fail.
    ASSERT_TRUE(save_member_keys(app, {{team_entry.id, "team-key"}, {member_id, "own-key"}}));
    (void)start_local_proxy(app);
    // Drops earlier window calls so that navigations() sees only what this switch did.
    windows->clear_calls();

    auto r = switch_to(c.command);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    const AppConfig after = config();
    EXPECT_EQ(after.active_server, c.active);
    EXPECT_EQ(after.own_member_off, c.off);
    EXPECT_EQ(proxy_url().has_value(), c.proxy);
    switch (c.window) {
      case stays: EXPECT_EQ(navigations(), std::vector<std::string>{}); break;
      case to_engine: EXPECT_EQ(navigations(), std::vector<std::string>{engine_url + "/"}); break;
      // The "?" fallback makes a missing proxy fail the comparison instead of throwing from
      // value().
      case to_proxy: EXPECT_EQ(navigations(), std::vector<std::string>{proxy_url().value_or("?") + "/"}); break;
    }
  }
  // Re-activating the kept membership asked the own server for nothing.
  EXPECT_TRUE(own_server.requests().empty());
}

// The entry exists but its key does not. The switch treats it as unknown and writes nothing, so
// the file text stays byte for byte the same and no proxy starts.
TEST_F(ServersTest, ASwitchWhoseKeyIsGoneChangesNothing) {
  change([&](AppConfig& c) { c.servers = {team_entry}; });
  ASSERT_TRUE(save_member_keys(app, {}));
  const std::string before = config_file_text(config());
  EXPECT_EQ(switch_to(team_entry.id).error(), "Die server is niet bekend op deze computer.");
  EXPECT_EQ(config_file_text(config()), before);
  EXPECT_EQ(proxy_url(), std::nullopt);
}

// The failure is reported, and main is still moved to the engine's root instead of being left on a
// page nothing serves.
TEST_F(ServersTest, ASwitchWhoseProxyCannotStartSaysSoAndKeepsTheWindowOnALivePage) {
  change([&](AppConfig& c) { c.servers = {team_entry}; });
  ASSERT_TRUE(save_member_keys(app, {{team_entry.id, "k"}}));
  // The same settings, seen by an app that has no runtime to run a proxy on.
  auto other_windows = std::make_shared<testing::FakeWindowSystem>();
  // Main starts on a page at port 1, so the later check proves the switch navigated it.
  other_windows->add_window("main", "http://127.0.0.1:1/");
  // The null second argument builds an app with no runtime, which produces the error text checked
  // below.
  AppHandle bare = testing::make_test_app(other_windows, nullptr);
  auto r = run(team_switch_task(bare, team_entry.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "kon de lokale proxy niet openen: the app has no runtime");
  EXPECT_EQ(other_windows->window("main")->url, engine_url + "/");
}

// When the invitation request answers 500, the previously active team server is not kept. Active
// is cleared, the proxy stopped, and main sent to the engine.
TEST_F(ServersTest, AFailedSwitchToOwnLeavesTheWindowOnTheEngine) {
  change([&](AppConfig& c) {
    c.servers = {own_entry, team_entry};
    c.active_server = team_entry.id;
  });
  ASSERT_TRUE(save_member_keys(app, {{team_entry.id, "k"}}));
  ASSERT_TRUE(start_local_proxy(app));
  // Replaces the invitations endpoint of the own fake server for this test only.
  own_server.route("POST", "/api/hub/invites", Reply::json(500, {{"error", "down"}}));
  EXPECT_EQ(switch_to("own").error(), "geen uitnodiging van de eigen server (500 Internal Server Error)");
  EXPECT_EQ(config().active_server, std::nullopt);
  EXPECT_EQ(proxy_url(), std::nullopt);
  EXPECT_EQ(main_url(), engine_url + "/");
}

// Leaving removes the membership entry and its key and sets own_member_off, so a later join does
// not bring it back. The own entry stays.
TEST_F(ServersTest, LeavingTheOwnMembershipDropsItsKeyAndEntryButNotTheOwnEntry) {
  change([&](AppConfig& c) {
    c.servers = {own_entry, member_entry, team_entry};
    c.active_server = member_id;
  });
  ASSERT_TRUE(save_member_keys(app, {{member_id, "own-key"}, {team_entry.id, "team-key"}}));
  ASSERT_TRUE(start_local_proxy(app));
  ASSERT_TRUE(leave());
  const AppConfig c = config();
  EXPECT_EQ(c.servers, (std::vector<ServerEntry>{own_entry, team_entry}));
  EXPECT_EQ(c.active_server, std::nullopt);
  EXPECT_TRUE(c.own_member_off);
  EXPECT_EQ(keys(), (MemberKeys{{team_entry.id, "team-key"}}));
  EXPECT_EQ(proxy_url(), std::nullopt);
  EXPECT_EQ(main_url(), testing::kBootPage);  // leaving does not move the window
  // With nothing active: saved unchanged, answered null.
  const std::string before = config_file_text(c);
  // A second leave with nothing active succeeds and rewrites the configuration unchanged.
  ASSERT_TRUE(leave());
  EXPECT_EQ(config_file_text(config()), before);
}

TEST_F(ServersTest, ALeaveWhoseSaveFailsKeepsTheServerWorking) {
  change([&](AppConfig& c) {
    c.servers = {team_entry};
    c.active_server = team_entry.id;
  });
  ASSERT_TRUE(save_member_keys(app, {{team_entry.id, "team-key"}}));
  ASSERT_TRUE(start_local_proxy(app));
  // A 64-byte limit lets the small key file be written but not the configuration. The leave then
  // fails after the key was already removed.
  auto r = with_file_size_limit(64, [&] { return leave(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  // The key, removed before the configuration was saved, is put back.
  EXPECT_EQ(config().active_server, team_entry.id);
  EXPECT_EQ(keys(), (MemberKeys{{team_entry.id, "team-key"}}));
  EXPECT_TRUE(proxy_url());
}

// The key is removed first: when its file cannot be written the leave answers that and nothing else
// changes. Another server's long key makes the key file the larger of the two, the one the limit stops.
TEST_F(ServersTest, ALeaveWhoseKeyCannotBeRemovedChangesNothing) {
  change([&](AppConfig& c) {
    c.servers = {team_entry};
    c.active_server = team_entry.id;
  });
  // The 8192-byte key makes the key file exceed the 4096-byte limit, while the configuration stays
  // below it, as asserted next.
  const MemberKeys before{{team_entry.id, "team-key"}, {"0123456789ab", std::string(8192, 'k')}};
  ASSERT_TRUE(save_member_keys(app, before));
  ASSERT_TRUE(start_local_proxy(app));
  const std::string config_before = config_file_text(config());
  ASSERT_LT(config_before.size(), 4096u);
  auto r = with_file_size_limit(4096, [&] { return leave(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(config_file_text(config()), config_before);
  EXPECT_EQ(keys(), before);
  EXPECT_TRUE(proxy_url());
}

// Activating twice leaves one own entry, the later one, appended after the team entry. Active
// server, off flag and keys stay untouched.
TEST_F(ServersTest, ActivateKeepsOneOwnEntry) {
  change([&](AppConfig& c) {
    c.servers = {team_entry};
    c.active_server = team_entry.id;
    c.own_member_off = true;
  });
  // fp2 has a colon and upper case: canonical form drops ":" and lowercases, giving "ab" plus 62
  // 'c'.
  const std::string fp1(64, 'a'), fp2 = "AB:" + std::string(62, 'c');
  ASSERT_TRUE(activate("10.0.0.5:8443", fp1));
  // Surrounding spaces and the "/ui" path are dropped from the stored URL.
  ASSERT_TRUE(activate(" https://10.0.0.6:8443/ui ", fp2));
  const AppConfig c = config();
  const std::string fp2_canonical = "ab" + std::string(62, 'c');
  EXPECT_EQ(c.servers, (std::vector<ServerEntry>{team_entry, ServerEntry{fp2_canonical.substr(0, 12), "Deze machine",
                                                                          "https://10.0.0.6:8443", fp2_canonical, true,
                                                                          {}, "operator"}}));
  EXPECT_EQ(c.active_server, team_entry.id);
  EXPECT_TRUE(c.own_member_off);
  EXPECT_TRUE(keys().empty());
  // Validation errors are returned without changing anything checked above.
  EXPECT_EQ(activate("10.0.0.5", "xyz").error(), "ongeldige vingerafdruk");
  EXPECT_EQ(activate("http://10.0.0.5", fp1).error(), "Alleen https:// is toegestaan voor een Kavelo Server.");
}

// Creating an invitation and redeeming it are the only two requests. Neither carries an
// authorization or client header. The resulting membership is saved, made active and proxied.
TEST_F(ServersTest, JoiningTheOwnServerByItsInvitation) {
  change([&](AppConfig& c) { c.servers = {own_entry}; });
  // The fake hands out this code and, on redemption, the grant whose values member_entry holds.
  own_server.offer_own_invitation("OWN-CODE", {.key = "own-member-key", .server_name = "Mijn server", .role = "admin",
                                               .device_id = "dev-own"});
  auto r = join_own();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  const AppConfig c = config();
  EXPECT_EQ(c.servers, (std::vector<ServerEntry>{own_entry, member_entry}));
  EXPECT_EQ(c.active_server, member_id);
  EXPECT_EQ(keys(), (MemberKeys{{member_id, "own-member-key"}}));
  ASSERT_TRUE(proxy_url());
  auto asked = own_server.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/api/hub/invites");
  // The invitation body holds the person's display name from the fixture and asks for the admin
  // role.
  EXPECT_EQ(json::parse(asked[0].body), (json{{"display_name", "Anna de Vries"}, {"role", "admin"}}));
  EXPECT_EQ(asked[1].target, "/api/hub/invites/redeem");
  EXPECT_EQ(json::parse(asked[1].body)["code"], "OWN-CODE");
  for (const auto& a : asked) {
    EXPECT_EQ(a.header("authorization"), std::nullopt);
    EXPECT_EQ(a.header("x-kavelo-client"), std::nullopt);
  }
}

// join_own answers false and sends no request when another server is active, when the person left
// the own membership, or when there is no own entry.
TEST_F(ServersTest, JoiningTheOwnServerHasNothingToDo) {
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> setup;
  } cases[] = {
      {"another server is active", [&](AppConfig& c) { c.servers = {own_entry, team_entry}; c.active_server = team_entry.id; }},
      {"the person left it", [&](AppConfig& c) { c.servers = {own_entry}; c.own_member_off = true; }},
      {"no own server", [&](AppConfig& c) { c.servers = {team_entry}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change(c.setup);
    auto r = join_own();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_TRUE(own_server.requests().empty());
}

// The invitation and its redemption take a while; a choice the person makes meanwhile stands. The joined
// membership is kept for a later switch, but not made active over that choice.
TEST_F(ServersTest, AChoiceMadeWhileJoiningTheOwnServerIsNotOverridden) {
  // during names the request in flight when the choice is made, chosen the server then picked, and
  // left_own whether the own membership was left.
  struct Case {
    const char* name;
    const char* during;  // the request under way when the person chooses
    std::optional<std::string> chosen;
    bool left_own;
  } cases[] = {
      {"switched to a team server", "/api/hub/invites", team_entry.id, false},
      {"switched to a team server", "/api/hub/invites/redeem", team_entry.id, false},
      {"went back to this computer's engine", "/api/hub/invites", std::nullopt, true},
  };
  const FakeTeamServer::Grant grant{.key = "own-member-key", .server_name = "Mijn server", .role = "admin",
                                    .device_id = "dev-own"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " during " + c.during);
    change([&](AppConfig& cfg) {
      cfg.servers = {own_entry, team_entry};
      cfg.active_server.reset();
      cfg.own_member_off = false;
    });
    ASSERT_TRUE(save_member_keys(app, {{team_entry.id, "team-key"}}));
    // Simulates the person choosing mid-join by changing the configuration from inside a request
    // handler.
    auto choose = [&] {
      change([&](AppConfig& cfg) {
        cfg.active_server = c.chosen;
        cfg.own_member_off = c.left_own;
      });
    };
    // Both routes are installed in every case, and only the handler whose path matches during
    // makes the choice.
    own_server.route("POST", "/api/hub/invites", [&](const ServedRequest& r) {
      if (r.path == c.during) choose();
      return Reply::json(200, {{"code", "OWN-CODE"}});
    });
    own_server.route("POST", "/api/hub/invites/redeem", [&](const ServedRequest& r) {
      if (r.path == c.during) choose();
      return Reply::json(200, grant.answer());
    });
    // The join reports false, yet it still appends member_entry last and saves its key. It starts
    // no proxy and leaves the choice standing.
    auto r = join_own();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    const AppConfig after = config();
    EXPECT_EQ(after.active_server, c.chosen);
    EXPECT_EQ(after.own_member_off, c.left_own);
    EXPECT_EQ(after.servers, (std::vector<ServerEntry>{own_entry, team_entry, member_entry}));
    EXPECT_EQ(keys(), (MemberKeys{{team_entry.id, "team-key"}, {member_id, "own-member-key"}}));
    EXPECT_EQ(proxy_url(), std::nullopt);
  }
}

// Each bad answer to the invitation request gives its own error. A missing or non-string code,
// non-JSON or a failing status are all covered.
TEST_F(ServersTest, JoiningTheOwnServerFails) {
  change([&](AppConfig& c) { c.servers = {own_entry}; });
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply::json(200, {{"token", "x"}}), "de server gaf geen code"},
      {Reply::json(200, {{"code", 5}}), "de server gaf geen code"},
      {Reply::text(200, "<html>"), "error decoding response body: expected JSON"},
      {Reply::json(403, nullptr), "geen uitnodiging van de eigen server (403 Forbidden)"},
      {Reply::json(200, {{"code", "not-offered"}}), "Deze code klopt niet of is verlopen."},
  };
  // Registers a code other than "not-offered", so redeeming "not-offered" gets the
  // wrong-or-expired answer.
  own_server.offer_code("invites", "other", {.key = "k"});
  for (const auto& c : cases) {
    own_server.route("POST", "/api/hub/invites", c.reply);
    auto r = join_own();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // With the fake stopped the connection fails. Only the message prefix is fixed, since the rest
  // comes from the network layer.
  own_server.stop();
  auto r = join_own();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("de server op deze machine antwoordt niet: ")) << r.error();
  // After all these failures the configuration still holds only the own entry and no key was
  // stored.
  EXPECT_EQ(config().servers, std::vector<ServerEntry>{own_entry});
  EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace kavelo
