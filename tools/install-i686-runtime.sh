#!/bin/bash
# Installs the Windows runtime root of the tests: an isolated Debian 13
# (trixie) root with Wine 10 (the 64-bit loader and the i386 wine32), Xvfb,
# chattr (e2fsprogs, for the fault tests), Debian's i386 openssl (the
# benchmark's 32-bit anchor), and a static qemu-i386 (QEMU 10, trixie's
# qemu-user) for machines whose kernel does not run i386 code. It runs the
# shipped i686 program and, as a second Win32 implementation beside the
# machine's own Wine, the x86_64 test build. The machine itself only gains
# debootstrap; nothing 32-bit and nothing global (binfmt_misc, dpkg
# architectures) is added to it. tools/i686-session.sh runs programs in the
# root.
#
#   bash tools/install-i686-runtime.sh [ROOT]
#
# ROOT defaults to $KAVO_I686_RUNTIME, else
# /var/cache/kavo-orvane/win32-runtime-trixie (outside any source or build
# tree, so that git and CMake never walk its 2 GB, and so that every clone and
# build tree on the machine shares it). Idempotent: a finished root of this
# recipe is reused as it is; an unfinished one (an interrupted install) is
# built again from scratch.
set -euo pipefail

root=${1:-${KAVO_I686_RUNTIME:-/var/cache/kavo-orvane/win32-runtime-trixie}}
suite=trixie
# Names what a finished root holds; a root made by another recipe is rebuilt.
recipe="kavo-win32-runtime 2: trixie minbase; wine wine64 wine32:i386 xvfb xauth e2fsprogs openssl:i386; qemu-user qemu-i386"
stamp=$root/.kavo-runtime

if [[ -f $stamp && $(cat "$stamp") == "$recipe" ]]; then
  exit 0
fi

if [[ $(id -u) != 0 ]]; then
  exec sudo -E bash "$0" "$root"
fi

parent=$(dirname "$root")
mkdir -p "$parent"
# One installer at a time; a second waits and then finds the root finished.
exec 8>"$root.lock"
flock 8
if [[ -f $stamp && $(cat "$stamp") == "$recipe" ]]; then
  exit 0
fi

started=$(date +%s)
echo "installing the Windows runtime root (Debian $suite, Wine 10) into $root (a few minutes, about 2 GB)"

export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The first Debian archive of the machine's apt sources that serves the
# machine's own Debian release (one-line or deb822 form). It serves trixie
# as well. None found: debootstrap takes its own default.
find_mirror() {
  local file found codename
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  codename=${codename:-bookworm}
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    found=$(awk -v c="$codename" '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       if ($(i + 1) == c) { print $i; exit } }' "$file")
    [[ -n $found ]] && { echo "$found"; return; }
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    found=$(awk -v c="$codename" 'BEGIN { RS = ""; FS = "\n" }
         { uri = ""; suites = ""; types = ""
           for (n = 1; n <= NF; n++) {
             if ($n ~ /^URIs:/) { uri = $n; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
             if ($n ~ /^Suites:/) suites = " " $n " "
             if ($n ~ /^Types:/) types = $n
           }
           if (types ~ /(^|[ \t])deb([ \t]|$)/ && index(suites, " " c " ") && uri != "") {
             print uri; exit } }' "$file")
    [[ -n $found ]] && { echo "$found"; return; }
  done
  return 0
}
mirror=$(find_mirror)
mirror=${mirror%/}
echo "mirror: ${mirror:-the default of debootstrap}"

# Refuses to delete a tree that still has something mounted in it.
remove_tree() {
  local tree=$1
  [[ -e $tree ]] || return 0
  if awk -v t="$tree" '$5 == t || index($5, t "/") == 1 { found = 1 } END { exit !found }' \
      /proc/self/mountinfo; then
    echo "something is still mounted under $tree; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$tree"
}

partial=$root.partial
remove_tree "$partial"
debootstrap --variant=minbase --arch=amd64 "$suite" "$partial" ${mirror:+"$mirror"} >"$root.debootstrap.log" 2>&1 ||
  { tail -n 30 "$root.debootstrap.log" >&2; exit 1; }
echo "base system: $(( $(date +%s) - started )) s"

# apt settings of the machine that the root's apt needs as well (a mirror
# that serves an archive snapshot, a proxy).
apt_settings=
for option in Acquire::Check-Valid-Until Acquire::Check-Date Acquire::http::Proxy \
              Acquire::https::Proxy; do
  value=$(apt-config dump "$option" | sed -n "s|^$option \"\\(.*\\)\";\$|\\1|p" | head -n1)
  if [[ -n $value ]]; then apt_settings+="$option \"$value\";"$'\n'; fi
done
printf '%s' "$apt_settings" >"$partial/etc/apt/apt.conf.d/90kavo-machine"
# debootstrap wrote its own mirror's line when it chose the mirror.
[[ -z $mirror ]] || printf 'deb %s %s main\n' "$mirror" "$suite" >"$partial/etc/apt/sources.list"
cp /etc/resolv.conf "$partial/etc/resolv.conf" 2>/dev/null || true

# Inside the root, in a mount namespace of its own: nothing stays mounted.
unshare --mount --fork --kill-child -- bash -euo pipefail -c '
  root=$1
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  chroot "$root" /bin/bash -euo pipefail -c "
    export DEBIAN_FRONTEND=noninteractive LC_ALL=C
    dpkg --add-architecture i386
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends wine wine64 wine32:i386 xvfb xauth \
      e2fsprogs openssl:i386 >/dev/null
    mkdir -p /tmp/qemu
    chown _apt /tmp/qemu
    cd /tmp/qemu
    apt-get download -qq qemu-user
    dpkg-deb -x qemu-user_*.deb unpacked
    install -m 755 unpacked/usr/bin/qemu-i386 /usr/local/bin/qemu-i386
    dpkg-deb -f qemu-user_*.deb Version >/usr/local/share/qemu-i386.version
    cd /
    rm -rf /tmp/qemu
    apt-get clean
    rm -rf /var/lib/apt/lists/*
  "
' bash "$partial" >"$root.install.log" 2>&1 ||
  { tail -n 30 "$root.install.log" >&2; exit 1; }

# The emulator is opened from outside the root and runs programs inside it:
# it must need nothing from either (a static binary), so it is tried in an
# empty root.
empty=$(mktemp -d)
cp "$partial/usr/local/bin/qemu-i386" "$empty/"
if ! chroot "$empty" /qemu-i386 --version >/dev/null 2>&1; then
  rm -rf "$empty"
  echo "trixie's qemu-i386 does not run on its own (not a static program)" >&2
  exit 1
fi
rm -rf "$empty"

echo "$recipe" >"$partial/.kavo-runtime"
remove_tree "$root"
mv "$partial" "$root"
rm -f "$root.debootstrap.log" "$root.install.log"
echo "Windows runtime root ready: $root, $(du -sh --one-file-system "$root" | cut -f1)," \
     "qemu $(cat "$root/usr/local/share/qemu-i386.version"), $(( $(date +%s) - started )) s"
