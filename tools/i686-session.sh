#!/bin/bash
# A Wine session in the Windows runtime root (tools/install-i686-runtime.sh):
# Debian 13's Wine 10 with a 64-bit (WoW64) prefix, its own wineserver and
# Xvfb display, in a private mount and pid namespace. It runs the shipped
# i686 programs and, as the second Win32 implementation, the x86_64 tests.
#
# Whether this kernel runs i386 programs is found out once, when the session
# starts: the root's i386 dynamic loader is run with no binfmt_misc entry in
# reach (a user namespace with a fresh, empty binfmt_misc instance of its
# own). If it runs, Wine's 32-bit half runs on the CPU and no emulator is
# registered; otherwise the session's user namespace gets a binfmt_misc
# instance of its own that hands i386 ELF programs to the root's qemu-i386.
# KAVO_I686_EMULATE=1 takes the emulator even where the CPU would do, so
# that both roads can be tried on one machine. Nothing is registered on the
# machine; everything in the namespace dies with it.
#
# Sourced by the test command:
#   i686_session_start <runtime> <prefix> <state dir> <folder>...
#       starts the session and prints one line saying how i386 code runs;
#       the folders (the source and build trees) are shown inside the
#       runtime at their own paths, and the prefix and state dir must lie
#       in one of them. Waits until the prefix is ready.
#   i686_session_stop
#       ends the wineserver (saving the registry), then the namespace.
# Run by the tests:
#   bash tools/i686-session.sh exec <state dir> <program> [args...]
#       runs a program inside the session (paths as the runtime names them,
#       e.g. /usr/lib/wine/wine64), with the session's WINEPREFIX and
#       DISPLAY, WINEDEBUG=-all, and the caller's WINEDLLOVERRIDES (default
#       "mscoree,mshtml="). Exits 77 when no session was started (a build
#       that left out the runtime).

_i686_session_script=$(realpath "${BASH_SOURCE[0]}")
_i686_session_unshare_pid=
_i686_session_state=

# The i386 ELF magic and mask (executables and shared objects), as QEMU's
# binfmt configuration has them.
_i686_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
_i686_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# Exit code 0 when the root's i386 loader runs on this kernel by itself.
# In a user namespace of its own with a fresh binfmt_misc instance (Linux
# 6.7 and later give each user namespace one), no emulator registered on
# the machine can step in. Without that (an older kernel) the loader is run
# as it is: the session itself could not register the emulator there either.
_i686_runs_natively() {
  local loader=$1/usr/lib/i386-linux-gnu/ld-linux.so.2
  unshare --user --map-root-user --mount -- bash -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
      mount -t binfmt_misc binfmt_misc "$(mktemp -d)" 2>/dev/null || true
    "$1" --version
  ' bash "$loader" </dev/null 2>/dev/null | grep -q '^ld\.so '
}

i686_session_start() {
  local runtime=$1 prefix=$2 state=$3
  shift 3
  _i686_session_state=$state
  rm -rf "$state"
  mkdir -p "$state" "$prefix"

  local mode
  if [[ ${KAVO_I686_EMULATE:-} == 1 ]]; then
    mode=emulated
    echo "i686: qemu-i386 ($(_i686_qemu_version "$runtime")) runs the 32-bit programs," \
         "as KAVO_I686_EMULATE=1 asks; this kernel's own support is not used"
  elif _i686_runs_natively "$runtime"; then
    mode=native
    echo "i686: this kernel runs i386 programs; Wine's 32-bit half runs on the CPU, no emulator"
  else
    mode=emulated
    echo "i686: this kernel does not run i386 programs; qemu-i386" \
         "($(_i686_qemu_version "$runtime")) runs them"
  fi
  echo "$mode" >"$state/mode"

  # A user namespace only where the emulator needs a binfmt_misc instance
  # of its own, or where the caller is not root: in the machine's own user
  # namespace, root inside the session may set the immutable attribute
  # (chattr +i) that the fault tests use.
  local namespaces=(--mount --pid --fork --kill-child)
  if [[ $mode == emulated || $(id -u) != 0 ]]; then
    namespaces=(--user --map-root-user "${namespaces[@]}")
    touch "$state/userns"
  fi
  unshare "${namespaces[@]}" \
    bash "$_i686_session_script" holder "$runtime" "$prefix" "$state" "$mode" "$@" \
    </dev/null >"$state/log" 2>&1 &
  _i686_session_unshare_pid=$!

  # The holder is the namespace's first process, the child of unshare.
  local i holder=
  for i in $(seq 1 900); do
    if [[ -z $holder ]]; then
      holder=$(cat "/proc/$_i686_session_unshare_pid/task/$_i686_session_unshare_pid/children" \
                 2>/dev/null | awk '{ print $1 }')
    fi
    [[ -f $state/ready ]] && break
    if ! kill -0 "$_i686_session_unshare_pid" 2>/dev/null; then break; fi
    sleep 0.2
  done
  if [[ ! -f $state/ready || -z $holder ]]; then
    echo "the runtime session did not start:" >&2
    cat "$state/log" >&2
    i686_session_stop
    return 1
  fi
  echo "$holder" >"$state/pid"
}

_i686_qemu_version() {
  local version
  version=$(cat "$1/usr/local/share/qemu-i386.version" 2>/dev/null) || version=unknown
  echo "QEMU $version"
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

# The namespace's first process: mounts, the emulator's registration where
# it is needed, the chroot, then the display and the wineserver; stays
# until the namespace is ended.
_i686_holder() {
  local runtime=$1 prefix=$2 state=$3 mode=$4
  shift 4
  set -euo pipefail
  mount -t proc proc "$runtime/proc"
  if [[ $mode == emulated ]]; then
    mount -t binfmt_misc binfmt_misc "$runtime/proc/sys/fs/binfmt_misc"
    # F: the emulator is opened now, so it is found from inside the chroot.
    # P: argv[0] stays as the program gave it.
    printf ':kavo-i386:M::%s:%s:%s:FP' "$_i686_magic" "$_i686_mask" \
      "$runtime/usr/local/bin/qemu-i386" >"$runtime/proc/sys/fs/binfmt_misc/register"
  fi
  mount --rbind /dev "$runtime/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$runtime/tmp"
  local folder shown=()
  for folder in "$@"; do
    # A folder inside one already shown is there with it.
    local inside=0 other
    for other in "${shown[@]}"; do
      [[ $folder == "$other" || $folder == "$other"/* ]] && inside=1
    done
    ((inside)) && continue
    mkdir -p "$runtime$folder"
    mount --rbind "$folder" "$runtime$folder"
    shown+=("$folder")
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
    # The services that a new prefix registers (RpcSs among them, which COM
    # between processes needs) start with the prefix's next start only.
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
    echo "no runtime session (tools/run-tests.sh starts one unless KAVO_BUILD_TARGETS is set)" >&2
    exit 77
  fi
  local holder
  holder=$(cat "$state/pid")
  if ! kill -0 "$holder" 2>/dev/null; then
    echo "the runtime session has ended" >&2
    exit 1
  fi
  export DISPLAY WINEPREFIX WINEDEBUG=-all
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  DISPLAY=$(cat "$state/display")
  WINEPREFIX=$(cat "$state/prefix")
  unset WINEARCH
  local user=()
  [[ -f $state/userns ]] && user=(--user)
  # The holder's root is the runtime; the working folder is the same path
  # inside when it is one of the shown folders. The output goes through a
  # file: a Windows program that the command started and left running (a
  # failed test's browser, say) inherits it, and would keep a caller's pipe
  # (CTest's) open until the session ends.
  local output status=0
  output=$(mktemp)
  nsenter --target "$holder" "${user[@]}" --mount --pid --root --wd -- \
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
