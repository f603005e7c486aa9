#!/usr/bin/env bash
# Runs a program on a virtual X server of its own. The server picks a free display number itself
# (-displayfd), so window tests that start at the same time never race for one. The program's temporary
# folders go into the script's own folder, which goes once the program and every process it left behind
# (WebKit's helper processes outlive it by a few seconds) have ended; the program's status is the script's.
#   on_own_display.sh <program> [arguments...]
set -euo pipefail
. "$(dirname "$0")/../e2e/session.sh"
# Short: a Unix socket's path within it must stay below 108 bytes.
t=$(mktemp -d /tmp/g.XXXXXX)
trap 'code=$?; end_session "$t"; exit "$code"' EXIT
# No reset when the last client leaves, which could drop a connection that comes at that moment.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset 3>"$t/display" 2>"$t/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
  grep -q '^[0-9]' "$t/display" 2>/dev/null && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
grep -q '^[0-9]' "$t/display" || { cat "$t/xvfb.log"; echo "no virtual X server"; exit 1; }
DISPLAY=:$(head -1 "$t/display") TMPDIR=$t "$@"
