// A team server for the end-to-end test, as a program: HTTPS on 127.0.0.1 with a self-signed certificate
// made at start, serving until it is killed.
//
//   fake-team-server <request log>
//
// Prints one line, "fake team server <base address> <certificate fingerprint>". GET "/" serves a page that,
// shown in a window of the app, asks the shell through the page bridge for `engine_url` and `team_status`
// and posts what it saw to POST "/report". "/api/health" answers as a healthy server. Every request to
// these three is appended to the request log as one JSON line {"method", "target", "authorization",
// "client", "body"}, "authorization" and "client" being null when the request had no such header.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "support/fake_team_server.hpp"

namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html lang="nl"><head><meta charset="utf-8"><title>Kavelo team</title>
<style>body{font:16px system-ui;background:#FBF8F2;color:#13110E;display:grid;place-items:center;height:100vh;margin:0}
pre{max-width:90vw;white-space:pre-wrap}</style></head>
<body><main id="kavelo-team"><h1>Kavelo team server</h1><pre id="seen">…</pre></main>
<script>
(async () => {
  const bridge = window.__KAVELO_BRIDGE__;
  const seen = { bridge: typeof bridge };
  for (const command of ['engine_url', 'team_status']) {
    try { seen[command] = { ok: await bridge.core.invoke(command, {}) }; }
    catch (e) { seen[command] = { error: e instanceof Error ? String(e) : e }; }
  }
  document.getElementById('seen').textContent = JSON.stringify(seen, null, 2);
  await fetch('/report', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(seen),
  });
})();
</script></body></html>
)html";

}  // namespace

int main(int argc, char** argv) {
  using namespace kavelo::testing;
  if (argc != 2) {
    std::cerr << "usage: fake-team-server <request log>\n";
    return 2;
  }
  auto log = std::make_shared<std::ofstream>(argv[1], std::ios::app);
  auto m = std::make_shared<std::mutex>();
  FakeTeamServer server;
  auto logged = [log, m](Reply reply) {
    return [log, m, reply](const ServedRequest& r) {
      auto text = [](std::optional<std::string> v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
      nlohmann::json line = {{"method", r.method},
                             {"target", r.target},
                             {"authorization", text(r.header("authorization"))},
                             {"client", text(r.header("x-kavelo-client"))},
                             {"body", r.body}};
      std::lock_guard lock(*m);
      *log << line.dump() << "\n" << std::flush;
      return reply;
    };
  };
  server.route("GET", "/", logged(Reply::text(200, kPage, "text/html; charset=utf-8")));
  server.route("POST", "/report", logged(Reply::json(200, nlohmann::json::object())));
  server.route("GET", "/api/health", logged(Reply::json(200, {{"status", "ok"}, {"engine", "kavelo"}})));
  std::cout << "fake team server " << server.base_url() << " " << server.fingerprint() << std::endl;
  sigset_t wait_for;
  sigemptyset(&wait_for);
  sigaddset(&wait_for, SIGTERM);
  sigaddset(&wait_for, SIGINT);
  sigprocmask(SIG_BLOCK, &wait_for, nullptr);
  int signal_number = 0;
  sigwait(&wait_for, &signal_number);
  return 0;
}
