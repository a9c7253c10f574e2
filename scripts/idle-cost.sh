#!/usr/bin/env bash
# What an idle system costs: scripts/idle-cost.sh [BUILD_DIR] [SECONDS]
#
# Stages the install tree of BUILD_DIR (default build/) into a temporary folder, makes a machine of
# its own (a temporary TESSABAND_ROOT), installs the product as it installs itself (mtessman
# --install: the service mtesskrn under the emulated service manager and the programs of the
# demo's list, the demo client tumbedemo among them), lets tumbedemo register one launch and waits until that launch has run, and
# starts mtesslog with consent given (its timer armed with the default interval of one hour, the
# next transmission date far ahead). Then, with nothing left to do, it measures every
# process of the staged tree over SECONDS (default 10) and prints for each:
#   threads     the number of threads at the end
#   cpu%        user + system time over the window, in percent of one core
#   wakeups/s   voluntary + involuntary context switches of all its threads, per second
#   rss_kb      resident set size at the end
# Finally it stops the service and removes the staged tree and the machine. Run as root. Every wait
# is bounded.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd -P)
window=${2:-10}
if [ "$(id -u)" -ne 0 ]; then
  echo "idle-cost: run as root" >&2
  exit 2
fi
# A carried identity (sudo) would make the client the invoking user.
unset SUDO_USER SUDO_UID SUDO_GID PKEXEC_UID

work=$(mktemp -d /tmp/tb-idle.XXXXXX)
prefix="$work/stage"
export TESSABAND_ROOT="$work/machine"
mkdir -p "$TESSABAND_ROOT"
ctl="$prefix/bin/platformctl"
man="$prefix/mtessman/mtessman"
service=MarvuKivalo
result_key='HKLM\SOFTWARE\Tessaband\IdleCost'

pctl() { timeout 120 "$ctl" "$@"; }

cleanup() {
  pctl service stop "$service" >/dev/null 2>&1 || true
  # Whatever of the staged tree still runs (a plug-in the stop did not reach) ends here.
  for pid in $(staged_pids); do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The processes whose program lies in the staged tree.
staged_pids() {
  local exe
  for d in /proc/[0-9]*; do
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    case "$exe" in "$prefix"/*) echo "${d#/proc/}" ;; esac
  done
}

# "ticks switches" of a process: utime + stime, and the context switches of all its threads.
sample() {
  local pid=$1 ticks switches=0 n
  ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null) || return 1
  for st in /proc/"$pid"/task/*/status; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$st" 2>/dev/null) || n=0
    switches=$((switches + n))
  done
  echo "$ticks $switches"
}

echo "== staging $build into $prefix"
# The demo's program list over the product's, so that the install takes tumbedemo in.
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component demo >/dev/null
for program in "$ctl" "$man" "$prefix/service/mtesskrn" "$prefix/mtessdly/mtessdly" "$prefix/tumbedemo/tumbedemo" \
               "$prefix/mtesslog/mtesslog"; do
  if [ ! -x "$program" ]; then
    echo "idle-cost: $program is missing from the install tree" >&2
    exit 1
  fi
done

echo "== mtessman --install on the machine $TESSABAND_ROOT"
if ! timeout 300 "$man" --install >/dev/null; then
  echo "idle-cost: mtessman --install failed" >&2
  exit 1
fi
# mtesslog's consent, its timer armed and nothing due: given while the service is stopped, so that
# the instance started below (and no instance of the install's) reads it.
lidra_key='HKLM\SOFTWARE\MARVU\MarvuKivaloModules\mtesslog'
pctl service stop "$service" >/dev/null
pctl registry set "$lidra_key" participate --type REG_DWORD 1
pctl registry set "$lidra_key" next_transmission_date_and_time --type REG_SZ "2099-Jan-10 10:30:00"
pctl service start "$service" >/dev/null
state=
for _ in $(seq 1 300); do
  state=$(pctl service query "$service" 2>/dev/null || true)
  [ "$state" = RUNNING ] && break
  sleep 0.1
done
if [ "$state" != RUNNING ]; then
  echo "idle-cost: the service did not reach RUNNING (state: $state)" >&2
  exit 1
fi

# One launch, run once a short process has ended; then nothing is left to do.
sleep 1 &
awaited=$!
timeout 150 "$prefix/tumbedemo/tumbedemo" --execute "$prefix/tumbedemo/tumbemark" \
  --arguments "${result_key#HKLM\\} done yes" --await "$awaited" >/dev/null
wait "$awaited" || true
for _ in $(seq 1 150); do
  pctl registry get "$result_key" done >/dev/null 2>&1 && break
  sleep 0.1
done
if ! pctl registry get "$result_key" done >/dev/null 2>&1; then
  echo "idle-cost: the registered launch did not run" >&2
  exit 1
fi
# mtesslog with consent: its timer armed, nothing due.
"$prefix/mtesslog/mtesslog" -l start_from_k >/dev/null 2>&1 &
# Let the started programs end and the plug-ins settle.
sleep 3

pids=$(staged_pids)
if [ -z "$pids" ]; then
  echo "idle-cost: no process of the staged tree runs" >&2
  exit 1
fi
declare -A before
for pid in $pids; do before[$pid]=$(sample "$pid" || echo "")
done
t0=$(date +%s.%N)
sleep "$window"
t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)

echo "== idle over ${window} s"
printf '%-12s %8s %8s %8s %10s %10s\n' program pid threads cpu% wakeups/s rss_kb
for pid in $pids; do
  [ -n "${before[$pid]}" ] || continue
  after=$(sample "$pid") || { echo "$pid ended during the window"; continue; }
  read -r ticks0 sw0 <<<"${before[$pid]}"
  read -r ticks1 sw1 <<<"$after"
  name=$(basename "$(readlink "/proc/$pid/exe")")
  threads=$(ls "/proc/$pid/task" | wc -l)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  awk -v n="$name" -v p="$pid" -v th="$threads" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
      -v c0="$ticks0" -v c1="$ticks1" -v s0="$sw0" -v s1="$sw1" -v rss="$rss" 'BEGIN {
    d = t1 - t0
    printf "%-12s %8d %8d %8.2f %10.1f %10d\n", n, p, th, 100 * (c1 - c0) / hz / d, (s1 - s0) / d, rss
  }'
done
