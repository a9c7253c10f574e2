#!/bin/bash
# The log package against `zip -r` of the same two log trees (the driver logs and the store app's
# logs), at 1,000 printers (2,000 logs) and at 100: wall time and peak resident memory. Each round
# runs both, one after the other, in a changing order; the figures are the medians of the rounds.
# Not a test: it prints the figures.
#   bash scripts/bench-log-package.sh BUILD_TREE [ROUNDS]
# Last line: the worse time ratio (package / zip -r) of the two sizes, with its goal.
set -euo pipefail
build=$(cd "${1:?usage: bench-log-package.sh BUILD_TREE [ROUNDS]}" && pwd -P)
rounds=${2:-5}
tool="$build/plugins/logtransmission/package/logtransmission_log_package_bench"
[ -x "$tool" ] || { echo "bench-log-package: $tool is missing (build it first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench-log-package: needs GNU time (/usr/bin/time)" >&2; exit 2; }
work=$(mktemp -d /tmp/tb-logbench.XXXXXX)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# One timed run, the process's wall time from start to end: "<seconds> <peak KiB>".
timed() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null
  end=$(date +%s%N)
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }') $(cat "$work/time")"
}

for printers in 100 1000; do
  root="$work/root-$printers"
  mkdir -p "$root"
  TESSABAND_ROOT="$root" "$tool" prepare "$printers"
  for round in $(seq 1 "$rounds"); do
    if (( round % 2 )); then order="package zip"; else order="zip package"; fi
    for side in $order; do
      if [ "$side" = package ]; then
        TESSABAND_ROOT="$root" timed "$tool" build "$printers" >>"$work/package-$printers"
      else
        rm -f "$work/trees.zip"
        (cd "$root" && timed zip -q -r "$work/trees.zip" ProgramData/MARVU_DRV home) >>"$work/zip-$printers"
      fi
    done
  done
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds"
worst=0
for printers in 100 1000; do
  p=$(cut -d' ' -f1 "$work/package-$printers" | median)
  z=$(cut -d' ' -f1 "$work/zip-$printers" | median)
  m=$(cut -d' ' -f2 "$work/package-$printers" | median)
  r=$(awk -v p="$p" -v z="$z" 'BEGIN { printf "%.2f", p / (z > 0 ? z : 0.01) }')
  printf '%5s printers  package %6s s  zip -r %6s s  ratio %s  package peak %s KiB\n' "$printers" "$p" "$z" "$r" "$m"
  worst=$(awk -v w="$worst" -v r="$r" 'BEGIN { print (r > w ? r : w) }')
done
echo "ratio $worst (goal 2)"
