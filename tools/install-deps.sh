#!/bin/bash
# Brings a Debian bookworm machine to the state the build and the tests need.
# Idempotent: when every package is already there it only checks and returns.
#   --i686-runtime   also the 32-bit Windows runtime that runs the shipped
#                    program in the tests (tools/install-i686-runtime.sh;
#                    reused when it is there)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  cmake make git
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  mingw-w64-i686-dev mingw-w64-x86-64-dev
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine64
  xvfb xauth
  gcab cabextract p7zip-full
  googletest
  openssl osslsigncode
  python3 softhsm2 libengine-pkcs11-openssl ca-certificates
  debootstrap
)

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
  # wine32 is never wanted here: this kernel cannot run 32-bit code. The
  # shipped 32-bit program runs in the runtime's own root instead.
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ ${1:-} == --i686-runtime ]]; then
  bash "$here/install-i686-runtime.sh"
fi
