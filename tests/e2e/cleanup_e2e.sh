#!/usr/bin/env bash
# The end of an end-to-end script (lib.sh) and of a window test program (on_own_display.sh): a process the
# script's program left behind, still writing into the test's folder as WebKit's helper processes do, has
# ended once the script has, the folder is gone, and the script's status is the test's own verdict. Each
# case runs a script that starts such a process and ends with a given status:
#   plain            the script as ctest starts it, ending well
#   failing          the script ending with status 3
#   group leader     the script leading a process group of its own, as a shell with job control starts it
#   ignores TERM     the left-behind process ignores SIGTERM
#   window program   on_own_display.sh running a program that leaves such a process behind, ending with 5
#
#   cleanup_e2e.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The left-behind process: its parent ends at once, and it writes into the folder $1 until it is ended; its
# pid goes to the file $2. With IGNORE_TERM set it ignores SIGTERM.
cat >"$out/leave.sh" <<'EOF'
( bash -c '[ -z "${IGNORE_TERM:-}" ] || trap "" TERM; echo $$ >"$2"; while :; do date >>"$1/cache.log"; sleep 0.05; done' \
  _ "$1" "$2" & )
for _ in $(seq 100); do [ -s "$2" ] && break; sleep 0.1; done
EOF
cat >"$out/script.sh" <<EOF
set -euo pipefail
. "$here/lib.sh"
echo "\$t" >"\$OUT/folder"
bash "$out/leave.sh" "\$t" "\$OUT/left"
exit "\$STATUS"
EOF
cat >"$out/program.sh" <<EOF
set -euo pipefail
echo "\$TMPDIR" >"\$OUT/folder"
bash "$out/leave.sh" "\$TMPDIR" "\$OUT/left"
exit "\$STATUS"
EOF

failed=0
# Whether the process runs (one that has ended stays a zombie until whoever adopted it waits for it). Its state
# is read once: a zombie may be waited for between two looks, and then the second look would find nothing.
runs() {
  local state
  state=$(grep -m1 '^State:' "/proc/$1/status" 2>/dev/null) || return 1
  [[ ! $state =~ ^State:[[:space:]]*Z ]]
}
# check <case> <status expected> <command...>
check() {
  local name=$1 want=$2 code left folder
  shift 2
  rm -f "$out/folder" "$out/left"
  OUT=$out "$@"
  code=$?
  left=$(cat "$out/left" 2>/dev/null)
  folder=$(cat "$out/folder" 2>/dev/null)
  if [ "$code" != "$want" ]; then
    echo "FAIL: $name: ended with $code, not $want"; failed=1
  elif [ -z "$left" ] || [ -z "$folder" ]; then
    echo "FAIL: $name: the script did not start its process"; failed=1
  elif runs "$left"; then
    echo "FAIL: $name: the process it left behind ($left) still runs"; failed=1
    kill -KILL "$left"
  elif [ -e "$folder" ]; then
    echo "FAIL: $name: its folder $folder is still there"; failed=1
  else
    echo "ok: $name: ended with $code, nothing left running, its folder gone"
  fi
}
as_group_leader() {
  set -m
  "$@" &
  local job=$!
  set +m
  wait "$job"
}

check plain 0 env STATUS=0 bash "$out/script.sh"
check failing 3 env STATUS=3 bash "$out/script.sh"
check "group leader" 0 as_group_leader env STATUS=0 bash "$out/script.sh"
check "ignores TERM" 0 env STATUS=0 IGNORE_TERM=1 bash "$out/script.sh"
check "window program" 5 env STATUS=5 "$here/../gui/on_own_display.sh" bash "$out/program.sh"
exit "$failed"
