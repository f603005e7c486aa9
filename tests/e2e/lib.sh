# Shared by the end-to-end scripts: a temporary folder $t and the children started in it (the array pids),
# both gone when the script ends; waiting for a condition; a display and home of the test's own.

t=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT

# wait_for <seconds> <command...>: runs the command every 0.2 s until it succeeds; fails after the limit.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# A display of our own (the server picks a free display number itself, so tests that run at the same time
# never race for one), and a home, runtime and data folders inside $t.
start_display() {
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$t/display" 2>"$t/xvfb.log" &
  pids+=($!)
  wait_for 20 grep -q '^[0-9]' "$t/display" || { cat "$t/xvfb.log"; echo "FAIL: no virtual X server"; exit 1; }
  export DISPLAY=:$(head -1 "$t/display")
  export HOME=$t/home XDG_RUNTIME_DIR=$t/run XDG_DATA_HOME=$t/data XDG_CONFIG_HOME=$t/config XDG_CACHE_HOME=$t/cache
  export GSETTINGS_BACKEND=memory LANG=C.UTF-8
}
