#!/usr/bin/env bash
# The real kavelo-desktop on a virtual X server of its own, with the fake engine program and a home folder of
# its own:
#   1. a first start opens the setup page, and app.log begins with the start banner;
#   2. with setup done and an engine already running, the second start rotates the log and the boot page hands
#      window main over to the engine's page, which may call engine_url but not host_info; a further start
#      raises the first instance's window; quitting leaves the engine alone, since the app did not start it;
#   3. with the managed engine on, a copy of the program with the engine in its resources spawns it with the
#      engine's environment and a fresh "desktop-engine.log", hands window main over to it, and kills it on quit;
#   4. with a joined team server active (its certificate pinned, its member key stored), window main shows the
#      server's page through the local proxy, the server sees the member key and the client header, and
#      team_status answers the proxy's address.
# Screenshots of window main are kept in the artefact folder.
#
#   desktop_e2e.sh <kavelo-desktop> <fake-engine> <artefact-folder> <fake-team-server>
set -euo pipefail
bin=$1
engine=$2
art=$3
team=$4
mkdir -p "$art"
rm -f "$art"/*.png
. "$(dirname "$0")/lib.sh"

shown=("$logs"/app.log "$logs"/app.prev.log "$cfgdir/desktop-engine.log" "$t"/engine.out
  "$t"/engine/fake-engine-requests.jsonl "$cfgdir"/data/fake-engine-requests.jsonl "$t"/team.out
  "$t"/team/team-requests.jsonl "$t"/stderr1 "$t"/stderr2 "$t"/stderr3 "$t"/stderr4 "$t"/stderr5)

start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# A screenshot once window main is painted and still; taking one can time out while the machine is busy, so it
# is tried again.
shot() {
  settle "$art/$1.png" || fail "no screenshot of window main at $1"
  pass "screenshot $art/$1.png"
}
# configure <engine_url> <managed_engine>: setup completed for this version.
configure() {
  mkdir -p "$cfgdir"
  cat >"$cfgdir/config.json" <<JSON
{"engine_url": "$1", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": $2, "ollama_managed": false, "check_updates": false}
JSON
}
# The engine's (or team server's) page reports what it saw to its server, which records it with every other
# request in the folder's request log.
reported() { cat "$1"/*requests.jsonl 2>/dev/null | grep -q '"target":"/report"'; }
# hand_over <engine data folder> <screenshot name>: the boot page asks engine_status until the engine is up,
# then waits in its Ollama block (no local Ollama here) for "go on without local models", the last control of
# the page, which hands window main over to the engine's page.
hand_over() {
  wait_for 120 main_window_shown || fail "no window main on screen"
  shot "$2-boot"
  through_boot_page reported "$1" || fail "window main was not handed over to the engine's page"
}
# check_report <engine data folder> <engine_url the shell must answer>
check_report() {
  python3 - "$1/fake-engine-requests.jsonl" "$2" <<'PY' || fail "the engine page saw wrong answers"
import json, sys
# Whole lines only: the engine may be writing its next one.
requests = [json.loads(line) for line in open(sys.argv[1]) if line.endswith("\n") and line.strip()]
reports = [json.loads(r["body"]) for r in requests if r["method"] == "POST" and r["target"] == "/report"]
r = reports[-1]
print("engine page saw:", json.dumps(r))
assert r["bridge"] == "object", r
assert r["engine_url"] == {"ok": sys.argv[2]}, r
assert r["host_info"] == {"error": "Command host_info not allowed by ACL"}, r
assert r["desktop"]["appVersion"] == "2.1.23", r
PY
}
# quit_app <pid>: Quit from the app menu (its accelerator, Control+Q, in window main); it must end with 0.
quit_app() {
  local wid
  wid=$(main_window)
  xdotool windowfocus --sync "$wid" || true
  xdotool key --clearmodifiers ctrl+q
  wait_for 120 ended "$1" || fail "Quit did not end the app"
  local code=0
  wait "$1" || code=$?
  [ "$code" = 0 ] || fail "the app ended with $code after Quit"
}

# 1. First start: no configuration, so window main shows the setup pages. The program takes no options: an
# argument that is not a kavelo:// link is ignored, and the log says so; a link is logged without its query.
"$bin" --help "kavelo://join?code=secret" 2>"$t/stderr1" &
pids+=($!)
wait_for 120 grep -q 'main window built: setup/index.html (1040x720)' "$logs/app.log" || fail "setup page not opened"
head -1 "$logs/app.log" | grep -Eq '^\[kavelo\] app 2\.1\.23 \(x86_64\) on macOS .* · started at unix [0-9]+$' ||
  fail "app.log does not begin with the start banner"
grep -qxF '[kavelo] this start was given the argument "--help", which is ignored: the program takes no options, only kavelo:// links' "$logs/app.log" ||
  fail "the ignored argument was not logged"
grep -qxF '[kavelo] this start was given the link kavelo://join?…' "$logs/app.log" || fail "the link was not logged"
! grep -q secret "$logs/app.log" || fail "the link's query reached the log"
[ ! -e "$logs/app.prev.log" ] || fail "app.prev.log made by a first start"
wait_for 120 main_window_shown || fail "no window main on screen"
shot main-setup
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
pass "first start opens the setup page, app.log begins with the banner"

# 2. Setup done for this version, an engine already running on a loopback port: the boot page.
mkdir -p "$t/engine"
KAVELO_PORT=0 KAVELO_DATA=$t/engine "$engine" >"$t/engine.out" 2>&1 &
ext=$!
pids+=($ext)
wait_for 120 grep -q 'listening on' "$t/engine.out" || fail "fake engine did not start"
port=$(sed -n 's/^fake engine listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$t/engine.out")
configure "http://127.0.0.1:$port" false
"$bin" 2>"$t/stderr2" &
first=$!
pids+=($first)
wait_for 120 grep -q 'main window built: index.html (1280x820)' "$logs/app.log" || fail "boot page not opened"
grep -q 'main window built: setup/index.html' "$logs/app.prev.log" || fail "app.prev.log is not the first run's log"
! grep -q 'setup/index.html' "$logs/app.log" || fail "app.log still holds the first run"
pass "second start rotated app.log to app.prev.log"

hand_over "$t/engine" main
check_report "$t/engine" "http://127.0.0.1:$port"
pass "handed over to the engine page: engine_url answered, host_info refused to the loopback page"
shot main-engine

# A further start hands over to the first and ends; the first brings window main back and logs what the
# further start handed over.
wid=$(main_window)
xdotool windowunmap --sync "$wid"
xwininfo -id "$wid" | grep -q 'IsUnMapped' || fail "could not hide window main"
timeout 120 "$bin" --help https://kavelo.example/ "kavelo://open#code=secret" 2>"$t/stderr3" || fail "the further start did not end cleanly"
wait_for 120 sh -c "xwininfo -id $wid | grep -q IsViewable" || fail "first instance did not raise window main"
kill -0 "$first" || fail "first instance ended"
pass "a further start raised the first instance's window main"
handed() { cat "$logs"/app*.log | grep -qxF "[kavelo] a second start handed over $1"; }
for arg in --help https://kavelo.example/; do
  wait_for 120 handed "the argument \"$arg\", which is ignored: the program takes no options, only kavelo:// links" ||
    fail "the further start's argument $arg was not logged"
done
wait_for 120 handed 'the link kavelo://open#…' || fail "the further start's link was not logged"
! cat "$logs"/app*.log | grep -q secret || fail "the further start's link reached the log with its fragment"
pass "the first instance logged the further start's link and the arguments it ignores"

quit_app "$first"
! ended "$ext" || fail "quitting stopped an engine that the app did not start"
pass "Quit ended the app and left the engine it did not start running"
kill "$ext"; wait "$ext" 2>/dev/null || true

# 3. The managed engine: a copy of the program beside a resources folder that holds the engine, as in the
# application's bundle, so the build folder stays as it is. Nothing answers at the configured address and
# there is no launch agent, so the app spawns the engine, on the configured port while that is free.
app=$t/app
mkdir -p "$app/resources/kavelo-engine"
cp "$bin" "$app/kavelo-desktop"
ln -s "$engine" "$app/resources/kavelo-engine/kavelo-engine"
mport=$(unhanded_port)
configure "http://localhost:$mport" true
elog=$cfgdir/desktop-engine.log
echo "left from an earlier spawn" >"$elog"
"$app/kavelo-desktop" 2>"$t/stderr4" &
desk=$!
pids+=($desk)
wait_for 120 grep -q 'main window built: index.html (1280x820)' "$logs/app.log" || fail "boot page not opened"
! grep -q 'managed engine spawn failed' "$logs/app.log" || fail "the managed engine was not spawned"
wait_for 120 grep -qx "fake engine listening on 127.0.0.1:$mport" "$elog" || fail "the spawned engine does not listen"
grep -qxF "fake engine env KAVELO_PORT=$mport KAVELO_DATA=$cfgdir/data KAVELO_AUTH_MODE=local KAVELO_NODE_NAME=<unset> PYTHONUNBUFFERED=1" "$elog" ||
  fail "the engine was not given the desktop environment"
! grep -q 'earlier spawn' "$elog" || fail "desktop-engine.log was not started afresh"
epid=$(sed -n 's/^fake engine pid \([0-9]*\) on standard error$/\1/p' "$elog")
[ -n "$epid" ] || fail "the engine's standard error does not go to desktop-engine.log"
[ "$(awk '/^PPid:/ {print $2}' "/proc/$epid/status")" = "$desk" ] || fail "the engine is not the app's child"
pass "the app spawned its engine with its environment, data folder and a fresh desktop-engine.log"

# The engine's own address, not the configured one, is what window main is handed over to.
hand_over "$cfgdir/data" managed
check_report "$cfgdir/data" "http://127.0.0.1:$mport"
pass "window main handed over to the spawned engine's page at its own address"
shot managed-engine

quit_app "$desk"
# The app kills (SIGKILL) and waits for its engine before it ends; were it left to the kernel's parent-death
# signal instead, the engine would end on SIGTERM and say so.
! kill -0 "$epid" 2>/dev/null || fail "the spawned engine outlived the app"
! grep -q 'ended by SIGTERM' "$elog" || fail "the engine was not stopped by the app"
pass "Quit killed the spawned engine"

# 4. Team mode: the active server is a team server that this computer joined. Nothing answers at the
# configured engine address; window main reaches the team server only through the local proxy.
member_of_team_een
"$bin" 2>"$t/stderr5" &
tdesk=$!
pids+=($tdesk)
team_een_proxy "the local proxy did not start"
hand_over "$t/team" team
python3 - "$t/team/team-requests.jsonl" "$proxy" <<'PY' || fail "the team server or its page saw the wrong things"
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1]) if line.endswith("\n") and line.strip()]
proxy = sys.argv[2]
page = [r for r in requests if r["method"] == "GET" and r["target"] == "/"]
assert page, requests
assert page[-1]["authorization"] == "Bearer member-key-e2e", page[-1]
assert page[-1]["client"] == "2.1.23/macos/dev-e2e", page[-1]
r = json.loads([r for r in requests if r["target"] == "/report"][-1]["body"])
print("team page saw:", json.dumps(r))
assert r["bridge"] == "object", r
assert r["engine_url"] == {"ok": proxy}, r
status = r["team_status"]["ok"]
assert status["mode"] == "team" and status["server"]["id"] == "team01", status
assert status["proxy_url"] == proxy and status["on_backup"] is False, status
PY
pass "window main shows the team server's page through the proxy at $proxy, with the member key and client header"
shot team-server
quit_app "$tdesk"
pass "Quit ended the app in team mode"
echo "e2e: all checks passed"
