#!/usr/bin/env bash
# Runs a program on a virtual X server of its own. The server picks a free display number itself
# (-displayfd), so window tests that start at the same time never race for one.
#   on_own_display.sh <program> [arguments...]
set -euo pipefail
t=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$t/display" 2>"$t/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$t"' EXIT
for _ in $(seq 200); do
  grep -q '^[0-9]' "$t/display" 2>/dev/null && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
grep -q '^[0-9]' "$t/display" || { cat "$t/xvfb.log"; echo "no virtual X server"; exit 1; }
DISPLAY=:$(head -1 "$t/display") "$@"
