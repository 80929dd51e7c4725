#!/bin/bash
# Writes docs/performance.md from one run of the benchmark command
# (benchmarks/run.sh): its Markdown table and its whole output, with the
# date, the commit and the machine, so that the page never holds figures
# that no run printed. Arguments and KAVO_* variables go to run.sh.
#   bash benchmarks/write-performance-page.sh
#   KAVO_PERFORMANCE_PAGE   the page to write (default: docs/performance.md)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
page=${KAVO_PERFORMANCE_PAGE:-$root/docs/performance.md}
output=$(mktemp)
trap 'rm -f "$output"' EXIT

started=$(date -u '+%Y-%m-%d %H:%M UTC')
load=$(cut -d' ' -f1-3 /proc/loadavg)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
[[ -z $(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null) ]] || commit="$commit with local changes"
bash "$root/benchmarks/run.sh" "$@" | tee "$output"

machine=$(sed -n 's/^Machine: //p' "$output" | tail -n1)
system="$(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
{
  echo "# Performance"
  echo
  echo "Written by \`bash benchmarks/write-performance-page.sh\` from one run of"
  echo "\`bash benchmarks/run.sh\` (a separate command, not a test), started"
  echo "$started on commit $commit."
  echo
  echo "Machine: $machine; $system; load average $load when the run started"
  echo "(the machine may be shared: compare the ratios, which anchor every"
  echo "figure to a native program measured in the same run, rather than the"
  echo "absolute figures)."
  echo
  echo "The NSIS rows are a peer measured in the same rounds: the same job"
  echo "(the same archive and setup program, both stored, its CRC check on,"
  echo "setup run with \`--install-archive=...\`, its exit code passed on, the"
  echo "temporary folder left empty) made by Debian's \`makensis\`, which the"
  echo "benchmark command installs (package \`nsis\`) and runs on a script it"
  echo "writes; its x86-unicode stub against the shipped i686 build, its"
  echo "amd64-unicode stub against the x86_64 twin. Every run of both is checked"
  echo "for one start of setup with the whole archive. A ratio below 1 means"
  echo "this program took less time than the peer."
  echo
  echo "## Summary"
  echo
  grep '^|' "$output"
  echo
  echo "## The benchmark command's output"
  echo
  echo '```'
  grep -v '^|' "$output"
  echo '```'
} >"$page"
echo "wrote $page"
