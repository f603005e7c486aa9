#!/usr/bin/env bash
# The real kavelo-desktop as a running program, on a virtual X server of its own, with the engine it spawns
# (the fake engine program in its resources folder):
#   1. starts that only hand over to the running program (as each kavelo:// link does) leave its log alone: the
#      program keeps writing into app.log, which still holds all it wrote, and app.prev.log stays the run before;
#   2. SIGTERM, SIGINT and SIGHUP end it as Quit does: it says so in its log, kills and waits for the engine it
#      spawned, and ends with status 0; a signal that whoever started it set to be ignored stays ignored.
#
#   lifecycle_e2e.sh <kavelo-desktop> <fake-engine>
set -euo pipefail
bin=$1
engine=$(realpath "$2")
. "$(dirname "$0")/lib.sh"

elog=$cfgdir/desktop-engine.log
shown=("$logs"/app.log "$logs"/app.prev.log "$elog" "$t"/stderr-term "$t"/stderr-int "$t"/stderr-hup
  "$t"/stderr-link1 "$t"/stderr-link2)
time_limit 280
start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# A copy of the program beside a resources folder that holds the engine, as in the application's bundle.
app=$t/app
mkdir -p "$app/resources/kavelo-engine"
cp "$bin" "$app/kavelo-desktop"
ln -s "$engine" "$app/resources/kavelo-engine/kavelo-engine"

# start_managed <name> [env option...]: setup done and the managed engine on a free port; starts the program
# through env with the options (its standard error into $t/stderr-<name>) and waits until it has spawned its
# engine and built window main. Sets desk (the program) and epid (its engine).
start_managed() {
  local name=$1 port
  shift
  port=$(unhanded_port)
  mkdir -p "$cfgdir"
  cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://localhost:$port", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": true, "ollama_managed": false, "check_updates": false}
JSON
  rm -f "$elog"
  env "$@" "$app/kavelo-desktop" 2>"$t/stderr-$name" &
  desk=$!
  pids+=($desk)
  wait_for 120 grep -qx "fake engine listening on 127.0.0.1:$port" "$elog" || fail "$name: the engine was not spawned"
  epid=$(sed -n 's/^fake engine pid \([0-9]*\) on standard error$/\1/p' "$elog")
  [ -n "$epid" ] || fail "$name: no engine pid in desktop-engine.log"
  wait_for 120 grep -q 'main window built: index.html' "$logs/app.log" || fail "$name: window main not built"
}

# ended_in_order <name> <signal>: the program says it got the signal, ends with status 0, and the engine it
# spawned is gone, killed by the program (left to the kernel's parent-death signal it would end on SIGTERM
# and say so).
ended_in_order() {
  wait_for 120 ended "$desk" || fail "$1: SIG$2 did not end the program"
  local code=0
  wait "$desk" || code=$?
  [ "$code" = 0 ] || fail "$1: the program ended with status $code after SIG$2"
  grep -qx "\[kavelo\] SIG$2 received: quitting" "$logs/app.log" || fail "$1: no line about SIG$2 in app.log"
  ! kill -0 "$epid" 2>/dev/null || fail "$1: the spawned engine outlived the program"
  ! grep -q 'ended by SIGTERM' "$elog" || fail "$1: the engine was not stopped by the program"
}

# 1. Two starts that hand over to the running program.
mkdir -p "$logs"
echo "[kavelo] the run before" >"$logs/app.log"
start_managed term --default-signal=TERM --ignore-signal=HUP
first=$desk
grep -qx '\[kavelo\] the run before' "$logs/app.prev.log" || fail "the running program did not start a new log"
cp "$logs/app.log" "$t/log-before"
for n in 1 2; do
  timeout 20 "$app/kavelo-desktop" "kavelo://open/$n" 2>"$t/stderr-link$n" || fail "hand-over start $n did not end cleanly"
done
kill -0 "$first" || fail "the running program ended"
[ "$(readlink "/proc/$first/fd/2")" = "$logs/app.log" ] ||
  fail "the running program writes into $(readlink "/proc/$first/fd/2"), not app.log"
cmp -s -n "$(stat -c %s "$t/log-before")" "$t/log-before" "$logs/app.log" ||
  fail "app.log no longer holds what the running program wrote"
[ "$(cat "$logs/app.prev.log")" = "[kavelo] the run before" ] || fail "a hand-over start changed app.prev.log"
pass "two hand-over starts left the running program's app.log and app.prev.log alone"

# 2. The signals. SIGHUP, ignored by whoever started this one, comes first (a signal of a lower number is
# taken first) and changes nothing; SIGTERM then ends it.
kill -HUP "$first"
kill -TERM "$first"
ended_in_order term TERM
! grep -q 'SIGHUP' "$logs/app.log" || fail "an ignored SIGHUP was acted on"
grep -qx '\[kavelo\] the run before' "$logs/app.prev.log" || fail "app.prev.log changed"
pass "SIGTERM ended the program as Quit does, an ignored SIGHUP stayed ignored, and its last line reached app.log"

for sig in INT HUP; do
  name=$(echo "$sig" | tr A-Z a-z)
  start_managed "$name" --default-signal=TERM,INT,HUP
  kill -s "$sig" "$desk"
  ended_in_order "$name" "$sig"
  pass "SIG$sig ended the program as Quit does"
done
echo "e2e: all checks passed"
