#!/bin/bash
# The test command: installs what is missing, builds the shipped i686
# program and the x86_64 test build, and runs the tests platform by
# platform (see tests/CMakeLists.txt):
#   linux          checks on the Linux side (no Wine)
#   wine8.x86_64   every test program under the machine's own Wine, with its
#                  own prefix, wineserver and X display
#   wine10.x86_64  every test program again under Debian 13's Wine 10, in the
#                  runtime root (installed once per machine, see
#                  tools/install-i686-runtime.sh) and a session of its own
#                  (tools/i686-session.sh)
#   wine10.i686    the end-to-end tests on the shipped i686 programs in that
#                  session, on the CPU where the kernel runs i386 code, else
#                  under qemu-i386 (KAVO_I686_EMULATE=1 forces the emulator)
# Stops everything it started on any exit, and prints how long each part
# took. Extra arguments go to ctest (for example -R workarea);
# KAVO_BUILD_DIR chooses the build tree (default: build/); KAVO_PLATFORMS
# (space-separated) runs only those platforms.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${KAVO_BUILD_DIR:-$root/build}")
jobs=$(nproc)

# KAVO_BUILD_TARGETS (space-separated x86_64 targets) limits what is built,
# for a quick look at one part, and skips the i686 build; it runs the linux
# and wine8.x86_64 platforms unless KAVO_PLATFORMS says otherwise (a Wine 10
# look: KAVO_PLATFORMS=wine10.x86_64). The default builds and runs
# everything.
if [[ -z ${KAVO_BUILD_TARGETS:-} ]]; then
  platforms=${KAVO_PLATFORMS:-linux wine8.x86_64 wine10.x86_64 wine10.i686}
else
  platforms=${KAVO_PLATFORMS:-linux wine8.x86_64}
fi
wants() { [[ " $platforms " == *" $1 "* ]]; }
wants_wine10() { wants wine10.x86_64 || wants wine10.i686; }

timings=()
step_start=$(date +%s)
command_start=$step_start
# Ends a part of the command: its time goes into the summary.
step_done() {
  local now
  now=$(date +%s)
  timings+=("$(printf '%-44s %5d s' "$1" $((now - step_start)))")
  step_start=$now
}
print_timings() {
  ((${#timings[@]} > 0)) || return 0
  echo
  echo "== Time taken"
  printf '%s\n' "${timings[@]}"
  printf '%-44s %5d s\n' "whole test command" $(($(date +%s) - command_start))
}
# CTest's counts of every platform run, added up.
passed=0 failed=0 skipped=0 counted=0
count_results() {
  local log=$1 line total failures
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1) || return 0
  failures=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  local skips
  skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  passed=$((passed + total - failures - skips))
  failed=$((failed + failures))
  skipped=$((skipped + skips))
  counted=1
}

bash "$root/tools/install-deps.sh"
step_done "machine packages (install-deps)"
runtime=${KAVO_I686_RUNTIME:-/var/cache/kavo-orvane/win32-runtime-trixie}
if wants_wine10; then
  bash "$root/tools/install-i686-runtime.sh" "$runtime"
  step_done "runtime root (Debian 13, Wine 10)"
fi

cmake -S "$root" -B "$build/i686" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" >/dev/null
targets=()
for t in ${KAVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
if [[ -z ${KAVO_BUILD_TARGETS:-} ]]; then
  cmake --build "$build/i686" -j "$jobs"
  step_done "i686 build"
fi
# The runtime session's prefix and state live beside the two trees, where
# no CMake glob walks them.
session=$build/wine10/session
cmake -S "$root" -B "$build/x86_64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
  -DKAVO_I686_BUILD_DIR="$build/i686" -DKAVO_I686_SESSION_DIR="$session" >/dev/null
cmake --build "$build/x86_64" -j "$jobs" "${targets[@]}"
step_done "x86_64 build"

source "$root/tools/wine-session.sh"
source "$root/tools/i686-session.sh"
stop_sessions() {
  i686_session_stop
  wine_session_stop
  print_timings
  if ((counted)); then
    echo
    echo "tests: $passed passed, $failed failed, $skipped skipped"
  fi
}
# Without a session the wine10 tests report themselves skipped.
rm -rf "$session"
trap stop_sessions EXIT
trap 'exit 130' INT TERM
if wants wine8.x86_64; then
  wine_session_start "$build/x86_64/wineprefix"
  step_done "Wine 8 session (prefix, wineserver, Xvfb)"
fi
if wants_wine10; then
  # The source tree is shown too: fixtures run its scripts inside.
  i686_session_start "$runtime" "$build/wine10/wineprefix" "$session" "$root" "$build"
  step_done "Wine 10 session (prefix, wineserver, Xvfb)"
fi

status=0
for platform in linux wine8.x86_64 wine10.x86_64 wine10.i686; do
  wants "$platform" || continue
  echo
  echo "== Platform $platform"
  log=$build/ctest-$platform.log
  ctest --test-dir "$build/x86_64" --output-on-failure -L "^${platform//./\\.}\$" "$@" |
    tee "$log" || status=1
  count_results "$log"
  step_done "tests on $platform"
done
if ((status != 0)); then
  echo
  echo "some tests failed (see above)"
fi
exit "$status"
