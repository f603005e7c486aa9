#!/usr/bin/env bash
# A first start in the real kavelo-desktop on a virtual X server of its own that joins a team server by code
# from the Installer: the menu's server option, the server screen (no server announced in the network, so
# the address is typed, with blanks around it and without a scheme, and the code with a stray character in
# it), the certificate check and the join, the connected screen, the rest of the route to the done screen
# with the assistant that the Installer now finds on the team server through the proxy;
# finishing marks setup complete, and window main shows the team server's page through the local proxy,
# which adds the member key that the join stored. The fake engine program is this computer's engine, the fake
# team server program hands out the member key for the invitation code. A screenshot of each screen is kept
# in the artefact folder.
#
#   installer_join_e2e.sh <kavelo-desktop> <fake-engine> <fake-team-server> <artefact-folder>
set -euo pipefail
bin=$1
engine=$2
team=$3
art=$4
mkdir -p "$art"
rm -f "$art"/join-*.png
. "$(dirname "$0")/lib.sh"
shots=join
engine_requests=$t/engine/fake-engine-requests.jsonl
team_requests=$t/team/team-requests.jsonl
code=482916
key=member-key-joined-e2e

shown=("$logs/app.log" "$t/stderr" "$engine_requests" "$t/engine.out" "$team_requests" "$t/team.out"
  "$cfgdir/config.json")
engine_asked() { grep -q "$1" "$engine_requests" 2>/dev/null; }
team_asked() { grep -q "$1" "$team_requests" 2>/dev/null; }

start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME/Documents" "$XDG_RUNTIME_DIR" "$t/engine" "$t/team" "$cfgdir"
chmod 700 "$XDG_RUNTIME_DIR"

# This computer's engine, which finds no team server in the network (its discovery answers no nodes).
KAVELO_PORT=0 KAVELO_DATA=$t/engine "$engine" >"$t/engine.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q 'listening on' "$t/engine.out" || fail "fake engine did not start"
port=$(sed -n 's/^fake engine listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$t/engine.out")

# The team server, with its invitation code.
"$team" "$team_requests" "$code" "$key" >"$t/team.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q '^fake team server ' "$t/team.out" || fail "fake team server did not start"
read -r _ _ _ turl tfp <"$t/team.out"
tport=${turl##*:}

# A first start: setup never completed, the engine at its address.
cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:$port", "setup_completed": null, "managed_engine": false,
 "ollama_managed": false, "check_updates": false}
JSON

open_installer "$engine_requests"

# The server option by keyboard: Tab reaches the chosen place (this computer), Down the next, the server.
xdotool windowfocus --sync "$(main_window)" || true
xdotool key --clearmodifiers Tab Down
screen menu-server 1000
press_main
wait_for 120 engine_asked '"target":"/api/network/discover"' || fail "the server screen did not look in the network"
screen server-none

# The code field has the focus; what is not a digit is dropped as it is typed. The address field comes
# before it.
xdotool type --delay 60 "${code:0:3}-${code:3}"
xdotool key --clearmodifiers shift+Tab
xdotool type --delay 60 "  127.0.0.1:$tport  "
screen server-typed 300
press_main
team_een_proxy "joining did not start the local proxy"
screen connected
pass "the server route joined the team server by code; the proxy runs at $proxy"

python3 - "$cfgdir" "$turl" "$tfp" "$key" "$code" "$team_requests" <<'PY' || fail "the join is not recorded as it should be"
import json, os, stat, sys
cfgdir, url, fp, key, code, log = sys.argv[1:]
requests = [json.loads(line) for line in open(log) if line.endswith("\n") and line.strip()]
# The probe and the redemption reached the server at the trimmed address with https put before it.
probes = [r for r in requests if r["target"] == "/api/auth/mode"]
assert probes and probes[0]["authorization"] is None, probes
redeem = [r for r in requests if r["target"] == "/api/hub/invites/redeem"]
assert len(redeem) == 1, redeem
body = json.loads(redeem[0]["body"])
assert body["code"] == code and body["platform"] == "macos", body
config = json.load(open(os.path.join(cfgdir, "config.json")))
entry = {"id": fp[:12], "name": "Team Een", "url": url, "cert_fp": fp, "own": False, "device_id": "dev-joined",
         "role": "member"}
assert [e for e in config["servers"] if e["id"] == fp[:12]] == [entry], config["servers"]
assert config["active_server"] == fp[:12], config
keys = os.path.join(cfgdir, "hub-keys.json")
assert json.load(open(keys)) == {fp[:12]: key}, open(keys).read()
assert stat.S_IMODE(os.stat(keys).st_mode) == 0o600, oct(os.stat(keys).st_mode)
PY
pass "the probe and the code reached the server; the entry pins its certificate and the member key is stored (0600)"

# On through the rest of the route: the assistant, which the Installer now finds on the team server through
# the proxy, the first question (skipped), the done screen.
press_main
wait_for 120 team_asked '"target":"/api/v1/workers/assistant"' || fail "the worker screen did not ask the team server"
screen worker
press_main
wait_for 120 team_asked '"target":"/api/v1/agents/srv-wimke/worker"' || fail "the worker screen did not save on the team server"
screen prompt
python3 - "$team_requests" "$key" <<'PY' || fail "the Installer's own calls did not go through the proxy"
import json, sys
log, key = sys.argv[1:]
requests = [json.loads(line) for line in open(log) if line.endswith("\n") and line.strip()]
calls = [r for r in requests if r["target"].startswith("/api/v1/")]
assert [(r["method"], r["target"]) for r in calls] == [("GET", "/api/v1/workers/assistant"),
                                                     ("PATCH", "/api/v1/agents/srv-wimke/worker")], calls
for r in calls:
    assert r["authorization"] == "Bearer " + key and r["client"] == "2.1.23/macos/dev-joined", r
PY
pass "after the join the Installer reached the team server's assistant through the proxy, with the member key"
press_main
screen done
press_main
wait_for 120 python3 - "$cfgdir/config.json" <<'PY' || fail "finishing did not mark setup complete"
import json, sys
c = json.load(open(sys.argv[1]))
assert c.get("setup_completed") and c.get("last_run_version") == "2.1.23", c
PY
python3 - "$HOME/.kavelo/state.json" <<'PY' || fail "state.json is not as a finished server route leaves it"
import json, sys
state = json.load(open(sys.argv[1]))
print("state.json:", json.dumps(state))
assert state["mode"] == "server" and state["models"] == [] and state["version"] == "2.1.23", state
assert state["assistant"] == "srv-wimke", state
PY
pass "finishing marked setup complete and wrote state.json for the server route"

# Window main goes from the boot page to the team server's page, which only the proxy serves with the key.
through_boot_page team_asked '"target":"/report"' || fail "window main was not handed over to the team server's page"
python3 - "$team_requests" "$proxy" "$key" "$tfp" <<'PY' || fail "the team server's page did not come through the proxy"
import json, sys
log, proxy, key, fp = sys.argv[1:]
requests = [json.loads(line) for line in open(log) if line.endswith("\n") and line.strip()]
redeemed = next(i for i, r in enumerate(requests) if r["target"] == "/api/hub/invites/redeem")
page = [r for r in requests if r["method"] == "GET" and r["target"] == "/"]
reports = [r for r in requests if r["method"] == "POST" and r["target"] == "/report"]
# Every request for the page and its report carried the member key and the client header, which only
# the proxy adds; none came before the join.
for r in page + reports:
    assert r["authorization"] == "Bearer " + key, r
    assert r["client"] == "2.1.23/macos/dev-joined", r
assert page and requests.index(page[0]) > redeemed, requests
seen = json.loads(reports[-1]["body"])
print("team page saw:", json.dumps(seen))
assert seen["bridge"] == "object", seen
assert seen["engine_url"] == {"ok": proxy}, seen
status = seen["team_status"]["ok"]
assert status["mode"] == "team" and status["server"]["id"] == fp[:12], status
assert status["proxy_url"] == proxy, status
PY
settle "$art/join-team-page.png" || fail "no screenshot of the team server's page"
pass "window main shows the team server's page through the proxy at $proxy, with the member key: $art/join-team-page.png"
echo "e2e: a first start joins a team server by code from the Installer and shows its page through the proxy"
