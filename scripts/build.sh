# Sourced by scripts/test, run and try: the build folder, the jobs a build runs at once, and the folder's
# configuration, the same for all three.
#   build  KAVELO_BUILD_DIR, else build/
#   jobs   KAVELO_JOBS, else one per core; fewer when memory is short (Beast-heavy files take up to ~2.3 GB
#          each to compile)
build=${KAVELO_BUILD_DIR:-build}
jobs=${KAVELO_JOBS:-$(nproc)}
mem_jobs=$(( $(awk '/MemAvailable/ {print int($2/1024/1024/2.5)}' /proc/meminfo) ))
(( mem_jobs >= 1 && mem_jobs < jobs )) && jobs=$mem_jobs

# configure: configures $build (a Ninja folder, RelWithDebInfo; KAVELO_SANITIZE=ON for the sanitizers). A
# compiler cache pays when the same sources are compiled again (another build folder, a branch switched back, a
# clean build); a fresh clone with an empty cache gains nothing from it. ccache is used when it is installed;
# KAVELO_CCACHE=0 turns it off and KAVELO_CCACHE=1 on, also in a folder configured the other way before.
configure() {
  local launcher=ccache
  if [ "${KAVELO_CCACHE:-1}" = 0 ]; then
    launcher=
  elif ! command -v ccache >/dev/null 2>&1; then
    [ -z "${KAVELO_CCACHE:-}" ] || echo "${0##*/}: KAVELO_CCACHE=$KAVELO_CCACHE but ccache is not installed; building without it" >&2
    launcher=
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVELO_SANITIZE="${KAVELO_SANITIZE:-OFF}" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher"
}
