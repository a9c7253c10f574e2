#!/bin/bash
# What the bound of a program's logs costs: 500,000 lines through a bounded log (which goes on in
# new files past 8 MiB and removes its oldest ones past 64 MiB) against the same lines through one
# unbounded file, and the first file of each in a folder of 30, then of 3,000 older files of the
# program, and in a shared folder where another account planted 200,000 names like the program's
# logs beside ten of root's. The two run in one process, in turns whose order changes each round; the figures are the
# medians.
# Not a test: it prints the figures.
#   bash scripts/bench-log-bound.sh BUILD_TREE [ROUNDS]
# Last line: the ratios (bounded / unbounded) per line and per start.
set -euo pipefail
build=$(cd "${1:?usage: bench-log-bound.sh BUILD_TREE [ROUNDS]}" && pwd -P)
rounds=${2:-5}
tool="$build/common/common_log_bound_bench"
[ -x "$tool" ] || { echo "bench-log-bound: $tool is missing (build it first)" >&2; exit 2; }
work=$(mktemp -d /tmp/tb-logbound.XXXXXX)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

"$tool" "$work" "$rounds" >"$work/figures"
for kind in lines start30 start3000 startplanted; do
  bounded=$(awk -v k="$kind" '$1 == k {print $2}' "$work/figures" | median)
  plain=$(awk -v k="$kind" '$1 == k {print $3}' "$work/figures" | median)
  unit=$([ "$kind" = lines ] && echo "ns a line" || echo "us a start")
  printf '%-9s bounded %10.1f %s   unbounded %10.1f %s\n' "$kind" "$bounded" "$unit" "$plain" "$unit"
  eval "ratio_$kind=\$(awk -v b=\"\$bounded\" -v p=\"\$plain\" 'BEGIN { printf \"%.2f\", b / p }')"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ratio (bounded / unbounded): lines $ratio_lines, start among 30 files $ratio_start30, among 3,000 $ratio_start3000, among 200,000 planted names $ratio_startplanted"
