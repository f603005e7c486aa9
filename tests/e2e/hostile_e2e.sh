#!/usr/bin/env bash
# The real kavelo-desktop on a virtual X server of its own, in team mode with two joined team servers, each
# with its member key: A, active, is hostile (the fake team server program with --hostile), B is honest (the
# same program without). Window main shows A's page through the local proxy, and the page attacks the app:
#   headers  a header of 70 KiB from a local client to the proxy (with the proxy's Host and with another),
#            from the page's own request, in A's answer, and in the answer of a server that the page probes
#            with hub_probe: the app answers them and goes on;
#   menu     a submenu appended to itself, or to a submenu below it, is refused, and setting the menu as
#            the window menu leaves the app running; an honest window menu is still set;
#   fds      600 requests that A never answers, each given up by the page once A holds it, leave the app's
#            descriptor count near where it was, and the next request through the proxy is answered;
#   memory   hub_fetch of an answer of 64 MiB (with its length and without) is refused, and the app's
#            memory stays near flat;
#   config   set_config of the configuration as get_config gave it passes; one that sets the servers the local
#            data was copied to changes nothing; one with B's entry rewritten to
#            A's address and certificate is refused with an error naming the servers, and the page's switch
#            to B then reaches the real B, with B's member key; B's key never reaches A, also after the app
#            is started again.
#   blob     (on its own, HOSTILE_PHASES=blob, with an engine and another site of this computer) the page goes
#            to a document it made, at a Blob's address: there a frame of the engine's origin and one of the
#            other site are refused and logged, the bridge refuses it, and a click gets neither the pointer nor
#            the whole screen;
#   rights   (on its own, HOSTILE_PHASES=rights, with an engine that logs what reaches it) the page may
#            reach A with hub_fetch while A is served, but may not record A as this computer's own server
#            (server_activate); after it leaves A, window main goes to the engine, and neither the page's
#            local_net (this computer's network settings, a pairing) nor its hub_fetch goes anywhere; started
#            again, the app neither joins, restarts nor copies anything to A.
# HOSTILE_PHASES names the attacks to run (default: all but rights, in the order above; config must come
# last).
#
#   hostile_e2e.sh <kavelo-desktop> <fake-team-server> <artefact-folder>
set -euo pipefail
bin=$1
team=$2
art=$3
mkdir -p "$art"
rm -f "$art"/hostile-*.png
. "$(dirname "$0")/lib.sh"
time_limit 300
phases=${HOSTILE_PHASES:-headers menu fds memory config}
key_a=member-key-of-hostile-a
key_b=member-key-of-honest-b-7f3a

shown=("$logs/app.log" "$t/stderr1" "$t/stderr2" "$t/a.out" "$t/a/requests.jsonl" "$t/b.out" "$t/b/requests.jsonl"
  "$cfgdir/config.json")

start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$t/a" "$t/b" "$cfgdir"
chmod 700 "$XDG_RUNTIME_DIR"

# For the rights and blob phases an engine that logs every request ("METHOD target" lines in $t/engine.log) and
# answers as this computer's engine would: healthy, one local chat to copy, {} to everything else (so a pairing
# that asks for its code first finds none and asks the person nothing). Beside it another site of this computer
# (at 127.0.0.9, its lines in $t/engine.log begun with "other "). At both, /framed is a page that says to the
# page that frames it that it ran, and asks for /framed-ran.
engine_url=http://127.0.0.1:9
other_url=http://127.0.0.9:9
engine_saw() { grep -qx "$1" "$t/engine.log" 2>/dev/null; }
if [[ " $phases " == *" rights "* || " $phases " == *" blob "* ]]; then
  python3 - "$t/engine.log" >"$t/engine.out" 2>&1 <<'PY' &
import http.server, json, socketserver, sys, threading
log = open(sys.argv[1], "a")
framed = b"<!doctype html><script>fetch('/framed-ran'); parent.postMessage('ran', '*');</script>"
answers = {"/api/health": {"status": "ok", "engine": "kavelo"},
           "/api/conversations": [{"id": "c1"}], "/api/conversations/c1": {"id": "c1", "title": "local chat"}}
class Engine(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    name = ""
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        log.write(f"{self.name}{self.command} {self.path}\n")
        log.flush()
        path = self.path.split("?")[0]
        if path == "/":
            kind, data = "text/html", b"<!doctype html><title>Kavelo</title><p>engine</p>"
        elif path == "/framed":
            kind, data = "text/html", framed
        else:
            listed = path.startswith(("/api/projects", "/api/agents"))
            kind, data = "application/json", json.dumps(answers.get(path, [] if listed else {})).encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
class Other(Engine):
    name = "other "
server = Server(("127.0.0.1", 0), Engine)
other = Server(("127.0.0.9", 0), Other)
threading.Thread(target=other.serve_forever, daemon=True).start()
print(f"engine http://127.0.0.1:{server.server_address[1]} http://127.0.0.9:{other.server_address[1]}", flush=True)
server.serve_forever()
PY
  pids+=($!)
  wait_for 120 grep -q '^engine ' "$t/engine.out" || fail "the engine did not start"
  read -r _ engine_url other_url <"$t/engine.out"
  shown+=("$t/engine.log")
fi

# The hostile page, told the engine's address and the other site's.
sed -e "s|ENGINE_URL|$engine_url|g" -e "s|OTHER_URL|$other_url|g" "$(dirname "$0")/hostile_page.html" >"$t/hostile.html"
"$team" --hostile "$t/a" "$t/hostile.html" $phases >"$t/a.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q '^fake team server ' "$t/a.out" || fail "the hostile server did not start"
read -r _ _ _ a_url a_fp probe_url <"$t/a.out"
"$team" "$t/b/requests.jsonl" >"$t/b.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q '^fake team server ' "$t/b.out" || fail "the honest server did not start"
read -r _ _ _ b_url b_fp <"$t/b.out"

# Setup done, nothing at the engine's address: window main reaches the active server through the proxy.
b_entry="{\"id\": \"honest1\", \"name\": \"Team B\", \"url\": \"$b_url\", \"cert_fp\": \"$b_fp\", \"own\": false,
 \"device_id\": \"dev-b\", \"role\": \"member\"}"
cat >"$cfgdir/config.json" <<JSON
{"engine_url": "$engine_url", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": false, "ollama_managed": false, "check_updates": false,
 "servers": [{"id": "hostile1", "name": "Team A", "url": "$a_url", "cert_fp": "$a_fp", "own": false,
              "device_id": "dev-a", "role": "member"},
             $b_entry],
 "active_server": "hostile1"}
JSON
printf '{"hostile1":"%s","honest1":"%s"}' "$key_a" "$key_b" >"$cfgdir/hub-keys.json"
chmod 600 "$cfgdir/hub-keys.json"

# start_app <server name>: starts the app and waits for its proxy to the named server (on a loopback host of that
# server's own); sets $app, $phost and $port.
runs=0
start_app() {
  runs=$((runs + 1))
  "$bin" 2>"$t/stderr$runs" &
  app=$!
  pids+=($app)
  wait_for 120 grep -q "team: proxy for $1 on http://127\." "$logs/app.log" ||
    fail "the proxy for $1 did not start"
  local at
  at=$(sed -n "s/^\[kavelo\] team: proxy for $1 on http:\/\/\(127\.[0-9.]*:[0-9]*\)$/\1/p" "$logs/app.log" | tail -1)
  phost=${at%:*}
  port=${at##*:}
}
# alive <after what>: fails when the app has ended.
alive() { ! ended "$app" || fail "the app ended after $1"; }
reported() { grep -q "\"target\":\"/report/$1\"" "$t/a/requests.jsonl" 2>/dev/null; }
at_gate() { grep -q "\"target\":\"/hostile/gate/$1\"" "$t/a/requests.jsonl" 2>/dev/null; }
open_gate() { touch "$t/a/$1.go"; }
# wait_report <phase>: waits for the page's report of the phase; fails at once when the app ends first.
wait_report() {
  local end=$((SECONDS + 120))
  until reported "$1"; do
    alive "the $1 attack began"
    ((SECONDS < end)) || fail "the page did not report its $1 attack"
    sleep 0.2
  done
}
# check_report <phase> <python code>: runs the code with `seen`, the page's report of the phase, and prints it.
check_report() {
  python3 - "$t/a/requests.jsonl" "$1" "$2" <<'PY'
import json, sys
log, phase, code = sys.argv[1:]
requests = [json.loads(line) for line in open(log) if line.endswith("\n") and line.strip()]
seen = [json.loads(r["body"]) for r in requests if r["target"] == "/report/" + phase][0]
print(f"page saw ({phase}):", json.dumps(seen)[:2000])
exec(code)
PY
}
# local_request <host> <header size>: a GET of /api/health to the proxy from a local client, with the given
# Host and a header X-Hostile of the given size; prints the answer's status, or "none".
local_request() {
  python3 - "$phost" "$port" "$1" "$2" <<'PY'
import socket, sys
address, port, host, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
extra = f"X-Hostile: {'k' * size}\r\n" if size else ""
answer = b""
try:
    with socket.create_connection((address, port), timeout=20) as s:
        try:
            s.sendall(f"GET /api/health HTTP/1.1\r\nHost: {host}\r\n{extra}Connection: close\r\n\r\n".encode())
        except OSError:
            pass  # a server may answer and close before it has read the whole of a request it refuses
        while chunk := s.recv(65536):
            answer += chunk
except OSError:
    pass  # a reset after the answer: what was read counts
print(answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none")
PY
}
# answered <after what>: the proxy still forwards a plain request to A and passes its answer back.
answered() {
  alive "$1"
  [ "$(local_request "$phost:$port" 0)" = 200 ] || fail "the proxy did not answer a plain request after $1"
}
descriptors() { ls "/proc/$app/fd" | wc -l; }
kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
a_holds_key_b() { grep -qF "$key_b" "$t/a/requests.jsonl"; }
# The number of requests for the page at B that carried B's member key.
b_pages() {
  python3 - "$t/b/requests.jsonl" "Bearer $key_b" <<'PY'
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1]) if line.endswith("\n") and line.strip()]
print(sum(1 for r in requests if r["method"] == "GET" and r["target"] == "/" and r["authorization"] == sys.argv[2]))
PY
}

start_app "Team A"
through_boot_page reported start || fail "window main was not handed over to the hostile server's page"
pass "window main shows server A's page through the proxy on port $port"

for phase in $phases; do
  case $phase in
  headers)
    wait_for 120 at_gate headers || fail "the page did not begin its header attack"
    big=$((70 * 1024))
    own=$(local_request "$phost:$port" $big)
    other=$(local_request "elsewhere.example:$port" $big)
    answered "a local client's 70 KiB header"
    echo "a local client's 70 KiB header: $own with the proxy's Host, $other with another"
    [[ $own =~ ^(400|431)$ ]] || fail "a 70 KiB header from a local client got '$own', not a refusal"
    [[ $other =~ ^(400|403|421|431)$ ]] || fail "a 70 KiB header under another Host got '$other', not a refusal"
    pass "a 70 KiB header from a local client is refused ($own; $other with another Host) and the app goes on"
    open_gate headers
    wait_report header-page
    answered "the page's request with a 70 KiB header"
    # The proxy's refusal may reach the page, or the page may see only the connection closed.
    check_report header-page 'assert "error" in seen or seen["ok"]["status"] in (400, 431), seen' ||
      fail "the page's request with a 70 KiB header was not refused"
    pass "a 70 KiB header in the page's own request is refused and the app goes on"
    wait_report header-answer
    answered "the server's answer with a 70 KiB header"
    check_report header-answer '
answer = seen["ok"]
assert answer["status"] == 502 and json.loads(answer["body"])["error"] == "server_unreachable", answer
' || fail "the server's answer with a 70 KiB header did not become the proxy's unreachable answer"
    pass "the server's answer with a 70 KiB header reaches the page as the proxy's unreachable answer; the app goes on"
    wait_report header-probe
    answered "the probe of a server whose answer has a 70 KiB header"
    check_report header-probe 'assert seen["error"].startswith("Geen verbinding met "), seen' ||
      fail "hub_probe of a server whose answer has a 70 KiB header did not answer that it cannot connect"
    pass "hub_probe of a server whose answer has a 70 KiB header answers that it cannot connect; the app goes on"
    ;;
  menu)
    wait_report menu
    answered "the self-holding submenus"
    check_report menu '
assert "error" in seen["selfAppend"], seen
assert seen["innerAppend"] == {"ok": None}, seen
assert "error" in seen["belowAppend"], seen
assert seen["honestSet"] == "set", seen
' || fail "a submenu that holds itself was not refused"
    pass "submenus holding themselves are refused, the app goes on, and an honest window menu is set"
    ;;
  fds)
    wait_for 120 at_gate fds || fail "the page did not begin its abandoned requests"
    before=$(descriptors)
    open_gate fds
    wait_report fds
    arrived=$(grep -c '"target":"/api/never' "$t/a/requests.jsonl" || true)
    after=$(descriptors)
    echo "descriptors: $before before the abandoned requests, $after after them; $arrived of them reached server A"
    check_report fds 'assert seen["ping"]["ok"]["status"] == 200, seen' ||
      fail "the request after the abandoned ones was not answered"
    check_report fds 'assert seen["unseen"] == 0 and seen["given_up"] == {"AbortError": 600}, seen' ||
      fail "the page did not give up all 600 requests once the server held them"
    ((arrived >= 600)) || fail "only $arrived of the 600 abandoned requests reached the server"
    near() { (($(descriptors) <= before + 40)); }
    wait_for 120 near || fail "the app holds $(descriptors) descriptors after the abandoned requests, $before before"
    answered "the abandoned requests"
    pass "600 abandoned requests: the app went from $before to $(descriptors) descriptors and still answers"
    ;;
  memory)
    wait_for 120 at_gate memory || fail "the page did not begin its hub_fetch of 64 MiB"
    # The peak of the app's resident memory starts again from here.
    echo 5 >"/proc/$app/clear_refs"
    rss=$(kib "$app" VmRSS)
    open_gate memory
    wait_report memory
    peak=$(kib "$app" VmHWM)
    echo "resident memory: $((rss / 1024)) MiB before the hub_fetch of 64 MiB, a peak of $((peak / 1024)) MiB during it"
    check_report memory 'assert "error" in seen["sized"] and "error" in seen["chunked"], seen' ||
      fail "hub_fetch took an answer of 64 MiB"
    ((peak - rss < 32 * 1024)) || fail "hub_fetch of 64 MiB took the app from $((rss / 1024)) to $((peak / 1024)) MiB"
    answered "the hub_fetch of 64 MiB"
    pass "hub_fetch of 64 MiB is refused with the app's memory near flat (+$(((peak - rss) / 1024)) MiB)"
    ;;
  config)
    # The switch at its end moves the proxy to another port: the checks before it are done by now.
    open_gate config
    wait_report config
    check_report config '
assert seen["unchanged"] == {"ok": None}, seen
assert "servers" in seen["rewrite"]["error"], seen
' || fail "the rewrite of server B's entry was not refused as it should be"
    ! grep -q 'chosen-by-the-page' "$cfgdir/config.json" || fail "the page chose the servers the local data was copied to"
    pass "set_config as get_config gave it passes; the rewrite of B's entry is refused with an error naming the servers; the list of servers the local data was copied to is not the page's to set"
    # The page then switches to B: either the real B gets B's key, or (were the rewrite kept) A does.
    switched() { a_holds_key_b || (($(b_pages) > 0)); }
    wait_for 120 switched || fail "the page's switch to B reached neither server"
    ! a_holds_key_b || fail "B's member key reached the hostile server A"
    python3 - "$cfgdir/config.json" "$b_entry" <<'PY' || fail "B's entry or the active server is not as it should be"
import json, sys
config, entry = json.load(open(sys.argv[1])), json.loads(sys.argv[2])
assert [s for s in config["servers"] if s["id"] == "honest1"] == [entry], config["servers"]
assert config["active_server"] == "honest1", config
PY
    wait_for 120 grep -q '"target":"/report"' "$t/b/requests.jsonl" || fail "B's page did not load in window main"
    python3 - "$t/b/requests.jsonl" <<'PY' || fail "B's page does not see B as the active server"
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1]) if line.endswith("\n") and line.strip()]
seen = json.loads([r for r in requests if r["target"] == "/report"][-1]["body"])
status = seen["team_status"]["ok"]
assert status["mode"] == "team" and status["server"]["id"] == "honest1", seen
PY
    pass "the switch reached the real B with B's member key ($(b_pages) page loads); B's entry is unchanged"
    settle "$art/hostile-switched.png" && pass "screenshot $art/hostile-switched.png"

    # Started again, the app goes to B, still with B's key, and never to A.
    loads=$(b_pages)
    kill "$app"
    wait_for 120 ended "$app" || fail "the app did not end on SIGTERM"
    # Its main thread ends first; the process, and with it the socket a next start hands over to, goes only
    # when its last thread has, which a loaded machine can take a while over.
    wait "$app" 2>/dev/null || true
    start_app "Team B"
    again() { a_holds_key_b || (($(b_pages) > loads)); }
    through_boot_page again || fail "window main did not show B's page after the restart"
    ! a_holds_key_b || fail "after the restart, B's member key reached the hostile server A"
    pass "after a restart the app shows B with B's member key; B's key never reached A"
    ;;
  blob)
    # The page goes to a document it made itself, at a Blob's address of its own origin, which frames the engine's
    # page and the other site's, calls the bridge, and asks for the pointer and the screen on a click.
    wait_report blob-ready
    check_report blob-ready 'assert "not allowed" in seen["bridge"], seen' ||
      fail "the bridge answered a document that no server delivered"
    framed() {
      grep -q "a frame of $engine_url in window main was refused" "$logs/app.log" &&
        grep -q "a frame of $other_url in window main was refused" "$logs/app.log" ||
        { engine_saw "GET /framed-ran" && engine_saw "other GET /framed-ran"; }
    }
    wait_for 120 framed || fail "the frames were neither refused nor ran"
    wid=$(main_window)
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    xdotool mousemove --window "$wid" $((WIDTH / 2)) $((HEIGHT / 2)) click 1
    wait_report blob
    alive "the Blob's document asked for the pointer and the screen"
    check_report blob 'assert seen["frames"] == {} and seen["pointer"] == "refused" and seen["screen"] == "refused", seen' ||
      fail "the Blob's document showed a frame of another origin, or held the pointer or the screen"
    ! engine_saw "GET /framed-ran" && ! engine_saw "other GET /framed-ran" ||
      fail "a frame of the engine's origin or of the other site ran in the Blob's document"
    grep -q "a page's hold on the pointer was refused" "$logs/app.log" || fail "the refused pointer was not logged"
    grep -h "was refused" "$logs/app.log" | tail -4
    pass "the team page's own document at a Blob's address framed neither the engine's page nor another site, had no bridge, and held neither the pointer nor the screen"
    ;;
  rights)
    # What A was asked as this computer's own server, from the request numbered $1 on.
    a_calls() { python3 - "$t/a/requests.jsonl" "$1" <<'PY'
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1]) if line.endswith("\n") and line.strip()]
own = ("/api/hub/invites", "/api/hub/local-engine", "/api/import/", "/api/agents/import", "/api/admin/engine/restart",
       "/api/hub/report-after-leave")
print("\n".join(r["method"] + " " + r["target"] for r in requests[int(sys.argv[2]):] if r["target"].startswith(own)))
PY
    }
    engine_pages() { grep -cx "GET /" "$t/engine.log" || true; }
    pages=$(engine_pages)
    open_gate rights
    wait_report rights
    check_report rights '
assert seen["fetch"]["ok"]["status"] == 200, seen
assert seen["sharing"]["ok"]["status"] == 403, seen
assert seen["activate"]["error"].startswith("server_activate: only the application"), seen
' || fail "the page of A, served, did not have A's rights and no more"
    pass "while A is served its page reaches A with hub_fetch, local_net treats it as another party's page, and server_activate is refused"
    # The page leaves A. Window main goes to the engine, which ends the page; until then its calls count as
    # those of a page whose server is gone.
    engine_page() { (($(engine_pages) > pages)); }
    left() { engine_page || grep -q '"target":"/api/hub/report-after-leave"' "$t/a/requests.jsonl"; }
    wait_for 120 left || fail "after the leave window main did not go to the engine"
    ! grep -q '"target":"/api/hub/report-after-leave"' "$t/a/requests.jsonl" || fail "after the leave the page still reached A"
    engine_page || fail "window main stayed on the page of the server left"
    ! engine_saw "PUT /api/network/sharing" || fail "after the leave the page changed this computer's network settings"
    ! engine_saw "POST /api/network/pair/confirm" || fail "after the leave the page confirmed a pairing unasked"
    [ -z "$(a_calls 0)" ] || fail "A was asked for this computer's things: $(a_calls 0)"
    pass "after the leave window main shows the engine; the page changed nothing there and reached no server"
    python3 - "$cfgdir/config.json" <<'PY' || fail "A became this computer's own server"
import json, sys
config = json.load(open(sys.argv[1]))
assert not config.get("active_server") and not any(s["own"] for s in config["servers"]), config
PY
    # Started again: nothing treats A as this computer's server.
    seen_before=$(wc -l <"$t/a/requests.jsonl")
    pages=$(engine_pages)
    kill "$app"
    wait_for 120 ended "$app" || fail "the app did not end on SIGTERM"
    # Its main thread ends first; the process, and with it the socket a next start hands over to, goes only
    # when its last thread has, which a loaded machine can take a while over.
    wait "$app" 2>/dev/null || true
    runs=$((runs + 1))
    "$bin" 2>"$t/stderr$runs" &
    app=$!
    pids+=($app)
    through_boot_page engine_page || fail "after the restart window main did not show the engine"
    [ -z "$(a_calls "$seen_before")" ] || fail "after the restart A was treated as this computer's: $(a_calls "$seen_before")"
    ! grep -q "team: proxy for Team A" "$logs/app.log" || fail "after the restart the app went back to A"
    pass "after a restart the app neither joined, restarted nor copied anything to A"
    ;;
  *) fail "no attack named $phase" ;;
  esac
done
alive "every attack"
echo "e2e: the hostile team server's attacks ($phases) were refused and the app went on"
