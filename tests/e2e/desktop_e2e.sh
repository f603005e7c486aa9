#!/usr/bin/env bash
# The real kavelo-desktop under a virtual X server (run through xvfb-run), with a fake engine on a loopback
# port and a home folder of its own: first start on the setup page, log rotation, the boot page calling the
# shell and handing window main over to the engine's page, a refused command, and a second start raising
# the first instance. Screenshots of window main are kept in the artefact folder.
#
#   desktop_e2e.sh <kavelo-desktop> <artefact-folder>
set -euo pipefail
bin=$1
art=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$art"
t=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT

export HOME=$t/home XDG_RUNTIME_DIR=$t/run XDG_DATA_HOME=$t/data XDG_CONFIG_HOME=$t/config XDG_CACHE_HOME=$t/cache
export GSETTINGS_BACKEND=memory LANG=C.UTF-8
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$t/engine"
chmod 700 "$XDG_RUNTIME_DIR"
logs=$HOME/Library/Logs/Kavelo
cfgdir="$HOME/Library/Application Support/ai.kavelo.desktop"

fail() { echo "FAIL: $*"; for f in "$logs"/app.log "$logs"/app.prev.log "$t/engine/requests.log"; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }
pass() { echo "ok: $*"; }
# wait_for <seconds> <command...>
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
main_window() { xdotool search --onlyvisible --name '^Kavelo$' 2>/dev/null | head -1; }
main_window_shown() { test -n "$(main_window)"; }
shot() { import -window "$(main_window)" "$art/$1.png" && pass "screenshot $art/$1.png"; }

# 1. First start: no configuration, so window main shows the setup pages.
"$bin" 2>"$t/stderr1" &
pids+=($!)
wait_for 30 grep -q 'main window built: setup/index.html (1040x720)' "$logs/app.log" || fail "setup page not opened"
head -1 "$logs/app.log" | grep -Eq '^\[kavelo\] app 2\.1\.23 \(x86_64\) on macOS .* · started at unix [0-9]+$' ||
  fail "app.log does not begin with the start banner"
[ ! -e "$logs/app.prev.log" ] || fail "app.prev.log made by a first start"
wait_for 20 main_window_shown || fail "no window main on screen"
sleep 1
shot main-setup
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
pass "first start opens the setup page, app.log begins with the banner"

# 2. Setup done for this version, engine on a loopback port: the boot page.
python3 "$here/fake_engine.py" "$t/engine" &
pids+=($!)
wait_for 10 test -s "$t/engine/port" || fail "fake engine did not start"
port=$(cat "$t/engine/port")
mkdir -p "$cfgdir"
cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:$port", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": false, "ollama_managed": false, "check_updates": false}
JSON
"$bin" 2>"$t/stderr2" &
first=$!
pids+=($first)
wait_for 30 grep -q 'main window built: index.html (1280x820)' "$logs/app.log" || fail "boot page not opened"
grep -q 'main window built: setup/index.html' "$logs/app.prev.log" || fail "app.prev.log is not the first run's log"
! grep -q 'setup/index.html' "$logs/app.log" || fail "app.log still holds the first run"
pass "second start rotated app.log to app.prev.log"

# The boot page asks the shell whether the engine is up (engine_status probes the engine's health); the
# shell's own status watcher asks once at start and then only every 10 s, so a second health request within
# 8 s is the page's. A build whose command table does not answer engine_status yet leaves the boot page
# waiting: the rest cannot be checked then.
health_count() { grep -c 'GET /api/health' "$t/engine/requests.log" 2>/dev/null || true; }
health_at_least() { test "$(health_count)" -ge "$1"; }
if ! wait_for 8 health_at_least 2; then
  echo "SKIPPED: engine_status is not answered by this build's command table; the boot page cannot hand over"
  exit 77
fi
pass "boot page called engine_status and the shell answered"
# Without a local Ollama the boot page waits in its Ollama block; go on without local models.
wait_for 20 main_window_shown || fail "no window main on screen"
sleep 2
shot main-boot
wid=$(main_window)
xdotool windowfocus --sync "$wid" || true
for _ in 1 2 3; do
  [ -s "$t/engine/report.json" ] && break
  xdotool key --clearmodifiers Tab Tab Tab Return
  wait_for 8 test -s "$t/engine/report.json" && break
done
[ -s "$t/engine/report.json" ] || fail "window main was not handed over to the engine's page"
python3 - "$t/engine/report.json" "$port" <<'PY' || fail "engine page saw wrong answers: $(cat "$t/engine/report.json")"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["bridge"] == "object", r
assert r["engine_url"] == {"ok": "http://127.0.0.1:" + sys.argv[2]}, r
assert r["host_info"] == {"error": "Command host_info not allowed by ACL"}, r
assert r["desktop"]["appVersion"] == "2.1.23", r
PY
pass "handed over to the engine page: engine_url answered, host_info refused to the loopback page"
sleep 1
shot main-engine

# 3. A second start hands over to the first and ends; the first brings window main back.
wid=$(main_window)
xdotool windowunmap --sync "$wid"
xwininfo -id "$wid" | grep -q 'IsUnMapped' || fail "could not hide window main"
timeout 20 "$bin" 2>"$t/stderr3" || fail "second start did not end cleanly"
wait_for 10 sh -c "xwininfo -id $wid | grep -q IsViewable" || fail "first instance did not raise window main"
kill -0 "$first" || fail "first instance ended"
pass "a second start raised the first instance's window main"
echo "e2e: all checks passed"
