#!/bin/bash
# The fresh-machine trial: runs the two commands as a new user would on a
# fresh Debian machine, and reports each outcome and its time. Not part of
# the test command (an order takes 7 to 20 minutes on 2 CPUs).
#
# For each release and order it makes a fresh root (debootstrap
# --variant=minbase, Debian's default mirror), enters it as a machine is
# entered (its own mount and pid namespaces, /dev, /proc, /sys and a tmpfs
# on /tmp mounted in it, pivot_root into it, the old root unmounted; not
# chroot, inside which nothing may create the user namespace the runtime
# session may need), then, inside:
#   1. installs git, clones the repository and checks out the commit;
#   2. runs both commands as a user without root or sudo (each must end at
#      once, saying what it needs);
#   3. runs the two commands as root, in the order asked for.
# Every order gets a root of its own; the root is removed afterwards
# (--keep leaves it). Needs root and about 8 GB of disk per root.
#
#   sudo bash tools/fresh-machine-trial.sh [options]
#     --release R     bookworm or trixie; may be repeated (default: both)
#     --order O       tests-first or demo-first; may be repeated
#                     (default: tests-first)
#     --repo PATH     the repository to clone (default: this one)
#     --ref REF       the commit to try (default: the repository's HEAD)
#     --roots DIR     where the roots are made (default: /var/tmp)
#     --logs DIR      where the logs and the report go (default: /tmp);
#                     one log per trial, trial-<release>-<order>-<time>.log,
#                     and the report, trial-report-<time>.txt
#     --keep          keep the roots
set -euo pipefail
if [[ $(id -u) != 0 ]]; then
  echo "the fresh-machine trial needs root: it makes Debian roots and enters them" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)

releases=() orders=() repo=$(cd "$here/.." && pwd) ref=HEAD roots=/var/tmp logs=/tmp keep=0
while (($# > 0)); do
  case $1 in
    --release) releases+=("$2"); shift 2 ;;
    --order) orders+=("$2"); shift 2 ;;
    --repo) repo=$2; shift 2 ;;
    --ref) ref=$2; shift 2 ;;
    --roots) roots=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
((${#releases[@]} > 0)) || releases=(bookworm trixie)
((${#orders[@]} > 0)) || orders=(tests-first)
for r in "${releases[@]}"; do
  [[ $r == bookworm || $r == trixie ]] || { echo "unknown release: $r" >&2; exit 2; }
done
for o in "${orders[@]}"; do
  [[ $o == tests-first || $o == demo-first ]] || { echo "unknown order: $o" >&2; exit 2; }
done
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}")
command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null; }
mkdir -p "$logs" "$roots"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
report=$logs/trial-report-$stamp.txt

# What runs inside the entered root, as its first process. $1: the order.
# Each step's output goes to /root/trial/<step>.out; its exit status and
# time to /root/trial/results ("step status seconds").
inside_script='
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8
mkdir -p /root/trial
step() {
  local name=$1 started status
  shift
  echo "== trial step: $name ($(date -u +%T))"
  started=$(date +%s)
  "$@" 2>&1 | tee /root/trial/$name.out
  status=${PIPESTATUS[0]}
  echo "$name $status $(($(date +%s) - started))" >>/root/trial/results
  echo "== trial step $name: exit $status after $(($(date +%s) - started)) s"
  return $status
}
as_user() { su -s /bin/bash trial -c "cd /srv/kavo-orvane && $*"; }
step git bash -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git >/dev/null" || exit 1
step clone bash -c "git clone -q /srv/origin.git /srv/kavo-orvane && git -C /srv/kavo-orvane log -1 --format=%H%n%s" || exit 1
useradd -m trial
# Without root or sudo each command must stop at once and say so.
step tests-without-root as_user bash tools/run-tests.sh
step demo-without-root as_user bash tools/run-demo.sh
cd /srv/kavo-orvane
tests() { step tests bash tools/run-tests.sh; }
demo() { step demo bash tools/run-demo.sh; }
if [[ $1 == tests-first ]]; then tests; demo; else demo; tests; fi
exit 0
'

# Enters ROOT as a machine is entered and runs the inside script there.
enter_and_run() {
  local root=$1 order=$2
  unshare --mount --propagation private --pid --fork bash -euc '
    root=$1
    mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount -t tmpfs tmpfs "$root/tmp"
    cd "$root"
    mkdir -p .old-root
    pivot_root . .old-root
    cd /
    umount -l /.old-root
    rmdir /.old-root
    exec env -i TERM=dumb /bin/bash -c "$2" trial "$3"
  ' enter "$root" "$inside_script" "$order"
}

# A fresh root with the repository's one commit as a clone source inside.
make_root() {
  local root=$1 t
  t=$(date +%s)
  debootstrap --variant=minbase "$release" "$root" >"$root.debootstrap.log" 2>&1 ||
    { echo "debootstrap failed:"; tail -n 20 "$root.debootstrap.log"; return 1; }
  rm -f "$root.debootstrap.log"
  echo "debootstrap: $(($(date +%s) - t)) s"
  cp /etc/resolv.conf "$root/etc/resolv.conf" || return 1
  git init -q --bare "$root/srv/origin.git" &&
    git -C "$repo" push -q "$root/srv/origin.git" "$commit:refs/heads/trial" &&
    git -C "$root/srv/origin.git" symbolic-ref HEAD refs/heads/trial
}

# Nothing may be mounted inside a root when it is removed.
remove_root() {
  local root=$1
  if awk -v r="$root" '$5 == r || index($5, r "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo; then
    echo "not removing $root: something is mounted inside it" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}

for release in "${releases[@]}"; do
  for order in "${orders[@]}"; do
    name=$release-$order
    root=$roots/kavo-trial-$name
    log=$logs/trial-$name-$stamp.log
    started=$(date +%s)
    echo "== fresh-machine trial: Debian $release, $order, commit $commit ($(date -u '+%F %T UTC'))" >"$log"
    if [[ -e $root ]] && ! remove_root "$root" >>"$log" 2>&1; then
      echo "trial $name: an old root is in the way" >>"$log"
    elif make_root "$root" >>"$log" 2>&1; then
      enter_and_run "$root" "$order" >>"$log" 2>&1 || echo "trial $name: entering the root failed" >>"$log"
    fi
    rm -f "$root.debootstrap.log"
    whole=$(($(date +%s) - started))
    {
      echo "Debian $release, $order: $whole s in all (log: $log)"
      if [[ -f $root/root/trial/results ]]; then
        while read -r step status seconds; do
          printf '  %-20s exit %3s  %5s s\n' "$step" "$status" "$seconds"
          tail -n "$([[ $step == *without-root ]] && echo 2 || echo 8)" "$root/root/trial/$step.out" | sed 's/^/      | /'
        done <"$root/root/trial/results"
        # What a machine gives up to the commands: the whole root, of which
        # the runtime root and the build tree.
        size() { du -sxm "$1" 2>/dev/null | cut -f1; }
        echo "  disk: root $(size "$root") MB, of which runtime root $(size "$root/var/cache/kavo-orvane") MB," \
          "build tree $(size "$root/srv/kavo-orvane/build") MB"
      else
        echo "  no step ran; the log ends:"
        tail -n 6 "$log" | sed 's/^/      | /'
      fi
      echo
    } >>"$report"
    if ((keep == 0)) && [[ -e $root ]]; then remove_root "$root" || true; fi
  done
done
echo "== fresh-machine trial of $commit" | cat - "$report" >"$report.tmp" && mv "$report.tmp" "$report"
cat "$report"
