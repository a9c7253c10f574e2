#!/usr/bin/env bash
# Zip extraction against unzip: scripts/zip-extract-bench.sh [BUILD_DIR] [MIB] [RUNS]
#
# Makes an archive of about MIB (default 200) mebibytes of content in a temporary folder: one large
# file of random bytes (stored nearly as is), one large file of repeated text (compresses well) and
# 200 small files. Then extracts it RUNS times (default 3) with `unzip -q` and with the engine's
# extraction (BUILD_DIR/installer/helmswardn/model/zip_extract_bench) into fresh folders, and prints
# the best wall time of each, their ratio and the extraction's peak resident memory (GNU time's
# maximum resident set size). Removes the temporary folder at the end.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd -P)
mib=${2:-200}
runs=${3:-3}
tool="$build/installer/helmswardn/model/zip_extract_bench"
[ -x "$tool" ] || { echo "zip-extract-bench: $tool is missing (build first)" >&2; exit 2; }

work=$(mktemp -d /tmp/tb-zipbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/small"
half=$((mib / 2))
head -c $((half * 1048576)) /dev/urandom >"$work/src/random.bin"
(yes "the quick brown fox jumps over the lazy dog 0123456789" || true) | head -c $((half * 1048576)) >"$work/src/text.txt"
for i in $(seq 1 200); do head -c 4096 /dev/urandom >"$work/src/small/f$i.bin"; done
(cd "$work/src" && zip -q -r "$work/archive.zip" .)
sync

best() {  # best wall seconds of RUNS runs of "$@" DEST, each into a fresh folder
  local b="" t
  for r in $(seq 1 "$runs"); do
    rm -rf "$work/out"
    t=$( { /usr/bin/time -f "%e" "$@" "$work/out" >/dev/null; } 2>&1 | tail -1)
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}

unzip_s=$(best unzip -q "$work/archive.zip" -d)
engine_s=$(best "$tool" "$work/archive.zip")
rm -rf "$work/out"
peak_kb=$( { /usr/bin/time -f "%M" "$tool" "$work/archive.zip" "$work/out" >/dev/null; } 2>&1 | tail -1)
archive_mib=$(awk "BEGIN{printf \"%.1f\", $(stat -c %s "$work/archive.zip") / 1048576}")
echo "archive:          ${archive_mib} MiB (content ${mib} MiB)"
echo "unzip -q:         ${unzip_s} s"
echo "engine:           ${engine_s} s"
echo "ratio:            $(awk "BEGIN{printf \"%.2f\", $engine_s / ($unzip_s > 0 ? $unzip_s : 0.01)}")"
echo "engine peak RSS:  $((peak_kb / 1024)) MiB"
