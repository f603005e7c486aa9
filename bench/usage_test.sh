#!/usr/bin/env bash
# Each benchmark given --help prints its usage and ends well, and given an argument it does not take says so
# with its usage on standard error and ends with status 2, measuring nothing either way.
#
#   usage_test.sh <benchmark>...   (a program, or a script run with bash)
set -uo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
for bench in "$@"; do
  name=${bench##*/}
  run() { if [[ $bench == *.sh ]]; then bash "$bench" "$@"; else "$bench" "$@"; fi; }
  # Arguments each takes in a form it does not take.
  case $name in
    bench_pinned) bad=("0" "601" "3 3" "drie") ;;
    bench_owner) bad=("0" "99" "drie" "100 2") ;;
    bench_lookups) bad=("0" "1001" "drie" "3 3") ;;
    bench_settings_read) bad=("0" "17" "zes" "3 3") ;;
    bench_startup) bad=("--timelines" "kavelo-desktop 0" "kavelo-desktop 1 2") ;;
    rebuild.sh) bad=("-j 0" "-n vier") ;;
    proxy_instructions.sh) bad=("extra" "-s tien") ;;
    real_names.sh) bad=("no_round" "made_up:0" "made_up:100001" "shared_suffix:3" "-B") ;;
    *) bad=() ;;
  esac
  for given in --help --no-such-option "${bad[@]}"; do
    # shellcheck disable=SC2086
    run $given >"$out/stdout" 2>"$out/stderr" </dev/null
    code=$?
    if [ "$given" = --help ]; then
      want=0 where=stdout
    else
      want=2 where=stderr
    fi
    first=$(head -1 "$out/$where")
    if [ "$code" != "$want" ] || [[ $first != "usage: "*"$name"* && $(sed -n 2p "$out/$where") != "usage: "*"$name"* ]]; then
      echo "FAIL: $name $given: ended with $code (not $want), $where began: $(head -c 300 "$out/$where")"; failed=1
    elif [ "$where" = stderr ] && [ -s "$out/stdout" ]; then
      echo "FAIL: $name $given: printed on standard output: $(head -c 300 "$out/stdout")"; failed=1
    else
      echo "ok: $name $given: status $code, its usage on $where"
    fi
  done
done
exit "$failed"
