// A stand-in for the local engine program, for tests.
//
// Desktop run (no arguments): serves HTTP on 127.0.0.1 at KAVELO_PORT (default 8765; 0 lets the system choose)
// and writes a line with the environment it was given to standard output and one to standard error, so a test
// can check both the environment and where the output went; then "fake engine listening on 127.0.0.1:<port>"
// with the port it got. When SIGTERM ends it, it says so on standard error first, so a test can tell that
// signal from a SIGKILL. Service run: the same with KAVELO_AUTH_MODE "hub" (HTTPS when the script gives it a
// certificate, below).
//
// What it answers is scripted by the JSON file "fake-engine.json" in the data folder (KAVELO_DATA), read
// afresh for every request so a test can change the answers while the engine runs:
//
//   {
//     "health": <answer>,                      // GET /api/health; default: the health object below
//     "routes": {"POST /api/network/pair/start": <answer>, ...},   // by method and path without query
//     "hub_init": {"cert_fp": "..."} | {"error": "..."} | {"exit_code": 3}
//   }
//   <answer> = {"status": 200, "json": <value>} or {"status": 404, "text": "...", "content_type": "..."}
//              or {"hex": "636166e9"} (a body of any bytes),
//              optional "delay_ms" (before the answer), "stall": true (never answers), "merge": {...}
//              (health only: members laid over the default object);
//              or {"status": 200, "content_type": "text/event-stream", "chunks": ["data: ...\n\n", ...]}, a body
//              sent piece by piece (chunked), where a piece {"await": "<name>"} holds the rest back until the file
//              "<name>" appears in the data folder, so a test sees the client between two pieces;
//              or {"sequence": [<answer>, ...]} (routes only): the n-th request to the route gets the n-th
//              answer, and the last one answers every request after it.
//
// The embedded pages fetch from it across origins: a request from the app's page scheme ("kavelo-app://localhost")
// gets that origin back in Access-Control-Allow-Origin, and its preflight (OPTIONS) is answered for GET, POST,
// PUT, PATCH and DELETE with a Content-Type header. Other origins get no CORS headers.
//
// The default health object: status "ok", engine "kavelo", version "2.1.23", frozen true, pid (its own),
// sse_clients 0, started_at (its start), and commit and built_at from "_internal/build_info.json" beside
// the program when that file has them. Every request is appended to "fake-engine-requests.jsonl" in the
// data folder as {"method", "target", "body", "content_type"}.
//
// GET /api/network/discover answers {"nodes": []} unless scripted.
//
// GET / serves the engine's page. Shown in a window of the app, it asks the shell through the page bridge for
// `engine_url` (which the engine's pages may call) and `host_info` (which they may not), and posts what it saw
// to POST /report: {"bridge": <type of the bridge object>, "engine_url": {"ok": ...} | {"error": ...},
// "host_info": {...}, "desktop": <window.__KAVELO_DESKTOP__>}; the report is read from the recorded requests.
//
// "--hub-init" with "--data", "--name", "--port", "--scope", "--tls" (and optionally "--cert", "--key"):
// records its arguments in "fake-engine-hub-init.json", writes "runtime.local.yaml" into the data folder
// and prints a few lines of chatter, then, as its last line, one JSON object with `cert_fp` (or `error`).
// "hub_init" in the script also takes {"no_fingerprint": true} (a last line without `cert_fp`) and
// {"garbage": true} (no JSON at all, and a last line on standard error saying what broke).
//
// Service run over HTTPS: with KAVELO_AUTH_MODE "hub" and "tls": {"cert": <PEM file>, "key": <PEM file>} in
// the script (read at start), it serves HTTPS with that certificate. In that run POST
// /api/admin/engine/restart answers 204 and PUT /api/v1/network/policy answers {"gate":"closed"} unless
// routes say otherwise. For any run, "sequence": {"GET /api/health": [<answer with "times": N>, ...]} gives the
// first requests of a route their answers in order (each N times) before the usual one.
//
// With KAVELO_FAKE_ENGINE_DETACH set it starts a session of its own, like an engine left over from an
// earlier run of the app. On Linux it ends when the process that started it ends.
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

constexpr const char* kPage = R"html(<!doctype html>
<html lang="nl"><head><meta charset="utf-8"><title>Kavelo engine</title>
<style>body{font:16px system-ui;background:#13110E;color:#FBF8F2;display:grid;place-items:center;height:100vh;margin:0}
pre{max-width:90vw;white-space:pre-wrap}</style></head>
<body><main id="kavelo-engine"><h1>Kavelo engine</h1><pre id="seen">…</pre></main>
<script>
(async () => {
  const bridge = window.__KAVELO_BRIDGE__;
  const seen = { bridge: typeof bridge };
  for (const command of ['engine_url', 'host_info']) {
    try { seen[command] = { ok: await bridge.core.invoke(command, {}) }; }
    catch (e) { seen[command] = { error: e instanceof Error ? String(e) : e }; }
  }
  seen.desktop = window.__KAVELO_DESKTOP__ || null;
  document.getElementById('seen').textContent = JSON.stringify(seen, null, 2);
  await fetch('/report', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(seen),
  });
})();
</script></body></html>
)html";

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

json read_json_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return json();
  std::ostringstream text;
  text << in.rdbuf();
  json v = json::parse(text.str(), nullptr, false);
  return v.is_discarded() ? json() : v;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Engine {
  fs::path data;
  fs::path program_dir;
  long long started_at = 0;
  bool hub = false;
  std::mutex log_mutex;
  std::mutex sequence_mutex;
  std::map<std::string, int> served;  // requests so far, by method and path
  std::mutex count_mutex;
  std::map<std::string, std::size_t> route_count;  // requests so far, by route

  json script() const { return data.empty() ? json::object() : read_json_file(data / "fake-engine.json"); }

  json default_health() const {
    json h = {{"status", "ok"},   {"engine", "kavelo"}, {"version", "2.1.23"},          {"frozen", true},
              {"pid", ::getpid()}, {"sse_clients", 0},   {"started_at", started_at}};
    json build = read_json_file(program_dir / "_internal" / "build_info.json");
    if (build.is_object())
      for (const char* key : {"commit", "built_at"})
        if (build.contains(key)) h[key] = build[key];
    return h;
  }

  void record(const bhttp::request<bhttp::string_body>& req) {
    if (data.empty()) return;
    json line = {{"method", std::string(req.method_string())},
                 {"target", std::string(req.target())},
                 {"body", req.body()},
                 {"content_type", std::string(req[bhttp::field::content_type])}};
    std::lock_guard lock(log_mutex);
    std::ofstream out(data / "fake-engine-requests.jsonl", std::ios::app);
    out << line.dump() << "\n";
  }

  // The answer of the route's sequence for its n-th request, if the sequence reaches that far.
  std::optional<json> from_sequence(const json& s, const std::string& key) {
    int n;
    {
      std::lock_guard lock(sequence_mutex);
      n = served[key]++;
    }
    if (!s.is_object() || !s.contains("sequence") || !s["sequence"].is_object() || !s["sequence"].contains(key))
      return std::nullopt;
    for (const json& step : s["sequence"][key]) {
      n -= step.value("times", 1);
      if (n < 0) return step;
    }
    return std::nullopt;
  }

  // The scripted answer for this request, with the defaults filled in.
  json answer_for(const bhttp::request<bhttp::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string key = std::string(req.method_string()) + " " + path;
    json s = script();
    if (auto step = from_sequence(s, key)) return *step;
    if (s.is_object() && s.contains("routes") && s["routes"].is_object() && s["routes"].contains(key)) {
      const json& a = s["routes"][key];
      if (!a.contains("sequence") || !a["sequence"].is_array() || a["sequence"].empty()) return a;
      std::lock_guard lock(count_mutex);
      const std::size_t n = route_count[key]++;
      return a["sequence"][std::min(n, a["sequence"].size() - 1)];
    }
    if (hub && key == "POST /api/admin/engine/restart") return {{"status", 204}, {"text", ""}};
    if (hub && key == "PUT /api/v1/network/policy") return {{"status", 200}, {"json", {{"gate", "closed"}}}};
    if (path == "/api/health") {
      json a = s.is_object() && s.contains("health") ? s["health"] : json::object();
      if (!a.contains("json") && !a.contains("text") && !a.contains("hex")) {
        json h = default_health();
        if (a.contains("merge") && a["merge"].is_object()) h.update(a["merge"]);
        a["json"] = h;
      }
      return a;
    }
    if (req.method() == bhttp::verb::get && (path == "/" || path == "/index.html"))
      return {{"status", 200}, {"text", kPage}, {"content_type", "text/html; charset=utf-8"}};
    if (req.method() == bhttp::verb::post && path == "/report") return {{"status", 200}, {"json", json::object()}};
    // The network discovery sees no other node unless a test scripts one.
    if (req.method() == bhttp::verb::get && path == "/api/network/discover")
      return {{"status", 200}, {"json", {{"nodes", json::array()}}}};
    return {{"status", 404}, {"text", "Not Found"}, {"content_type", "text/plain"}};
  }

  // The app's embedded pages are the only other origin let in.
  static std::optional<std::string> allowed_origin(const bhttp::request<bhttp::string_body>& req) {
    std::string origin(req[bhttp::field::origin]);
    if (origin == "kavelo-app://localhost") return origin;
    return std::nullopt;
  }

  // Sends the scripted pieces one by one as chunks; an {"await": name} piece waits for that file first.
  template <class Stream>
  void stream(Stream& socket, const bhttp::request<bhttp::string_body>& req, const json& a) {
    bhttp::response<bhttp::empty_body> head;
    head.version(req.version());
    head.result(static_cast<unsigned>(a.value("status", 200)));
    head.set(bhttp::field::content_type, a.value("content_type", "text/event-stream"));
    if (auto origin = allowed_origin(req)) head.set(bhttp::field::access_control_allow_origin, *origin);
    head.keep_alive(false);
    head.chunked(true);
    beast::error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr(head);
    bhttp::write_header(socket, sr, ec);
    for (const json& piece : a["chunks"]) {
      if (ec) return;
      if (piece.is_object() && piece.contains("await")) {
        const fs::path flag = data / piece["await"].get<std::string>();
        while (!fs::exists(flag)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const std::string text = piece.get<std::string>();
      asio::write(socket, bhttp::make_chunk(asio::buffer(text)), ec);
    }
    if (!ec) asio::write(socket, bhttp::make_chunk_last(), ec);
    beast::get_lowest_layer(socket).shutdown(tcp::socket::shutdown_send, ec);
  }

  template <class Stream>
  void serve(Stream& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      beast::error_code ec;
      bhttp::read(socket, buffer, req, ec);
      if (ec) return;
      record(req);
      if (req.method() == bhttp::verb::options && req.count(bhttp::field::access_control_request_method)) {
        bhttp::response<bhttp::string_body> pre{bhttp::status::no_content, req.version()};
        if (auto origin = allowed_origin(req)) {
          pre.set(bhttp::field::access_control_allow_origin, *origin);
          pre.set(bhttp::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
          pre.set(bhttp::field::access_control_allow_headers, "Content-Type");
        }
        pre.keep_alive(req.keep_alive());
        pre.prepare_payload();
        bhttp::write(socket, pre, ec);
        if (ec || !pre.keep_alive()) return;
        continue;
      }
      json a = answer_for(req);
      if (a.contains("chunks")) return stream(socket, req, a);
      if (a.value("stall", false)) {
        // Hold the connection open without a word until the client leaves.
        char byte;
        while (socket.read_some(asio::buffer(&byte, 1), ec), !ec) {
        }
        return;
      }
      if (int delay = a.value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(a.value("status", 200)));
      if (auto origin = allowed_origin(req)) res.set(bhttp::field::access_control_allow_origin, *origin);
      if (a.contains("text") || a.contains("hex")) {
        res.set(bhttp::field::content_type, a.value("content_type", "text/plain"));
        res.body() = a.contains("hex") ? from_hex(a["hex"].get<std::string>()) : a["text"].get<std::string>();
      } else {
        res.set(bhttp::field::content_type, "application/json");
        res.body() = a.value("json", json()).dump();
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }
};

std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

int hub_init(const std::vector<std::string>& args) {
  for (const char* required : {"--data", "--name", "--port", "--scope", "--tls"}) {
    if (!option(args, required)) {
      std::cout << json{{"error", std::string("missing ") + required}}.dump() << std::endl;
      return 2;
    }
  }
  fs::path data = *option(args, "--data");
  std::error_code ec;
  fs::create_directories(data, ec);
  write_text(data / "fake-engine-hub-init.json", json(args).dump());
  json s = read_json_file(data / "fake-engine.json");
  json init = s.is_object() && s.contains("hub_init") ? s["hub_init"] : json::object();
  std::cout << "initialising server data in " << data.string() << std::endl;
  std::cout << "server name: " << *option(args, "--name") << std::endl;
  if (init.contains("error")) {
    std::cout << json{{"error", init["error"]}}.dump() << std::endl;
    return init.value("exit_code", 1);
  }
  if (init.value("garbage", false)) {
    std::cout << "certificate store busy, giving up" << std::endl;
    std::cerr << "traceback follows\nfake engine: the certificate store is locked" << std::endl;
    return init.value("exit_code", 3);
  }
  write_text(data / "runtime.local.yaml", "name: " + *option(args, "--name") + "\nport: " + *option(args, "--port") +
                                              "\nscope: " + *option(args, "--scope") + "\ntls: " +
                                              *option(args, "--tls") + "\n");
  if (init.value("no_fingerprint", false)) {
    std::cout << json{{"ok", true}}.dump() << std::endl;
    return init.value("exit_code", 0);
  }
  std::string fp = init.value("cert_fp", std::string(64, 'a'));
  std::cout << json{{"cert_fp", fp}}.dump() << std::endl;
  return init.value("exit_code", 0);
}

// A plain write and a re-raise: all a signal handler may do.
void say_sigterm(int) {
  constexpr char line[] = "fake engine ended by SIGTERM\n";
  (void)!::write(STDERR_FILENO, line, sizeof line - 1);
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGTERM, say_sigterm);
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--hub-init") return hub_init(args);
  if (!env_or("KAVELO_FAKE_ENGINE_DETACH").empty()) ::setsid();

  Engine engine;
  engine.data = env_or("KAVELO_DATA");
  engine.program_dir = fs::path(argv[0]).parent_path();
  engine.hub = env_or("KAVELO_AUTH_MODE") == "hub";
  engine.started_at = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int port = std::atoi(env_or("KAVELO_PORT", "8765").c_str());

  std::cout << "fake engine env KAVELO_PORT=" << env_or("KAVELO_PORT", "<unset>")
            << " KAVELO_DATA=" << env_or("KAVELO_DATA", "<unset>")
            << " KAVELO_AUTH_MODE=" << env_or("KAVELO_AUTH_MODE", "<unset>")
            << " KAVELO_NODE_NAME=" << env_or("KAVELO_NODE_NAME", "<unset>")
            << " PYTHONUNBUFFERED=" << env_or("PYTHONUNBUFFERED", "<unset>") << std::endl;
  std::cerr << "fake engine pid " << ::getpid() << " on standard error" << std::endl;

  try {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
    acceptor.listen();
    std::cout << "fake engine listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    std::shared_ptr<asio::ssl::context> tls;
    json s = engine.script();
    if (engine.hub && s.is_object() && s.contains("tls")) {
      tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(s["tls"].value("cert", ""));
      tls->use_private_key_file(s["tls"].value("key", ""), asio::ssl::context::pem);
    }
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread([&engine, tls, s = std::move(socket)]() mutable {
        if (!tls) {
          engine.serve(s);
          return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
        beast::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) engine.serve(stream);
      }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "fake engine: " << e.what() << std::endl;
    return 1;
  }
}
