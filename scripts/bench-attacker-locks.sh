#!/bin/bash
# Root's programs against an account that holds every lock it can take: the start of a root
# program (mtessdly up to its option check: log settings read under their guard, its log written;
# then a single-instance object made, owned and given up) and an HKLM write (platformctl registry
# set), each timed over ROUNDS runs with the account's lock-all running and without it, in one run.
# Not a test: it prints the figures.
#   bash scripts/bench-attacker-locks.sh [BUILD_TREE] [ROUNDS]
# Needs root (the attacker is the test account tbtest_intr) and a configured build tree.
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-50}
if [ "$(id -u)" != 0 ]; then
  echo "needs root" >&2
  exit 1
fi
ninja -C "$build" -j "${TB_JOBS:-3}" mtessdly platformctl mutex_holder tb_intruder >/dev/null
(cd "$build" && ctest -R '^TestAccounts.Make$' >/dev/null)
attacker=tbtest_intr
uid=$(id -u "$attacker")
gid=$(id -g "$attacker")

machine=$(mktemp -d /tmp/tb-bench-locks.XXXXXX)
chmod 0755 "$machine"
spot=$(mktemp -d /tmp/tb-bench-spot.XXXXXX)
chown "$uid:$gid" "$spot"
attacker_pid=
cleanup() {
  if [ -n "$attacker_pid" ]; then kill "$attacker_pid" 2>/dev/null || true; wait "$attacker_pid" 2>/dev/null || true; fi
  rm -rf "$machine" "$spot"
}
trap cleanup EXIT
export TESSABAND_ROOT="$machine"

dly="$build/plugins/delayexec/mtessdly"
ctl="$build/platform/platformctl"
holder="$build/platform/tools/mutex_holder"
intruder="$build/testsupport/tools/intruder"

# Milliseconds per run of "$@", over $rounds runs.
per_run() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < rounds; ++i)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo "scale=2; ($end - $start) / 1000000 / $rounds" | bc
}

measure() {
  local label=$1
  local start_ms object_ms write_ms
  start_ms=$(per_run "$dly" --no-such-option)
  object_ms=$(per_run "$holder" probe 'Global\mtessdly_single_instance')
  write_ms=$(per_run "$ctl" registry set 'HKLM\SOFTWARE\Bench' v --type REG_DWORD 1)
  printf '%-28s start %8s ms   single-instance object %8s ms   HKLM write %8s ms\n' \
    "$label" "$start_ms" "$object_ms" "$write_ms"
}

# The tree is made once by root, so that the attacker finds every file there is.
"$dly" --no-such-option >/dev/null 2>&1 || true
"$ctl" registry set 'HKLM\SOFTWARE\Bench' v --type REG_DWORD 1 >/dev/null

measure "no attacker"
setpriv --reuid="$uid" --regid="$gid" --init-groups --reset-env \
  env TESSABAND_ROOT="$machine" "$intruder" lock-all "$machine" "$spot/ready" &
attacker_pid=$!
for ((i = 0; i < 500; ++i)); do
  [ -e "$spot/ready" ] && break
  sleep 0.01
done
[ -e "$spot/ready" ] || { echo "the attacker did not start" >&2; exit 1; }
measure "attacker holds every lock"
# What the attacker could hold at all (files it opened), for the record.
echo "descriptors the attacker holds: $(ls "/proc/$attacker_pid/fd" 2>/dev/null | wc -l)"
