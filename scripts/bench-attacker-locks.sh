#!/bin/bash
# Root's programs against an account that holds every lock it can take: the start of a root
# program (mtessdly up to its option check: log settings read under their guard, its log written;
# then a single-instance object made, owned and given up) and an HKLM write (platformctl registry
# set), each run timed on its own, in interleaved rounds with the account's lock-all running and
# without it (the account is ended for the rounds without it, as a stopped process keeps its
# locks), all in one run. Every timed run is checked: mtessdly must end with its option error
# (exit 255) and have logged its start, the object's probe must have made and owned it at once
# (exit 11), the write must succeed (exit 0); a run that did not do its work stops the benchmark.
# Not a test: it prints the medians (and the 90th percentiles) in milliseconds.
#   bash scripts/bench-attacker-locks.sh [BUILD_TREE] [ROUNDS] [RUNS_PER_ROUND]
# Needs root (the attacker is the test account tbtest_intr) and a configured build tree.
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-10}
runs=${3:-10}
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
samples=$(mktemp -d /tmp/tb-bench-samples.XXXXXX)
attacker_pid=
stop_attacker() {
  if [ -n "$attacker_pid" ]; then
    kill "$attacker_pid" 2>/dev/null || true
    wait "$attacker_pid" 2>/dev/null || true
    attacker_pid=
  fi
}
cleanup() {
  stop_attacker
  rm -rf "$machine" "$spot" "$samples"
}
trap cleanup EXIT
export TESSABAND_ROOT="$machine"

dly="$build/plugins/delayexec/mtessdly/mtessdly"
ctl="$build/platform/platformctl"
holder="$build/platform/tools/mutex_holder"
intruder="$build/testsupport/tools/intruder"
for program in "$dly" "$ctl" "$holder" "$intruder"; do
  [ -x "$program" ] && [ -f "$program" ] || { echo "no program $program" >&2; exit 1; }
done

# How often mtessdly has logged its start under the machine root.
starts_logged() {
  cat "$machine"/ProgramData/MARVU_TSB/mtessdly/*.log 2>/dev/null | grep -c 'WinMain is called' || true
}

# Runs "$@" once, expecting exit code $1 (shifted off); appends its milliseconds to file $label.
# A run that ends otherwise stops the benchmark.
timed() {
  local label=$1 expected=$2
  shift 2
  local begin=$EPOCHREALTIME code=0
  "$@" >/dev/null 2>&1 || code=$?
  local end=$EPOCHREALTIME
  if [ "$code" != "$expected" ]; then
    echo "$label: $* ended with $code, not $expected" >&2
    exit 1
  fi
  echo "($end - $begin) * 1000" | bc -l >>"$samples/$label"
}

start_attacker() {
  rm -f "$spot/ready"
  setpriv --reuid="$uid" --regid="$gid" --init-groups --reset-env \
    env TESSABAND_ROOT="$machine" "$intruder" lock-all "$machine" "$spot/ready" &
  attacker_pid=$!
  for ((i = 0; i < 1000; ++i)); do
    [ -e "$spot/ready" ] && return 0
    sleep 0.01
  done
  echo "the attacker did not start" >&2
  exit 1
}

measure() {
  local side=$1
  for ((i = 0; i < runs; ++i)); do
    local before after
    before=$(starts_logged)
    timed "$side.start" 255 "$dly" --no-such-option
    after=$(starts_logged)
    if [ "$after" -le "$before" ]; then
      echo "mtessdly did not log its start" >&2
      exit 1
    fi
    timed "$side.object" 11 "$holder" probe 'Global\tessaband_plugin_tumbe'
    timed "$side.write" 0 "$ctl" registry set 'HKLM\SOFTWARE\Bench' v --type REG_DWORD "$i"
  done
}

# The tree is made once by root, so that the attacker finds every file there is; the programs log
# into files.
"$dly" --no-such-option >/dev/null 2>&1 || true
echo '{"output_type": "file"}' >"$machine/ProgramData/MARVU_TSB/logsetting.json"
"$dly" --no-such-option >/dev/null 2>&1 || true
"$ctl" registry set 'HKLM\SOFTWARE\Bench' v --type REG_DWORD 1 >/dev/null
[ "$(starts_logged)" -ge 1 ] || { echo "mtessdly logs nothing under $machine" >&2; exit 1; }

held_descriptors=0
for ((round = 0; round < rounds; ++round)); do
  measure quiet
  start_attacker
  held_descriptors=$(ls "/proc/$attacker_pid/fd" 2>/dev/null | wc -l)
  measure held
  stop_attacker
done

# The median and the 90th percentile of a sample file.
stats() {
  sort -n "$samples/$1" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    p = v[int(NR * 0.9 + 0.999)]
    printf "%8.2f %8.2f", m, p }'
}
echo "$rounds interleaved rounds of $runs runs each; milliseconds per run (median, 90th percentile)"
printf '%-28s %-19s %-19s %-19s\n' "" "mtessdly start" "single-instance obj" "HKLM write"
for side in quiet held; do
  label="no attacker"
  [ "$side" = held ] && label="attacker holds every lock"
  printf '%-28s %-19s %-19s %-19s\n' "$label" "$(stats "$side.start")" "$(stats "$side.object")" \
    "$(stats "$side.write")"
done
echo "descriptors the attacker held (last round): $held_descriptors"
