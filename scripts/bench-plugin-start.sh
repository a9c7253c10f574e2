#!/bin/bash
# The start of the delayed-execution plug-in mtessdly: from its start (as the service starts it,
# "-l start_from_k") to its first wait for the service, the announcement of its launch arriving on
# the service's queue (the tool takes that queue; no service runs). Two cases: "again", later starts
# on a machine root that holds HKLM's store and where root's programs ran before (the product's
# case), and "first", each start on a fresh machine root, where it is root's first program. Each
# round runs every tree in orders drawn at random, quiet and then with BUSY processes that spin
# (default one per CPU) beside it; the figures are the medians (with the quartiles) over the
# rounds, in milliseconds.
#   bash scripts/bench-plugin-start.sh BUILD_TREE [ROUNDS] [RUNS_PER_ROUND]
# BEFORE_TREES (space-separated build trees of earlier versions, each with its program built) adds
# their starts to every round, each on machine roots of its own; each line then gives this tree's
# median over theirs. The last line gives the worst difference to them over the cases and loads.
# PROGRAM (a path inside the build trees, default plugins/delayexec/mtessdly/mtessdly) times another
# plug-in program's start the same way (plugins/logtransmission/mtesslog/mtesslog).
# Not a test: it prints the figures. Needs root (the service's queue is root's), the build tree's
# delayexec_plugin_start_bench and every tree's program and platformctl built.
set -euo pipefail
build=$(cd "${1:?usage: bench-plugin-start.sh BUILD_TREE [ROUNDS] [RUNS_PER_ROUND]}" && pwd -P)
rounds=${2:-20}
runs=${3:-5}
busy=${BUSY:-$(nproc)}
if [ "$(id -u)" != 0 ]; then
  echo "bench-plugin-start: needs root" >&2
  exit 2
fi
tool="$build/plugins/delayexec/delayexec_plugin_start_bench"
[ -x "$tool" ] || { echo "bench-plugin-start: $tool is missing (build it first)" >&2; exit 2; }
program() { echo "$1/${PROGRAM:-plugins/delayexec/mtessdly/mtessdly}"; }
read -r -a before <<<"${BEFORE_TREES:-}"
trees=("$build")
for b in "${before[@]}"; do trees+=("$(cd "$b" && pwd -P)"); done
for t in "${trees[@]}"; do
  for p in "$(program "$t")" "$t/platform/platformctl"; do
    [ -x "$p" ] || { echo "bench-plugin-start: $p is missing (build it first)" >&2; exit 2; }
  done
done
# A carried identity (sudo) is not the service's.
unset SUDO_USER SUDO_UID SUDO_GID PKEXEC_UID

work=$(mktemp -d /tmp/tb-startbench.XXXXXX)
chmod 0755 "$work"
spinners=()
stop_spinners() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null || true; done
  spinners=()
}
cleanup() {
  stop_spinners
  rm -rf "$work"
}
trap cleanup EXIT

# RUNS ($3) timed starts of tree $2's program on machine root $1, one figure a line.
starts() {
  TESSABAND_ROOT="$1" "$tool" "$3" "$(program "$2")" -l start_from_k
}

# A machine root of each tree's own for the "again" case, as an install leaves it: a value written
# into HKLM by the tree's platformctl, then one start untimed.
for i in "${!trees[@]}"; do
  mkdir -m 0755 "$work/again-$i"
  TESSABAND_ROOT="$work/again-$i" "${trees[$i]}/platform/platformctl" registry set \
    'HKLM\SOFTWARE\Tessaband\Bench' installed --type REG_DWORD 1 >/dev/null
  starts "$work/again-$i" "${trees[$i]}" 1 >/dev/null
done

declare -A loads
measure() {
  local load=$1
  for round in $(seq 1 "$rounds"); do
    # One start of each tree at a time, in an order drawn anew at every step: no tree's start
    # always follows the same other one (a fresh machine's start leaves the disk busy after it).
    for ((r = 0; r < runs; r++)); do
      for i in $(shuf -i 0-$((${#trees[@]} - 1))); do
        starts "$work/again-$i" "${trees[$i]}" 1 >>"$work/$load-again-$i"
      done
      for i in $(shuf -i 0-$((${#trees[@]} - 1))); do
        local fresh="$work/fresh-$i-$round-$r"
        mkdir -m 0755 "$fresh"
        starts "$fresh" "${trees[$i]}" 1 >>"$work/$load-first-$i"
        rm -rf "$fresh"
      done
    done
    # The processes that run or wait for a CPU, this script's own included, after each round.
    cut -d' ' -f4 /proc/loadavg | cut -d/ -f1 >>"$work/$load-runnable"
  done
  loads[$load]="load average $(cut -d' ' -f1-3 /proc/loadavg), runnable after the rounds (median)"
  loads[$load]+=" $(sort -n "$work/$load-runnable" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
}

measure quiet
# The spinners end by themselves should the script be killed without its trap.
for ((s = 0; s < busy; s++)); do
  timeout 3600 bash -c 'while :; do :; done' &
  spinners+=($!)
done
sleep 2
measure busy
stop_spinners

quartiles() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    q = int((NR + 3) / 4); m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s", v[q], m, v[NR + 1 - q] }'
}
echo "$(basename "$(program "$build")") rounds: $rounds  runs per round and tree: $runs  spinners when busy: $busy"
worst=
for load in quiet busy; do
  echo "$load (${loads[$load]})"
  for case in again first; do
    read -r _ mine _ <<<"$(quartiles "$work/$load-$case-0")"
    for i in "${!trees[@]}"; do
      read -r low median high <<<"$(quartiles "$work/$load-$case-$i")"
      name="this tree"
      [ "$i" -gt 0 ] && name="before ${trees[$i]}"
      line=$(printf '  %-6s %-40s median %7.2f ms  (quartiles %7.2f %7.2f)' "$case" "$name" "$median" "$low" "$high")
      if [ "$i" -gt 0 ]; then
        diff=$(awk -v a="$mine" -v b="$median" 'BEGIN { printf "%.2f", a - b }')
        line="$line  this tree - before: $diff ms"
        worst=$(awk -v w="$worst" -v d="$diff" 'BEGIN { print (w == "" || d > w) ? d : w }')
      fi
      echo "$line"
    done
  done
done
[ -n "$worst" ] && echo "worst this tree - before: $worst ms (goal 2)"
exit 0
