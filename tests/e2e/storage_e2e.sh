#!/usr/bin/env bash
# What the web views of the real kavelo-desktop keep, on a virtual X server of its own, in team mode with a team
# server whose page keeps all it can at an address whose query is no UTF-8 (storage_page.html: IndexedDB
# records of 8 MiB until refused, with frames of two other sites at such addresses, the same page, that keep
# all they can in the same way; then localStorage, and, opened again as a blob: address, records of Blobs of
# 8 MiB, which WebKit keeps as files beside the database):
#   1. the web views' data and cache folders, made by an earlier start with a 022 umask (0755, a 0644 file),
#      are closed to everyone else at start, and nothing the page kept can be read by another user (as root,
#      the check opens every file as "nobody");
#   2. the page keeps no more than a bound (it is refused with QuotaExceededError), far below its 768 MiB; the
#      other sites' frames keep nothing (they are not shown: each would keep a bound of its own, in memory);
#      with Blobs the page (a blob: document by then) is stopped near the bound, the log says so, what the web
#      views keep on disk stays within it and does not grow after;
#   3. started again, what the origin kept is removed before the page shows; the page keeps all it can once
#      more, but what the web views keep does not grow: the page is at the same origin (the proxy takes the
#      same port), within the same bound.
# The proxy's host is never 127.0.0.1, the host of this computer's engine pages. CTest runs it also with IPv6
# switched off on the loopback device (in a network namespace of its own, as root).
#
#   storage_e2e.sh <kavelo-desktop> <fake-team-server>
set -euo pipefail
bin=$1
team=$2
. "$(dirname "$0")/lib.sh"
time_limit 860
shown=("$logs/app.log" "$t/stderr1" "$t/stderr2" "$t/a.out" "$t/a/requests.jsonl" "$t/sites.out")
start_display
unset KAVELO_DESKTOP_PROFILE
umask 022
# The person's own temporary folder: the web views keep nothing in it.
export TMPDIR=$t/tmp
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$cfgdir" "$t/a" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
chmod 755 "$HOME" "$t"
kept=$XDG_DATA_HOME/kavelo-desktop
cached=$XDG_CACHE_HOME/kavelo-desktop
mkdir -p "$kept/localstorage" "$cached"
echo "a chat kept by an earlier start" >"$kept/localstorage/earlier"
chmod 755 "$kept" "$kept/localstorage" "$cached"
chmod 644 "$kept/localstorage/earlier"

# Two other sites, each a server of its own on an address of its own, for the team page's frames.
mkdir -p "$t/sites"
sites=()
for host in 127.0.0.3 127.0.0.4; do
  python3 -u -m http.server --bind "$host" --directory "$t/sites" 0 >>"$t/sites.out" 2>&1 &
  pids+=($!)
  wait_for 60 grep -q "Serving HTTP on $host port" "$t/sites.out" || fail "the other site on $host did not start"
  sites+=("\"http://$host:$(grep -o "Serving HTTP on $host port [0-9]*" "$t/sites.out" | grep -o '[0-9]*$')\"")
done
sed "s|OTHER_SITES|[$(IFS=,; echo "${sites[*]}")]|" "$(dirname "$0")/storage_page.html" >"$t/storage_page.html"
cp "$t/storage_page.html" "$t/sites/"

"$team" --hostile "$t/a" "$t/storage_page.html" storage >"$t/a.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q '^fake team server ' "$t/a.out" || fail "the team server did not start"
read -r _ _ _ a_url a_fp _ <"$t/a.out"
member_config "Team A" "$a_url" "$a_fp" dev-a member-key-storage

reports() { grep -c '"target":"/report/storage"' "$t/a/requests.jsonl" 2>/dev/null || true; }
# Whether window main asked for the team page as often as the program was started.
page_shown() { [ "$(grep -c '"target":"/"' "$t/a/requests.jsonl" 2>/dev/null || true)" -ge "$runs" ]; }
runs=0
# run <n>: starts the program and waits for the page's n-th report; leaves the program running ($app).
run() {
  "$bin" 2>"$t/stderr$1" &
  app=$!
  pids+=($app)
  runs=$1
  through_boot_page page_shown || fail "window main did not show the team page (start $1)"
  local end=$((SECONDS + $(patience 240)))
  until [ "$(reports)" -ge "$1" ]; do
    ! ended "$app" || fail "the program ended"
    ((SECONDS < end)) || fail "the page did not report what it kept (start $1)"
    sleep 0.5
  done
}
# report <n>: the page's n-th report.
report() {
  grep '"target":"/report/storage"' "$t/a/requests.jsonl" | sed -n "$1p" | python3 -c \
    'import json, sys; print(json.loads(json.loads(sys.stdin.read())["body"]))'
}
stop() {
  kill "$app"
  wait "$app" 2>/dev/null || true
}
# kept_bytes: what the web views keep on disk, in MiB.
kept_bytes() { du -sm "$kept" | cut -f1; }
# origin_bytes <origin>: what the origin keeps in the web views' data folder (its databases with their Blobs, and
# its localStorage), in MiB.
origin_bytes() {
  local name
  name=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(f"{p.scheme}_{p.hostname}_{p.port or 0}")' "$1")
  du -scm "$kept/databases/indexeddb/v1/$name" "$kept/localstorage/$name".localstorage* 2>/dev/null | tail -1 | cut -f1
}
# settled <command...>: the command's figure once it stays the same for 3 s (fails after the patience).
settled() {
  local end=$((SECONDS + $(patience 60))) last=-1 now
  while ((SECONDS < end)); do
    now=$("$@")
    [ "$now" = "$last" ] && { echo "$now"; return 0; }
    last=$now
    sleep 3
  done
  return 1
}
# check <start> <report>: the page was refused before its 768 MiB, at the bound; the other sites' frames kept
# nothing. Then, with Blobs, which WebKit does not count, the page is stopped at a measure past its bound of
# 256 MiB (and 32 MiB a measure lets pass), before it kept them all; what it keeps then grows by no more than the
# one record of 8 MiB it may have had under way. Sets stop_mib to what the stop measured, rest_mib to what the web
# views keep besides the origin once it settled.
check() {
  python3 - "$2" <<'PY' || fail "the page kept more than the bound at start $1: $2"
import ast, sys
seen = ast.literal_eval(sys.argv[1])
assert not seen["origin"].startswith("http://127.0.0.1"), seen
assert seen["error"] == "QuotaExceededError", seen
assert seen["stored"] <= 300 << 20, seen
kept = {site: f for site, f in seen["frames"].items() if f["started"] or f["stored"]}
assert len(seen["frames"]) == 2 and not kept, seen["frames"]
PY
  local origin
  origin=$(python3 -c 'import ast, sys; print(ast.literal_eval(sys.argv[1])["origin"])' "$2")
  [ "$(grep -c '"target":"/report/localstorage"' "$t/a/requests.jsonl")" -ge "$1" ] ||
    fail "the page did not fill localStorage (start $1)"
  local stop_line="web views: the pages of $origin keep [0-9]* MiB on disk, past their bound: 1 web view(s) showing them stopped"
  local end=$((SECONDS + $(patience 240)))
  # Each start begins a log of its own.
  until grep -q "$stop_line" "$logs/app.log"; do
    # In the order of events: the stop comes before the page has kept all its Blobs.
    [ "$(grep -c '"target":"/report/blobs"' "$t/a/requests.jsonl")" -lt "$1" ] ||
      fail "the page kept all its Blobs: it was not stopped (start $1)"
    ((SECONDS < end)) || fail "the page was not stopped for its Blobs (start $1)"
    sleep 0.5
  done
  grep "$stop_line" "$logs/app.log" | tail -1
  stop_mib=$(grep "$stop_line" "$logs/app.log" | tail -1 | sed 's/.* keep \([0-9]*\) MiB on disk.*/\1/')
  # Stopped for its own bound: the measure was past it, and far below what the page would have kept.
  ((stop_mib >= 288 && stop_mib < 512)) || fail "the page was stopped at $stop_mib MiB, not at a measure past its bound (start $1)"
  local after
  after=$(settled origin_bytes "$origin") || fail "what $origin keeps did not settle after its stop (start $1)"
  ((after <= stop_mib + 16)) ||
    fail "what $origin keeps grew after its stop: $stop_mib MiB at the stop, then $after MiB (start $1)"
  rest_mib=$(($(kept_bytes) - after))
  ! ls "$TMPDIR" | grep -q '^Blob-' || fail "the page's Blobs left files in the person's \$TMPDIR: $(ls "$TMPDIR" | grep '^Blob-' | tr '\n' ' ')(start $1)"
  echo "start $1: stopped at a measure of $stop_mib MiB, $((stop_mib - 256)) MiB past the bound; settled at $after MiB; the rest keeps $rest_mib MiB"
}

run 1
seen1=$(report 1)
echo "start 1: the page reported $seen1; the web views keep $(kept_bytes) MiB"
grep -h 'team: proxy for Team A on' "$logs/app.log" | tail -1
check 1 "$seen1"
pass "the page was refused at its bound, the other sites' frames kept nothing, and its Blobs stopped near the bound"

python3 - "$kept" "$cached" <<'PY' || fail "what the web views keep is open to other users"
import os, stat, sys
for top in sys.argv[1:]:
    assert stat.S_IMODE(os.lstat(top).st_mode) == 0o700, (top, oct(os.lstat(top).st_mode))
earlier = os.path.join(sys.argv[1], "localstorage", "earlier")
assert stat.S_IMODE(os.lstat(earlier).st_mode) == 0o600, oct(os.lstat(earlier).st_mode)
PY
if [ "$(id -u)" = 0 ]; then
  find "$kept" "$cached" -type f >"$t/files"
  [ "$(wc -l <"$t/files")" -gt 3 ] || fail "the web views kept nothing to check"
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$t/files" <<'PY' || fail "another user read what the web views keep"
import sys
read = []
for path in open(sys.argv[1]).read().splitlines():
    try:
        with open(path, "rb") as f:
            f.read(1)
        read.append(path)
    except OSError:
        pass
assert not read, read
PY
  pass "nobody read none of the $(wc -l <"$t/files") files the web views keep"
fi
pass "the web views' folders are closed, also what an earlier start left"
first=$rest_mib
stop

run 2
origin=$(python3 -c 'import ast, sys; print(ast.literal_eval(sys.argv[1])["origin"])' "$seen1")
grep -qF "web views: the pages of $origin kept " "$logs/app.log" ||
  fail "what $origin kept past its bound was not removed at the second start"
grep -F "web views: the pages of $origin kept " "$logs/app.log" | head -1
seen2=$(report 2)
check 2 "$seen2"
second=$rest_mib
echo "start 2: the page reported $seen2; besides the page the web views keep $second MiB (after start 1: $first MiB)"
# The page's origin is judged by its stop; what else the web views keep is what it was.
[ "$second" -le $((first + 16)) ] || fail "what the web views keep grew with the second start: $first MiB, then $second MiB besides the page"
pass "the second start's page was refused at the same bound, and what the web views keep did not grow"
stop
echo "e2e: all checks passed"
