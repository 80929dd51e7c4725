#!/bin/bash
# The test command: installs what is missing, builds the shipped i686
# program and the x86_64 test build, and runs every test under Wine with its
# own prefix, wineserver and X display; the end-to-end tests also run the
# shipped i686 programs in the 32-bit runtime (installed once per machine,
# see tools/install-i686-runtime.sh), in a second session of their own.
# Stops everything it started on any exit. Extra arguments go to ctest (for
# example -R workarea); KAVO_BUILD_DIR chooses the build tree (default:
# build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${KAVO_BUILD_DIR:-$root/build}")
jobs=$(nproc)

# KAVO_BUILD_TARGETS (space-separated x86_64 targets) limits what is built,
# for a quick look at one part, and skips the i686 build, the 32-bit runtime
# and its tests; the default builds and runs everything.
if [[ -z ${KAVO_BUILD_TARGETS:-} ]]; then
  bash "$root/tools/install-deps.sh" --i686-runtime
else
  bash "$root/tools/install-deps.sh"
fi

cmake -S "$root" -B "$build/i686" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" >/dev/null
targets=()
for t in ${KAVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
if [[ -z ${KAVO_BUILD_TARGETS:-} ]]; then
  cmake --build "$build/i686" -j "$jobs"
fi
# The i686 session's prefix and state live beside the two trees, where no
# CMake glob walks them.
i686_session=$build/i686-runtime/session
cmake -S "$root" -B "$build/x86_64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
  -DKAVO_I686_BUILD_DIR="$build/i686" -DKAVO_I686_SESSION_DIR="$i686_session" >/dev/null
cmake --build "$build/x86_64" -j "$jobs" "${targets[@]}"

source "$root/tools/wine-session.sh"
source "$root/tools/i686-session.sh"
stop_sessions() {
  i686_session_stop
  wine_session_stop
}
# Without a session the i686 tests report themselves skipped.
rm -rf "$i686_session"
wine_session_start "$build/x86_64/wineprefix"
trap stop_sessions EXIT
trap 'exit 130' INT TERM
if [[ -z ${KAVO_BUILD_TARGETS:-} ]]; then
  i686_session_start "${KAVO_I686_RUNTIME:-/var/cache/kavo-orvane/i686-runtime}" \
    "$build/i686-runtime/wineprefix" "$i686_session" "$build"
fi

ctest --test-dir "$build/x86_64" --output-on-failure "$@"
