#!/bin/bash
# Brings a Debian 12 (bookworm) or 13 (trixie) machine to the state the
# build and the tests need. Idempotent: when every package is already there
# it only checks and returns.
#   --list           prints the packages it wants on this machine's release,
#                    one a line, and installs nothing
#   --i686-runtime   also the Windows runtime root that runs the shipped
#                    program and Wine 10 in the tests
#                    (tools/install-i686-runtime.sh; reused when it is there)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")

# 7z: bookworm's p7zip-full; from trixie on, 7-Zip itself (7zip, which has
# the 7z command; p7zip-full is only a transitional package there).
if [[ $codename == bookworm ]]; then
  seven_zip=p7zip-full
else
  seven_zip=7zip
fi

packages=(
  cmake make git
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  mingw-w64-i686-dev mingw-w64-x86-64-dev
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine64
  xvfb xauth
  gcab cabextract "$seven_zip"
  googletest
  openssl osslsigncode
  python3 softhsm2 libengine-pkcs11-openssl ca-certificates
  debootstrap
  e2fsprogs  # chattr, for the fault tests
)

if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) != 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # wine32 is never wanted here (a kernel without i386 support would make
  # /usr/bin/wine fail). The shipped 32-bit program runs in the runtime's
  # own root instead. wine64 is still a package of its own on trixie.
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ ${1:-} == --i686-runtime ]]; then
  bash "$here/install-i686-runtime.sh"
fi
