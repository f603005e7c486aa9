#!/usr/bin/env bash
# KAVELO_CCACHE as scripts/test, run and try configure a build folder with it (scripts/build.sh), on a small
# project of one file: 0 leaves the folder without a compiler launcher also where it had ccache, and then
# bench/rebuild.sh times a rebuild in it; 1 puts ccache back, and bench/rebuild.sh refuses the folder again.
#
#   compiler_cache_test.sh <source tree>
set -uo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(small CXX)\nadd_executable(small main.cpp)\n' >CMakeLists.txt
echo 'int main() { return 0; }' >main.cpp
export KAVELO_BUILD_DIR=$work/b
failed=0
launcher() { sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$work/b/CMakeCache.txt"; }
# step <KAVELO_CCACHE> <launcher expected> <rebuild.sh: "times" or "refuses">
step() {
  local out code
  (export KAVELO_CCACHE=$1; . "$root/scripts/build.sh"; configure >"$work/configure.log" 2>&1 && ninja -C "$build" >/dev/null) ||
    { cat "$work/configure.log"; echo "FAIL: KAVELO_CCACHE=$1: the folder was not configured and built"; failed=1; return; }
  out=$("$root/bench/rebuild.sh" -B "$work/b" -j 1 -n 1 main.cpp 2>&1)
  code=$?
  if [ "$(launcher)" != "$2" ]; then
    echo "FAIL: KAVELO_CCACHE=$1: the folder's compiler launcher is '$(launcher)', not '$2'"; failed=1
  elif [ "$3" = times ] && { [ "$code" != 0 ] || ! grep -q '^main.cpp ' <<<"$out"; }; then
    echo "FAIL: KAVELO_CCACHE=$1: bench/rebuild.sh did not time the rebuild ($code): $out"; failed=1
  elif [ "$3" = refuses ] && { [ "$code" != 2 ] || ! grep -q 'compiles through a launcher' <<<"$out"; }; then
    echo "FAIL: KAVELO_CCACHE=$1: bench/rebuild.sh did not refuse the folder ($code): $out"; failed=1
  else
    echo "ok: KAVELO_CCACHE=$1: launcher '$2', bench/rebuild.sh $3 the folder"
  fi
}
if command -v ccache >/dev/null; then
  step 1 ccache refuses
  step 0 "" times
  step 1 ccache refuses
else
  # Without ccache a folder gets no launcher whatever is asked, and the script says so when asked for one.
  step 1 "" times
  grep -q 'ccache is not installed' "$work/configure.log" || { echo "FAIL: KAVELO_CCACHE=1 without ccache said nothing"; failed=1; }
  step 0 "" times
fi
exit "$failed"
