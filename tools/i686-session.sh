#!/bin/bash
# A Wine session in the 32-bit Windows runtime (tools/install-i686-runtime.sh):
# a 64-bit (WoW64) prefix with its own wineserver and Xvfb display, in a
# private user, mount and pid namespace that routes 32-bit ELF programs to
# qemu-i386 through a binfmt_misc instance of its own. Nothing is registered
# on the machine; everything in the namespace dies with it.
#
# Sourced by the test command:
#   i686_session_start <runtime> <prefix> <state dir> <folder>...
#       starts the session; the folders (the build tree) are shown inside
#       the runtime at their own paths, and the prefix and state dir must lie
#       in one of them. Waits until the prefix is ready.
#   i686_session_stop
#       ends the wineserver (saving the registry), then the namespace.
# Run by the tests:
#   bash tools/i686-session.sh exec <state dir> <program> [args...]
#       runs a program inside the session (paths as the runtime names them,
#       e.g. /usr/lib/wine/wine64), with the session's WINEPREFIX, DISPLAY
#       and WINEDEBUG, and the caller's WINEDLLOVERRIDES (the session's
#       without one). Exits 77 when no session was started (a build that
#       left out the i686 tree).

_i686_session_script=$(realpath "${BASH_SOURCE[0]}")
_i686_session_unshare_pid=
_i686_session_state=

# The i386 ELF magic and mask (executables and shared objects), as QEMU's
# binfmt configuration has them.
_i686_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
_i686_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

i686_session_start() {
  local runtime=$1 prefix=$2 state=$3
  shift 3
  _i686_session_state=$state
  rm -rf "$state"
  mkdir -p "$state" "$prefix"
  unshare --user --map-root-user --mount --pid --fork --kill-child \
    bash "$_i686_session_script" holder "$runtime" "$prefix" "$state" "$@" \
    </dev/null >"$state/log" 2>&1 &
  _i686_session_unshare_pid=$!

  # The holder is the namespace's first process, the child of unshare.
  local i holder=
  for i in $(seq 1 600); do
    if [[ -z $holder ]]; then
      holder=$(cat "/proc/$_i686_session_unshare_pid/task/$_i686_session_unshare_pid/children" \
                 2>/dev/null | awk '{ print $1 }')
    fi
    [[ -f $state/ready ]] && break
    if ! kill -0 "$_i686_session_unshare_pid" 2>/dev/null; then break; fi
    sleep 0.2
  done
  if [[ ! -f $state/ready || -z $holder ]]; then
    echo "the i686 runtime session did not start:" >&2
    cat "$state/log" >&2
    i686_session_stop
    return 1
  fi
  echo "$holder" >"$state/pid"
}

i686_session_stop() {
  if [[ -n $_i686_session_state && -f $_i686_session_state/pid ]]; then
    # The wineserver writes the registry out when it ends; killed with the
    # namespace it would not.
    bash "$_i686_session_script" exec "$_i686_session_state" wineserver -k \
      </dev/null >/dev/null 2>&1 || true
    bash "$_i686_session_script" exec "$_i686_session_state" wineserver -w \
      </dev/null >/dev/null 2>&1 || true
  fi
  if [[ -n $_i686_session_unshare_pid ]]; then
    # The holder dies with unshare (--kill-child), and every process of the
    # namespace with the holder.
    kill -KILL "$_i686_session_unshare_pid" 2>/dev/null || true
    wait "$_i686_session_unshare_pid" 2>/dev/null || true
    _i686_session_unshare_pid=
  fi
  if [[ -n $_i686_session_state ]]; then
    rm -f "$_i686_session_state/pid" "$_i686_session_state/ready"
  fi
}

# The namespace's first process: mounts, registration, the chroot, then the
# display and the wineserver; stays until the namespace is ended.
_i686_holder() {
  local runtime=$1 prefix=$2 state=$3
  shift 3
  set -euo pipefail
  mount -t proc proc "$runtime/proc"
  mount -t binfmt_misc binfmt_misc "$runtime/proc/sys/fs/binfmt_misc"
  # F: the emulator is opened now, so it is found from inside the chroot.
  # P: argv[0] stays as the program gave it.
  printf ':kavo-i386:M::%s:%s:%s:FP' "$_i686_magic" "$_i686_mask" "$runtime/usr/local/bin/qemu-i386" \
    >"$runtime/proc/sys/fs/binfmt_misc/register"
  mount --rbind /dev "$runtime/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$runtime/tmp"
  local folder
  for folder in "$@"; do
    mkdir -p "$runtime$folder"
    mount --rbind "$folder" "$runtime$folder"
  done
  # This script, where the chroot can see it.
  cp "$_i686_session_script" "$runtime/tmp/i686-session.sh"
  exec chroot "$runtime" /bin/bash /tmp/i686-session.sh inside "$prefix" "$state"
}

# In the chroot.
_i686_inside() {
  local prefix=$1 state=$2
  set -euo pipefail
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset WINEARCH
  cd /
  local display_file=/tmp/display
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$display_file" \
    </dev/null >/dev/null 2>&1 &
  local i
  for i in $(seq 1 100); do
    [[ -s $display_file ]] && break
    sleep 0.1
  done
  export DISPLAY=:$(head -n1 "$display_file")
  # Wine's services inherit the first Wine process's stdio: all on /dev/null.
  wineserver -p </dev/null >/dev/null 2>&1
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "creating the WoW64 prefix $WINEPREFIX"
    wine64 wineboot --init </dev/null >/dev/null 2>&1 || true
    # The services that a new prefix registers (RpcSs, for COM between
    # processes) start with its next start only: start it again.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
  fi
  wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
  # A 32-bit program must run, or the session is of no use.
  if ! wine "C:\\windows\\syswow64\\cmd.exe" /c exit </dev/null >/dev/null 2>&1; then
    echo "a 32-bit program does not start in $WINEPREFIX"
    exit 1
  fi
  echo "$DISPLAY" >"$state/display"
  echo "$WINEPREFIX" >"$state/prefix"
  touch "$state/ready"
  # PID 1 of the namespace: waits (and reaps) until the namespace is ended.
  while :; do sleep 3600 & wait $! || true; done
}

_i686_exec() {
  local state=$1
  shift
  if [[ ! -f $state/pid ]]; then
    echo "no i686 runtime session (tools/run-tests.sh starts one when it builds the i686 tree)" >&2
    exit 77
  fi
  local holder
  holder=$(cat "$state/pid")
  if ! kill -0 "$holder" 2>/dev/null; then
    echo "the i686 runtime session has ended" >&2
    exit 1
  fi
  # A test may need its own DLL load order (the planting tests); Wine gives
  # a process's children the one it was started with.
  export DISPLAY WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  DISPLAY=$(cat "$state/display")
  WINEPREFIX=$(cat "$state/prefix")
  unset WINEARCH
  # The holder's root is the runtime; the working folder is the same path
  # inside when it is one of the shown folders. The output goes through a
  # file: a Windows program that the command started and left running (a
  # failed test's browser, say) inherits it, and would keep a caller's pipe
  # (CTest's) open until the session ends.
  local output status=0
  output=$(mktemp)
  nsenter --target "$holder" --user --mount --pid --root --wd -- \
    /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' sh "$PWD" "$@" \
    >"$output" 2>&1 || status=$?
  cat "$output"
  rm -f "$output"
  exit "$status"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case ${1:-} in
    holder) shift; _i686_holder "$@" ;;
    inside) shift; _i686_inside "$@" ;;
    exec) shift; _i686_exec "$@" ;;
    *) echo "usage: $0 exec <state dir> <program> [args...]" >&2; exit 2 ;;
  esac
fi
