#!/bin/bash
# Logon rounds of one account through the service's session agents' listener: a round is an agent's
# connection, its packet, the listener's answer and the close (a logon and a logoff, each broadcast
# to the service). Batches of rounds are timed on two machines of their own, each with its own
# service (mtesskrn under the emulated service manager, logging into files): BUILD_TREE's and, when
# given, PEER_BUILD_TREE's (an earlier build of the same tree), interleaved, all in one run. Besides
# the rate it counts the service's log lines per round. Not a test: it prints the median rounds per
# second of the batches and the lines per round.
#   bash scripts/bench-logon-rounds.sh BUILD_TREE [PEER_BUILD_TREE] [BATCHES] [ROUNDS]
# Needs root (the agent is the test account tbtest_intr) and built trees (BUILD_TREE's intruder
# tool is the agent of both sides).
set -euo pipefail
build=$(realpath "${1:-build}")
peer=${2:-}
[ -n "$peer" ] && peer=$(realpath "$peer")
batches=${3:-5}
rounds=${4:-200}
if [ "$(id -u)" != 0 ]; then
  echo "needs root" >&2
  exit 1
fi
ninja -C "$build" -j "${TB_JOBS:-3}" mtesskrn platformctl tb_intruder >/dev/null
(cd "$build" && ctest -R '^TestAccounts.Make$' >/dev/null)
account=tbtest_intr
uid=$(id -u "$account")
gid=$(id -g "$account")
intruder="$build/testsupport/tools/intruder"

work=$(mktemp -d /tmp/tb-bench-logon.XXXXXX)
chmod 0755 "$work"
sides=(new)
[ -n "$peer" ] && sides+=(peer)
declare -A tree=([new]="$build" [peer]="$peer")

ctl_of() { echo "${tree[$1]}/platform/platformctl"; }
root_of() { echo "$work/$1/machine"; }
logs_of() { echo "$(root_of "$1")/ProgramData/MARVU_TSB/mtesskrn"; }

cleanup() {
  local side
  for side in "${sides[@]}"; do
    TESSABAND_ROOT=$(root_of "$side") timeout 60 "$(ctl_of "$side")" service stop MarvuKivalo >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

for side in "${sides[@]}"; do
  t=${tree[$side]}
  for program in "$t/service/mtesskrn" "$t/platform/platformctl"; do
    [ -x "$program" ] && [ -f "$program" ] || { echo "no program $program" >&2; exit 1; }
  done
  machine=$(root_of "$side")
  mkdir -p "$work/$side/opt/service" "$machine/ProgramData/MARVU_TSB"
  chmod -R 0755 "$work/$side"
  cp "$t/service/mtesskrn" "$work/$side/opt/service/"
  echo '{"output_type": "file"}' >"$machine/ProgramData/MARVU_TSB/logsetting.json"
  export TESSABAND_ROOT="$machine"
  timeout 60 "$(ctl_of "$side")" service create MarvuKivalo --binpath "$work/$side/opt/service/mtesskrn" >/dev/null
  timeout 120 "$(ctl_of "$side")" service start MarvuKivalo >/dev/null
  for ((i = 0; i < 500; ++i)); do
    [ -S "$machine/session-agents" ] && break
    sleep 0.02
  done
  [ -S "$machine/session-agents" ] || { echo "$side: the service holds no agents' socket" >&2; exit 1; }
done
unset TESSABAND_ROOT

lines_of() { cat "$(logs_of "$1")"/*.log 2>/dev/null | wc -l; }

samples=$work/samples
mkdir -p "$samples"
for ((batch = 0; batch < batches; ++batch)); do
  for side in "${sides[@]}"; do
    before=$(lines_of "$side")
    begin=$EPOCHREALTIME
    setpriv --reuid="$uid" --regid="$gid" --init-groups --reset-env \
      env TESSABAND_ROOT="$(root_of "$side")" "$intruder" agent-rounds "$rounds" ||
      { echo "$side: a round was not answered" >&2; exit 1; }
    end=$EPOCHREALTIME
    after=$(lines_of "$side")
    echo "$rounds / ($end - $begin)" | bc -l >>"$samples/$side.rate"
    echo "($after - $before) / $rounds" | bc -l >>"$samples/$side.lines"
  done
done

median() {
  sort -n "$samples/$1" | awk '{ v[NR] = $1 } END { printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "$batches interleaved batches of $rounds logon rounds of one account; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %14s %16s\n' "" "rounds per s" "lines per round"
for side in "${sides[@]}"; do
  printf '%-40s %14s %16s\n' "${tree[$side]}" "$(median "$side.rate")" "$(median "$side.lines")"
done
