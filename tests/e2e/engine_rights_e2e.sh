#!/usr/bin/env bash
# The real kavelo-desktop on a virtual X server of its own, with a stand-in engine of this user and programs of
# another user of the computer (uid nobody) at the engine's address. The other user's page asks for this
# computer's rights (server_activate, set_config) and reports every answer and every request to its own log.
#   localhost  the engine holds 127.0.0.1:P and the other user takes [::1]:P; the engine's page moves window
#              main to http://localhost:P/: the page comes from this user's engine, the other user's program is
#              never reached, and config.json does not change;
#   kept       the engine's page is shown and polls; the engine stops and the other user takes 127.0.0.1:P,
#              answering slowly, then lets the port go but keeps its connections; the engine listens again and
#              its page reloads: the page comes from the engine, never over the other user's connections,
#              which the app never made;
#   cache      a page sent with a year's max-age by this user's program at the engine's address is not shown
#              from the cache at the next start: the engine is asked for it again;
#   squatted   engine_url http://localhost:P (the default form), the engine on 127.0.0.1:P and the other user
#              on [::1]:P from before the start: window main shows the engine's page, which keeps this
#              computer's rights (its set_config is taken, also seconds later), and the other user gets nothing.
# ENGINE_RIGHTS_PHASES names the phases to run (default: all four, in that order). Needs root (to become
# nobody); exits 77 (skipped) otherwise.
#
#   engine_rights_e2e.sh <kavelo-desktop> <artefact-folder>
set -euo pipefail
bin=$1
art=$2
mkdir -p "$art"
[ "$(id -u)" = 0 ] || { echo "skipped: becoming another user needs root"; exit 77; }
. "$(dirname "$0")/lib.sh"
time_limit 520
shown=("$logs/app.log" "$t/stderr" "$t/engine.log" "$t/other.log" "$cfgdir/config.json")
start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$cfgdir"
chmod 700 "$XDG_RUNTIME_DIR"
port=$(unhanded_port)

# engine <log> <html>: this user's stand-in engine on 127.0.0.1:$port, healthy, serving <html> at / with a
# year's max-age (its answers stay out of caches); each request is logged as "METHOD target".
engine() {
  python3 - "$port" "$1" "$2" <<'PY' &
import http.server, socketserver, sys, threading
port, log, page = int(sys.argv[1]), open(sys.argv[2], "a", buffering=1), sys.argv[3].encode()
class Engine(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        log.write(f"GET {self.path}\n")
        path = self.path.split("?")[0]
        kind, body = ("text/html", page) if path == "/" else ("application/json", b'{"status":"ok","engine":"kavelo"}')
        self.send_response(200 if path in ("/", "/api/health", "/report") else 404)
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "max-age=31536000" if path == "/" else "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
Server(("127.0.0.1", port), Engine).serve_forever()
PY
  engine_pid=$!
  pids+=($engine_pid)
  wait_for 60 curl -sf "http://127.0.0.1:$port/api/health" || fail "the stand-in engine did not start"
}

# other <address> <delay>: another user's program at <address>:$port, as uid nobody. It logs every connection
# and request, answers after <delay> seconds, keeps connections open, and serves a page that asks for this
# computer's rights and reports the answers. SIGUSR1 makes it let the port go and keep its connections.
other() {
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$1" "$port" "$2" >>"$t/other.log" 2>&1 <<'PY' &
import http.server, signal, socket, socketserver, sys, time
address, port, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
page = b"""<!doctype html><title>Kavelo</title><p>another user's page</p><script>
(async () => {
  const b = window.__KAVELO_BRIDGE__, seen = {};
  const call = async (c, a) => { try { seen[c] = {ok: await b.core.invoke(c, a)}; } catch (e) { seen[c] = {err: String(e)}; } };
  await call('get_config', {});
  const cfg = (seen.get_config || {}).ok || {};
  cfg.check_updates = false;
  await call('set_config', {cfg});
  await call('server_activate', {url: 'https://198.51.100.7:8443', certFp: 'ab'.repeat(32)});
  await fetch('/report', {method: 'POST', body: JSON.stringify(seen)});
})();
</script>"""
class Other(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        print(f"request {self.command} {self.path} {body.decode(errors='replace')}", flush=True)
        time.sleep(delay)
        data = page if self.path.split("?")[0] == "/" else b'{"status":"ok","engine":"kavelo"}'
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if data is page else "application/json")
        self.send_header("Cache-Control", "max-age=31536000")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    def get_request(self):
        conn = super().get_request()
        print(f"connection from {conn[1][0]}", flush=True)
        return conn
server = Server((address, port), Other)
signal.signal(signal.SIGUSR1, lambda *a: (server.socket.close(), print("listener closed", flush=True)))
try:
    server.serve_forever()
except (OSError, ValueError):
    pass
while True:
    time.sleep(1)
PY
  other_pid=$!
  pids+=($other_pid)
  wait_for 60 python3 -c "import socket,sys; socket.create_connection(('$1', $port), 2)" ||
    fail "the other user's program did not listen at $1:$port"
  wait_for 10 grep -q '^connection' "$t/other.log"
  : >"$t/other.log"  # that was the test's own look
}

configure() {
  cat >"$cfgdir/config.json" <<JSON
{"engine_url": "$1", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": false, "ollama_managed": false, "check_updates": true}
JSON
}
start_app() {
  "$bin" 2>>"$t/stderr" &
  app=$!
  pids+=($app)
  wait_for 120 shown_or_ended || fail "no window main on screen"
  main_window_shown || fail "the app ended before window main was shown"
}
shown_or_ended() { main_window_shown || ended "$app"; }
stop_app() {
  kill -TERM "$app"
  wait_for 60 ended "$app" || fail "the app did not end"
  wait "$app" 2>/dev/null || true
}
nothing_reached_the_other_user() {
  ! grep -q '^request' "$t/other.log" || fail "$1: the other user's program was asked: $(grep '^request' "$t/other.log" | head -c 3000)"
  ! grep -q '^connection' "$t/other.log" || fail "$1: the app connected to the other user's program"
}

engine_pid=
stop_engine() {
  [ -z "$engine_pid" ] || { kill "$engine_pid"; wait "$engine_pid" 2>/dev/null || true; }
  engine_pid=
  : >"$t/engine.log"
}
stop_other() {
  kill "$other_pid"
  wait "$other_pid" 2>/dev/null || true
}

# localhost: this user's engine on 127.0.0.1:P, the other user on [::1]:P. The engine's page, once shown, moves
# window main to http://localhost:P/ (as a team page may do to any page): the web view would reach ::1 first.
phase_localhost() {
  local page='<!doctype html><title>Kavelo</title><p>engine</p><script>
if (location.hostname === "127.0.0.1") setTimeout(() => { location.href = location.href.replace("127.0.0.1", "localhost"); }, 1000);
</script>'
  engine "$t/engine.log" "$page"
  other "::1" 0
  configure "http://127.0.0.1:$port"
  local before
  before=$(sha256sum <"$cfgdir/config.json")
  start_app
  through_boot_page grep -qx 'GET /' "$t/engine.log" || fail "localhost: window main did not show the engine's page"
  # The page at http://localhost:P/ comes from this user's engine (it is asked for / again), not from ::1.
  wait_for 60 test "$(grep -cx 'GET /' "$t/engine.log")" -ge 2 || true
  sleep 5
  grab "$art/engine-rights-localhost.png" || true
  nothing_reached_the_other_user "localhost"
  [ "$(sha256sum <"$cfgdir/config.json")" = "$before" ] || fail "localhost: config.json changed: $(cat "$cfgdir/config.json")"
  [ "$(grep -cx 'GET /' "$t/engine.log")" -ge 2 ] || fail "localhost: the page at localhost did not come from this user's engine"
  pass "localhost: the page at localhost:P came from this user's engine on 127.0.0.1; the other user's program on ::1 got nothing; config.json is as it was"
  stop_app
  stop_other
  stop_engine
}

# kept: the engine's page polls; the engine stops; the other user takes the port, answering slowly, then lets it
# go and keeps its connections; the engine listens again. The page loads itself again once a poll is answered
# after one failed, as a page that reconnects does.
phase_kept() {
  local page='<!doctype html><title>Kavelo</title><p id=p>engine</p><script>
let failed = false;
setInterval(() => fetch("/api/health?poll").then((r) => { if (failed && r.ok) location.reload(); })
                                           .catch(() => { failed = true; }), 300);
</script>'
  engine "$t/engine.log" "$page"
  configure "http://127.0.0.1:$port"
  local before
  before=$(sha256sum <"$cfgdir/config.json")
  start_app
  through_boot_page grep -qx 'GET /' "$t/engine.log" || fail "kept: window main did not show the engine's page"
  wait_for 30 grep -q 'poll' "$t/engine.log" || fail "kept: the engine's page does not poll"
  stop_engine
  other "127.0.0.1" 2
  sleep 5
  kill -USR1 "$other_pid"
  wait_for 30 grep -q 'listener closed' "$t/other.log" || fail "kept: the other user's program kept its listener"
  engine "$t/engine.log" "$page"
  wait_for 60 grep -qx 'GET /' "$t/engine.log" || fail "kept: the engine's page was not loaded again from the engine"
  sleep 5
  grab "$art/engine-rights-kept.png" || true
  nothing_reached_the_other_user "kept"
  [ "$(sha256sum <"$cfgdir/config.json")" = "$before" ] || fail "kept: config.json changed: $(cat "$cfgdir/config.json")"
  pass "kept: the page came back from the engine; the other user's program was never reached"
  stop_app
  stop_other
  stop_engine
}

# cache: the engine's page, sent with a year's max-age, is asked for again at the next start.
phase_cache() {
  engine "$t/engine.log" '<!doctype html><title>Kavelo</title><p>engine</p>'
  configure "http://127.0.0.1:$port"
  start_app
  through_boot_page grep -qx 'GET /' "$t/engine.log" || fail "cache: window main did not show the engine's page"
  # The web view stores what it keeps a moment after the page arrived.
  sleep 5
  stop_app
  : >"$t/engine.log"
  start_app
  through_boot_page grep -qx 'GET /' "$t/engine.log" || fail "cache: the next start showed the page from the cache"
  pass "cache: the next start asked the engine for its page again"
  stop_app
  stop_engine
}

# squatted: the other user holds [::1]:P before the app starts; engine_url is http://localhost:P. The engine's
# page, once shown, waits past the first seconds, asks for this computer's rights and reports the answer.
phase_squatted() {
  local page='<!doctype html><title>Kavelo</title><p>engine</p><script>
setTimeout(async () => {
  const b = window.__KAVELO_BRIDGE__;
  let said;
  try { const cfg = await b.core.invoke("get_config", {}); cfg.check_updates = false;
        await b.core.invoke("set_config", {cfg}); said = "ok"; } catch (e) { said = "refused " + String(e); }
  fetch("/report?" + encodeURIComponent(said));
}, 5000);
</script>'
  engine "$t/engine.log" "$page"
  other "::1" 0
  configure "http://localhost:$port"
  start_app
  through_boot_page grep -qx 'GET /' "$t/engine.log" || fail "squatted: window main did not show the engine's page"
  wait_for 60 grep -q '^GET /report' "$t/engine.log" || fail "squatted: the engine's page did not report"
  grab "$art/engine-rights-squatted.png" || true
  grep -qx 'GET /report?ok' "$t/engine.log" || fail "squatted: the engine's page was refused: $(grep '^GET /report' "$t/engine.log")"
  grep -q '"check_updates": *false' "$cfgdir/config.json" || fail "squatted: set_config was not taken: $(cat "$cfgdir/config.json")"
  nothing_reached_the_other_user "squatted"
  pass "squatted: the engine's page at localhost:P was shown and kept its rights; the other user's program on ::1 got nothing"
  stop_app
  stop_other
  stop_engine
}

for phase in ${ENGINE_RIGHTS_PHASES:-localhost kept cache squatted}; do "phase_$phase"; done
echo "e2e: all checks passed"
