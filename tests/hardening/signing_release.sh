#!/bin/bash
# A release build signed as release engineers sign, run as a test:
#   signing_release.sh <repository> <scratch folder>
# Makes throw-away keys and certificates (a root, a code-signing certificate,
# an expired one, one from outside the root, a time-stamping authority),
# starts a time-stamping server on 127.0.0.1 (tests/hardening/
# time_stamp_server.py around `openssl ts -reply`), creates a SoftHSM token
# in the scratch folder holding the signing key, then configures this
# repository for i686 with tests/hardening/signing_release as its release
# packaging and builds each installer there. The signed ones must verify,
# carry the test server's time stamp and be the unsigned build plus a
# signature; the ones that must fail (a bad signature of the installer, or
# a setup program that is unsigned or signed outside the root) must fail
# the build with the reason and leave no file. A setup program signed by
# the build itself is taken out of the finished installer's cabinet and
# verified. Talks to nothing but 127.0.0.1.
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work/pki/issued" "$work/hsm/tokens"
pki=$work/pki
log=$work/log.txt
: >"$log"
tsa_pid=
cleanup() {
  if [[ -n $tsa_pid ]]; then kill "$tsa_pid" 2>/dev/null || true; wait "$tsa_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL: $*" >&2; exit 1; }
stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }

# The certificates: a root; under it a code-signing certificate valid now,
# one that expired in 2021 (same key) and a time-stamping one; beside it a
# self-signed code-signing certificate that the root does not vouch for.
cat >"$pki/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $pki
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir/issued
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[code_signing]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[time_stamping]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
CNF
: >"$pki/index.txt"
echo 1000 >"$pki/serial"
for name in root signer other tsa; do
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$pki/$name.key"
done
openssl req -x509 -key "$pki/root.key" -days 3650 -subj "/CN=KavoOrvane Test Root" \
  -config "$pki/ca.cnf" -extensions root -out "$pki/root.pem" 2>>"$log"
issue() {  # <name> <key> <subject> <extensions> <start> <end>
  openssl req -new -key "$pki/$2.key" -subj "/CN=$3" -config "$pki/ca.cnf" -out "$pki/$1.csr" 2>>"$log"
  openssl ca -batch -config "$pki/ca.cnf" -cert "$pki/root.pem" -keyfile "$pki/root.key" \
    -extensions "$4" -startdate "$5" -enddate "$6" -in "$pki/$1.csr" -out "$pki/$1.pem" >>"$log" 2>&1
}
issue signer signer "KavoOrvane Test Signing" code_signing "$(stamp '-1 day')" "$(stamp '+10 years')"
issue expired signer "KavoOrvane Expired Signing" code_signing 20200101000000Z 20210101000000Z
issue tsa tsa "KavoOrvane Test Time Stamps" time_stamping "$(stamp '-1 day')" "$(stamp '+10 years')"
openssl req -x509 -key "$pki/signer.key" -days 3650 -subj "/CN=KavoOrvane Stranger" \
  -addext extendedKeyUsage=codeSigning -out "$pki/stranger.pem" 2>>"$log"
printf '246810\n' >"$pki/pin.txt"
chmod 600 "$pki/pin.txt" "$pki"/*.key

# The time-stamping server.
echo 01 >"$pki/tsa_serial"
cat >"$pki/ts.cnf" <<CNF
[tsa]
default_tsa = test_tsa
[test_tsa]
dir = $pki
serial = \$dir/tsa_serial
signer_cert = \$dir/tsa.pem
certs = \$dir/root.pem
signer_key = \$dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
python3 "$source_dir/tests/hardening/time_stamp_server.py" "$(command -v openssl)" "$pki/ts.cnf" \
  "$work/tsa.port" 600 2>"$work/tsa.log" &
tsa_pid=$!
# An address where no server answers: one that a server held and let go.
python3 "$source_dir/tests/hardening/time_stamp_server.py" "$(command -v openssl)" "$pki/ts.cnf" \
  "$work/dead.port" 0 2>/dev/null
for _ in $(seq 100); do [[ -s $work/tsa.port ]] && break; sleep 0.1; done
[[ -s $work/tsa.port && -s $work/dead.port ]] || fail "the time-stamping server did not start"
tsa_url=http://127.0.0.1:$(cat "$work/tsa.port")
dead_url=http://127.0.0.1:$(cat "$work/dead.port")

# The token: SoftHSM keeps it in the scratch folder; it holds the signing
# key and a key of no certificate.
module=
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/*-linux-gnu/softhsm/libsofthsm2.so; do
  if [[ -e $candidate ]]; then module=$candidate; break; fi
done
[[ -n $module ]] || fail "SoftHSM's PKCS#11 module is not installed (softhsm2)"
export SOFTHSM2_CONF=$work/hsm/softhsm2.conf
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work/hsm/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label kavo-release --pin 246810 --so-pin 13579 >>"$log"
for name in signer other; do
  openssl pkcs8 -topk8 -nocrypt -in "$pki/$name.key" -out "$work/hsm/$name.p8"
  softhsm2-util --import "$work/hsm/$name.p8" --token kavo-release --label "$name" \
    --id "$([[ $name == signer ]] && echo 01 || echo 02)" --pin 246810 >>"$log"
  rm -f "$work/hsm/$name.p8"
done

build=$work/build
cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-i686.cmake" \
  -DKAVO_RELEASE_PACKAGING="$source_dir/tests/hardening/signing_release" \
  -DSIGNING_DIR="$pki" -DSIGNING_TSA="$tsa_url" -DSIGNING_DEAD_TSA="$dead_url" \
  -DSIGNING_PKCS11_MODULE="$module" >>"$log" 2>&1 || { cat "$log"; fail "configure failed"; }
jobs=$(nproc)
built() { cmake --build "$build" -j "$jobs" --target "$1" >"$work/$1.out" 2>&1; }

cmake --build "$build" -j "$jobs" --target release_unsigned >>"$log" 2>&1 || { cat "$log"; fail "release_unsigned did not build"; }
unsigned=$build/bin/release_unsigned.exe
# Whether a verification report shows a time stamp signed by the test's
# time-stamping certificate. osslsigncode 2.9 names its subject and the
# time; Debian 12's own 2.5 gives its serial number under "Timestamp
# Verified by" and says "The signature is timestamped".
tsa_serial=$(openssl x509 -in "$pki/tsa.pem" -noout -serial | sed 's/^serial=//')
stamped_by_test_tsa() {
  if grep -qF "Subject: /CN=KavoOrvane Test Time Stamps" "$1"; then
    grep -qF "Timestamp time: " "$1"
  else
    grep -qF "The signature is timestamped: " "$1" &&
      grep -A2 -F "Timestamp Verified by:" "$1" | grep -qE "Serial : $tsa_serial\$"
  fi
}

# <what> verifies against the test root, signed by the test certificate and
# time-stamped by the test's server; osslsigncode's report in <report>.
verified() {  # <file> <report> <what>
  osslsigncode verify -in "$1" -CAfile "$pki/root.pem" -TSA-CAfile "$pki/root.pem" \
    >"$2" 2>&1 || { cat "$2"; fail "$3 does not verify"; }
  for expected in "Signature verification: ok" "Subject: /CN=KavoOrvane Test Signing" \
      "Timestamp Server Signature verification: ok"; do
    grep -qF "$expected" "$2" || { cat "$2"; fail "$3: the verification does not show '$expected'"; }
  done
  stamped_by_test_tsa "$2" || { cat "$2"; fail "$3: the time stamp is not the test server's"; }
}
# The payload resource <type>/<name> of the installer <exe>, into <folder>.
resource() {  # <exe> <type>/<name> <folder>
  rm -rf "$3"
  mkdir -p "$3"
  7z e -tPE -y -o"$3" "$1" ".rsrc/1033/$2" >/dev/null || fail "7z cannot take $2 out of $1"
  [[ -s $3/${2#*/} ]] || fail "$1 holds no resource $2"
}

# Signed as a release is signed: verifies against the root, carries a time
# stamp from the test's server, and is the unsigned program plus a signature.
for target in release_file_key release_token; do
  built "$target" || { cat "$work/$target.out"; fail "$target did not build"; }
  exe=$build/bin/$target.exe
  verified "$exe" "$work/$target.verify" "$target"
  osslsigncode remove-signature -in "$exe" -out "$work/$target.stripped.exe" >/dev/null
  cmp -s "$work/$target.stripped.exe" "$unsigned" ||
    fail "$target without its signature is not the unsigned build"
  echo "$target: signed, verified, time-stamped by $tsa_url"
done
# A setup program whose signature is valid goes in as it was handed over.
resource "$build/bin/release_file_key.exe" BN/SETUP.EXE "$work/stored"
cmp -s "$work/stored/SETUP.EXE" "$build/release/setup_signed.exe" ||
  fail "release_file_key does not hold the signed setup program as it was given"
echo "release_file_key: holds the setup program as signed before the build"

# With SIGN_SETUP, an unsigned setup program is signed with the release key
# and time stamps, then compressed: out of the finished installer and its
# cabinet, it verifies, and it is the given program plus a signature.
target=release_setup_signed_here
built "$target" || { cat "$work/$target.out"; fail "$target did not build"; }
verified "$build/bin/$target.exe" "$work/$target.verify" "$target"
resource "$build/bin/$target.exe" BL/SETUP.EX_ "$work/cabinet"
cabextract -q -d "$work/cabinet/expanded" "$work/cabinet/SETUP.EX_" ||
  fail "$target: its SETUP.EX_ does not expand"
expanded=$work/cabinet/expanded/setup.exe
verified "$expanded" "$work/$target.setup.verify" "the setup program in $target"
# Signing pads the file to 8 bytes and sets the PE checksum, which
# removing the signature leaves: apart from those, the bytes given.
given=$build/bin/demo_setup.exe
osslsigncode remove-signature -in "$expanded" -out "$work/setup.stripped.exe" >/dev/null
size=$(stat -c %s "$given")
pe=$(od -An -tu4 -j60 -N4 "$given" | tr -d ' ')
differing=$(head -c "$size" "$work/setup.stripped.exe" | cmp -l - "$given" |
  awk -v lo=$((pe + 89)) -v hi=$((pe + 92)) '$1 < lo || $1 > hi' | wc -l || true)
padding=$(tail -c +$((size + 1)) "$work/setup.stripped.exe" | tr -d '\0' | wc -c)
((differing == 0 && padding == 0)) ||
  fail "$target: the setup program without its signature is not the one given" \
       "($differing bytes differ, $padding bytes of padding are not zeros)"
osslsigncode verify -in "$given" >/dev/null 2>&1 &&
  fail "the given setup program was signed in place"
echo "$target: the setup program in its cabinet is signed, verified, time-stamped by $tsa_url"

issued=$(grep -c 'time stamp issued' "$work/tsa.log" || true)
((issued >= 5)) || fail "the time-stamping server issued $issued time stamps, expected 5 or more"

# Must fail the build with the reason, and leave no file behind.
check_refused() {  # <target> <message> <reason>
  local target=$1 out=$work/$1.out
  if built "$target"; then
    cat "$out"; fail "$target built although its signature must not pass"
  fi
  [[ ! -e $build/bin/$target.exe && ! -e $build/bin/$target.exe.signed ]] ||
    fail "$target failed but left $(ls "$build/bin/$target".exe*)"
  # CMake wraps long messages: compare with the blanks folded.
  local said
  said=$(tr -s ' \n' ' ' <"$out")
  grep -qF "$2" <<<"$said" || { cat "$out"; fail "$target: the build does not say '$2'"; }
  grep -qF "$3" <<<"$said" || { cat "$out"; fail "$target: the build does not give the reason '$3'"; }
  echo "$target: refused ($3), no file left"
}
check_refused release_expired "The new signature of" "certificate has expired"
check_refused release_wrong_key "Signing" "the key does not belong to the certificate"
check_refused release_untrusted "The new signature of" "self-signed certificate"
check_refused release_no_time_stamp "failed" "the time-stamping server did not answer ($dead_url)"
check_refused release_setup_unsigned "The setup program $build/bin/demo_setup.exe is not packed" \
  "it carries no signature"
check_refused release_setup_stranger \
  "The setup program $build/release/setup_stranger.exe is not packed" "self-signed certificate"
# A second try does not find a file from the first and call it done.
check_refused release_expired "The new signature of" "certificate has expired"
echo "signing release build: all checks passed"
