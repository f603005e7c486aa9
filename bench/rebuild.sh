#!/usr/bin/env bash
# Times what a one-file change costs: on an already built folder, touches each file in turn, rebuilds with a
# fixed number of jobs, and prints the wall time, the load average around it and the longest steps from
# ninja's own log. A compiler cache would turn a rebuild into a cache hit, so a folder that uses one is refused.
#
#   bench/rebuild.sh [-B build-folder] [-j jobs] [-n steps] [file ...]
#
# Without files it times the six files the rebuild figures were first taken for.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
usage() {
  cat <<'EOF'
usage: bench/rebuild.sh [-B build-folder] [-j jobs] [-n steps] [file ...]
  Times a rebuild after touching each file in turn (paths from the source tree), in a built Ninja folder that
  compiles without a compiler cache (default build/), with the given jobs (default 4), and names that many of
  the longest steps of each (default 4). Without files it times six files of the tree.
EOF
}
[ "${1:-}" != --help ] || { usage; exit 0; }
build=build jobs=4 steps=4
while getopts :B:j:n:h opt; do
  case $opt in
    B) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    n) steps=$OPTARG ;;
    h) usage; exit 0 ;;
    *) echo "rebuild: not an argument it takes: -$OPTARG" >&2; usage >&2; exit 2 ;;
  esac
done
[[ $jobs =~ ^[1-9][0-9]*$ && $steps =~ ^[1-9][0-9]*$ ]] || { echo "rebuild: -j and -n take a number" >&2; usage >&2; exit 2; }
shift $((OPTIND - 1))
files=("$@")
((${#files[@]})) || files=(platform/http/client.cpp src/shell/commands.cpp src/team/proxy.cpp src/base/config.cpp
  platform/webview/desktop.cpp src/base/config.hpp)

cache=$build/CMakeCache.txt
[ -f "$cache" ] && [ -f "$build/.ninja_log" ] || { echo "rebuild: $build is not a built Ninja folder" >&2; exit 2; }
if grep -Eq '^CMAKE_(C|CXX)_COMPILER_LAUNCHER:[A-Z]+=.+' "$cache"; then
  echo "rebuild: $build compiles through a launcher (a compiler cache?); configure it with" \
       "-DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=" >&2
  exit 2
fi
# The folder's sources: the times are for the tree the folder was configured from.
tree=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
[ -n "$tree" ] || tree=$src
linker=$(sed -n 's/^KAVELO_LINKER:[A-Z]*=//p' "$cache")
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "rebuild: $build (sources $tree), $jobs jobs, linker ${linker:-default}, $(nproc) cores"
ninja -C "$build" -j "$jobs" >/dev/null  # start from an up-to-date folder
printf '%-32s %8s  %-16s %-16s %s\n' touched seconds "load before" "load after" "longest steps (s)"
for f in "${files[@]}"; do
  [ -e "$tree/$f" ] || { echo "rebuild: no $tree/$f" >&2; exit 2; }
  ninja -C "$build" -t recompact  # so that this build does not rewrite the log it appends to
  lines=$(wc -l < "$build/.ninja_log")
  before=$(load)
  touch "$tree/$f"
  start=$(date +%s.%N)
  ninja -C "$build" -j "$jobs" >"$build/rebuild-last.log" 2>&1 || { cat "$build/rebuild-last.log" >&2; exit 1; }
  end=$(date +%s.%N)
  # .ninja_log (v5): start ms, end ms, mtime, output, hash; this build's steps are the lines added since.
  # A step with several outputs (a link and the file its post-build command writes) has one line per output.
  longest=$(tail -n +"$((lines + 1))" "$build/.ninja_log" | grep -v '^#' |
    awk '!seen[$1 " " $2]++ { printf "%.1f %s\n", ($2 - $1) / 1000, $4 }' | sort -rn | head -n "$steps" |
    awk '{ n = split($2, p, "/"); printf "%s%s %s", (NR > 1 ? ", " : ""), p[n], $1 }')
  count=$(tail -n +"$((lines + 1))" "$build/.ninja_log" | grep -v '^#' | awk '!seen[$1 " " $2]++' | wc -l)
  printf '%-32s %8.1f  %-16s %-16s %s steps; %s\n' "$f" "$(echo "$end - $start" | bc)" "$before" "$(load)" \
    "$count" "$longest"
done
