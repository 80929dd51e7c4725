#!/bin/bash
# The benchmark command: every figure of the performance targets from one
# run on this machine, each beside its anchor and the ratio.
#   bash benchmarks/run.sh
#   KAVO_BUILD_DIR   build tree (default: build/); uses its i686/ and x86_64/
#   KAVO_BENCH_RUNS  runs per figure (default 11; end to end takes the median
#                    of at least 7)
# 1. MD5: benchmarks/run-md5-bench.sh (best of the runs).
# 2. End to end: the x86_64 twin of the installer (the shipped objects) on a
#    39,319,604-byte incompressible archive with a setup program (instant_setup) that
#    exits at once; median of the runs. Baseline, measured in the same run:
#    the median start of a trivial Win32 program in the same Wine prefix plus
#    the median of `cp` of the archive and `openssl dgst -md5` of the copy,
#    natively, on the same file system. Measured twice: with every process
#    on one CPU (the figure), and on the CPUs the scheduler picks. Each time
#    also the same installer built with stage marks (control/stage_clock.h,
#    never in the shipped program): the median time of every stage of a run.
#    Beside it in the same rounds, the peer: the same job made with NSIS
#    (Debian's nsis package, makensis) from the same archive and setup
#    program, its amd64-unicode stub: both files stored (SetCompress off),
#    its CRC check on, RequestExecutionLevel user, silent; it runs setup
#    with --install-archive=..., waits, passes on setup's exit code and
#    cleans up. Every run of both must have started setup once with the
#    whole archive and left nothing in the temporary folder.
# 3. Size: the i686 stub without payload, and without its .rsrc section;
#    the NSIS stubs beside the twin's and the shipped program's.
# 4. The shipped i686 build, where this kernel runs i386 code (else the
#    command says so and goes on): in the runtime root's session (Debian
#    13's Wine 10, tools/i686-session.sh), Md5Digest::Update of the i686
#    md5_bench against `openssl speed -evp md5 -bytes 16384` of the root's
#    i386 openssl (OpenSSL's 32-bit assembly), and the i686 installer end to
#    end against the same kind of baseline as the twin's: a trivial i686
#    program's start in the same prefix plus the native `cp` and `openssl
#    dgst -md5`; every process on one CPU. The NSIS peer with its x86-unicode
#    stub runs in the same rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVO_BUILD_DIR:-$root/build}
runs=${KAVO_BENCH_RUNS:-11}
jobs=$(nproc)
if ((runs < 7)); then runs=7; fi

bash "$root/tools/install-deps.sh"
# The peer's tool: only the benchmark needs it.
if ! command -v makensis >/dev/null; then
  sudo_cmd=()
  if [[ $(id -u) != 0 ]]; then sudo_cmd=(sudo); fi
  echo "installing: nsis"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nsis >/dev/null
fi
cmake -S "$root" -B "$build/i686" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" >/dev/null
cmake --build "$build/i686" -j "$jobs" --target kavo_stub bench_installer bench_instant_setup >/dev/null
cmake -S "$root" -B "$build/x86_64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" >/dev/null
cmake --build "$build/x86_64" -j "$jobs" \
  --target md5_bench bench_installer bench_stage_installer bench_trivial bench_trivial_user32 bench_instant_setup run_timed \
  write_pattern kavo_stub >/dev/null

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
echo "Machine: $(nproc) CPUs, $cpu, $(/usr/lib/wine/wine64 --version)"
echo

# 1. MD5
KAVO_BUILD_DIR=$build KAVO_BENCH_RUNS=$runs bash "$root/benchmarks/run-md5-bench.sh" | tee "$build/bench-md5.txt"
echo

# 2. End to end
installer=$build/x86_64/bin/bench_installer.exe
stage_installer=$build/x86_64/bin/bench_stage_installer.exe
trivial=$build/x86_64/bin/bench_trivial.exe
archive=$build/x86_64/benchmarks/bench_archive.7z
archive_size=$(stat -c %s "$archive")
bin=$build/x86_64/bin
all_cpus=0-$((jobs - 1))
one_cpu=$((jobs - 1))

source "$root/tools/wine-session.sh"
bench=$build/x86_64/wineprefix/drive_c/kavo_bench
trap 'wine_session_stop; rm -rf "$bench"; taskset -p -c "$all_cpus" $$ >/dev/null' EXIT
winpath() { echo "Z:${1//\//\\}"; }
q() { echo "\"$(winpath "$1")\""; }

# Whether the runs that run_timed reported in <out> did the whole job: in
# <setup starts per round> programs of each round (warm-up included) setup
# started once, in <peer starts per round> of them from the NSIS peer's
# folder; every setup that was handed an archive found all of it (the
# first field of its line in <record>); nothing is left in the temporary
# folder.
check_runs() {  # <out> <record> <setup starts per round> <peer starts per round>
  local rounds=$((runs + 1)) peer_starts short
  peer_starts=$(grep -cE '\\ns[^\\]*\.tmp\\setup\.exe" --install-archive="' "$2" || true)
  short=$(awk -v size="$archive_size" '/--install-archive=/ && $1 != size' "$2" | wc -l)
  if [[ $(sed -n 's/^setup_starts=//p' <<<"$1") != $((rounds * $3)) || $peer_starts != $((rounds * $4)) ||
        $short != 0 || $(sed -n 's/^temp_entries_left=//p' <<<"$1") != 0 ]]; then
    echo "$1" >&2
    echo "the runs did not all start setup once with the whole archive and clean up" \
         "($peer_starts starts from the NSIS peer, $short setup starts without the whole archive)" >&2
    return 1
  fi
}

# run_timed over <name> <command line> pairs, checked by check_runs.
timed_runs() {
  local starts_per_round=$1 peer_per_round=$2 out
  shift 2
  out=$("$WINE64" "$bin/run_timed.exe" "$runs" "$(winpath "$bench/temp")" "$(winpath "$bench/setup-record.txt")" \
    "$@" </dev/null 2>&1 | tr -d '\r') || { echo "$out" >&2; echo "end-to-end runs failed" >&2; return 1; }
  check_runs "$out" "$bench/setup-record.txt" "$starts_per_round" "$peer_per_round" || return 1
  echo "$out"
}

# The peer: <out>, made by makensis with the stub <target> from the same
# archive and the setup program <setup>. What it does is what the installer
# does, in NSIS's own way: unpack both files into a fresh folder in the
# temporary folder ($PLUGINSDIR, which it removes when it ends), start setup
# with the archive, wait, end with setup's exit code.
make_peer() {  # <target> <setup> <out>
  local script=${3%.exe}.nsi
  mkdir -p "$(dirname "$3")"
  cat >"$script" <<NSI
Unicode true
Target $1
Name "KavoOrvane peer"
OutFile "$3"
SetCompress off
CRCCheck on
RequestExecutionLevel user
SilentInstall silent
Section
  InitPluginsDir
  SetOutPath "\$PLUGINSDIR"
  File "/oname=ORVANE.PACKED.7Z" "$archive"
  File "/oname=setup.exe" "$2"
  ExecWait '"\$PLUGINSDIR\\setup.exe" --install-archive="\$PLUGINSDIR\\ORVANE.PACKED.7Z"' \$0
  SetErrorLevel \$0
  ; Out of the folder, so that it can be removed.
  SetOutPath "\$TEMP"
  Delete "\$PLUGINSDIR\\setup.exe"
  Delete "\$PLUGINSDIR\\ORVANE.PACKED.7Z"
SectionEnd
NSI
  makensis -V1 -NOCD "$script" >/dev/null
}
peers=$build/nsis-peer
peer_amd64=$peers/amd64-unicode/peer.exe
peer_x86=$peers/x86-unicode/peer.exe
make_peer amd64-unicode "$bin/bench_instant_setup.exe" "$peer_amd64"
make_peer x86-unicode "$build/i686/bin/bench_instant_setup.exe" "$peer_x86"
cat "$archive" "$installer" "$peer_amd64" >/dev/null  # all in the page cache

# The native part of the baseline: `cp` of the archive and `openssl dgst
# -md5` of the copy, on the same file system, at about the installer's pace
# (run_timed pauses 300 ms before each program). Prints the milliseconds of
# each run after a first one that warms up.
native_runs() {
  local expected start end digest times=()
  expected=$(openssl dgst -md5 -r "$archive" | cut -d' ' -f1)
  for i in $(seq 0 "$runs"); do
    rm -f "$bench/copy/archive"
    sync -f "$bench/copy" 2>/dev/null || true
    sleep 0.6
    start=$(date +%s%N)
    cp "$archive" "$bench/copy/archive"
    digest=$(openssl dgst -md5 -r "$bench/copy/archive" | cut -d' ' -f1)
    end=$(date +%s%N)
    [[ $digest == "$expected" ]] || { echo "openssl digest of the copy differs" >&2; return 1; }
    ((i == 0)) || times+=("$(awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e6 }')")
  done
  echo "${times[*]}"
}

# The stage names of the installer built with stage marks, in order, and
# what each one's time is labelled with.
stage_names=(start sweep work_directory ap unpack digest setup cleanup exit)
stage_labels=("process start" "sweep" "options and work directory" "\"ap\" mark"
  "unpack (archive write and cabinet)" "digest" "setup (its start to its end)" "clean-up"
  "process end")
# One row per timed run (the warm-up's line skipped) of the stage file
# <file>: the milliseconds of each stage, from the launch that run_timed
# recorded to the end of the process (the run's whole time, <totals>, comma
# separated, less the time up to the last mark).
stage_rows() {
  awk -v totals="$2" '
    BEGIN { split(totals, total, ",") }
    NR == 1 { next }
    {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); t[kv[1]] = kv[2] }
      f = t["frequency"] / 1000
      printf "%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n",
        (t["entry"] - t["launch"]) / f, (t["sweep"] - t["entry"]) / f,
        (t["work_directory"] - t["sweep"]) / f, (t["ap"] - t["work_directory"]) / f,
        (t["unpack"] - t["ap"]) / f, (t["digest"] - t["unpack"]) / f,
        (t["setup"] - t["digest"]) / f, (t["cleanup"] - t["setup"]) / f,
        total[NR - 1] - (t["cleanup"] - t["launch"]) / f
    }' "$1"
}

# One measurement of the figure: a fresh Wine session, the installer
# interleaved with its floor, the archive written by write_pattern, then the
# native part. Sets <prefix>_installer, <prefix>_trivial, <prefix>_native
# (medians), <prefix>_baseline, <prefix>_lists and <prefix>_pattern.
measure_figure() {
  local prefix=$1 timed native native_median pattern
  rm -rf "$bench"
  mkdir -p "$bench/temp" "$bench/copy"
  wine_session_start "$build/x86_64/wineprefix"
  timed=$(timed_runs 2 1 installer "$(q "$installer")" trivial "$(q "$trivial")" nsis "$(q "$peer_amd64")")
  if [[ $prefix == pinned ]]; then
    # Where the installer's time goes: its start and sweep alone, the setup
    # program alone, the share of a start that user32 costs under Wine.
    breakdown=$(timed_runs 1 0 installer_cleanup_only "$(q "$installer") --cleanup" \
      setup "$(q "$bin/bench_instant_setup.exe")" trivial_user32 "$(q "$bin/bench_trivial_user32.exe")")
  fi
  # The installer built with stage marks: each run appends a line of
  # counters to the stage file.
  staged=$(KAVO_STAGE_TIMES_FILE="$(winpath "$bench/stage-times.txt")" \
    timed_runs 1 0 stage_installer "$(q "$stage_installer")")
  printf -v "${prefix}_stages" %s "$(stage_rows "$bench/stage-times.txt" "$(sed -n 's/^stage_installer_ms=//p' <<<"$staged")")"
  printf -v "${prefix}_staged_total" %s "$(sed -n 's/^stage_installer_median_ms=//p' <<<"$staged")"
  # About the installer's pace between writes.
  pattern=$("$WINE64" "$bin/write_pattern.exe" "$(winpath "$archive")" "$(winpath "$bench/temp/pattern.bin")" \
    "$runs" 800 </dev/null | tr -d '\r')
  wine_session_stop
  native=$(native_runs)
  native_median=$(echo "$native" | median)
  printf -v "${prefix}_installer" %s "$(sed -n 's/^installer_median_ms=//p' <<<"$timed")"
  printf -v "${prefix}_trivial" %s "$(sed -n 's/^trivial_median_ms=//p' <<<"$timed")"
  printf -v "${prefix}_peer" %s "$(sed -n 's/^nsis_median_ms=//p' <<<"$timed")"
  printf -v "${prefix}_native" %s "$native_median"
  printf -v "${prefix}_baseline" %s "$(awk -v a="$(sed -n 's/^trivial_median_ms=//p' <<<"$timed")" \
    -v b="$native_median" 'BEGIN { printf "%.1f", a + b }')"
  printf -v "${prefix}_lists" %s "  installer runs:              $(sed -n 's/^installer_ms=//p' <<<"$timed")
  trivial program runs:        $(sed -n 's/^trivial_ms=//p' <<<"$timed")
  NSIS peer runs:              $(sed -n 's/^nsis_ms=//p' <<<"$timed")
  cp + openssl dgst -md5 runs: $(tr ' ' ',' <<<"$native")"
  printf -v "${prefix}_pattern" %s "  the archive written from a mapping, one WriteFile (median $(sed -n 's/^one_median_ms=//p' <<<"$pattern") ms): $(sed -n 's/^one_ms=//p' <<<"$pattern")
  the same in 128 KiB WriteFiles (median $(sed -n 's/^pieces_median_ms=//p' <<<"$pattern") ms):       $(sed -n 's/^pieces_ms=//p' <<<"$pattern")"
}

# Every process of the figure (wineserver, Xvfb, the Wine programs, cp and
# openssl) on one CPU, both sides alike. Left to the scheduler on this VM,
# the installer's single 39 MB write is given large page-cache folios that
# another CPU freed, or that sat free long enough for the host to reclaim
# them (free page reporting), in about half the runs; touching them first
# costs the host 100-150 ms. `cp` writes 128 KiB at a time and does not meet
# this. The figure as the scheduler places the programs follows.
taskset -p -c "$one_cpu" $$ >/dev/null
measure_figure pinned
taskset -p -c "$all_cpus" $$ >/dev/null
measure_figure free
trap 'rm -rf "$bench"' EXIT
rm -rf "$bench"
value() { sed -n "s/^$1=//p" <<<"$breakdown"; }

# <label> <peer's median> <installer's median>: the peer's figure and the
# installer's time as a share of it.
peer_line() {
  printf '%-44s %10s ms     installer/peer %s (the same job: same archive and setup, stored, CRC check on)\n' \
    "$1" "$2" "$(ratio "$3" "$2")"
}
echo "End to end, $archive_size-byte archive, median of $runs runs (ms), all on CPU $one_cpu"
echo "$pinned_lists"
printf '%-44s %10s ms     anchor %10s ms    (trivial start %s + cp and openssl dgst %s)   ratio %s\n' \
  "Installer, setup exiting at once:" "$pinned_installer" "$pinned_baseline" \
  "$pinned_trivial" "$pinned_native" "$(ratio "$pinned_installer" "$pinned_baseline")"
peer_line "NSIS peer, amd64-unicode stub:" "$pinned_peer" "$pinned_installer"
echo "  where the time goes (medians, ms): installer start and sweep only (--cleanup)" \
  "$(value installer_cleanup_only_median_ms), setup alone $(value setup_median_ms)," \
  "trivial program importing user32 $(value trivial_user32_median_ms)"
# The medians of each stage of the installer built with stage marks, and
# the unpack stage (the archive's one write, and the cabinet) run by run.
print_stages() {  # <rows> <median of the whole runs>
  local text="" i
  for i in "${!stage_names[@]}"; do
    text+="${text:+, }${stage_labels[$i]} $(cut -d' ' -f$((i + 1)) <<<"$1" | median)"
  done
  echo "  where a run of the installer with stage marks goes (medians of $(wc -l <<<"$1") runs, ms;" \
    "in all $2): $text"
  echo "  its unpack stage, run by run (ms): $(cut -d' ' -f5 <<<"$1" | paste -sd,)"
}
print_stages "$pinned_stages" "$pinned_staged_total"
echo "$pinned_pattern"
echo "The same, on the CPUs the scheduler picks"
echo "$free_lists"
printf '%-44s %10s ms     anchor %10s ms    (trivial start %s + cp and openssl dgst %s)   ratio %s\n' \
  "Installer, setup exiting at once:" "$free_installer" "$free_baseline" \
  "$free_trivial" "$free_native" "$(ratio "$free_installer" "$free_baseline")"
peer_line "NSIS peer, amd64-unicode stub:" "$free_peer" "$free_installer"
print_stages "$free_stages" "$free_staged_total"
echo "$free_pattern"
echo

# 3. Size
stub=$build/i686/bin/kavo_stub.exe
stub_size=$(stat -c %s "$stub")
# The .rsrc section's size in the file: its raw size, from the section table.
rsrc_raw=$(i686-w64-mingw32-objdump -h "$stub" | awk '$2 == ".rsrc" { print $3 }')
alignment=$(i686-w64-mingw32-objdump -p "$stub" | awk '$1 == "FileAlignment" { print $2 }')
rsrc_file=$(( (0x$rsrc_raw + 0x$alignment - 1) / 0x$alignment * 0x$alignment ))
without=$((stub_size - rsrc_file))
echo "Size of the i686 stub without payload (bytes)"
printf '%-44s %10s bytes\n' "kavo_stub.exe:" "$stub_size"
printf '%-44s %10s bytes  anchor %10s bytes (32 KiB)   ratio %s\n' \
  "kavo_stub.exe without .rsrc:" "$without" 32768 "$(ratio "$without" 32768)"
printf '%-44s %s\n' "  flags:" "$(i686-w64-mingw32-objdump -p "$stub" | awk '/^DllCharacteristics/ { f = 1; next } f && /^\t\t\t/ { printf "%s ", $1; next } { f = 0 }')"
# Each side's own part of its benchmark installer: the file less the
# archive and the setup program as it stores them (the cabinet, or the
# plain program for the peer).
own_part() {  # <installer> <stored setup>
  echo $(($(stat -c %s "$1") - archive_size - $(stat -c %s "$2")))
}
echo "The peers' stubs beside this program's (bytes)"
declare -A size_rows
for pair in i686:x86-unicode x86_64:amd64-unicode; do
  tree=${pair%%:*} target=${pair#*:}
  ours=$(stat -c %s "$build/$tree/bin/kavo_stub.exe")
  ours_part=$(own_part "$build/$tree/bin/bench_installer.exe" "$build/$tree/benchmarks/bench_installer.payload/SETUP.EX_")
  nsis_stub=$(stat -c %s "/usr/share/nsis/Stubs/zlib-$target")
  nsis_part=$(own_part "$peers/$target/peer.exe" "$build/$tree/bin/bench_instant_setup.exe")
  printf '%-44s %10s bytes  NSIS %s stub %s bytes   ratio %s\n' "kavo_stub.exe, $tree:" "$ours" "$target" \
    "$nsis_stub" "$(ratio "$ours" "$nsis_stub")"
  printf '%-44s %10s bytes  NSIS peer less its two files %s bytes   ratio %s\n' \
    "  bench_installer.exe less archive and cabinet:" "$ours_part" "$nsis_part" "$(ratio "$ours_part" "$nsis_part")"
  size_rows[$tree]="| $tree stub beside NSIS's $target stub (whole installer less the stored files) | $ours bytes ($ours_part) | $nsis_stub bytes ($nsis_part) | $(ratio "$ours" "$nsis_stub") | |"
done

# 4. The shipped i686 build
source "$root/tools/i686-session.sh"
runtime=${KAVO_I686_RUNTIME:-/var/cache/kavo-orvane/win32-runtime-trixie}
i686_row_md5="" i686_row_e2e=""
bash "$root/tools/install-i686-runtime.sh" "$runtime"
if [[ ${KAVO_I686_EMULATE:-} == 1 ]] || ! _i686_runs_natively "$runtime"; then
  echo
  echo "The shipped i686 build: not measured; this kernel does not run i386 programs" \
       "(or KAVO_I686_EMULATE=1), and figures under an emulator would say nothing about its speed"
else
  cmake --build "$build/i686" -j "$jobs" \
    --target md5_bench bench_installer bench_trivial bench_instant_setup >/dev/null
  i686_bin=$build/i686/bin
  i686_session=$build/wine10/bench-session
  i686_data=$build/wine10/bench-data
  rm -rf "$i686_data"
  mkdir -p "$i686_data/temp" "$i686_data/copy"
  in_session() { bash "$root/tools/i686-session.sh" exec "$i686_session" "$@" </dev/null; }
  # Every process of the session on one CPU, as for the twin's figure: the
  # namespace inherits this shell's affinity.
  taskset -p -c "$one_cpu" $$ >/dev/null
  trap 'i686_session_stop; rm -rf "$bench" "$i686_data"; taskset -p -c "$all_cpus" $$ >/dev/null' EXIT
  echo
  i686_session_start "$runtime" "$build/wine10/wineprefix" "$i686_session" "$build"
  wine_version=$(in_session /usr/lib/wine/wine64 --version | tr -d '\r')
  i686_md5=$(in_session /usr/lib/wine/wine64 "$i686_bin/md5_bench.exe" "$(winpath "$archive")" "$runs" |
    tr -d '\r')
  i686_update=$(sed -n 's/^update_mb_per_s=//p' <<<"$i686_md5")
  # OpenSSL's 32-bit code, on all CPUs as the twin's anchor.
  taskset -p -c "$all_cpus" $$ >/dev/null
  i686_openssl=$(taskset -c "$all_cpus" bash "$root/tools/i686-session.sh" exec "$i686_session" \
    openssl speed -evp md5 -bytes 16384 </dev/null 2>/dev/null |
    awk '$1 == "md5" { sub(/k$/, "", $2); print $2 / 1000 }')
  taskset -p -c "$one_cpu" $$ >/dev/null
  i686_openssl_version=$(in_session openssl version | cut -d' ' -f1-2)
  i686_timed=$(in_session /usr/lib/wine/wine64 "$bin/run_timed.exe" "$runs" "$(winpath "$i686_data/temp")" \
    "$(winpath "$i686_data/setup-record.txt")" installer "$(q "$i686_bin/bench_installer.exe")" \
    trivial "$(q "$i686_bin/bench_trivial.exe")" nsis "$(q "$peer_x86")" | tr -d '\r')
  check_runs "$i686_timed" "$i686_data/setup-record.txt" 2 1 || exit 1
  i686_session_stop
  bench=$i686_data  # native_runs copies into $bench/copy
  i686_native_list=$(native_runs)
  i686_native=$(echo "$i686_native_list" | median)
  taskset -p -c "$all_cpus" $$ >/dev/null
  trap 'rm -rf "$i686_data"' EXIT
  rm -rf "$i686_data"
  i686_installer=$(sed -n 's/^installer_median_ms=//p' <<<"$i686_timed")
  i686_trivial=$(sed -n 's/^trivial_median_ms=//p' <<<"$i686_timed")
  i686_peer=$(sed -n 's/^nsis_median_ms=//p' <<<"$i686_timed")
  i686_baseline=$(awk -v a="$i686_trivial" -v b="$i686_native" 'BEGIN { printf "%.1f", a + b }')

  echo "The shipped i686 build, i386 code on the CPU, $wine_version in the runtime root"
  printf '%-44s %10s MB/s   anchor %10s MB/s  (%s i386: openssl speed -evp md5 -bytes 16384)   ratio %s\n' \
    "i686 Md5Digest::Update, 256 MiB in memory:" "$i686_update" "$i686_openssl" "$i686_openssl_version" \
    "$(ratio "$i686_update" "$i686_openssl")"
  printf '%-44s %10s TSC cycles/byte; Md5HexOfFile %s MB/s\n' "i686 Md5Digest::Update, cycles:" \
    "$(sed -n 's/^update_tsc_cycles_per_byte=//p' <<<"$i686_md5")" "$(sed -n 's/^file_mb_per_s=//p' <<<"$i686_md5")"
  echo "  i686 installer runs:         $(sed -n 's/^installer_ms=//p' <<<"$i686_timed")"
  echo "  i686 trivial program runs:   $(sed -n 's/^trivial_ms=//p' <<<"$i686_timed")"
  echo "  NSIS peer runs (x86):        $(sed -n 's/^nsis_ms=//p' <<<"$i686_timed")"
  echo "  cp + openssl dgst -md5 runs: $(tr ' ' ',' <<<"$i686_native_list")"
  printf '%-44s %10s ms     anchor %10s ms    (trivial i686 start %s + cp and openssl dgst %s)   ratio %s\n' \
    "i686 installer, setup exiting at once:" "$i686_installer" "$i686_baseline" \
    "$i686_trivial" "$i686_native" "$(ratio "$i686_installer" "$i686_baseline")"
  peer_line "NSIS peer, x86-unicode stub:" "$i686_peer" "$i686_installer"
  i686_row_md5="| i686 MD5 \`Md5Digest::Update\`, 256 MiB in memory, $wine_version | $i686_update MB/s | $i686_openssl MB/s (i386 openssl speed -evp md5 -bytes 16384) | $(ratio "$i686_update" "$i686_openssl") | |"
  i686_row_e2e="| i686 installer end to end, median of $runs, one CPU, $wine_version | $i686_installer ms | $i686_baseline ms (trivial i686 program $i686_trivial + cp and openssl dgst $i686_native) | $(ratio "$i686_installer" "$i686_baseline") | |
| The same job made with NSIS (x86-unicode stub), same rounds | $i686_peer ms | i686 installer $i686_installer ms | $(ratio "$i686_installer" "$i686_peer") (installer/peer) | |"
fi

# The same figures as a Markdown table, for docs/performance.md.
md5_line() { sed -n "s/^$1 *\([0-9.]*\) MB\/s *anchor *\([0-9.]*\) MB\/s.*ratio \([0-9.]*\)$/\1|\2|\3/p" "$build/bench-md5.txt"; }
IFS='|' read -r update_mb update_anchor update_ratio <<<"$(md5_line 'Md5Digest::Update, 256 MiB in memory:')"
IFS='|' read -r file_mb file_anchor file_ratio <<<"$(md5_line "Md5HexOfFile, $archive_size bytes:")"
cycles=$(sed -n 's/^Md5Digest::Update, cycles: *\([0-9.]*\).*/\1/p' "$build/bench-md5.txt")
echo
echo "| Figure | Measured | Anchor | Ratio | Target |"
echo "|---|---|---|---|---|"
echo "| MD5 \`Md5Digest::Update\`, 256 MiB in memory | $update_mb MB/s ($cycles cycles/byte) | $update_anchor MB/s (openssl speed -evp md5 -bytes 16384) | $update_ratio | ≥ 1.00 |"
echo "| MD5 \`Md5HexOfFile\`, $archive_size-byte file in the page cache | $file_mb MB/s | $file_anchor MB/s (openssl dgst -md5) | $file_ratio | ≥ 1.00 |"
echo "| End to end, installer with a setup that exits at once, median of $runs, one CPU | $pinned_installer ms | $pinned_baseline ms (trivial program $pinned_trivial + cp and openssl dgst $pinned_native) | $(ratio "$pinned_installer" "$pinned_baseline") | ≤ 1.5 |"
echo "| The same job made with NSIS (amd64-unicode stub), same rounds | $pinned_peer ms | installer $pinned_installer ms | $(ratio "$pinned_installer" "$pinned_peer") (installer/peer) | |"
echo "| The same on the CPUs the scheduler picks | $free_installer ms | $free_baseline ms (trivial program $free_trivial + cp and openssl dgst $free_native) | $(ratio "$free_installer" "$free_baseline") | |"
echo "| NSIS peer on the CPUs the scheduler picks | $free_peer ms | installer $free_installer ms | $(ratio "$free_installer" "$free_peer") (installer/peer) | |"
echo "| i686 stub without payload | $stub_size bytes | | | |"
echo "| i686 stub without .rsrc | $without bytes | 32768 bytes | $(ratio "$without" 32768) | ≤ 1.00 |"
printf '%s\n' "${size_rows[i686]}" "${size_rows[x86_64]}"
[[ -z $i686_row_md5 ]] || printf '%s\n%s\n' "$i686_row_md5" "$i686_row_e2e"
echo
echo "Machine: $(nproc) CPUs, $cpu, $(/usr/lib/wine/wine64 --version)"
