#!/bin/bash
# Root's HKLM writes through the registry store against bare SQLite writes of the same 16-byte value
# into a database of the same size (one transaction per write, WAL, synchronous=NORMAL, the bare
# side's statements kept prepared, its BEGIN and COMMIT too, as the store keeps its own), on a
# machine of its own: with a few keys, and beside a 4 MiB value; each both within one process and
# as one write in a process of its own (a program's first and only write; the bare program closes
# its database before it ends, as SQLite programs do). The sides run interleaved in rounds (a
# changing order); the figures are the medians of the rounds, in microseconds per write, of wall
# time and of CPU time (a whole process's for the processes). Not a test: it prints the figures.
#   bash scripts/bench-registry-write.sh BUILD_TREE [ROUNDS]
# Last line: the worst ratio by CPU time (registry / bare) with its goal, and the worst of the
# registry's CPU time beside the 4 MiB value over its time with a few keys (flat: about 1).
set -euo pipefail
build=$(cd "${1:?usage: bench-registry-write.sh BUILD_TREE [ROUNDS]}" && pwd -P)
rounds=${2:-7}
tool="$build/platform/platform_registry_write_bench"
[ -x "$tool" ] || { echo "bench-registry-write: $tool is missing (build it first)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bench-registry-write: run it as root (root writes HKLM)" >&2; exit 2; }
work=$(mktemp -d /tmp/tb-regbench.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds"
TESSABAND_ROOT="$work" "$tool" "$rounds" 1000 | awk '
  /^ratio / { printf "ratio %s (goal 2)  flat %s\n", $2, $4; next }
  { print }'
