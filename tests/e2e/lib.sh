# Shared by the end-to-end scripts: a temporary folder $t and every process the script started (the array
# pids names the ones it started itself), all gone when the script ends; waiting for a condition; a display and
# home of the test's own; window main and the screens it shows.

. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
t=$(mktemp -d)
pids=()
# The script's own verdict stands: the end of its processes and of its folder adds none of its own.
cleanup() {
  local code=$?
  end_session "$t"
  exit "$code"
}
trap cleanup EXIT

# The app's log folder and configuration folder in the test's home.
logs=$t/home/Library/Logs/Kavelo
cfgdir="$t/home/Library/Application Support/ai.kavelo.desktop"
# fail <text>: ends the test, showing the end of each file the script listed in the array shown.
shown=()
fail() {
  echo "FAIL: $*"
  local f
  for f in "${shown[@]}"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 200 "$f"; }
  done
  [ -s "$t/xvfb.log" ] && { echo "--- $t/xvfb.log"; tail -n 50 "$t/xvfb.log"; }
  exit 1
}
pass() { echo "ok: $*"; }

# wait_for <seconds> <command...>: runs the command every 0.2 s until it succeeds; fails after the limit. The
# limits are generous (mostly 120 s): a machine that runs builds beside the test starts programs and paints
# windows many times slower than an idle one.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# patience <seconds>: how long to wait for what takes a few seconds on an idle machine: the given seconds, times
# one more than the machine's load per processor, so that a busy machine (a build beside the test) is given the
# more time the busier it is. Waits stay far from any bound a test checks.
patience() {
  python3 -c 'import os, sys; print(int(float(sys.argv[1]) * (1 + os.getloadavg()[0] / (os.cpu_count() or 1))))' "$1"
}

# A display of our own (the server picks a free display number itself, so tests that run at the same time
# never race for one), and a home, runtime and data folders inside $t. The test goes on once a client has
# been served by it.
start_display() {
  # Key repeat starts late: on a loaded machine a key that xdotool types can stay down long enough to repeat.
  # No reset when the last client leaves: the test's own xdotool calls come and go while the app connects, and
  # a server that resets between them can drop the app's first connection.
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset -ardelay 10000 3>"$t/display" 2>"$t/xvfb.log" &
  pids+=($!)
  wait_for 120 grep -q '^[0-9]' "$t/display" || fail "no virtual X server"
  export DISPLAY=:$(head -1 "$t/display")
  wait_for 60 xdpyinfo || fail "the virtual X server on $DISPLAY serves no client"
  export HOME=$t/home XDG_RUNTIME_DIR=$t/run XDG_DATA_HOME=$t/data XDG_CONFIG_HOME=$t/config XDG_CACHE_HOME=$t/cache
  export GSETTINGS_BACKEND=memory LANG=C.UTF-8
}

# Whether the process has ended (a child of ours that ended stays a zombie until it is waited for).
# A loopback port that is free now, for a program the test starts later to listen at. It lies below the
# range the system hands out for port 0, so that no other test's server, which binds port 0 in the meantime,
# can take it first (with the suite run in parallel that happened).
unhanded_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(20000, min(low, 65536) if low > 21000 else 65536)
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
PY
}
ended() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
main_window() { xdotool search --onlyvisible --name '^Kavelo$' 2>/dev/null | head -1; }
main_window_shown() { test -n "$(main_window)"; }
# grab <file>: a screenshot of window main; fails when there is none. import waits for a click when it has no
# window to take, as when the window goes while it works, so it gets a few seconds only.
grab() {
  local wid
  wid=$(main_window)
  [ -n "$wid" ] && timeout 10 import -window "$wid" "$1" 2>/dev/null && [ -s "$1" ]
}
# The Installer's main button sits at the right end of the footer in every screen; clicking near its right
# edge hits it whatever its label.
press_main() {
  local wid WIDTH HEIGHT X Y SCREEN WINDOW
  wid=$(main_window)
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove --window "$wid" $((WIDTH - 80)) $((HEIGHT - 45)) click 1
}
# Pixels that differ between two screenshots (all of them when the window's size changed).
differ() {
  if [ "$(identify -format %wx%h "$1")" != "$(identify -format %wx%h "$2")" ]; then
    identify -format '%[fx:w*h]' "$2"
  else
    compare -metric AE "$1" "$2" null: 2>&1 | cut -d' ' -f1 | cut -d. -f1
  fi
}
# settle <file> [<pixels>]: keeps as <file> a screenshot of window main once it is painted (more than one
# colour) and has stopped changing: it differs from the one taken just before in fewer than the given number
# of pixels (20000 when not given; a spinner that turns on stays below that). Fails after 120 s.
settle() {
  local end=$((SECONDS + 120)) before=$t/settle-before.png now=$t/settle-now.png
  rm -f "$before"
  while ((SECONDS < end)); do
    if grab "$now" && [ "$(identify -format %k "$now")" -gt 1 ]; then
      [ -s "$before" ] && [ "$(differ "$before" "$now")" -lt "${2:-20000}" ] && { mv "$now" "$1"; return 0; }
      mv "$now" "$before"
    else
      rm -f "$before"
    fi
    sleep 0.2
  done
  return 1
}
# screen <name> [<pixels>]: waits until window main shows something else than at the last screenshot, $last
# (a new screen, or more than the given number of pixels changed within one), lets it settle and keeps it as
# $art/$shots-<name>.png. The script sets $art and $shots.
last=$t/last.png
screen() {
  local end=$((SECONDS + 120))
  while ((SECONDS < end)); do
    grab "$t/now.png" && [ "$(differ "$last" "$t/now.png")" -gt "${2:-20000}" ] && break
    sleep 0.3
  done
  ((SECONDS < end)) || { cp "$t/now.png" "$art/$shots-$1-missing.png"; fail "window main did not change to $1"; }
  settle "$art/$shots-$1.png" "${2:-20000}" || fail "window main did not settle at $1"
  cp "$art/$shots-$1.png" "$last"
  pass "screen $1: $art/$shots-$1.png"
}
# through_boot_page <command...>: after setup the boot page hands window main over to the engine's (or team
# server's) page, which the command sees arrive. Where it waits in a block (for Ollama, of which there is none
# here), Shift+Tab reaches the block's last control, which goes on without it; a try that comes before the
# block shows finds nothing to press and is repeated, for up to 120 s on an idle machine (patience).
through_boot_page() {
  local end=$((SECONDS + $(patience 120)))
  until wait_for 8 "$@"; do
    ((SECONDS < end)) || return 1
    xdotool windowfocus --sync "$(main_window)" || true
    xdotool key --clearmodifiers shift+Tab Return
  done
}
# open_installer <engine request log>: starts the app ($bin) on a first start and waits for the Installer's
# menu, which comes once the engine's data is loaded (the fits are its last request); keeps its screenshot.
# The script sets $logs, the app's log folder.
open_installer() {
  "$bin" 2>"$t/stderr" &
  pids+=($!)
  wait_for 120 grep -q 'main window built: setup/index.html (1040x720)' "$logs/app.log" || fail "the Installer was not opened"
  wait_for 120 main_window_shown || fail "no window main on screen"
  wait_for 120 grep -q '/api/v1/models/fit' "$1" || fail "the Installer did not load the engine's data"
  convert -size 1040x720 xc:white "$last"
  screen menu
}

# time_limit <seconds>: ends the script as failed once it has run that long, so that it ends (and its cleanup
# stops every child) before the test's own time-out would kill it without cleaning up.
time_limit() {
  local self=$$ limit=$1
  (
    end=$((SECONDS + limit))
    while ((SECONDS < end)); do sleep 1; done
    kill -USR1 "$self"
  ) &
  pids+=($!)
  trap "fail 'the test ran out of its $limit s'" USR1
}

# Starts the fake team server "$team" (its requests go to $t/team/team-requests.jsonl) and makes this computer a
# member of it: config.json with the server as the active one ("team01", "Team Een") and its member key. Sets turl
# and tfp to the server's address and certificate fingerprint.
member_of_team_een() {
  mkdir -p "$t/team" "$cfgdir"
  "$team" "$t/team/team-requests.jsonl" >"$t/team.out" 2>&1 &
  pids+=($!)
  wait_for 120 grep -q '^fake team server ' "$t/team.out" || fail "fake team server did not start"
  read -r _ _ _ turl tfp <"$t/team.out"
  member_config "Team Een" "$turl" "$tfp" dev-e2e member-key-e2e
}

# member_config <name> <url> <fingerprint> <device id> <member key>: config.json (setup done, no engine) with that
# server as the active one ("team01") and this computer a member of it, and its member key.
member_config() {
  cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:9", "setup_completed": "2026-01-01T00:00:00Z", "last_run_version": "2.1.23",
 "managed_engine": false, "ollama_managed": false, "check_updates": false,
 "servers": [{"id": "team01", "name": "$1", "url": "$2", "cert_fp": "$3", "own": false,
              "device_id": "$4", "role": "member"}],
 "active_server": "team01"}
JSON
  printf '{"team01":"%s"}' "$5" >"$cfgdir/hub-keys.json"
  chmod 600 "$cfgdir/hub-keys.json"
}

# Waits until the app's log says the local proxy for Team Een listens and sets proxy to its address
# (http://127.a.b.c:<port>, a host of the server's own); fails with "$1" when it does not.
team_een_proxy() {
  wait_for 120 grep -q 'team: proxy for Team Een on http://127\.' "$logs/app.log" || fail "$1"
  proxy=$(sed -n 's/^\[kavelo\] team: proxy for Team Een on \(http:\/\/127\.[0-9.]*:[0-9]*\)$/\1/p' "$logs/app.log")
}
