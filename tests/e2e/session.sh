# Sourced first by a test script that starts programs: the script runs as a session of its own, so that its end
# finds every process it started, also those whose parents left them behind (WebKit's helper processes outlive
# the program by a few seconds and still write into the test's folder; an engine runs in a process group of
# its own), and ends them before its folder goes.
#
#   end_session <folder>   ends the session's other processes (SIGTERM, SIGKILL for those still there after
#                          30 s) and removes the folder. It never fails: what it could not do it says on stderr.

session_of() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  set -- $stat
  echo "$4"
}
if [ "$(session_of $$)" != "$$" ]; then
  # --wait: when this shell leads its process group, setsid runs the script in a child and passes on its status.
  exec setsid --wait "$BASH" "$0" "$@"
fi

# Sets the array `left` to the processes of this session, but this shell and its subshells, that have not ended.
session_left() {
  local f stat p
  left=()
  for f in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$f" || continue
    p=${f#/proc/}
    p=${p%/stat}
    stat=${stat##*) }
    set -- $stat
    [ "$4" = "$$" ] && [ "$1" != Z ] && [ "$p" != "$$" ] && [ "$p" != "$BASHPID" ] && left+=("$p")
  done
  return 0
}

# gone_within <seconds>: waits until no other process of the session is left; fails after the limit.
gone_within() {
  local end=$((SECONDS + $1))
  session_left
  while ((${#left[@]})); do
    ((SECONDS < end)) || return 1
    sleep 0.2
    session_left
  done
}

end_session() {
  set +e
  session_left
  ((${#left[@]})) && kill -TERM "${left[@]}" 2>/dev/null
  if ! gone_within 30; then
    echo "cleanup: ${#left[@]} processes still there 30 s after SIGTERM, killed: ${left[*]}" >&2
    kill -KILL "${left[@]}" 2>/dev/null
    gone_within 10 || echo "cleanup: processes ${left[*]} still there after SIGKILL" >&2
  fi
  wait 2>/dev/null
  rm -rf "$1" 2>/dev/null || echo "cleanup: $1 could not be removed whole" >&2
  return 0
}
