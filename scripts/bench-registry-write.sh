#!/bin/bash
# Root's HKLM writes through the registry store against bare SQLite writes of the same 16-byte value
# into a database of the same size (one transaction per write, WAL, synchronous=NORMAL, the bare
# side's statement kept prepared), on a machine of its own: with a few keys, and beside a 4 MiB
# value. Both sides run in one process, interleaved in rounds of one second (a changing order); the
# figures are the medians of the rounds, in microseconds per write. Not a test: it prints the figures.
#   bash scripts/bench-registry-write.sh BUILD_TREE [ROUNDS]
# Last line: the worse ratio (registry / bare) with its goal, and the registry's time beside the
# 4 MiB value over its time with a few keys (flat: about 1).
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
