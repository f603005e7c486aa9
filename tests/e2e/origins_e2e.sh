#!/usr/bin/env bash
# Each team server's page has an origin and cookies of its own, in the real kavelo-desktop on a virtual X server of
# its own, with two team servers A and B (the fake team server program) whose pages (origins_page.html) each say
# what they find of cookies and local storage, then keep their own (a cookie their server sets, one the page
# sets, a local storage entry):
#   1. A's page switches to B: B's page finds none of A's cookies or storage, and each page keeps the cookies it
#      and its server set;
#   2. (as root) another user of this computer ("nobody") listens at both servers' addresses, and at every odd
#      port of the system's range on their hosts but one (where a port the system picks would go); started with
#      A, then again with B, A's page and B's find nothing of each other's, at origins that differ from each
#      other and from the other server's earlier one.
# CTest runs it also with IPv6 switched off on the loopback device (in a network namespace of its own, as root).
#
#   origins_e2e.sh <kavelo-desktop> <fake-team-server>
set -euo pipefail
bin=$1
team=$2
. "$(dirname "$0")/lib.sh"
time_limit 600
shown=("$logs/app.log" "$t/stderr1" "$t/stderr2" "$t/stderr3" "$t/a/requests.jsonl" "$t/b/requests.jsonl"
       "$t/squat.out")
start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$cfgdir" "$t/a" "$t/b"
chmod 700 "$XDG_RUNTIME_DIR"

for s in a b; do
  next=null
  [ $s = a ] && next="'srvb'"
  sed -e "s/NAME/${s^^}/g" -e "s/NEXT/$next/" "$(dirname "$0")/origins_page.html" >"$t/$s.html"
  "$team" --hostile "$t/$s" "$t/$s.html" origins >"$t/$s.out" 2>&1 &
  pids+=($!)
done
for s in a b; do
  wait_for 120 grep -q '^fake team server ' "$t/$s.out" || fail "team server $s did not start"
done
read -r _ _ _ a_url a_fp _ <"$t/a.out"
read -r _ _ _ b_url b_fp _ <"$t/b.out"

# config <active id>: config.json with both servers, that one active, and what the program recorded in it before.
config() {
  python3 - "$cfgdir/config.json" "$1" "$a_url" "$a_fp" "$b_url" "$b_fp" <<'PY'
import json, sys
path, active, a_url, a_fp, b_url, b_fp = sys.argv[1:]
try:
    c = json.load(open(path))
except FileNotFoundError:
    c = {}
entry = lambda i, n, u, f: {"id": i, "name": n, "url": u, "cert_fp": f, "own": False, "device_id": "dev-" + i,
                            "role": "member"}
c.update({"engine_url": "http://127.0.0.1:9", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
          "managed_engine": False, "ollama_managed": False, "check_updates": False, "active_server": active,
          "servers": [entry("srva", "Team A", a_url, a_fp), entry("srvb", "Team B", b_url, b_fp)]})
json.dump(c, open(path, "w"), indent=2)
PY
  printf '{"srva":"key-a","srvb":"key-b"}' >"$cfgdir/hub-keys.json"
  chmod 600 "$cfgdir/hub-keys.json"
}
reports() { grep -c '"target":"/report/origins"' "$t/$1/requests.jsonl" 2>/dev/null || true; }
reported() { [ "$(reports "$1")" -ge "$2" ]; }
# report <server> <n>: that server's page's n-th report.
report() {
  grep '"target":"/report/origins"' "$t/$1/requests.jsonl" | sed -n "$2p" |
    python3 -c 'import json, sys; print(json.loads(sys.stdin.read())["body"])'
}
# run <start> <server> <n> [<then>]: starts the program with that server active and waits for its page to report
# for the n-th time (and then for the page of the server it switches to).
run() {
  config "srv$2"
  "$bin" 2>"$t/stderr$1" &
  app=$!
  pids+=($app)
  through_boot_page reported "$2" "$3" || fail "window main did not show the page of $2 (start $1)"
  echo "start $1: ${2^^}'s page: $(report "$2" "$3")"
  [ -z "${4:-}" ] && return
  wait_for 120 reported "$4" "$3" || fail "the page of $4 did not report after the switch (start $1)"
  echo "start $1: ${4^^}'s page: $(report "$4" "$3")"
}
stop() {
  kill "$app"
  wait "$app" 2>/dev/null || true
}
# check <what> <n> [<earlier A report> <earlier B report>]: in the n-th reports, each page kept its own cookies;
# neither found anything of the other's; their hosts differ, and neither has the other's earlier origin.
check() {
  python3 - "$(report a "$2")" "$(report b "$2")" "${3:-}" "${4:-}" <<'PY' || fail "$1: a page found the other server's cookies or storage, or the two shared an origin"
import json, sys
from urllib.parse import urlsplit
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
problems = [f"{p['me']}: {p['error']}" for p in (a, b) if "error" in p]
for page, me, other in ((a, "A", "B"), (b, "B", "A")):
    for cookie in (f"{me}_secret=server-{me}", f"{me}_js=from-{me}-page"):
        if cookie not in page.get("cookie_after", "").split("; "):
            problems.append(f"{me}'s page lost its own cookie {cookie}")
    if f"{other}_" in page.get("cookie_before", "") + page.get("cookie_after", ""):
        problems.append(f"{me}'s page found {other}'s cookies: {page.get('cookie_before')!r}")
    found = [k for k in {**page.get("kept_before", {}), **page.get("kept_after", {})} if k.startswith(other)]
    if found:
        problems.append(f"{me}'s page found {other}'s storage: {found}")
if urlsplit(a["origin"]).hostname == urlsplit(b["origin"]).hostname:
    problems.append(f"one cookie host: {a['origin']} and {b['origin']}")
if sys.argv[3]:
    earlier_a, earlier_b = json.loads(sys.argv[3]), json.loads(sys.argv[4])
    if a["origin"] == earlier_b["origin"] or b["origin"] == earlier_a["origin"]:
        problems.append(f"an origin passed to the other server: {earlier_a['origin']}, {earlier_b['origin']} "
                        f"then {a['origin']}, {b['origin']}")
for p in problems:
    print("problem:", p)
sys.exit(1 if problems else 0)
PY
}

touch "$t/a/switch.go"
run 1 a 1 b
check "start 1" 1
pass "B's page found none of A's cookies or storage, and each page kept its own cookies"
stop

if [ "$(id -u)" != 0 ]; then
  echo "e2e: (another user cannot be played without root; the squatting part is skipped)"
  echo "e2e: all checks passed"
  exit 0
fi
# Another user takes both servers' addresses, and every odd port of the system's range on their hosts but one: a
# process for each host (the system's range is near the number of descriptors a process may have).
squat() {
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -u - "$@" <<'PY'
import json, socket, sys, time
from urllib.parse import urlsplit
host, origins = sys.argv[1], [urlsplit(json.loads(r)["origin"]) for r in sys.argv[2:]]
held = []
def hold(port, listen):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    # The program's last connections there wait out their close.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
        if listen:
            s.listen(8)
        held.append(s)
        return True
    except OSError:
        s.close()
        return False
for o in origins:
    if o.hostname == host and not hold(o.port, True):
        sys.exit(f"could not take {o.netloc}")
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
spare = next(p for p in range(low + 11000, high) if p % 2)
for port in range(low | 1, high + 1, 2):
    if port != spare:
        hold(port, False)
print(f"squatting {len(held)} sockets on {host}; the spare port is {spare}", flush=True)
while True:
    time.sleep(60)
PY
}
hosts=$(for s in a b; do report $s 1 | python3 -c 'import json, sys; from urllib.parse import urlsplit; print(urlsplit(json.loads(sys.stdin.read())["origin"]).hostname)'; done | sort -u)
for host in $hosts; do
  squat "$host" "$(report a 1)" "$(report b 1)" >>"$t/squat.out" 2>&1 &
  pids+=($!)
done
squatting() { [ "$(grep -c '^squatting' "$t/squat.out" 2>/dev/null || true)" -eq "$1" ]; }
wait_for 120 squatting "$(echo "$hosts" | wc -l)" || fail "the other user did not take the addresses"
cat "$t/squat.out"
rm "$t/a/switch.go"
run 2 a 2
grep -h 'is taken' "$logs/app.log" || true
stop
# The address A's page had is anyone's to take once the connections to it have waited out their close.
sleep 62
run 3 b 2
grep -h 'is taken' "$logs/app.log" || true
stop
check "starts 2 and 3" 2 "$(report a 1)" "$(report b 1)"
pass "with another user on both servers' addresses, neither page found the other's cookies or storage"
echo "e2e: all checks passed"
