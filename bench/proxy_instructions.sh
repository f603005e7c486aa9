#!/usr/bin/env bash
# What one proxied request costs in user-space instructions, counted by valgrind's callgrind: team mode's local
# proxy beside nginx-light doing the same job, against the same TLS upstream. Unlike CPU time, the count does not
# move with the machine's load, so a change of a few per cent shows. The kernel's part is not counted.
#
#   bench/proxy_instructions.sh [-B build-folder] [-c connections] [-s seconds]
#
# Starts `bench_proxy --hold`, then runs a second copy of each proxy under callgrind (ours: the held one's command
# line, which picks a port of its own; nginx-light: its configuration on a free port, in one process), warms it up
# with `wrk`, counts a measured run of `wrk` and prints instructions per request, whole and per library.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'EOF'
usage: bench/proxy_instructions.sh [-B build-folder] [-c connections] [-s seconds]
  Counts with callgrind the user-space instructions one proxied request costs in team mode's local proxy and in
  nginx-light, whole and per library: bench_proxy of the build folder (default build/), wrk with that many
  connections (default 1) for that many seconds (default 10).
EOF
}
[ "${1:-}" != --help ] || { usage; exit 0; }
build=build connections=1 seconds=10
while getopts :B:c:s:h opt; do
  case $opt in
    B) build=$OPTARG ;;
    c) connections=$OPTARG ;;
    s) seconds=$OPTARG ;;
    h) usage; exit 0 ;;
    *) echo "proxy_instructions: not an argument it takes: -$OPTARG" >&2; usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# = 0 ] || { echo "proxy_instructions: not an argument it takes: $1" >&2; usage >&2; exit 2; }
[[ $connections =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] ||
  { echo "proxy_instructions: -c and -s take a number" >&2; usage >&2; exit 2; }
for tool in valgrind callgrind_control wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "proxy_instructions: $tool is missing (scripts/setup installs it)" >&2; exit 2; }
done

work=$(mktemp -d)
held=
cleanup() {
  [ -n "$held" ] && kill -INT "$held" 2>/dev/null && wait "$held" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/bench_proxy" --hold 16 >"$work/hold" 2>&1 &
held=$!
for _ in $(seq 100); do grep -q "held until" "$work/hold" && break; sleep 0.2; done
grep -q "held until" "$work/hold" || { cat "$work/hold" >&2; exit 1; }
first_pid() { grep "^$1:" "$work/hold" | sed 's/.*processes: \([0-9]*\).*/\1/'; }

# measure NAME URL COMMAND...: URL empty means the address the command prints.
measure() {
  local name=$1 url=$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" "$@" >"$work/$name.log" 2>&1 &
  local vg=$!
  for _ in $(seq 300); do
    [ -n "$url" ] || url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/$name.log" | head -1 || true)
    [ -n "$url" ] && curl -s -o /dev/null "$url/small" && break
    sleep 0.2
  done
  wrk -t1 -c"$connections" -d3s "$url/small" >/dev/null
  callgrind_control -z "$vg" >/dev/null 2>&1
  local requests
  requests=$(wrk -t1 -c"$connections" -d"${seconds}s" "$url/small" | awk '/requests in/ {print $1}')
  callgrind_control -d "$vg" >/dev/null 2>&1
  kill "$vg" 2>/dev/null || true
  wait "$vg" 2>/dev/null || true
  python3 - "$work/$name.out.1" "$requests" "$name" <<'EOF'
import collections, re, sys
path, requests, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
objects, by_object, current, after_call = {}, collections.Counter(), "?", False
for line in open(path):
    if line.startswith(("ob=", "cob=")):
        m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
        if m.group(2): objects[m.group(1)] = m.group(2).split("/")[-1]
        if line.startswith("ob="): current = objects.get(m.group(1), "?")
    elif line.startswith("calls="):
        after_call = True
    elif line[:1].isdigit() or line[:1] in "+-*":
        parts = line.split()
        if len(parts) >= 2:
            if not after_call: by_object[current] += int(parts[1])
            after_call = False
total = sum(by_object.values())
print(f"{name}: {requests} requests, {total / requests:,.0f} instructions per request")
for obj, count in by_object.most_common(5):
    print(f"  {count / requests:9,.0f}  {obj}")
EOF
}

ours=$(first_pid "kavelo proxy")
mapfile -d '' ours_command <"/proc/$ours/cmdline"
measure "kavelo-proxy" "" "${ours_command[@]}"

# nginx-light's configuration from its master's command line, moved to a folder and port of its own.
master=$(first_pid "nginx-light")
command_line=$(tr '\0' ' ' <"/proc/$master/cmdline")
prefix=$(sed 's/.* -p \([^ ]*\) .*/\1/' <<<"$command_line")
conf=$(sed 's/.* -c \([^ ]*\).*/\1/' <<<"$command_line")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
sed -e "s#$prefix#$work/nginx#g" -e "s/listen 127.0.0.1:[0-9]*;/listen 127.0.0.1:$port;/" \
    -e 's/^daemon off;/daemon off; master_process off;/' "$conf" >"$work/nginx/nginx.conf"
measure "nginx-light" "http://127.0.0.1:$port" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
