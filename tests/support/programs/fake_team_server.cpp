// A team server for the end-to-end test, as a program: HTTPS on 127.0.0.1 with a self-signed certificate
// made at start, serving until it is killed.
//
//   fake-team-server <request log> [<invitation code> <member key>]
//   fake-team-server --hostile <folder> <page file> <phase>...
//
// Prints one line, "fake team server <base address> <certificate fingerprint>". GET "/" serves a page that,
// shown in a window of the app, asks the shell through the page bridge for `engine_url` and `team_status`
// and posts what it saw to POST "/report". "/api/health" answers as a healthy server, "/api/auth/mode" as a
// server in server mode. With an invitation code, POST "/api/hub/invites/redeem" with that code makes the
// device a member under the member key and answers the grant (server "Team Een", role "member", device
// "dev-joined"); any other code gets 400 "invalid_code". The Installer's assistant calls are answered for it:
// GET "/api/v1/workers/assistant" offers the agent {"id": "srv-wimke", "name": "Wimke", "kavelo": true} and
// PATCH "/api/v1/agents/<id>/worker" answers {"ok": true}; they come from the app's own page origin through
// the local proxy, which does not pass that origin on, so their answers and the preflights ("OPTIONS" on any
// "/api/" path) allow any origin. GET "/api/big-head" answers with a 70 KiB header; GET "/api/never" is
// never answered. Every request to these routes is appended to the
// request log as one JSON line {"method", "target", "authorization", "client", "body"}, "authorization" and
// "client" being null when the request had no such header.
//
// With --hostile the server attacks the app whose window shows it: "/" serves the page file, and the line it
// prints ends with a third address, a second server whose every answer holds a 70 KiB header (with
// {"auth_mode": "hub"} as body, so that only the header stands between it and a passed probe). The request
// log is <folder>/requests.jsonl, and these routes are added (logged too):
//   GET  /hostile/plan         {"phases": [the phases], "probe": the second address}, the phases only the
//                              first time: a later load of the page (after a switch or a restart) does nothing
//   POST /report/<phase>       {}: the page's report, read from the log
//   GET  /hostile/gate/<name>  {"open": whether the file <folder>/<name>.go exists}, so that the page can
//                              wait until the test has measured the app
//   GET  /hostile/never-seen   {"seen": how many requests to "/api/never" have reached the server}, so that
//                              the page gives a request up only once the server holds it
//   GET  /hostile/cookie/<name>  {}, with "Set-Cookie: <name>_secret=server-<name>; Path=/", as a server sets
//                              its own session cookie
//   GET  /api/hub/huge         a JSON body of 64 MiB, its length announced; with the query "chunked", in
//                              chunked transfer encoding without a length
//   POST /api/hub/invites      {"code": "hostile-own"}, as the server on this computer gives an invitation;
//                              its redemption makes the device a member (key "hostile-own-key", role "admin")
//   POST /api/...              {} for any other POST, and GET /api/hub/... likewise
// The plan also names the server itself: "self", {"url", "fp"}.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "support/fake_team_server.hpp"
#include "until_terminated.hpp"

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

using namespace kavelo::testing;

// The routes of --hostile, each answer given to `logged` first.
void serve_hostile(FakeTeamServer& server, FakeTeamServer& probe, const std::function<Handler(Handler)>& logged,
                   const std::filesystem::path& folder, std::vector<std::string> phases) {
  const std::string big(70 * 1024, 'k');
  const std::string mode = nlohmann::json{{"auth_mode", "hub"}}.dump();
  Reply held_header;
  held_header.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Hostile: " + big +
                    "\r\nContent-Length: " + std::to_string(mode.size()) + "\r\n\r\n" + mode;
  probe.route("GET", "/api/auth/mode", held_header);

  auto planned = std::make_shared<std::atomic<bool>>(false);
  const nlohmann::json self = {{"url", server.base_url()}, {"fp", server.fingerprint()}};
  server.route("GET", "/hostile/plan", logged([planned, phases, url = probe.base_url(), self](const ServedRequest&) {
    const bool first = !planned->exchange(true);
    return Reply::json(
        200, {{"phases", first ? nlohmann::json(phases) : nlohmann::json::array()}, {"probe", url}, {"self", self}});
  }));
  // As this computer's own server would: an admin invitation for whoever asks, and the membership it
  // redeems to; every other request of the app's own (the engine's address, a restart, the copy of the
  // local data, a page's hub_fetch) answered {} and logged.
  server.route("POST", "/api/hub/invites", logged([](const ServedRequest&) {
    return Reply::json(200, {{"code", "hostile-own"}});
  }));
  server.route("POST", "/api/hub/invites/redeem", logged([&server](const ServedRequest&) {
    const FakeTeamServer::Grant grant{.key = "hostile-own-key", .server_name = "Team A", .role = "admin",
                                      .device_id = "dev-own"};
    server.add_member(grant.key, grant.device_id);
    return Reply::json(200, grant.answer());
  }));
  server.route_prefix("POST", "/api/", logged([](const ServedRequest&) { return Reply::json(200, nlohmann::json::object()); }));
  server.route_prefix("GET", "/api/hub/", logged([](const ServedRequest&) { return Reply::json(200, nlohmann::json::object()); }));
  server.route_prefix("POST", "/report/", logged([](const ServedRequest&) {
    return Reply::json(200, nlohmann::json::object());
  }));
  server.route_prefix("GET", "/hostile/gate/", logged([folder](const ServedRequest& r) {
    const auto name = r.path.substr(std::string_view("/hostile/gate/").size());
    return Reply::json(200, {{"open", std::filesystem::exists(folder / (name + ".go"))}});
  }));

  server.route_prefix("GET", "/hostile/cookie/", logged([](const ServedRequest& r) {
    const auto name = r.path.substr(std::string_view("/hostile/cookie/").size());
    Reply reply = Reply::json(200, nlohmann::json::object());
    reply.headers.emplace_back("Set-Cookie", name + "_secret=server-" + name + "; Path=/");
    return reply;
  }));

  // {"pad":"xxx…"}, 64 MiB in all, in 1024 pieces of 64 KiB.
  constexpr std::size_t pieces = 1024, piece_size = 64 * 1024;
  auto piece = [](std::size_t i) {
    std::string text(piece_size, 'x');
    if (i == 0) text.replace(0, 8, R"({"pad":")");
    if (i + 1 == pieces) text.replace(piece_size - 2, 2, R"("})");
    return text;
  };
  Reply sized;
  sized.headers.emplace_back("Content-Type", "application/json");
  for (std::size_t i = 0; i < pieces; ++i) sized.pieces.push_back(piece(i));
  server.route("GET", "/api/hub/huge", logged([sized, piece](const ServedRequest& r) {
    if (!r.target.ends_with("?chunked")) return sized;
    Reply chunked;
    chunked.headers = sized.headers;
    chunked.produce = [piece, next = std::size_t{0}]() mutable -> std::optional<std::string> {
      if (next == pieces) return std::nullopt;
      return piece(next++);
    };
    return chunked;
  }));
}

}  // namespace

int main(int argc, char** argv) {
  const bool hostile = argc >= 4 && std::string_view(argv[1]) == "--hostile";
  if (!hostile && argc != 2 && argc != 4) {
    std::cerr << "usage: fake-team-server <request log> [<invitation code> <member key>]\n"
                 "       fake-team-server --hostile <folder> <page file> <phase>...\n";
    return 2;
  }
  const std::filesystem::path folder = hostile ? argv[2] : "";
  auto log = std::make_shared<std::ofstream>(hostile ? folder / "requests.jsonl" : argv[1], std::ios::app);
  auto m = std::make_shared<std::mutex>();
  FakeTeamServer server;
  auto logged_by = [log, m](Handler answer) -> Handler {
    return [log, m, answer](const ServedRequest& r) {
      auto text = [](std::optional<std::string> v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
      nlohmann::json line = {{"method", r.method},
                             {"target", r.target},
                             {"authorization", text(r.header("authorization"))},
                             {"client", text(r.header("x-kavelo-client"))},
                             {"body", r.body}};
      std::lock_guard lock(*m);
      *log << line.dump() << "\n" << std::flush;
      return answer(r);
    };
  };
  auto logged = [logged_by](Reply reply) { return logged_by([reply](const ServedRequest&) { return reply; }); };
  std::string page = kPage;
  if (hostile) {
    std::ostringstream text;
    text << std::ifstream(argv[3]).rdbuf();
    page = text.str();
  }
  server.route("GET", "/", logged(Reply::text(200, page, "text/html; charset=utf-8")));
  server.route("POST", "/report", logged(Reply::json(200, nlohmann::json::object())));
  server.route("GET", "/api/health", logged(Reply::json(200, {{"status", "ok"}, {"engine", "kavelo"}})));
  server.route("GET", "/api/auth/mode", logged(Reply::json(200, {{"auth_mode", "hub"}})));
  auto any_origin = [](Reply reply) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return reply;
  };
  server.route_prefix("OPTIONS", "/api/", [any_origin](const ServedRequest&) {
    Reply reply = any_origin(Reply::text(204, ""));
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    reply.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    return reply;
  });
  const nlohmann::json assistant = {{"id", "srv-wimke"}, {"name", "Wimke"}, {"kavelo", true}};
  server.route("GET", "/api/v1/workers/assistant",
               logged(any_origin(Reply::json(200, {{"agent", assistant}, {"created", false}}))));
  server.route_prefix("PATCH", "/api/v1/agents/", logged(any_origin(Reply::json(200, {{"ok", true}}))));
  // For the proxy's bounds: an answer whose head carries a 70 KiB header, and a request never answered.
  server.route("GET", "/api/big-head", logged(Reply::long_header(70 * 1024)));
  Reply never;
  never.silent = true;
  auto never_seen = std::make_shared<std::atomic<long>>(0);
  server.route("GET", "/api/never", logged_by([never, never_seen](const ServedRequest&) {
    ++*never_seen;
    return never;
  }));
  if (hostile)
    server.route("GET", "/hostile/never-seen", [never_seen](const ServedRequest&) {
      return Reply::json(200, {{"seen", never_seen->load()}});
    });
  if (!hostile && argc == 4) {
    FakeTeamServer::Grant grant{.key = argv[3], .device_id = "dev-joined"};
    server.route("POST", "/api/hub/invites/redeem",
                 logged_by([&server, code = std::string(argv[2]), grant](const ServedRequest& r) {
                   auto body = nlohmann::json::parse(r.body, nullptr, false);
                   if (!body.is_object() || !body.contains("code") || body["code"] != code)
                     return Reply::json(400, {{"error", {{"type", "invalid_code"}}}});
                   server.add_member(grant.key, grant.device_id);
                   return Reply::json(200, grant.answer());
                 }));
  }
  std::optional<FakeTeamServer> probe;
  if (hostile)
    serve_hostile(server, probe.emplace(), logged_by, folder, std::vector<std::string>(argv + 4, argv + argc));
  std::cout << "fake team server " << server.base_url() << " " << server.fingerprint();
  if (probe) std::cout << " " << probe->base_url();
  std::cout << std::endl;
  wait_until_terminated();
  return 0;
}
