#!/usr/bin/env bash
# The network bridge of the real kavelo-desktop, on a virtual X server of its own, with the fake engine program
# serving net_page.html as the engine's page in window main. The page:
#   1. sends local_net with each kind of body (all forwarded), a set_config and a local_net nested 100,000
#      deep and a local_net of 9 MiB (all refused); the program stays up and config.json stays as it was;
#   2. may not move engine_url itself (set_config refuses it); the test moves it in config.json to a path with
#      "?x=", to a "#", and to 0.0.0.0 (which reaches the engine's listener on 127.0.0.1): local_net asks only
#      the engine's own origin, never the path or the fragment;
#   3. fires 50,000 engine_status calls at once: each is answered once, with the engine up, or, past the
#      page's 1,024 waiting calls, refused at once; the program's resident memory comes back to within 1.5
#      times its size before the burst.
# A screenshot of window main is kept in the artefact folder.
#
#   net_e2e.sh <kavelo-desktop> <fake-engine> <artefact-folder>
set -euo pipefail
bin=$1
engine=$2
art=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$art"
. "$(dirname "$0")/lib.sh"
requests=$t/engine/fake-engine-requests.jsonl
shown=("$logs/app.log" "$t/stderr" "$t/engine.out")
start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$t/engine" "$cfgdir"
chmod 700 "$XDG_RUNTIME_DIR"

# script_engine [step...]: the test page at /, a fixed answer for the bridge's calls, and the page's next steps
# (/moved, /burst) that the test has opened.
script_engine() {
  python3 - "$here/net_page.html" "$t/engine/fake-engine.json" "$@" <<'PY'
import json, sys
routes = {"GET /": {"text": open(sys.argv[1]).read(), "content_type": "text/html; charset=utf-8"},
          "POST /api/network/echo": {"json": {"forwarded": True}},
          "GET /api/network/moved": {"json": {"moved": True}}}
for step in sys.argv[3:]:
    routes["GET /" + step] = {"json": {}}
json.dump({"routes": routes}, open(sys.argv[2] + ".tmp", "w"))
PY
  mv "$t/engine/fake-engine.json.tmp" "$t/engine/fake-engine.json"
}
script_engine
KAVELO_PORT=0 KAVELO_DATA=$t/engine "$engine" >"$t/engine.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q 'listening on' "$t/engine.out" || fail "fake engine did not start"
port=$(sed -n 's/^fake engine listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$t/engine.out")
cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:$port", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": false, "ollama_managed": false, "check_updates": false}
JSON

"$bin" 2>"$t/stderr" &
app=$!
pids+=($app)
wait_for 120 main_window_shown || fail "no window main on screen"
config_at_start=$(sha256sum <"$cfgdir/config.json")
sent() { grep -q "\"target\":\"$1\"" "$requests"; }
# The boot page waits in its Ollama block (no local Ollama here) for "go on without local models", its last
# control, which hands window main over to the engine's page.
through_boot_page sent /report || fail "window main was not handed over to the test page"
kill -0 "$app" || fail "the program ended"
[ "$(sha256sum <"$cfgdir/config.json")" = "$config_at_start" ] || fail "config.json changed"
python3 - "$requests" <<'PY' || fail "the bridge calls did not go as they should"
import json, sys
requests = [json.loads(l) for l in open(sys.argv[1]) if l.endswith("\n") and l.strip()]
seen = json.loads([r for r in requests if r["target"] == "/report"][-1]["body"])
forwarded = {"ok": {"body": {"forwarded": True}, "status": 200}}
assert seen["bodies"] == [forwarded] * 6, seen["bodies"]
bodies = [r["body"] for r in requests if r["target"] == "/api/network/echo"]
assert bodies == ['"text"', '[1,"two",{}]', '{"list":[1,2],"peer_node_id":"node-1"}', "42", "true", ""], bodies
assert seen["deep_config"] == {"error": "arguments of command set_config refused: nested deeper than 64 levels"}, seen
assert seen["deep_body"] == {"error": "arguments of command local_net refused: nested deeper than 64 levels"}, seen
assert seen["huge"] == {"error": "arguments of command local_net refused: larger than 8388608 bytes"}, seen
assert seen["config"][0] == seen["config"][1] and "ok" in seen["config"][0], seen["config"]
PY
pass "local_net forwarded each kind of body; the deep and the huge calls were refused; config.json unchanged"
# set_engine_url <url>: config.json with that engine address, written whole and renamed into place.
set_engine_url() {
  python3 - "$cfgdir/config.json" "$1" <<'PY'
import json, os, sys
cfg = json.load(open(sys.argv[1]))
cfg["engine_url"] = sys.argv[2]
json.dump(cfg, open(sys.argv[1] + ".tmp", "w"))
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
PY
}
# The page asks for each moved address in turn; the test writes it, then lets the page go on.
steps=(moved)
for i in 0 1 2; do
  script_engine "${steps[@]}"
  wait_for 120 sent "/move-$i" || fail "the page did not ask for engine address $i"
  url=$(python3 -c 'import json, sys
for l in open(sys.argv[1]):
    r = json.loads(l) if l.endswith("\n") and l.strip() else {}
    if r.get("target") == "/move-" + sys.argv[2]: print(json.loads(r["body"])["url"])' "$requests" "$i")
  set_engine_url "$url"
  steps+=("moved-$i")
done
script_engine "${steps[@]}"

wait_for 120 sent /report-moved || fail "the page did not report the moved engine addresses"
set_engine_url "http://127.0.0.1:$port"
python3 - "$requests" "$port" <<'PY' || fail "local_net reached beyond the engine's own origin"
import json, sys
requests = [json.loads(l) for l in open(sys.argv[1]) if l.endswith("\n") and l.strip()]
moved = json.loads([r for r in requests if r["target"] == "/report-moved"][-1]["body"])
print("moved engine addresses:", json.dumps(moved))
refused = {"error": "set_config: only the application's own pages may change `engine_url`"}
assert all(m["refused"] == refused for m in moved.values()), moved
moved = {url: m["answer"] for url, m in moved.items()}
own = "http://127.0.0.1:" + sys.argv[2]
assert moved[own + "/elsewhere?x="] == {"ok": {"body": {"moved": True}, "status": 200}}, moved
assert moved[own + "#"] == {"ok": {"body": {"moved": True}, "status": 200}}, moved
assert moved["http://0.0.0.0:" + sys.argv[2]] == {"ok": {"body": {"moved": True}, "status": 200}}, moved
# While engine_url is own + "/elsewhere?x=", the status watcher asks that address's health, which the engine
# sees as "/elsewhere?x=/api/health": the shell's own engine check, not local_net. Any other request that
# reached a moved path came from local_net.
watcher = ("GET", "/elsewhere?x=/api/health")
targets = [r["target"] for r in requests
           if (r["target"].startswith("/api/network/moved") or "elsewhere" in r["target"])
           and (r["method"], r["target"]) != watcher]
assert targets == ["/api/network/moved"] * 3, targets
PY
pass "the engine's page could not move engine_url; moved in config.json, local_net asked only the engine's own origin"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$app/status"; }
wait_for 120 sent /ready-for-burst || fail "the page did not get ready for the burst"
sleep 3
kill -0 "$app" || fail "the program ended before the burst"
before=$(rss)
script_engine "${steps[@]}" burst
wait_for 400 sent /report-burst || fail "the burst was not answered"
kill -0 "$app" || fail "the program ended during the burst"
after=$(rss)
# Freed memory goes back once the queue has drained and the answers are delivered.
back() { [ $(( $(rss) * 2 )) -le $(( before * 3 )) ]; }
wait_for 30 back || true
settled=$(rss)
echo "resident memory: ${before} kB before the burst, ${after} kB when it was answered, ${settled} kB after"
python3 - "$requests" <<'PY' || fail "the burst was not answered as it should"
import json, sys
requests = [json.loads(l) for l in open(sys.argv[1]) if l.endswith("\n") and l.strip()]
burst = json.loads([r for r in requests if r["target"] == "/report-burst"][-1]["body"])
print("burst:", json.dumps(burst))
assert burst["answered"] == burst["calls"] == 50000, burst
assert burst["responses"] == burst["calls"], burst
# 16 run and 1,024 wait; every call beyond them is refused at once, so the queue, not the page, sets the cost.
assert burst["up"] >= 16 + 1024, burst
assert burst["up"] + burst["waiting_bound"] == burst["calls"], burst
PY
kill -0 "$app" || fail "the program ended after the burst"
if [ -n "${KAVELO_SANITIZED:-}" ]; then
  pass "50,000 engine_status calls each answered once, up or refused past the waiting bound (memory not checked: sanitizer build)"
else
  back || fail "resident memory stayed above 1.5 times its size before the burst"
  pass "50,000 engine_status calls each answered once, up or refused past the waiting bound; memory came back"
fi
grab "$art/net-page.png" && pass "screenshot $art/net-page.png"
echo "net e2e: all checks passed"
