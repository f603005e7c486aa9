/*
 * Tests the supervisor in four parts: one supervisor pass, the launchctl kickstart fallback,
 * stopping whatever holds the server port, and comparing the engine's age against the server's
 * start. The table test runs one pass per case against a local HTTPS server whose health route
 * plays back scripted answers. It then counts the requests that arrived, the launchctl calls and
 * the captured log lines. Faked program runners record every call and return scripted results, so
 * no real process is touched. Each case builds its own app, settings, log capture and server, so
 * nothing carries over between cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "service_test_app.hpp"
#include "src/base/config.hpp"
#include "src/services/supervisor.hpp"
#include "support/https_server.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::calls_of;
using testing::Reply;
using testing::ServedRequest;
using testing::ServiceTestApp;

const json kBuild = {{"commit", "abc1234"}, {"built_at", "2026-12-01T10:00:00Z"}};

// Builds the default health body, and update() adds or overwrites keys: health({{"version",
// "2.1.22"}}) changes only the version and keeps status and engine.
json health(json extra = json::object()) {
  json h = {{"status", "ok"}, {"engine", "kavelo"}, {"version", "2.1.23"}};
  h.update(extra);
  return h;
}

// One table row. The defaults describe a reachable server with a runtime file and an own entry,
// for which no restart is expected.
struct SupervisorCase {
  const char* what;
  bool runtime_file = true;
  bool own_entry = true;
  bool server_up = true;
  std::optional<json> build_info;
  // The health answers in order; the last one repeats.
  std::vector<Reply> answers;
  // Status returned by the restart route. The 401 row still expects restarted and a kickstart, so
  // a refused admin call falls through to launchctl.
  int restart_status = 204;
  bool restarted = false;
  bool restart_request = false;  // POST /api/admin/engine/restart was sent
  std::vector<std::string> log;  // lines the pass writes
  bool kickstart = false;
  // Checked only when server_up, because a stopped server records no requests.
  int health_requests = 0;
};

// An answer that never comes: the probe's time-out is what ends the wait.
Reply slow(Reply r) {
  // An hour is far beyond the 2000 ms probe_timeout set below, so this reply never arrives inside
  // a probe.
  r.delay = std::chrono::hours(1);
  return r;
}

TEST(ServerSupervisor, OnePassDecidesOnARestart) {
  // A timestamp well ahead of now, so a started_at built from it is later than any engine file
  // change; it is parsed into a JSON number where it is used.
  const std::string future = std::to_string(unix_now() + 100000);
  const std::vector<SupervisorCase> cases = {
      {.what = "no runtime file", .runtime_file = false, .answers = {Reply::json(200, health())}},
      {.what = "no own entry", .own_entry = false, .answers = {Reply::json(200, health())}},
      {.what = "refused", .server_up = false},
      {.what = "time-out, then an answer",
       .answers = {slow(Reply::json(200, health())), Reply::text(503, "busy")},
       .health_requests = 2},
      {.what = "time-out twice",
       .answers = {slow(Reply::json(200, health()))},
       .restarted = true,
       .log = {"[kavelo] server holds its port but does not answer — restarting the server"},
       .kickstart = true,
       .health_requests = 3},
      {.what = "500 with a body that is no JSON",
       .answers = {Reply::text(500, "Internal Server Error")},
       .restarted = true,
       .restart_request = true,
       .log = {"[kavelo] server runs None, app is 2.1.23 — restarting the server"},
       .health_requests = 1},
      {.what = "another version, restart refused",
       .answers = {Reply::json(200, health({{"version", "2.1.22"}}))},
       .restart_status = 401,
       .restarted = true,
       .restart_request = true,
       .log = {"[kavelo] server runs Some(\"2.1.22\"), app is 2.1.23 — restarting the server"},
       .kickstart = true,
       .health_requests = 1},
      {.what = "same version and build",
       .build_info = kBuild,
       .answers = {Reply::json(200, health(kBuild))},
       .health_requests = 2},
      {.what = "same version, other build",
       .build_info = kBuild,
       .answers = {Reply::json(200, health({{"commit", "fff9999"}, {"built_at", "2026-12-01T10:00:00Z"}}))},
       .restarted = true,
       .restart_request = true,
       .log = {"[kavelo] server runs Some(\"2.1.23\"), app is 2.1.23 — restarting the server"},
       .health_requests = 2},
      {.what = "same version, no build facts, no started_at",
       .answers = {Reply::json(200, health())},
       .restarted = true,
       .restart_request = true,
       .log = {"[kavelo] server runs Some(\"2.1.23\"), app is 2.1.23 — restarting the server"},
       .health_requests = 2},
      {.what = "same version, started after the engine file changed",
       .answers = {Reply::json(200, health({{"started_at", json::parse(future)}}))},
       .health_requests = 2},
      {.what = "same version, started before the engine file changed",
       .answers = {Reply::json(200, health({{"started_at", 1000.5}}))},
       .restarted = true,
       .restart_request = true,
       .log = {"[kavelo] server runs Some(\"2.1.23\"), app is 2.1.23 — restarting the server"},
       .health_requests = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceTestApp t({.build_info = c.build_info});
    ServiceSettings s = service_settings();
    // Long beside a loopback handshake and request: only an answer that never comes runs them out, and a
    // slow machine only makes the test slower.
    s.probe_timeout = milliseconds(2000);
    s.hang_timeout = milliseconds(2000);
    ScopedServiceSettings short_probes(s);
    testing::LogCapture logs;
    // launchctl exits 0 and lsof prints nothing, so any attempt to stop port holders finds no
    // pids.
    t.programs->on("launchctl", 0);
    t.programs->on("lsof", 0, "");

    testing::HttpsServer server(testing::make_certificate());
    // The counter is shared with the route lambda through shared_ptr; each health request takes
    // the next index and increments it atomically.
    auto served = std::make_shared<std::atomic<int>>(0);
    const std::vector<Reply> answers = c.answers;
    server.route("GET", "/api/health", [served, answers](const ServedRequest&) {
      std::size_t n = static_cast<std::size_t>((*served)++);
      // Past the end the last answer repeats: with {slow, 503}, request 0 gets the slow reply and
      // requests 1 and 2 both get 503. An empty list yields 404.
      return answers.empty() ? Reply::text(404, "") : answers[std::min(n, answers.size() - 1)];
    });
    server.route("POST", "/api/admin/engine/restart", Reply::text(c.restart_status, ""));
    const std::string url = server.url();
    // The url is taken before stopping, so the pass connects to a port that refuses.
    if (!c.server_up) server.stop();

    // Without this file the pass restarts nothing, as the first row expects.
    if (c.runtime_file) testing::write_file(t.server_data() / "runtime.local.yaml", "name: Kantoor\n");
    t.config([&](AppConfig& config) {
      // Unreachable non-own entry. The own entry below carries the live server's url and
      // certificate fingerprint.
      config.servers.push_back({"aa11", "Collega", "https://127.0.0.1:1", std::string(64, 'b'), false, {}, "member"});
      config.servers.push_back({"me", "Deze machine", url, server.certificate().fingerprint, c.own_entry, {}, "operator"});
      // Only the first own entry counts.
      config.servers.push_back({"me2", "Oud", "https://127.0.0.1:1", std::string(64, 'c'), c.own_entry, {}, "operator"});
    });

    // block_on runs the pass to completion; its result says whether a restart was chosen.
    EXPECT_EQ(t.runtime.block_on(server_supervisor_pass(t.app)), c.restarted);
    int health_requests = 0, restarts = 0;
    for (const auto& r : server.requests()) {
      health_requests += r.path == "/api/health";
      restarts += r.path == "/api/admin/engine/restart";
    }
    if (c.server_up) {
      EXPECT_EQ(health_requests, c.health_requests);
    }
    EXPECT_EQ(restarts, c.restart_request ? 1 : 0);
    std::vector<std::string> kickstarts;
    for (const auto& call : calls_of(*t.programs, "launchctl")) kickstarts.push_back(call.joined());
    // Only the gui domain appears here, because launchctl is faked to exit 0 on the first try.
    EXPECT_EQ(kickstarts, c.kickstart ? std::vector<std::string>{"launchctl kickstart -k gui/501/ai.kavelo.server"}
                                      : std::vector<std::string>{});
    EXPECT_EQ(logs.lines(), c.log);
  }
}

// A non-zero exit from the gui-domain kickstart must lead to a second call against the system
// domain.
TEST(ServerSupervisor, KickstartFallsBackToTheSystemDomain) {
  auto programs = std::make_shared<testing::FakeRunner>();
  testing::ScopedRunner scoped(programs);
  programs->on("id", 0, "501\n");
  programs->on("launchctl", [](const ProgramCall& c) -> std::expected<ProgramResult, std::string> {
    ProgramResult r;
    // args[2] is the target after "kickstart" and "-k"; only targets starting with "gui/" fail.
    r.exit_code = c.args[2].starts_with("gui/") ? 113 : 0;
    return r;
  });
  kickstart_server_service();
  std::vector<std::string> lines;
  for (const auto& c : calls_of(*programs, "launchctl")) lines.push_back(c.joined());
  EXPECT_EQ(lines, (std::vector<std::string>{"launchctl kickstart -k gui/501/ai.kavelo.server",
                                             "launchctl kickstart -k system/ai.kavelo.server"}));
}

TEST(ServerSupervisor, PortHoldersAreTheAppsEngineOnlyAndKillFollowsOnlyTerm) {
  ServiceTestApp t;
  const std::string engine = t.engine().string();
  auto lsof_round = std::make_shared<std::atomic<int>>(0);
  // Junk and dangerous pids are never used; 300 is another program; 123 and 456 are the engine, and only
  // 123 still listens after the grace, beside 789, which was not sent TERM.
  t.programs->on("lsof", [lsof_round](const ProgramCall& c) -> std::expected<ProgramResult, std::string> {
    // The port 8443 comes from the url handed to stop_server_port_holders.
    EXPECT_EQ(c.args, (std::vector<std::string>{"-nP", "-iTCP:8443", "-sTCP:LISTEN", "-t"}));
    ProgramResult r;
    r.exit_code = 0;
    // The first round holds junk, non-positive and signed pids among real ones; the second round
    // answers the check after the TERM grace.
    r.raw_out = r.out = (*lsof_round)++ == 0 ? "123\n 0\n1\n-1\n+5\nabc\n\n300\n456\n" : "123\n789\n";
    return r;
  });
  t.programs->on("ps", [engine](const ProgramCall& c) -> std::expected<ProgramResult, std::string> {
    ProgramResult r;
    r.exit_code = 0;
    // Only pid 300 resolves to another program; every other pid resolves to the app's engine path.
    r.raw_out = r.out = (c.args.back() == "300" ? std::string("/usr/sbin/httpd") : engine) + "\n";
    return r;
  });
  t.programs->on("kill", 0);
  stop_server_port_holders(t.app, "https://127.0.0.1:8443");
  std::vector<std::string> kills, ps;
  for (const auto& c : calls_of(*t.programs, "kill")) kills.push_back(c.joined());
  for (const auto& c : calls_of(*t.programs, "ps")) ps.push_back(c.args.back());
  // 300 is never signalled because it is not the engine. In the second round 789 gets no KILL
  // because it was never sent TERM.
  EXPECT_EQ(kills, (std::vector<std::string>{"kill -TERM 123", "kill -TERM 456", "kill -KILL 123"}));
  // Junk lines never reach ps. Round one checks 123, 300 and 456; round two checks 123 and 789.
  EXPECT_EQ(ps, (std::vector<std::string>{"123", "300", "456", "123", "789"}));

  // Another program on the port: nothing is stopped.
  ServiceTestApp other;
  other.programs->on("lsof", 0, "300\n");
  other.programs->on("ps", 0, "/usr/sbin/httpd\n");
  other.programs->on("kill", 0);
  // With no port in the https url, lsof is asked about 443.
  stop_server_port_holders(other.app, "https://127.0.0.1");
  // args[1] is the -iTCP argument, as in the first lsof check above.
  EXPECT_EQ(calls_of(*other.programs, "lsof")[0].args[1], "-iTCP:443");
  EXPECT_TRUE(calls_of(*other.programs, "kill").empty());
}

TEST(ServerSupervisor, EngineAgeAgainstTheServersStart) {
  using namespace std::chrono;
  // Turns fractional seconds since the epoch into a system_clock time point, so values like 1005.5
  // keep their half second.
  auto at = [](double s) { return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(s))); };
  struct Case {
    json started_at;
    double modified;
    // A whole-second value passed alongside the modification time; the first two rows differ only
    // here, 1006 giving newer and 1005 not.
    std::int64_t changed;
    // nullopt is expected where started_at is not a number, here a string and null.
    std::optional<bool> newer;
  };
  const Case cases[] = {
      {1000.5, 1005, 1006, true},  {1000.5, 1005, 1005, false}, {1000, 1005.5, 0, true},
      {-50, 6, 0, true},           {-50, 5, 0, false},          {json(std::uint64_t{1000}), 0, 1006, true},
      {1e300, 1e9, 2000000000, false}, {"1000", 2000, 2000, std::nullopt}, {nullptr, 2000, 2000, std::nullopt},
      {1000, 0, -7, false},
  };
  // dump() names the failing row by its started_at.
  for (const auto& c : cases)
    EXPECT_EQ(engine_newer_than_server(c.started_at, at(c.modified), c.changed), c.newer) << c.started_at.dump();
}

}  // namespace
}  // namespace kavelo
