#!/bin/bash
# The grid component against a plain wxGrid of the same features (one shared attribute per row
# parity, the component's own wrapping renderer, sized rows, read-only, striped), at 16 and 1,000
# rows: the time of an update that changes every cell, the time of an update of an unchanged table
# against the plain grid's best (it compares the table's texts with those it shows and skips the
# update), and the resident memory of the first fill. Each round runs both sides, one
# after the other, in a changing order; the figures are the medians of the rounds. Not a test: it
# prints the figures.
#   bash scripts/bench-grid.sh BUILD_TREE [ROUNDS]
# The line before the last: the worst memory ratio (component / plain, goal 1.5); the last line:
# the worst time ratio of a changing update (goal 1.2).
set -euo pipefail
build=$(cd "${1:?usage: bench-grid.sh BUILD_TREE [ROUNDS]}" && pwd -P)
rounds=${2:-5}
tool="$build/flowui/flowui_grid_compare_bench"
[ -x "$tool" ] || { echo "bench-grid: $tool is missing (build it first)" >&2; exit 2; }
work=$(mktemp -d /tmp/tb-gridbench.XXXXXX)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
field() { tr ' ' '\n' | sed -n "s/^$1=\([0-9.]*\)$/\1/p"; }

for rows in 16 1000; do
  updates=$(( rows > 100 ? 10 : 100 ))
  for round in $(seq 1 "$rounds"); do
    if (( round % 2 )); then order="component plain"; else order="plain component"; fi
    for side in $order; do
      "$tool" "$side" "$rows" "$updates" >>"$work/$side-$rows"
    done
  done
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds"
worstTime=0
worstMemory=0
for rows in 16 1000; do
  for what in changed_ms unchanged_ms rss_kib; do
    c=$(field "$what" <"$work/component-$rows" | median)
    p=$(field "$what" <"$work/plain-$rows" | median)
    r=$(awk -v c="$c" -v p="$p" 'BEGIN { printf "%.2f", (p > 0 ? c / p : 0) }')
    printf '%5s rows  %-13s component %10s  plain %10s  ratio %s\n' "$rows" "$what" "$c" "$p" "$r"
    worse() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }
    case $what in
      changed_ms) worstTime=$(worse "$worstTime" "$r") ;;
      rss_kib) worstMemory=$(worse "$worstMemory" "$r") ;;
    esac
  done
done
echo "memory ratio $worstMemory (goal 1.5)"
echo "ratio $worstTime (goal 1.2)"
