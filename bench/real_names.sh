#!/usr/bin/env bash
# What names a page makes up do to the real program's name lookups: each round starts kavelo-desktop anew, on a
# virtual X server of its own, in a network and mount namespace of its own (loopback only), with a resolv.conf
# naming a name server of the script's on 127.0.5.3 and a hosts file bound over /etc's, and asks the web views'
# gate for names by SOCKS as a page does (bench/real_names.py says what each name server name does):
#   made_up:N       N made-up names under as many silent domains, each abandoned at once; then fresh good names
#   shared_suffix   80 names held under silent-evil.co.uk, then t2341.acme.co.uk
#   no_such_name:N  N abandoned names answered "no such name" at once: the program's CPU time, connects unserved
#   big_hosts:N     with a hosts file of 150,000 lines, N hosts-file names at once and a good name beside them
# Run as root (for the namespaces). It prints figures; it is not a test.
#
#   real_names.sh [-B <build folder>] [round ...]
#   (default: made_up:500 made_up:5000 made_up:6000 shared_suffix no_such_name:5000 no_such_name:20000
#    no_such_name:60000 big_hosts:300 big_hosts:1500)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() { echo "usage: real_names.sh [-B <build folder>] [made_up:N | shared_suffix | no_such_name:N | big_hosts:N ...]   (N: 1 to 100000)"; }

if [ "${1:-}" = --round ]; then
  # One round, inside the namespaces: $2 the program, $3 the step, $4 its count, $5 the hosts file.
  bin=$2 step=$3 count=$4 hosts=$5
  . "$here/../tests/e2e/lib.sh"
  ip link set lo up
  echo "nameserver 127.0.5.3" >"$t/resolv.conf"
  mount --bind "$t/resolv.conf" /etc/resolv.conf
  mount --bind "$hosts" /etc/hosts
  mine=$(unhanded_port)
  export REAL_NAMES_COUNTS=$t/counts.json
  python3 "$here/real_names.py" serve 127.0.5.3 "$REAL_NAMES_COUNTS" "$mine" >"$t/names.out" 2>&1 &
  pids+=($!)
  wait_for 30 grep -q 'name server on' "$t/names.out" || fail "the name server did not start"
  start_display
  unset KAVELO_DESKTOP_PROFILE
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$cfgdir"
  chmod 700 "$XDG_RUNTIME_DIR"
  cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:9", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": false, "ollama_managed": false, "check_updates": false}
JSON
  shown=("$logs/app.log" "$t/stderr" "$t/names.out")
  "$bin" 2>"$t/stderr" &
  app=$!
  pids+=($app)
  wait_for 120 main_window_shown || fail "no window main on screen"
  gate_found() { gate=$(python3 "$here/real_names.py" gate "$app"); }
  wait_for 60 gate_found || fail "the program's gate was not found"
  sleep 3
  python3 "$here/real_names.py" "$step" "$gate" "$app" "$mine" "$count"
  kill -0 "$app" 2>/dev/null || fail "the program ended"
  exit 0
fi

build=$here/../build
if [ "${1:-}" = --help ]; then
  usage
  exit 0
fi
if [ "${1:-}" = -B ]; then
  [ $# -ge 2 ] || { echo "real_names.sh: -B needs a folder" >&2; usage >&2; exit 2; }
  build=$2
  shift 2
fi
rounds=("$@")
((${#rounds[@]})) || rounds=(made_up:500 made_up:5000 made_up:6000 shared_suffix no_such_name:5000 no_such_name:20000
  no_such_name:60000 big_hosts:300 big_hosts:1500)
for round in "${rounds[@]}"; do
  [[ $round =~ ^((made_up|no_such_name|big_hosts):([1-9][0-9]{0,4}|100000)|shared_suffix)$ ]] ||
    { echo "real_names.sh: not a round: $round" >&2; usage >&2; exit 2; }
done
bin=$build/kavelo-desktop
[ -x "$bin" ] || { echo "real_names.sh: no program at $bin" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "real_names.sh: needs root for its namespaces" >&2; exit 1; }

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 blocked-7.ads.example.com\n' >"$files/hosts"
python3 - "$files/hosts-150000" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write("127.0.0.1 localhost\n::1 localhost\n")
    for i in range(150000 - 2):
        out.write(f"127.0.0.1 blocked-{i}.ads.example.com\n")
PY
echo "program: $bin ($(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')), load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in "${rounds[@]}"; do
  step=${round%%:*} count=0
  [[ $round == *:* ]] && count=${round#*:}
  hosts=$files/hosts
  [ "$step" = big_hosts ] && hosts=$files/hosts-150000
  unshare -mn bash "$0" --round "$bin" "$step" "$count" "$hosts" || echo "round $round failed"
done
