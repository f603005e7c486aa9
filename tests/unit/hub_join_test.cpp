/*
 * Tests joining a team server. redeem_code posts a pairing code to a pinned server and turns its
 * answer into a JoinGrant or a Dutch message; hub_join_task and complete_join then record the
 * server in the settings, store its member key and start the proxy. JoinTest, built on
 * TeamJoinTest, gives each test a fake team server with its own certificate fingerprint, an app,
 * the config and key store, a log and a way to run tasks. The tests cover refusals made before any
 * request and how statuses and error types map to texts. They also cover how entries with the same
 * id are replaced, and how text from the server becomes one bounded line. Finally, a refused or
 * failed join must leave the settings, the keys and the proxy as they were.
 */
#include "src/team/join.hpp"

#include <gtest/gtest.h>

#include "src/base/config.hpp"
#include "src/base/pin.hpp"
#include "src/team/team_status.hpp"
#include "team_join_app.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using testing::FakeTeamServer;
using testing::Reply;

class JoinTest : public testing::TeamJoinTest {
 protected:
  // Redeems through redeem_code alone, which changes no settings; an empty url stands for the fake
  // server's own address.
  std::expected<JoinGrant, std::string> redeem(std::string code, std::string fp, std::string kind = "invite",
                                               std::string url = "") {
    if (url.empty()) url = server.base_url();
    return run(redeem_code(std::move(url), std::move(code), std::move(fp), std::move(kind)));
  }
  // Runs the whole join, which also records the server, stores the key and starts the proxy, and
  // returns the JSON answer with its steps.
  std::expected<json, std::string> join(std::string code, std::string fp, std::string kind = "invite") {
    std::string url = server.base_url();
    return run(hub_join_task(app, std::move(url), std::move(code), std::move(fp), std::move(kind)));
  }
  // A grant for the fake server, with role member and device id dev-1, for tests that call
  // complete_join directly.
  JoinGrant grant(std::string key, std::string name = "Team Een") const {
    return JoinGrant{std::move(key), std::move(name), "member", server.base_url(), server.fingerprint(), "dev-1"};
  }
};

// "AB:CD:..." in upper case: how a person may copy a fingerprint.
std::string colon_pairs(const std::string& fp) {
  std::string out;
  // Takes two hex digits at a time with a colon between pairs, then upper-cases, e.g. "ab12cd"
  // gives "ab:12:cd" and then "AB:12:CD".
  for (size_t i = 0; i < fp.size(); i += 2) out += (i ? ":" : "") + fp.substr(i, 2);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A 429, a 409 with type seat_limit and a 400 with type invalid_code each get their own text. A
// known type under another status, an error that is a plain string, a redirect and any other
// status all get the generic text with the status line. A 2xx answer needs key to be a JSON
// string, even an empty one.
TEST_F(JoinTest, RedeemAnswersBecomeGrantsOrTexts) {
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> key_or_text;
  } cases[] = {
      {Reply::json(429, {{"error", {{"type", "invalid_code"}}}}), std::unexpected("Te veel pogingen. Wacht even.")},
      {Reply::json(409, {{"error", {{"type", "seat_limit"}}}}),
       std::unexpected("Deze server zit vol: er zijn geen plekken meer.")},
      {Reply::text(409, ""), std::unexpected("De server weigerde de code (409 Conflict).")},
      {Reply::json(409, {{"error", {{"type", "conflict"}}}}), std::unexpected("De server weigerde de code (409 Conflict).")},
      {Reply::json(400, {{"error", {{"type", "invalid_code"}}}}), std::unexpected("Deze code klopt niet of is verlopen.")},
      {Reply::json(400, {{"error", {{"type", "seat_limit"}}}}),
       std::unexpected("De server weigerde de code (400 Bad Request).")},
      {Reply::json(400, {{"error", "invalid_code"}}), std::unexpected("De server weigerde de code (400 Bad Request).")},
      {Reply::redirect(302, "https://127.0.0.1:1/elsewhere"), std::unexpected("De server weigerde de code (302 Found).")},
      {Reply::json(404, nullptr), std::unexpected("De server weigerde de code (404 Not Found).")},
      {Reply::json(477, nullptr), std::unexpected("De server weigerde de code (477 <unknown status code>).")},
      {Reply::json(200, {{"server_name", "Team Een"}}), std::unexpected("De server stuurde geen sleutel.")},
      {Reply::json(200, {{"key", 42}}), std::unexpected("De server stuurde geen sleutel.")},
      {Reply::text(200, "key=abc"), std::unexpected("De server stuurde geen sleutel.")},
      {Reply::json(201, {{"key", ""}}), std::string("")},
      {Reply::json(200, {{"key", "k-1"}}), std::string("k-1")},
  };
  for (const auto& c : cases) {
    // The status alone names the case in a failure message.
    SCOPED_TRACE(c.reply.status);
    server.route("POST", "/api/hub/invites/redeem", c.reply);
    auto r = redeem("code", server.fingerprint());
    if (c.key_or_text) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->key, *c.key_or_text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.key_or_text.error());
    }
  }
}

TEST_F(JoinTest, RedeemSendsTheTrimmedCodeAndNoCredentials) {
  // The claim is offered with an empty server name, and the grant keeps it empty instead of taking
  // the default.
  server.offer_code("claim", "CLAIM-42", {.key = "member-key", .server_name = "", .role = "admin", .device_id = "d-9"});
  // The code, fingerprint and address all come in another form. The code is trimmed, the
  // colon-separated upper-case fingerprint still matches, and the address loses its spaces and its
  // /setup path, as the grant's url shows.
  auto r = redeem(" \t CLAIM-42\n", colon_pairs(server.fingerprint()), "claim", "  " + server.base_url() + "/setup ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (JoinGrant{"member-key", "", "admin", server.base_url(), server.fingerprint(), "d-9"}));
  auto sent = served("/api/hub/claim/redeem");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body carries the trimmed code with the device name, display name and platform.
  EXPECT_EQ(json::parse(sent[0].body), (json{{"code", "CLAIM-42"},
                                             {"device_name", "Werkplek-7"},
                                             {"display_name", "Anna de Vries"},
                                             {"platform", "macos"}}));
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // No authorization or client header goes with a redeem.
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("x-kavelo-client"), std::nullopt);
}

TEST_F(JoinTest, DefaultsOfAnAnswerWithoutNameRoleOrDevice) {
  // A role that is not a string falls back to member and a null device id to none; a missing
  // server_name gives Kavelo Server.
  server.route("POST", "/api/hub/invites/redeem", Reply::json(200, {{"key", "k"}, {"role", 7}, {"device_id", nullptr}}));
  auto r = redeem("c", server.fingerprint());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->server_name, "Kavelo Server");
  EXPECT_EQ(r->role, "member");
  EXPECT_EQ(r->device_id, std::nullopt);
}

TEST_F(JoinTest, RefusalsBeforeAnyRequest) {
  const std::string fp = server.fingerprint();
  struct Case {
    std::string url, fp, kind, text;
  } cases[] = {
      {"http://" + server.base_url().substr(8), fp, "invite", "Alleen https:// is toegestaan voor een Kavelo Server."},
      {"https:// ", fp, "invite", "Geen geldig adres."},
      {server.base_url(), fp.substr(1), "invite", "ongeldige vingerafdruk"},
      {server.base_url(), fp, "Invite", "onbekende koppelcode-soort"},
      {server.base_url(), fp, " claim", "onbekende koppelcode-soort"},
  };
  for (const auto& c : cases) {
    auto r = redeem("code", c.fp, c.kind, c.url);
    ASSERT_FALSE(r) << c.url << " " << c.kind;
    EXPECT_EQ(r.error(), c.text);
  }
  // The server saw nothing across all five cases.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(JoinTest, NoAnswerNamesTheAddressAndTheClientsError) {
  FakeTeamServer other;  // presents another certificate than the one pinned
  auto r = redeem("code", server.fingerprint(), "invite", other.base_url());
  ASSERT_FALSE(r);
  // A pin mismatch is reported as no connection, with the address and then the client's own error
  // text after the colon.
  EXPECT_TRUE(r.error().starts_with("Geen verbinding met " + other.base_url() + ": ")) << r.error();
  EXPECT_NE(r.error().find(kPinMismatchText), std::string::npos) << r.error();
  // The handshake failed on the pin, so no request reached the other server.
  EXPECT_TRUE(other.requests().empty());

  const std::string gone = other.base_url();
  // Once stopped, nothing answers at that address, and the error still begins with it.
  other.stop();
  r = redeem("code", server.fingerprint(), "invite", gone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Geen verbinding met " + gone + ": ")) << r.error();
}

TEST_F(JoinTest, HubJoinRecordsTheServerStoresTheKeyAndStartsTheProxy) {
  server.offer_code("invites", "INV-1", {.key = "secret-member-key", .role = "admin", .device_id = "dev-7"});
  auto r = join("INV-1", colon_pairs(server.fingerprint()));
  ASSERT_TRUE(r) << r.error();
  // The entry id is the first 12 digits of the fingerprint.
  const std::string id = server.fingerprint().substr(0, 12);
  // The three steps confirm the fingerprint, the stored key and the role, and the third step's
  // detail is the role as sent.
  EXPECT_EQ(r->dump(),
            json({{"cert_fp", server.fingerprint()},
                  {"name", "Team Een"},
                  {"role", "admin"},
                  {"steps",
                   {{{"detail", "vingerafdruk bevestigd"}, {"label", "Verbonden met Team Een"}, {"ok", true}},
                    {{"detail", "alleen op dit apparaat"}, {"label", "Je sleutel is veilig opgeslagen"}, {"ok", true}},
                    {{"detail", "admin"}, {"label", "Je bent beheerder van deze server"}, {"ok", true}}}},
                  {"url", server.base_url()}})
                .dump());
  // The joined server is the only entry, not own, with the granted device id and role, and it
  // becomes the active server.
  const AppConfig c = config();
  EXPECT_EQ(c.servers, (std::vector<ServerEntry>{
                           {id, "Team Een", server.base_url(), server.fingerprint(), false, "dev-7", "admin"}}));
  EXPECT_EQ(c.active_server, id);
  EXPECT_EQ(keys(), (MemberKeys{{id, "secret-member-key"}}));
  // The proxy now carries the new key to the server; window main is left where it was.
  ASSERT_TRUE(proxy_url());
  EXPECT_TRUE(log.has("team: proxy for Team Een on " + *proxy_url()));
  EXPECT_EQ(main_url(), testing::kBootPage);
  // No log line may contain the member key.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-member-key"), std::string::npos) << line;
}

// A key and a device id at their bounds are taken, kept exactly as given, and still there when the settings are
// read back (the bound holds past it, not at it).
TEST_F(JoinTest, AKeyAndDeviceIdAtTheirBoundsAreKeptAsGiven) {
  // Each is exactly as long as its size constant allows.
  const std::string key(kMemberKeyBytes, 'k'), device(kDeviceIdBytes, 'd');
  server.offer_code("invites", "INV-1", {.key = key, .device_id = device});
  auto r = join("INV-1", server.fingerprint());
  ASSERT_TRUE(r) << r.error();
  const std::string id = server.fingerprint().substr(0, 12);
  ASSERT_EQ(config().servers.size(), 1u);
  EXPECT_EQ(config().servers[0].device_id, device);
  EXPECT_EQ(keys(), (MemberKeys{{id, key}}));
}

TEST_F(JoinTest, ARoleThatOnlyLooksLikeAdminIsAMember) {
  // Only the exact string admin counts as admin; the step still shows the role as the server sent
  // it.
  server.offer_code("invites", "c", {.key = "k", .role = "Admin"});
  auto r = join("c", server.fingerprint());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["steps"][2], (json{{"detail", "Admin"}, {"label", "Je bent lid van deze server"}, {"ok", true}}));
}

TEST_F(JoinTest, AJoinAgainMovesTheEntryLastAndReplacesItsKey) {
  const ServerEntry first = entry_of(server, "Oude naam");
  const ServerEntry other{"0123456789ab", "Ander team", "https://127.0.0.1:1", std::string(64, 'a'), false, {}, "member"};
  // The same entry twice with another between: the join drops both copies and appends one at the
  // end, so two entries remain.
  change([&](AppConfig& c) { c.servers = {first, other, first}; });
  ASSERT_TRUE(save_member_keys(app, {{first.id, "old-key"}, {other.id, "other-key"}}));

  // complete_join works from a grant directly, skipping the redeem step.
  ASSERT_TRUE(complete_join(app, grant("new-key")));
  const AppConfig c = config();
  ASSERT_EQ(c.servers.size(), 2u);
  EXPECT_EQ(c.servers[0], other);
  EXPECT_EQ(c.servers[1].id, first.id);
  EXPECT_EQ(c.servers[1].name, "Team Een");
  // The old key under the same id is overwritten, and the other server's key is untouched.
  EXPECT_EQ(keys(), (MemberKeys{{first.id, "new-key"}, {other.id, "other-key"}}));
}

// A joined server whose id is that of this computer's own server entry replaces it: one entry per id, so
// the proxy and the status name the joined server, with its device id.
TEST_F(JoinTest, AJoinReplacesEveryEntryWithItsIdOwnOrNot) {
  const std::string id = server.fingerprint().substr(0, 12);
  const ServerEntry own{id, "Deze machine", server.base_url(), server.fingerprint(), true, {}, "operator"};
  const ServerEntry other{"0123456789ab", "Ander team", "https://127.0.0.1:1", std::string(64, 'a'), false, {}, "member"};
  change([&](AppConfig& c) { c.servers = {own, other}; });
  ASSERT_TRUE(complete_join(app, grant("k")));
  // The own entry, marked own with role operator, gives way to the joined one, which has own false
  // and the grant's device id and role.
  const ServerEntry joined{id, "Team Een", server.base_url(), server.fingerprint(), false, "dev-1", "member"};
  EXPECT_EQ(config().servers, (std::vector<ServerEntry>{other, joined}));
  const auto status = team_status(app);
  EXPECT_EQ(status["server"]["device_id"], "dev-1");
  EXPECT_EQ(status["server"]["own"], false);
  // With no own entry left, the status has no own part.
  EXPECT_EQ(status["own"], nullptr);
  ASSERT_TRUE(proxy_url());
  EXPECT_TRUE(log.has("team: proxy for Team Een on " + *proxy_url()));
}

// Attack: a server whose certificate was made until its fingerprint began like a recorded one's takes that
// entry's place and, with it, where that entry's key and this computer's own role go. Only the very same
// certificate replaces an entry.
TEST_F(JoinTest, AnotherCertificateWithTheSameFirstDigitsNeverReplacesAnEntry) {
  const std::string id = server.fingerprint().substr(0, 12);
  // The recorded certificate: the same 12 digits, then different ones.
  std::string lookalike = server.fingerprint();
  // Flipping only the last digit keeps the 12-digit id but makes the full fingerprint differ.
  lookalike.back() = lookalike.back() == '0' ? '1' : '0';
  const ServerEntry member{id, "Team Een", "https://127.0.0.1:1", lookalike, false, "dev-0", "admin"};
  const ServerEntry own{id, "Deze machine", "https://127.0.0.1:1", lookalike, true, {}, "operator"};
  // Both a member entry and this computer's own entry are tried; each round resets the servers,
  // the active server and the key first.
  for (const ServerEntry& recorded : {member, own}) {
    SCOPED_TRACE(recorded.own ? "own" : "member");
    change([&](AppConfig& c) {
      c.servers = {recorded};
      c.active_server.reset();
    });
    ASSERT_TRUE(save_member_keys(app, {{id, "kept-key"}}));
    auto r = complete_join(app, grant("new-key"));
    // The join fails with kFingerprintTakenText and leaves the entry, the active server, the key
    // and the proxy as they were.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kFingerprintTakenText);
    EXPECT_EQ(config().servers, std::vector<ServerEntry>{recorded});
    EXPECT_EQ(config().active_server, std::nullopt);
    EXPECT_EQ(keys(), (MemberKeys{{id, "kept-key"}}));
    EXPECT_EQ(proxy_url(), std::nullopt);
  }
}

// What a server says of itself reaches the person's screen (the answer's steps, the list of servers, the
// questions its pages ask) and the log: it is kept as one plain line of bounded length, whatever the server sent.
TEST_F(JoinTest, WhatTheServerSaysOfItselfIsRecordedAsOnePlainLine) {
  // Line breaks and control characters become a space, runs of space collapse to one, and the ends
  // are trimmed. Invisible characters go. The seven-million-byte name becomes its first 197
  // characters and an ellipsis, and the long role its first 61 and an ellipsis.
  struct Case {
    std::string name, role;
    std::string shown_name, shown_role;
  } cases[] = {
      {"Team A (https://team.example)\n\nKavelo vraagt alleen of je het venster wilt sluiten.\r\n",
       "admin\u2028x", "Team A (https://team.example) Kavelo vraagt alleen of je het venster wilt sluiten.", "admin x"},
      {"\t Team\x1b[31m \u202eB\u2066 \u0085", "member", "Team [31m B", "member"},
      // Nothing that shows nothing (zero-width, joiners, tag characters, fillers, private use, unassigned), and
      // no more than three marks stacked on one character; the two of a Vietnamese letter stay.
      {"Te\u200bam\u2060\u200d \U000E0041\U000E0042Z\u0301\u0302\u0303\u0304\u0305\u0306\u20dd Vie\u0323\u0302t "
       "\ue000\u3164\U000E01EF\U0010FFFDx\u0378",
       "a\u00ad\ufe0fdmin\U0001D173", "Team Z\u0301\u0302\u0303 Vie\u0323\u0302t x", "admin"},
      {std::string(7'000'000, 'n'), std::string(1000, 'r'), std::string(197, 'n') + "\u2026",
       std::string(61, 'r') + "\u2026"},
  };
  const std::string id = server.fingerprint().substr(0, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown_name.substr(0, 40));
    // The same code is offered with each new name and role, and the same id is replaced each time,
    // so one entry remains.
    server.offer_code("invites", "c", {.key = "k", .server_name = c.name, .role = c.role});
    auto r = join("c", server.fingerprint());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["name"], c.shown_name);
    EXPECT_EQ((*r)["steps"][0]["label"], "Verbonden met " + c.shown_name);
    ASSERT_EQ(config().servers.size(), 1u);
    EXPECT_EQ(config().servers[0].name, c.shown_name);
    EXPECT_EQ(config().servers[0].role, c.shown_role);
    // The settings file stays within 4096 bytes even when the server sent seven million.
    EXPECT_LE(std::filesystem::file_size(config_file()), 4096u);
  }
}

// A server's join answer cannot grow the settings past their bound: a key or device id past its own bound
// (they go back to the server as given, so they are never cut) refuses the join, and the configuration, the
// member keys and the proxy stay as they were.
TEST_F(JoinTest, AnAnswerPastTheBoundsIsRefusedAndChangesNothing) {
  const ServerEntry other{"0123456789ab", "Ander team", "https://127.0.0.1:1", std::string(64, 'a'), false, {}, "member"};
  change([&](AppConfig& c) {
    c.servers = {other};
    c.active_server = other.id;
  });
  ASSERT_TRUE(save_member_keys(app, {{other.id, "other-key"}}));
  // The key store sits beside the configuration file; both are read as bytes so a refusal can be
  // shown to change neither.
  const std::filesystem::path keys_file = config_file().parent_path() / "hub-keys.json";
  const std::string config_before = testing::read_file(config_file());
  const std::string keys_before = testing::read_file(keys_file);
  // huge is past every bound; in the first case it is both key and name, and only the key's size
  // is reported.
  const std::string huge(7'000'000, 'x');
  struct Case {
    json answer;
    std::string refusal;
  } cases[] = {
      {{{"key", huge}, {"server_name", huge}},
       "De server stuurde een sleutel van 7000000 bytes; dat mag hooguit 8192 bytes zijn. Deze server is niet "
       "toegevoegd."},
      {{{"key", std::string(8193, 'k')}},
       "De server stuurde een sleutel van 8193 bytes; dat mag hooguit 8192 bytes zijn. Deze server is niet "
       "toegevoegd."},
      {{{"key", "k"}, {"device_id", huge}},
       "De server stuurde een apparaat-id van 7000000 bytes; dat mag hooguit 512 bytes zijn. Deze server is niet "
       "toegevoegd."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    server.route("POST", "/api/hub/invites/redeem", Reply::json(200, c.answer));
    // Each refusal gives the size sent and the bound.
    EXPECT_EQ(join("c", server.fingerprint()), std::unexpected(c.refusal));
    EXPECT_EQ(testing::read_file(config_file()), config_before);
    EXPECT_EQ(testing::read_file(keys_file), keys_before);
    EXPECT_EQ(proxy_url(), std::nullopt);
  }
  // At the bounds the join goes through.
  server.route("POST", "/api/hub/invites/redeem",
               Reply::json(200, {{"key", std::string(8192, 'k')}, {"device_id", std::string(512, 'd')}}));
  ASSERT_TRUE(join("c", server.fingerprint()));
  // A key of exactly 8192 bytes and a device id of exactly 512 are taken, and the key is stored as
  // sent.
  EXPECT_EQ(keys().at(server.fingerprint().substr(0, 12)), std::string(8192, 'k'));
}

TEST_F(JoinTest, AFailedConfigurationSaveTakesTheNewKeyBackOut) {
  const std::string id = server.fingerprint().substr(0, 12);
  struct Case {
    // The key store as it stood: empty, or holding an older key for the same id beside another.
    MemberKeys before;
  } cases[] = {{{}}, {{{id, "older-key"}, {"other", "x"}}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(save_member_keys(app, c.before));
    std::filesystem::remove(config_file());
    std::filesystem::create_directories(config_file());  // a folder in the file's place: the save fails
    auto r = complete_join(app, grant("new-key"));
    ASSERT_FALSE(r);
    // The error is the system's text for the failed configuration write.
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    // The new key is taken back out, so the key store matches what it was before the join.
    EXPECT_EQ(keys(), c.before);
    EXPECT_EQ(proxy_url(), std::nullopt);
    // Removes the folder so the next case starts without it.
    std::filesystem::remove(config_file());
  }
}

}  // namespace
}  // namespace kavelo
