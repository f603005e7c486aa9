/*
 * Keeps the app's own team server running the app's engine. server_supervisor_pass does nothing
 * without runtime.local.yaml and a config entry marked own. It probes /api/health over a client
 * pinned to that entry's fingerprint. A time-out followed by two more failed tries counts as a
 * hang, and then the launchd job is kickstarted and engine processes holding the port are
 * signalled. A server reporting another version, or the same version on an older build, is asked
 * to restart through its admin API, with a kickstart when that fails. engine_supervisor_task runs
 * one pass, then hands control and the restart result to the SupervisorHandOver in the app's
 * state.
 */
#include "src/services/supervisor.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "manifest/manifest.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/services/engine.hpp"
#include "src/services/launchd.hpp"
#include "src/base/config.hpp"
#include "src/base/pin.hpp"

namespace kavelo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The HTTP client words every error of a request whose time-out ran out this way.
bool is_time_out(const std::string& error) { return error.find("timed out after") != std::string::npos; }

// Some("2.1.22") / None, as the restart log line shows the version the server reported.
std::string debug_version(const std::optional<std::string>& version) {
  // The version is written as a JSON string, quoted and escaped, with invalid UTF-8 replaced
  // rather than thrown on.
  return version ? fmt::format("Some({})", json(*version).dump(-1, ' ', false, json::error_handler_t::replace))
                 : "None";
}

std::optional<std::string> reported_version(const http::Response& answer) {
  auto body = answer.json();
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("version");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A pid that lsof printed and that may be signalled: a whole number above 1 (never 0, -1 or init, which
// would reach a process group or every process).
bool is_signallable_pid(const std::string& pid) {
  // The ceiling of 0x7fffffff keeps the pid within a positive int, and a leading '+' is refused
  // explicitly.
  auto n = parse_unsigned(pid, 0x7fffffff);
  return n && *n > 1 && pid.front() != '+';
}

std::string run_text(const ProgramCall& call) {
  auto r = runner()->run(call);
  // A failed run and output that is not UTF-8 both become empty text, which callers read as no
  // processes or no path.
  if (!r || !is_valid_utf8(r->raw_out)) return {};
  return r->raw_out;
}

void send_signal(std::string_view signal, const std::string& pid) {
  (void)runner()->run(ProgramCall{.program = "kill", .args = {std::string(signal), pid}});
}

enum class Verdict { Keep, Restart };

// Steps 7 to 10 of the pass for a server of the app's version: is its build older than the app's engine?
Task<Verdict> build_verdict(const AppHandle& app, const http::Client& client, const std::string& health_url) {
  // Every uncertain step keeps the server: no engine, a failed second request, or a body that is
  // not JSON. Build info decides when it can, and file times decide only when build info is
  // missing or inconclusive.
  auto engine = builtin_engine_path(app);
  if (!engine) co_return Verdict::Keep;
  auto second = co_await client.send(http::Request::get(health_url));
  if (!second) co_return Verdict::Keep;
  auto health = second->json();
  if (!health) co_return Verdict::Keep;
  if (auto local = read_build_info(app)) {
    switch (compare_build_info(*local, *health)) {
      case BuildMatch::Differs: co_return Verdict::Restart;
      case BuildMatch::Same: co_return Verdict::Keep;
      case BuildMatch::Unknown: break;
    }
  }
  struct stat st{};
  if (::stat(engine->c_str(), &st) != 0) co_return Verdict::Keep;
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A missing started_at, or a body that is not an object, leaves a null value that
  // engine_newer_than_server cannot judge.
  const json started_at = health->is_object() && health->contains("started_at") ? (*health)["started_at"] : json();
  auto newer = engine_newer_than_server(started_at, modified, static_cast<std::int64_t>(st.st_ctim.tv_sec));
  // An unknown answer restarts, the same as a newer engine. Only a known older engine keeps the
  // server.
  co_return !newer || *newer ? Verdict::Restart : Verdict::Keep;
}

}  // namespace

Task<bool> server_supervisor_pass(AppHandle app) {
  std::error_code ec;
  if (!fs::exists(server_data_dir(app) / "runtime.local.yaml", ec)) co_return false;
  const AppConfig config = load_config(app);
  auto own = std::find_if(config.servers.begin(), config.servers.end(), [](const ServerEntry& e) { return e.own; });
  if (own == config.servers.end()) co_return false;
  const ServiceSettings s = service_settings();
  auto client = pinned_client(own->cert_fp, s.probe_timeout);
  if (!client) co_return false;
  const std::string health_url = own->url + "/api/health";

  auto first = co_await client->send(http::Request::get(health_url));
  if (!first) {
    // Only a time-out suggests a hung server. A refused connection or a certificate error ends the
    // pass without a restart.
    if (!is_time_out(first.error())) co_return false;
    auto patient = pinned_client(own->cert_fp, s.hang_timeout);
    if (!patient) co_return false;
    // Two more tries use the longer hang time-out. Any answer, even an error status, proves the
    // server alive and stops the restart.
    for (int i = 0; i < 2; ++i) {
      auto answer = co_await patient->send(http::Request::get(health_url));
      if (answer) co_return false;
    }
    klog("server holds its port but does not answer — restarting the server");
    // The kickstart and the signals run off the async thread because stop_server_port_holders
    // sleeps for the grace time.
    co_await run_blocking(app.runtime(), [&] {
      kickstart_server_service();
      stop_server_port_holders(app, own->url);
      return 0;
    });
    co_return true;
  }

  const auto version = reported_version(*first);
  // Only a server of the app's version is examined further. A different or missing version goes
  // straight to a restart.
  if (version == manifest::kVersion) {
    const Verdict verdict = co_await build_verdict(app, *client, health_url);
    if (verdict == Verdict::Keep) co_return false;
  }

  klog("server runs {}, app is {} — restarting the server", debug_version(version), manifest::kVersion);
  // Built outside the co_await: g++ 12 miscompiles a braced temporary inside one.
  http::Request request{"POST", own->url + "/api/admin/engine/restart", {}, {}};
  auto restart = co_await client->send(std::move(request));
  // A failed or non-ok restart request falls back to kickstarting the launchd job. Either way the
  // pass reports a restart.
  if (!restart || !restart->ok()) co_await run_blocking(app.runtime(), [] {
    kickstart_server_service();
    return 0;
  });
  co_return true;
}

fs::path server_data_dir(const AppHandle& app) { return service_data_dir(app, "server-data"); }

Task<void> engine_supervisor_task(AppHandle app) {
  const bool restarted = co_await server_supervisor_pass(app);
  auto hand_over = app.state<SupervisorHandOver>();
  // With no hand-over in the app state, or an empty next, the task ends after the pass.
  if (!hand_over || !hand_over->next) co_return;
  Task<void> next = hand_over->next(app, restarted);
  co_await std::move(next);
}

// The per-user job is tried first, and the system job only when that kickstart fails or cannot
// run. The -k flag kills a running instance before starting it.
void kickstart_server_service() {
  const std::string uid = service_user_id();
  auto user = runner()->run(ProgramCall{.program = "launchctl",
                                        .args = {"kickstart", "-k", fmt::format("gui/{}/{}", uid, kServerServiceLabel)}});
  if (user && user->success()) return;
  (void)runner()->run(
      ProgramCall{.program = "launchctl", .args = {"kickstart", "-k", fmt::format("system/{}", kServerServiceLabel)}});
}

void stop_server_port_holders(const AppHandle& app, const std::string& server_url) {
  auto engine = builtin_engine_path(app);
  if (!engine) return;
  auto url = parse_url(server_url);
  if (!url) return;
  std::uint16_t port = url->has_port()                  ? url->port_number()
                       : iequals(url->scheme(), "https") ? 443
                       : iequals(url->scheme(), "http")  ? 80
                                                         : 0;
  if (port == 0) return;
  const auto first = engine_pids_listening(port, *engine);
  if (first.empty()) return;
  // Every listener first gets TERM. After the grace time, KILL goes only to pids that are still
  // listening and were in the first list, so an engine started meanwhile under a new pid is left
  // alone.
  for (const auto& pid : first) send_signal("-TERM", pid);
  std::this_thread::sleep_for(service_settings().term_grace);
  for (const auto& pid : engine_pids_listening(port, *engine))
    if (std::find(first.begin(), first.end(), pid) != first.end()) send_signal("-KILL", pid);
}

std::vector<std::string> engine_pids_listening(std::uint16_t port, const fs::path& engine) {
  std::istringstream lines(run_text(
      ProgramCall{.program = "lsof", .args = {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"}}));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    std::string pid = trim(line);
    if (pid.empty() || !is_signallable_pid(pid)) continue;
    // Only listeners whose command path equals the app's engine path exactly are kept, so other
    // programs on the port are never signalled.
    if (fs::path(process_command_path(pid)) == engine) out.push_back(pid);
  }
  return out;
}

std::string process_command_path(const std::string& pid) {
  return trim(run_text(ProgramCall{.program = "ps", .args = {"-o", "comm=", "-p", pid}}));
}

std::optional<bool> engine_newer_than_server(const json& started_at, std::chrono::system_clock::time_point modified,
                                             std::int64_t status_changed_seconds) {
  if (!started_at.is_number()) return std::nullopt;
  // Seconds as a double: fractions count, and a start time too large for the clock's type cannot overflow.
  const double start = std::max(started_at.get<double>(), 0.0);
  const double mtime = std::chrono::duration<double>(modified.time_since_epoch()).count();
  const double ctime = static_cast<double>(std::max<std::int64_t>(status_changed_seconds, 0));
  // The later of mtime and ctime must pass the start by more than 5 seconds. Example: start 1000,
  // mtime 1004.9, ctime 1003 gives false; mtime 1006 gives true.
  return std::max(mtime, ctime) > start + 5.0;
}

}  // namespace kavelo
