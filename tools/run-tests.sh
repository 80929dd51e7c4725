#!/bin/bash
# The test command: installs what is missing, builds the shipped i686
# program and the x86_64 test build, and runs the tests platform by
# platform (see tests/CMakeLists.txt):
#   linux          checks on the Linux side (no Wine)
#   wine8.x86_64   every test program under the machine's own Wine, with its
#                  own prefix, wineserver and X display (the name says the
#                  machine's Wine: machine-wine10.x86_64 on Debian 13)
#   wine10.x86_64  every test program again under Debian 13's Wine 10, in the
#                  runtime root (installed once per machine, see
#                  tools/install-i686-runtime.sh) and a session of its own
#                  (tools/i686-session.sh)
#   wine10.i686    the end-to-end tests on the shipped i686 programs in that
#                  session, on the CPU where the kernel runs i386 code, else
#                  under qemu-i386 (KAVO_I686_EMULATE=1 forces the emulator)
# The platforms run side by side. Stops everything it started on any exit,
# and prints how long each part took. Extra arguments go to ctest (for example -R workarea);
# KAVO_BUILD_DIR chooses the build tree (default: build/); KAVO_PLATFORMS
# (space-separated) runs only those platforms.
set -euo pipefail
# Installing needs root; say so before anything else.
if [[ $(id -u) != 0 ]] && ! command -v sudo >/dev/null; then
  echo "the test command needs root or sudo: it installs Debian packages and a runtime root" >&2
  exit 1
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${KAVO_BUILD_DIR:-$root/build}")
jobs=$(nproc)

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

# Whatever this command started stops on any exit, from here on: the
# runtime root's installation, the platforms' test runs, both Wine sessions.
source "$root/tools/wine-session.sh"
source "$root/tools/i686-session.sh"
runtime_pid=
lane_pids=()
# Ends a process and everything below it, children first.
kill_tree() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill_tree "$child"; done
  kill -TERM "$1" 2>/dev/null || true
}
stop_everything() {
  local pid
  for pid in $runtime_pid "${lane_pids[@]}"; do kill_tree "$pid"; done
  for pid in $runtime_pid "${lane_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  i686_session_stop
  wine_session_stop
  print_timings
  if ((counted)); then
    echo
    echo "tests: $passed passed, $failed failed, $skipped skipped"
  fi
}
trap stop_everything EXIT
trap 'exit 130' INT TERM

bash "$root/tools/install-deps.sh"
step_done "machine packages (install-deps)"

# KAVO_BUILD_TARGETS (space-separated x86_64 targets) limits what is built,
# for a quick look at one part, and skips the i686 build unless wine10.i686
# is asked for; it runs the linux and the machine's Wine platforms unless
# KAVO_PLATFORMS says otherwise (a Wine 10 look: KAVO_PLATFORMS=wine10.x86_64).
# The default builds and runs everything.
# The machine's own Wine names its platform, as tests/CMakeLists.txt does:
# wine8.x86_64 on Debian 12, machine-wine10.x86_64 on Debian 13.
machine_platform=$(/usr/lib/wine/wine64 --version 2>/dev/null | sed -n 's/^wine-\([0-9]*\).*/wine\1.x86_64/p' || true)
machine_platform=${machine_platform:-wine8.x86_64}
[[ $machine_platform != wine10.x86_64 ]] || machine_platform=machine-wine10.x86_64
if [[ -z ${KAVO_BUILD_TARGETS:-} ]]; then
  platforms=${KAVO_PLATFORMS:-linux $machine_platform wine10.x86_64 wine10.i686}
else
  platforms=${KAVO_PLATFORMS:-linux $machine_platform}
fi
wants() { [[ " $platforms " == *" $1 "* ]]; }
wants_wine10() { wants wine10.x86_64 || wants wine10.i686; }

runtime=${KAVO_I686_RUNTIME:-/var/cache/kavo-orvane/win32-runtime-trixie}
mkdir -p "$build"
# The runtime root installs (mostly downloads) while the trees build.
runtime_log=$build/runtime-install.log
if wants_wine10; then
  runtime_started=$(date +%s)
  bash "$root/tools/install-i686-runtime.sh" "$runtime" </dev/null >"$runtime_log" 2>&1 &
  runtime_pid=$!
fi

cmake -S "$root" -B "$build/i686" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" >/dev/null
targets=()
for t in ${KAVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
# The shipped programs that wine10.i686 runs are always those of these sources.
if [[ -z ${KAVO_BUILD_TARGETS:-} ]] || wants wine10.i686; then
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
if [[ -n $runtime_pid ]]; then
  runtime_status=0
  wait "$runtime_pid" || runtime_status=$?
  cat "$runtime_log"
  timings+=("$(printf '%-44s %5d s' "runtime root, beside the builds" \
    $(($(stat -c %Y "$runtime_log") - runtime_started)))")
  if ((runtime_status != 0)); then
    echo "the runtime root could not be installed (see above)" >&2
    exit 1
  fi
  runtime_pid=
  step_done "waiting for the runtime root"
fi

# Without a session the wine10 tests report themselves skipped.
rm -rf "$session"
if wants "$machine_platform"; then
  wine_session_start "$build/x86_64/wineprefix"
  step_done "machine's Wine session (prefix, wineserver, Xvfb)"
fi
if wants_wine10; then
  # The source tree is shown too: fixtures run its scripts inside.
  i686_session_start "$runtime" "$build/wine10/wineprefix" "$session" "$root" "$build"
  step_done "Wine 10 session (prefix, wineserver, Xvfb)"
fi

# The platforms run side by side, each against its own prefix, wineserver
# and display (wine10.i686 after wine10.x86_64, in the same session); each
# platform's output is shown whole when it is done. KAVO_PLATFORMS_IN_TURN=1
# runs them one after the other.
run_platform() {
  local platform=$1 log=$build/ctest-$1.log started
  shift
  started=$(date +%s)
  echo "== Platform $platform" >"$log"
  ctest --test-dir "$build/x86_64" --output-on-failure -L "^${platform//./\\.}\$" "$@" \
    </dev/null >>"$log" 2>&1 || echo "ctest exit $?" >>"$log"
  echo "$(($(date +%s) - started))" >"$log.seconds"
}
lanes=()
for lane in linux "$machine_platform" "wine10.x86_64 wine10.i686"; do
  chosen=()
  for platform in $lane; do
    if wants "$platform"; then chosen+=("$platform"); rm -f "$build/ctest-$platform.log"*; fi
  done
  ((${#chosen[@]} > 0)) || continue
  lanes+=("${chosen[*]}")
  if [[ ${KAVO_PLATFORMS_IN_TURN:-} == 1 ]]; then
    for platform in "${chosen[@]}"; do run_platform "$platform" "$@"; done
  else
    ( for platform in "${chosen[@]}"; do run_platform "$platform" "$@"; done ) &
    lane_pids+=($!)
  fi
done
for pid in "${lane_pids[@]}"; do wait "$pid" || true; done
lane_pids=()
step_done "tests, all platforms"

status=0
for lane in "${lanes[@]}"; do
  for platform in $lane; do
    log=$build/ctest-$platform.log
    echo
    cat "$log"
    grep -q '^ctest exit ' "$log" && status=1
    count_results "$log"
    timings+=("$(printf '%-44s %5d s' "  of which $platform" "$(cat "$log.seconds")")")
  done
done
if ((status != 0)); then
  echo
  echo "some tests failed (see above)"
fi
exit "$status"
