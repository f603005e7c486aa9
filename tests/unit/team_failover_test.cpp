/*
 * Tests the team failover logic, first as pure functions and then through a running local proxy.
 * moved_address reads an engine discovery answer and finds where the primary server has moved.
 * backup_from_status and backup_refusal decide whether a backup named in the primary's hub status
 * can be used. next_failover counts missed rounds and switches between primary and backup, and
 * probe_upstream decides whether a server counts as up. The fixture tests start the proxy against
 * fake team servers and a fake engine, then watch the log lines, the served requests and the
 * proxy's shared failover state as rounds pass.
 */
#include "src/base/config.hpp"
#include "src/team/failover.hpp"

#include <algorithm>
#include <cctype>

#include "support/http_server.hpp"
#include "support/other_user_server.hpp"
#include "team_test_app.hpp"

namespace kavelo {
namespace {

using namespace kavelo::testing;
using nlohmann::json;

// The fingerprint as a person might have copied it: upper case, in colon-separated pairs.
std::string spelled_out(const std::string& fp) {
  // Expects an even-length fingerprint: it reads two characters per step, so "ab12" becomes
  // "AB:12".
  std::string out;
  for (std::size_t i = 0; i < fp.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(fp[i]));
    out += static_cast<char>(std::toupper(fp[i + 1]));
  }
  return out;
}

// A 64-character lower-case fingerprint; kPrimary is pinned to it and carries the member key and
// device id that a backup inherits.
const std::string kFp(64, 'a');
const Upstream kPrimary{"Team", "https://10.0.0.5:8443", kFp, "key-1", "dev-1"};

// Builds one discovery node shaped as {"host": ..., "hub": {"cert_fp": ..., "port": ...}}; host
// and port are json so the cases can pass wrong types.
json node(json host, json port, std::string fp = kFp) {
  return {{"host", std::move(host)}, {"hub", {{"cert_fp", std::move(fp)}, {"port", std::move(port)}}}};
}

TEST(FailoverDiscovery, TheFirstUsableNodeWithThePrimarysCertificateGivesTheNewAddress) {
  struct Case {
    const char* what;
    json nodes;
    std::optional<std::string> address;
  } cases[] = {
      {"a plain node", json::array({node("10.0.0.9", 8443)}), "https://10.0.0.9:8443"},
      {"fingerprint in another spelling", json::array({node("host.lan", 9443, spelled_out(kFp))}),
       "https://host.lan:9443"},
      {"IPv6 host gets brackets", json::array({node("fe80::1", 8443)}), "https://[fe80::1]:8443"},
      {"bracketed IPv6 host keeps its brackets", json::array({node("[fe80::1]", 8443)}), "https://[fe80::1]:8443"},
      {"port 0", json::array({node("10.0.0.9", 0)}), std::nullopt},
      {"port 65536", json::array({node("10.0.0.9", 65536)}), std::nullopt},
      {"port -1", json::array({node("10.0.0.9", -1)}), std::nullopt},
      {"port 1.5", json::array({node("10.0.0.9", 1.5)}), std::nullopt},
      {"port as text", json::array({node("10.0.0.9", "8443")}), std::nullopt},
      {"empty host", json::array({node("", 8443)}), std::nullopt},
      {"host not a text", json::array({node(7, 8443)}), std::nullopt},
      {"the primary's own address", json::array({node("10.0.0.5", 8443)}), std::nullopt},
      {"another certificate", json::array({node("10.0.0.9", 8443, std::string(64, 'b'))}), std::nullopt},
      {"no hub", json::array({{{"host", "10.0.0.9"}}}), std::nullopt},
      {"unusable nodes are passed over",
       json::array({node("", 8443), node("10.0.0.9", 0), 5, node("10.0.0.5", 8443), node("10.0.0.7", 443)}),
       "https://10.0.0.7:443"},
  };
  // A node is taken only when its host is a non-empty string, its port a whole number from 1 to
  // 65535, its certificate the primary's in any spelling, and its address differs from the
  // primary's. An IPv6 host is bracketed exactly once.
  for (const auto& c : cases) {
    EXPECT_EQ(moved_address({{"nodes", c.nodes}}, kPrimary), c.address) << c.what;
  }
  // A trailing slash on the primary's URL must not hide that the node is the primary itself.
  Upstream slash = kPrimary;
  slash.url += "/";
  EXPECT_EQ(moved_address({{"nodes", json::array({node("10.0.0.5", 8443)})}}, slash), std::nullopt);
  // An answer that is not an object, or whose "nodes" is not an array, yields no address.
  EXPECT_EQ(moved_address(json::array(), kPrimary), std::nullopt);
  EXPECT_EQ(moved_address({{"nodes", {{"a", 1}}}}, kPrimary), std::nullopt);
  // A primary whose own fingerprint cannot be read matches no node, not even one with the
  // identical text.
  Upstream unpinned = kPrimary;
  unpinned.cert_fp = "nonsense";
  EXPECT_EQ(moved_address({{"nodes", json::array({node("10.0.0.9", 8443, "nonsense")})}}, unpinned), std::nullopt);
}

TEST(FailoverStatus, TheBackupIsTakenOnlyWhenTheStatusNamesAUsableOne) {
  // The URL's spaces and path are dropped down to scheme, host and port, and the colon-separated
  // upper-case fingerprint is normalised to kFp. The key and device id come from the primary, not
  // from the status.
  const json good = {{"name", "Reserve"}, {"url", " https://10.0.0.6:8443/path "}, {"cert_fp", spelled_out(kFp)}};
  auto with = [&](const char* key, json value) {
    json b = good;
    b[key] = std::move(value);
    return json{{"backup", b}};
  };
  auto backup = backup_from_status({{"backup", good}}, kPrimary);
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, (Upstream{"Reserve", "https://10.0.0.6:8443", kFp, "key-1", "dev-1"}));
  // An empty name is accepted; only a missing or non-text name is refused.
  EXPECT_TRUE(backup_from_status(with("name", ""), kPrimary));

  struct Case {
    const char* what;
    json status;
  } refused[] = {
      {"no backup", {{"role", "primary"}}},
      {"empty object", json::object()},
      {"not an object", json::array({1})},
      {"empty backup", {{"backup", json::object()}}},
      {"plain http", with("url", "http://10.0.0.6:8443")},
      {"address with user", with("url", "https://me@10.0.0.6")},
      {"bad fingerprint", with("cert_fp", "abc")},
      {"name missing", {{"backup", {{"url", "https://10.0.0.6"}, {"cert_fp", kFp}}}}},
      {"name not a text", with("name", 3)},
  };
  for (const auto& c : refused) EXPECT_EQ(backup_from_status(c.status, kPrimary), std::nullopt) << c.what;
}

TEST(FailoverStatus, ABackupOnThisComputerOrWithAnotherRecordedServersCertificateIsRefused) {
  // recorded holds the primary's fingerprint and another server's in the spelled-out form, so the
  // refusal has to compare normalised fingerprints.
  const std::string other_fp(64, 'c');
  const std::vector<std::string> recorded = {kFp, spelled_out(other_fp)};
  const Upstream on_loopback{"Eigen", "https://127.0.0.1:8443", kFp, "key-1", "dev-1"};
  struct Case {
    const char* what;
    const Upstream& primary;
    std::string url;
    std::string fp;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a server elsewhere", kPrimary, "https://10.0.0.6:8443", std::string(64, 'e'), std::nullopt},
      {"a name", kPrimary, "https://reserve.team.example:8443", std::string(64, 'e'), std::nullopt},
      {"a name that begins with digits", kPrimary, "https://127.example.com", std::string(64, 'e'), std::nullopt},
      {"the primary's own certificate elsewhere", kPrimary, "https://10.0.0.7", kFp, std::nullopt},
      {"another recorded server", kPrimary, "https://10.0.0.6:8443", other_fp, "its certificate is that of another recorded server"},
      {"127.0.0.1", kPrimary, "https://127.0.0.1:8443", std::string(64, 'e'), "it is on this computer"},
      {"127.1", kPrimary, "https://127.1:8443", std::string(64, 'e'), "it is on this computer"},
      {"127 as one number", kPrimary, "https://2130706433:8443", std::string(64, 'e'), "it is on this computer"},
      {"127 in hexadecimal", kPrimary, "https://0x7f.0.0.1", std::string(64, 'e'), "it is on this computer"},
      {"0.0.0.0", kPrimary, "https://0.0.0.0:8443", std::string(64, 'e'), "it is on this computer"},
      {"localhost", kPrimary, "https://LocalHost.:8443", std::string(64, 'e'), "it is on this computer"},
      {"a localhost subdomain", kPrimary, "https://own.localhost:8443", std::string(64, 'e'), "it is on this computer"},
      {"::1", kPrimary, "https://[::1]:8443", std::string(64, 'e'), "it is on this computer"},
      {"::", kPrimary, "https://[::]:8443", std::string(64, 'e'), "it is on this computer"},
      {"127 mapped into IPv6", kPrimary, "https://[::ffff:127.0.0.1]:8443", std::string(64, 'e'), "it is on this computer"},
      {"a primary on this computer names a backup here too", on_loopback, "https://127.0.0.1:9443",
       std::string(64, 'e'), std::nullopt},
      {"a primary on this computer names another recorded server", on_loopback, "https://127.0.0.1:9443", other_fp,
       "its certificate is that of another recorded server"},
  };
  // Loopback is refused in every spelling (short, decimal, hexadecimal, IPv6, IPv4-mapped,
  // localhost names), unless the primary is itself on this computer. The primary's own certificate
  // at another address passes, but any other recorded server's certificate is refused.
  for (const auto& c : cases) {
    const Upstream backup{"Reserve", c.url, c.fp, c.primary.key, c.primary.device_id};
    EXPECT_EQ(backup_refusal(backup, c.primary, recorded), c.refusal) << c.what;
  }
}

TEST(FailoverRouting, RoundOutcomes) {
  struct Case {
    FailoverState before;
    bool answered;
    bool backup_known;
    FailoverState after;
  } cases[] = {
      {{false, 0}, true, true, {false, 0}},    {{false, 5}, true, false, {false, 0}},
      {{false, 0}, false, true, {false, 1}},   {{false, 1}, false, true, {false, 2}},
      {{false, 2}, false, true, {true, 3}},    {{false, 2}, false, false, {false, 3}},
      {{false, 7}, false, false, {false, 8}},  {{false, 7}, false, true, {true, 8}},
      {{true, 3}, false, true, {true, 3}},     {{true, 3}, false, false, {true, 3}},
      {{true, 3}, true, true, {false, 0}},
  };
  // An answer resets to {false, 0}. A miss off the backup adds one failure and switches once the
  // count reaches 3 and a backup is known: {false, 2} becomes {true, 3}, or {false, 3} without a
  // backup. A miss on the backup changes nothing.
  for (const auto& c : cases) {
    const auto after = next_failover(c.before, c.answered, c.backup_known);
    EXPECT_EQ(after.on_backup, c.after.on_backup) << c.before.on_backup << c.before.failures << c.answered;
    EXPECT_EQ(after.failures, c.after.failures) << c.before.on_backup << c.before.failures << c.answered;
  }
}

TEST(FailoverProbe, StatusesBelow500AreUp) {
  Runtime runtime{1, 1};
  FakeTeamServer server;
  const Upstream up{"Team", server.base_url(), server.fingerprint(), std::nullopt, std::nullopt};
  struct Case {
    int health;
    bool up;
  } cases[] = {{200, true}, {401, true}, {404, true}, {499, true}, {500, false}, {503, false}, {0, false}};
  // Any status below 500 means the server is up; a health status of 0 counts as down.
  for (const auto& c : cases) {
    server.set_health(c.health);
    EXPECT_EQ(runtime.block_on(probe_upstream(up, std::chrono::seconds(5))), c.up) << c.health;
  }
  // With the right status but another pinned certificate, the probe reports down.
  Upstream other = up;
  other.cert_fp = make_certificate().fingerprint;
  server.set_health(200);
  EXPECT_FALSE(runtime.block_on(probe_upstream(other, std::chrono::seconds(5))));
}

class TeamFailoverTest : public TeamProxyTest {
 protected:
  // The fake engine that answers discovery; by default it lists no nodes, so no move is found.
  HttpServer engine;
  // A second fake team server, named as the backup by tests that need one.
  FakeTeamServer backup;

  TeamFailoverTest() {
    engine_url = engine.url();
    engine.route("GET", "/api/network/discover", Reply::json(200, {{"nodes", json::array()}}));
    fast_watcher();
  }

  // The running proxy's shared state, where the backup and the failover state can be read.
  std::shared_ptr<ProxyShared> running() { return app.state<TeamRuntime>()->proxy.get(); }

  std::size_t count(const HttpServer& s, std::string_view path) const {
    auto all = s.requests();
    return std::count_if(all.begin(), all.end(), [&](const ServedRequest& r) { return r.path == path; });
  }

  // Counts log lines equal to text as a whole, so each expected line must be spelled exactly.
  std::size_t lines_with(std::string_view text) const {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
  }
};

TEST_F(TeamFailoverTest, ThreeFailedRoundsSwitchToTheBackupAndTheFirstGoodRoundSwitchesBack) {
  backup.add_member("key-1", "dev-1");
  server.set_backup(json{{"name", "Reserve"}, {"url", backup.base_url()}, {"cert_fp", spelled_out(backup.fingerprint())}});
  const std::uint16_t port = start_for(entry_for(server));
  // The backup is learnt from the hub status request sent after the proxy starts.
  ASSERT_TRUE(wait_until([&] { return running()->backup.get().has_value(); }));
  EXPECT_EQ(running()->backup.get()->url, backup.base_url());
  // The status request was a member's.
  auto status = served("/api/hub/status");
  ASSERT_FALSE(status.empty());
  // The status request carries the member's key and client header, while the health probe carries
  // no Authorization.
  EXPECT_EQ(status.front().header("authorization"), "Bearer key-1");
  EXPECT_EQ(status.front().header("x-kavelo-client"), "2.1.23/macos/dev-1");
  EXPECT_EQ(served("/api/health").front().header("authorization"), std::nullopt);

  server.set_health(503);
  // A 503 makes three missed rounds, then exactly one fail-over line; failures then stays at 3
  // while on the backup.
  ASSERT_TRUE(wait_until([&] { return lines_with("[kavelo] team: failing over to the backup server") == 1; }));
  const auto failed_over = running()->failover.get();
  EXPECT_TRUE(failed_over.on_backup);
  EXPECT_EQ(failed_over.failures, 3u);
  auto answer = raw_exchange(port, request("GET", "/api/echo", port));
  EXPECT_EQ(answer.header("x-kavelo-upstream"), "backup");
  EXPECT_EQ(answer.header("x-kavelo-upstream-name"), "Reserve");
  // Requests through the backup carry the member's Authorization exactly once.
  EXPECT_EQ(values_in(echo_headers_of(answer), "authorization"), std::vector<std::string>{"Bearer key-1"});

  // A 404 counts as an answer, so the next round returns to the primary without logging a second
  // fail-over.
  server.set_health(404);
  ASSERT_TRUE(wait_until([&] { return lines_with("[kavelo] team: returning to the primary server") == 1; }));
  EXPECT_FALSE(running()->failover.get().on_backup);
  EXPECT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).header("x-kavelo-upstream"), "primary");
  EXPECT_EQ(lines_with("[kavelo] team: failing over to the backup server"), 1u);
}

// A primary names this computer's own server (recorded by server_activate) as its backup: the backup is
// forgotten, the refusal logged once, and when the primary fails, requests stay with it.
TEST_F(TeamFailoverTest, ABackupWithTheOwnServersCertificateIsNeverUsed) {
  FakeTeamServer own;
  own.add_member("key-1", "dev-1");
  const json named{{"name", "Reserve"}, {"url", own.base_url()}, {"cert_fp", spelled_out(own.fingerprint())}};
  server.set_backup(named);
  const std::uint16_t port = start_for(entry_for(server));
  // The own server is recorded only after the proxy has started, so the refusal must come from a
  // later status refresh.
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.servers.push_back(ServerEntry{own.fingerprint().substr(0, 12), "Deze machine", own.base_url(), own.fingerprint(),
                                    true, std::nullopt, "operator"});
    return {};
  }));
  const std::string line = "[kavelo] team: not using " + own.base_url() +
                           " as the backup of Team Een: its certificate is that of another recorded server";
  ASSERT_TRUE(wait_until([&] { return lines_with(line) == 1; }));
  EXPECT_FALSE(running()->backup.get().has_value());
  // Later refreshes refuse it again, quietly.
  const std::size_t asked = served("/api/hub/status").size();
  // At least two more refreshes pass, and the refusal is still logged only once.
  ASSERT_TRUE(wait_until([&] { return served("/api/hub/status").size() >= asked + 2; }));
  EXPECT_EQ(lines_with(line), 1u);

  server.set_health(503);
  // Four or more misses with no usable backup leave the proxy on the primary, and the own server
  // gets no proxied request.
  ASSERT_TRUE(wait_until([&] { return running()->failover.get().failures >= 4; }));
  EXPECT_FALSE(running()->failover.get().on_backup);
  EXPECT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).header("x-kavelo-upstream"), "primary");
  EXPECT_EQ(count(own, "/api/echo"), 0u);
  EXPECT_EQ(lines_with("[kavelo] team: failing over to the backup server"), 0u);
}

// A primary that names a backup by a host of 2 MB, with another recorded server's certificate: the refusal
// is logged with the address cut, not whole.
TEST_F(TeamFailoverTest, ARefusedBackupWithAHugeHostIsLoggedCut) {
  const std::string host = std::string(2'000'000, 'a') + ".example";
  const std::string recorded = make_certificate().fingerprint;
  server.set_backup(json{{"name", "Reserve"}, {"url", "https://" + host}, {"cert_fp", spelled_out(recorded)}});
  start_for(entry_for(server));
  ASSERT_TRUE(update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.servers.push_back(ServerEntry{recorded.substr(0, 12), "Ander", "https://ander.example", recorded, false,
                                    std::nullopt, "member"});
    return {};
  }));
  const std::string line = "[kavelo] team: not using https://" + std::string(8192 - 8, 'a') +
                           " [cut at 8192 bytes] as the backup of Team Een: its certificate is that of another "
                           "recorded server";
  ASSERT_TRUE(wait_until([&] { return lines_with(line) == 1; }));
  EXPECT_FALSE(running()->backup.get().has_value());
}

TEST_F(TeamFailoverTest, WithoutABackupNothingSwitchesAndRediscoveryRunsOnEveryThirdMiss) {
  // The primary never answers, so every round is a miss and no backup is named.
  server.set_health(0);
  // What the primary had missed each time the engine was asked.
  auto misses_at_discovery = std::make_shared<std::vector<std::size_t>>();
  std::mutex m;
  // Each discovery call records how many health probes the primary had received by then;
  // misses_at_discovery is shared and guarded by m because the handler runs on the server's
  // thread.
  engine.route("GET", "/api/network/discover", [&, misses_at_discovery](const ServedRequest&) {
    std::lock_guard lock(m);
    misses_at_discovery->push_back(count(server, "/api/health"));
    return Reply::json(200, {{"nodes", json::array()}});
  });
  start_for(entry_for(server));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return misses_at_discovery->size() >= 3;
  }));
  // Stopping first keeps later discovery calls from growing the list while it is read.
  stop_local_proxy(app);
  std::lock_guard lock(m);
  // Discovery happens after the 3rd, 6th and 9th missed probe.
  EXPECT_EQ(std::vector<std::size_t>(misses_at_discovery->begin(), misses_at_discovery->begin() + 3),
            (std::vector<std::size_t>{3, 6, 9}));
  EXPECT_EQ(lines_with("[kavelo] team: failing over to the backup server"), 0u);
}

// While the primary answers, the backup it names is asked for again in rounds 1, 7, 13 and so on: after the
// first probe, then after every sixth.
TEST_F(TeamFailoverTest, TheBackupIsAskedForAgainEverySixRounds) {
  server.set_backup(json{{"name", "Reserve"}, {"url", backup.base_url()}, {"cert_fp", spelled_out(backup.fingerprint())}});
  start_for(entry_for(server));
  ASSERT_TRUE(wait_until([&] { return served("/api/hub/status").size() >= 3; }));
  stop_local_proxy(app);
  // The probes that came before each status request, in the one order of every request of the test.
  const auto probes = served("/api/health");
  std::vector<std::size_t> rounds;
  // For each status request, counts the probes served before it; the shared order field ranks
  // requests across both paths.
  for (const auto& status : served("/api/hub/status"))
    rounds.push_back(std::count_if(probes.begin(), probes.end(), [&](const auto& p) { return p.order < status.order; }));
  ASSERT_GE(rounds.size(), 3u);
  EXPECT_EQ(std::vector<std::size_t>(rounds.begin(), rounds.begin() + 3), (std::vector<std::size_t>{1, 7, 13}));
}

TEST_F(TeamFailoverTest, AMovedPrimaryIsFollowedAndStoredOnce) {
  // The moved server presents the primary's certificate, so a discovery node pointing at it
  // matches.
  FakeTeamServer moved(server.certificate());
  moved.add_member("key-1", "dev-1");
  engine.route("GET", "/api/network/discover", Reply::json(200, {{"nodes", json::array({
      node("127.0.0.1", server.port(), server.fingerprint()),  // where it was: passed over
      node("127.0.0.1", moved.port(), spelled_out(server.fingerprint())),
  })}}));
  const std::uint16_t port = start_for(entry_for(server));
  // Stopping the primary makes rounds fail, which is what triggers rediscovery.
  server.stop();
  const std::string line = "[kavelo] team: Team Een moved to " + moved.base_url();
  ASSERT_TRUE(wait_until([&] { return lines_with(line) == 1; }));
  // Some rounds later, the server is still where it moved to and the move was stored once.
  const std::size_t probes = count(moved, "/api/health");
  // Three more probes at the new address show the move holds, stays logged once, and is stored in
  // both the config and the running upstream.
  ASSERT_TRUE(wait_until([&] { return count(moved, "/api/health") >= probes + 3; }));
  EXPECT_EQ(lines_with(line), 1u);
  EXPECT_EQ(load_config(app).servers.at(0).url, moved.base_url());
  EXPECT_EQ(read_upstream(*running()).url, moved.base_url());
  auto answer = raw_exchange(port, request("GET", "/api/echo", port));
  EXPECT_EQ(answer.status, 200);
  // A followed move stays the primary: it is not a switch to the backup.
  EXPECT_EQ(answer.header("x-kavelo-upstream"), "primary");
  EXPECT_FALSE(running()->failover.get().on_backup);
}

TEST_F(TeamFailoverTest, AfterAStopTheWatcherIsGone) {
  start_for(entry_for(server));
  // A weak pointer, so the test itself keeps nothing alive after the stop.
  std::weak_ptr<ProxyShared> state = running();
  ASSERT_TRUE(wait_until([&] { return count(server, "/api/health") >= 2; }));
  const std::size_t lines = log.lines().size();
  stop_local_proxy(app);
  // Nothing holds the stopped proxy's state any more: neither its watcher nor its accept task runs.
  ASSERT_TRUE(wait_until([&] { return state.expired(); }));
  EXPECT_EQ(log.lines().size(), lines);
}

// Where a server moved to is taken only from this user's engine: another user's program that holds the engine's
// address while it is down never decides where the member key goes next.
TEST_F(TeamFailoverTest, AMoveIsNeverTakenFromAnotherUsersProgramAtTheEnginesAddress) {
  // A server run as another user can only be started by root, so otherwise the test is skipped.
  if (!OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  FakeTeamServer elsewhere(server.certificate());
  elsewhere.add_member("key-1", "dev-1");
  const json nodes = {{"nodes", json::array({node("127.0.0.1", elsewhere.port(), server.fingerprint())})}};
  OtherUserServer other(nodes.dump());
  ASSERT_NE(other.port(), 0);
  // The engine's address now belongs to the other user's server, which would answer with a node at
  // elsewhere's port.
  engine_url = other.url();
  // Short rounds and a 300 ms probe timeout let twelve misses pass quickly.
  app.state<TeamRuntime>()->timings.set(TeamTimings{.watch_period = std::chrono::milliseconds(15),
                                                    .probe_timeout = std::chrono::milliseconds(300),
                                                    .discover_timeout = std::chrono::seconds(5),
                                                    .status_timeout = std::chrono::seconds(5)});
  start_for(entry_for(server));
  server.stop();
  // Rediscovery is due on every third missed round; many rounds pass.
  ASSERT_TRUE(wait_until([&] { return running()->failover.get().failures >= 12; }));
  EXPECT_EQ(other.requests(), 0);
  EXPECT_EQ(count(elsewhere, "/api/health"), 0u);
  EXPECT_EQ(load_config(app).servers.at(0).url, server.base_url());
}

}  // namespace
}  // namespace kavelo
