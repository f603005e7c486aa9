#!/usr/bin/env bash
# An app update in the real program on a virtual X server of its own. The program runs from an installed folder
# of the test's, trusting a local update service that offers version 2.2.0, signed with a key made for the test.
# Setup is done and an engine runs (the fake engine program, with no model updates). The menu's "Check for
# Updates…" finds the update and opens the Installer's update screen in window main, which offers the app
# update; "Bijwerken" downloads the archive, the signature holds, it is installed in place of the folder, the
# page says that Kavelo restarts, and the program the archive brought is the one that starts next, with the
# old program's arguments. Screenshots of the screens are kept in the artefact folder.
#
#   update_e2e.sh <desktop trusting the test's update service> <fake-engine> <fake-update-server> <artefact-folder>
set -euo pipefail
bin=$1
engine=$2
updates=$3
art=$4
mkdir -p "$art"
rm -f "$art"/update-*.png
. "$(dirname "$0")/lib.sh"
requests=$t/engine/fake-engine-requests.jsonl
marker=$t/restarted

shown=("$logs/app.log" "$t/stderr" "$requests" "$t/engine.out" "$t/updates.out")

start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$t/engine" "$t/updates" "$cfgdir" "$t/Kavelo/resources"
chmod 700 "$XDG_RUNTIME_DIR"

# The update service.
"$updates" "$t/updates" "$marker" >"$t/updates.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q '^fake update server ' "$t/updates.out" || fail "the update service did not start"
read -r _ _ _ endpoint pubkey <"$t/updates.out"

# The engine, with nothing to update among its models.
KAVELO_PORT=0 KAVELO_DATA=$t/engine "$engine" >"$t/engine.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q 'listening on' "$t/engine.out" || fail "fake engine did not start"
port=$(sed -n 's/^fake engine listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$t/engine.out")
cat >"$t/engine/fake-engine.json" <<'JSON'
{"routes": {
  "GET /api/v1/models/updates": {"status": 200, "json": {"updates": []}}
}}
JSON

# Setup is done for this version; updates are checked.
cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:$port", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": false, "ollama_managed": false, "check_updates": true}
JSON

# The installed application: the program in a folder of its own, which the update replaces.
cp "$bin" "$t/Kavelo/kavelo-desktop"
echo "2.1.23" >"$t/Kavelo/resources/engine-version"

shots=update
asked() { grep -q "$1" "$requests" 2>/dev/null; }

started_tmpdir=${TMPDIR-}
KAVELO_TEST_UPDATE_ENDPOINT=$endpoint KAVELO_TEST_UPDATE_CA=$t/updates/ca.pem KAVELO_TEST_UPDATE_PUBKEY=$pubkey \
  "$t/Kavelo/kavelo-desktop" --from-test 2>"$t/stderr" &
app=$!
pids+=($app)
wait_for 120 main_window_shown || fail "no window main on screen"
wait_for 120 grep -q 'update available: 2.2.0' "$logs/app.log" || fail "the update watch did not find 2.2.0"
pass "the update watch found 2.2.0 at the local update service"

# The menu bar's first menu, its second item: "Check for Updates…". The screen before it is what the update
# screen must differ from.
settle "$last" || fail "no screenshot of window main"
xdotool windowfocus --sync "$(main_window)" || true
xdotool key --clearmodifiers F10 Down Down Return
# The update screen comes once the engine has been asked for model updates.
wait_for 120 asked '"target":"/api/v1/models/updates"' || fail "the Installer's update check did not run"
screen offer
eval "$(xdotool getwindowgeometry --shell "$(main_window)")"
[ "$WIDTH" = 1040 ] && [ "$HEIGHT" = 720 ] || fail "window main is ${WIDTH}x${HEIGHT} for the update screen, not 1040x720"
pass "the update check opened the update screen in window main (1040x720)"

# "Bijwerken": the app alone is offered, since the engine has no model updates. The run screen comes at once;
# the window goes 1.4 s after the install, so its screenshot is kept when it could be taken in time.
press_main
run_shown() { grab "$t/run.png" && [ "$(differ "$last" "$t/run.png")" -gt 20000 ] && cp "$t/run.png" "$art/update-run.png"; }
wait_for 10 run_shown || echo "note: no screenshot of the run screen before the restart"
wait_for 120 grep -q 'update installed; restarting' "$logs/app.log" || fail "the update was not installed"
grab "$art/update-restarting.png" || true
pass "the run installed the update and says Kavelo restarts"
python3 - "$HOME/.kavelo/install.json" <<'PY2' || fail "the run did not record the app update it waits for"
import json, sys
record = json.load(open(sys.argv[1]))
print("install.json:", json.dumps(record)[:300])
assert record["kind"] == "update" and record["update"]["pending_app"] == "2.2.0", record
PY2

# The restart starts the installed program, the archive's, in the same place with the same arguments.
wait_for 120 test -s "$marker" || fail "the installed program was not started"
[ "$(head -1 "$marker")" = "started --from-test" ] || fail "the restart started the program with: $(head -1 "$marker")"
# ... and the environment the program was started with, not the folder it gave its web views for their files.
[ "$(sed -n 2p "$marker")" = "TMPDIR=$started_tmpdir" ] ||
  fail "the restarted program was given $(sed -n 2p "$marker") where the program was started with TMPDIR=$started_tmpdir"
[ "$(cat "$t/Kavelo/resources/engine-version")" = "2.2.0" ] || fail "the installed folder is not the update's"
wait_for 120 ended "$app" || fail "the restarted program did not end"
code=0
wait "$app" || code=$?
[ "$code" = 0 ] || fail "the restarted program ended with $code"
pass "the restart started the installed 2.2.0 program with the old program's arguments"
echo "e2e: the menu's update check offers the app update, which installs, restarts and starts the new program"
