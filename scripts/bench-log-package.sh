#!/bin/bash
# The log package against `zip -r` of the same two log trees (the driver logs and the store app's
# logs), at 10, 100, 1,000 and 10,000 printers (two logs each): wall time, peak resident memory and
# the bytes written. Each round makes a fresh machine root (the log trees linked in, a store that
# holds only the profiles folder setting), builds the package there twice (the first build on a
# fresh machine, then a warm one) and runs zip -r of the trees, zip before or after in turn; the
# figures are the medians of the rounds. Not a test: it prints the figures. "files" are the package
# and the parts that its build makes beside it (the two log archives it zips again, information.json);
# "writes" are the bytes that the first build's process wrote (write and pwrite, of any file).
#   bash scripts/bench-log-package.sh BUILD_TREE [ROUNDS] [PRINTERS...]
# BEFORE_TREES (space-separated build trees of earlier versions, each with its bench tool) adds
# their builds to every round, on fresh machine roots of their own, in a changing order with the
# others; each size's line then gives their first and warm times and this tree's warm time over
# theirs.
# Last line: the worst first/warm time ratio, the worst first-build writes over the package files
# (and over the package alone) and the worst warm/zip -r time ratio over the sizes, with their goals.
set -euo pipefail
build=$(cd "${1:?usage: bench-log-package.sh BUILD_TREE [ROUNDS] [PRINTERS...]}" && pwd -P)
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10 100 1000 10000)
tool="$build/plugins/logtransmission/package/logtransmission_log_package_bench"
[ -x "$tool" ] || { echo "bench-log-package: $tool is missing (build it first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench-log-package: needs GNU time (/usr/bin/time)" >&2; exit 2; }
read -r -a before <<<"${BEFORE_TREES:-}"
for b in "${before[@]}"; do
  [ -x "$b/plugins/logtransmission/package/logtransmission_log_package_bench" ] ||
    { echo "bench-log-package: $b has no bench tool (build it first)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/tb-logbench.XXXXXX)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.0001) }'; }
worse() { awk -v w="$1" -v r="$2" 'BEGIN { print (r > w ? r : w) }'; }

# One timed run, the process's wall time from start to end: "<seconds> <peak KiB> <what it printed>".
timed() {
  local start end out
  start=$(date +%s%N)
  out=$(/usr/bin/time -f '%M' -o "$work/time" "$@")
  end=$(date +%s%N)
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }') $(cat "$work/time") $out"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

for printers in "${sizes[@]}"; do
  trees="$work/trees-$printers"
  mkdir -p "$trees"
  TESSABAND_ROOT="$trees" "$tool" prepare "$printers"
  for round in $(seq 1 "$rounds"); do
    fresh="$work/machine-$printers-$round"
    mkdir "$fresh"
    cp -al "$trees/ProgramData" "$trees/sys" "$fresh/"
    TESSABAND_ROOT="$fresh" "$tool" machine "$trees/home"
    order="package zip"
    for i in "${!before[@]}"; do order="$order before$i"; done
    read -r -a sides <<<"$order"
    # Each round starts at another side.
    for ((k = 0; k < ${#sides[@]}; k++)); do
      side=${sides[$(((k + round) % ${#sides[@]}))]}
      if [ "$side" = package ]; then
        TESSABAND_ROOT="$fresh" timed "$tool" build "$printers" >>"$work/first-$printers"
        TESSABAND_ROOT="$fresh" timed "$tool" build "$printers" >>"$work/warm-$printers"
      elif [ "${side#before}" != "$side" ]; then
        i=${side#before}
        old="${before[$i]}/plugins/logtransmission/package/logtransmission_log_package_bench"
        mkdir "$fresh-$side"
        # A tool older than its "machine" step writes the trees of its own.
        if "$old" 2>&1 | grep -q machine; then
          cp -al "$trees/ProgramData" "$trees/sys" "$fresh-$side/"
          TESSABAND_ROOT="$fresh-$side" "$old" machine "$trees/home"
        else
          TESSABAND_ROOT="$fresh-$side" "$old" prepare "$printers"
        fi
        TESSABAND_ROOT="$fresh-$side" timed "$old" build "$printers" >>"$work/first-$printers-$side"
        TESSABAND_ROOT="$fresh-$side" timed "$old" build "$printers" >>"$work/warm-$printers-$side"
        rm -rf "$fresh-$side"
      else
        rm -f "$work/trees.zip"
        (cd "$trees" && timed zip -q -r "$work/trees.zip" ProgramData/MARVU_DRV home) >>"$work/zip-$printers"
      fi
    done
    rm -rf "$fresh"
  done
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds"
worstFirst=0 worstWrites=0 worstAlone=0 worstZip=0
for printers in "${sizes[@]}"; do
  first=$(cut -d' ' -f1 "$work/first-$printers" | median)
  warm=$(cut -d' ' -f1 "$work/warm-$printers" | median)
  zip=$(cut -d' ' -f1 "$work/zip-$printers" | median)
  peak=$(cut -d' ' -f2 "$work/first-$printers" | median)
  wrote=$(field wchar <"$work/first-$printers" | median)
  warmWrote=$(field wchar <"$work/warm-$printers" | median)
  size=$(field package <"$work/first-$printers" | median)
  files=$(field files <"$work/first-$printers" | median)
  rFirst=$(ratio "$first" "$warm") rWrites=$(ratio "$wrote" "$files") rAlone=$(ratio "$wrote" "$size")
  rZip=$(ratio "$warm" "$zip")
  kib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1024 }'; }
  ms() { awk -v t="$1" -v n="$printers" 'BEGIN { printf "%.3f", 1000 * t / n }'; }
  printf '%5s printers  first %7s s  warm %7s s  zip -r %7s s  first/warm %s  warm/zip %s' \
    "$printers" "$first" "$warm" "$zip" "$rFirst" "$rZip"
  printf '  per printer first %s ms warm %s ms' "$(ms "$first")" "$(ms "$warm")"
  printf '  writes first %s KiB warm %s KiB  files %s KiB package %s KiB  writes/files %s writes/package %s' \
    "$(kib "$wrote")" "$(kib "$warmWrote")" "$(kib "$files")" "$(kib "$size")" "$rWrites" "$rAlone"
  printf '  peak %s KiB\n' "$peak"
  for i in "${!before[@]}"; do
    bFirst=$(cut -d' ' -f1 "$work/first-$printers-before$i" | median)
    bWarm=$(cut -d' ' -f1 "$work/warm-$printers-before$i" | median)
    printf '      before %s: first %7s s  warm %7s s  warm/before %s  first/before %s\n' "${before[$i]}" \
      "$bFirst" "$bWarm" "$(ratio "$warm" "$bWarm")" "$(ratio "$first" "$bFirst")"
  done
  worstFirst=$(worse "$worstFirst" "$rFirst")
  worstWrites=$(worse "$worstWrites" "$rWrites")
  worstAlone=$(worse "$worstAlone" "$rAlone")
  worstZip=$(worse "$worstZip" "$rZip")
done
echo "first/warm $worstFirst (goal 1.5)  writes/files $worstWrites (goal 2; writes/package $worstAlone)" \
  " warm/zip -r $worstZip (goal 2)"
