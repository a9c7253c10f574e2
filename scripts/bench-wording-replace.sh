#!/usr/bin/env bash
# The wording lookup's replacements against a plain search of each word (the peer), over overlays
# of two shapes at doubling sizes: a text of N characters with one word of N/2 that matches all but
# its last character everywhere, and a text of N characters with N/16 words that each match all but
# their last character at every other place. Each round runs both sides, one after the other, in a
# changing order; the figures are the least of the rounds, in milliseconds of CPU time per lookup
# (a loaded machine's other work, and its cache traffic, stay out of them as far as they can), with each side's growth from the size before
# (2.0 is linear, 4.0 quadratic). Two shapes more have words that stand in the text and are
# replaced: one every 97 characters of a text of N characters in a map of about 640,000 characters
# ("occurring"), and the same in a text of 16,384 characters with a map of about 10 N characters
# ("occurring-map"). Texts longer than 65,536
# characters are refused by the lookup before they are searched. Both sides run with the C
# library's allocator told to keep blocks up to 32 MiB in its heap: by default it maps each block of
# 128 KiB and more anew and returns it at every lookup, a step in both sides' figures at 32,768
# characters that is the allocator's, not the replacement's. Not a test: it prints the figures.
#   bash scripts/bench-wording-replace.sh BUILD_TREE [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: bench-wording-replace.sh BUILD_TREE [ROUNDS]}" && pwd -P)
rounds=${2:-5}
tool="$build/wording/wording_replace_bench"
[ -x "$tool" ] || { echo "bench-wording-replace: $tool is missing (build it first)" >&2; exit 2; }
work=$(mktemp -d /tmp/tb-replacebench.XXXXXX)
trap 'rm -rf "$work"' EXIT

least() { sort -g | head -1; }
sizes="8192 16384 32768 65536 131072"

export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds"
for shape in one-word many-words occurring occurring-map; do
  for n in $sizes; do
    for round in $(seq 1 "$rounds"); do
      if (( round % 2 )); then order="system peer"; else order="peer system"; fi
      for side in $order; do "$tool" "$side" "$shape" "$n" >>"$work/$shape-$n-$side"; done
    done
  done
  printf '%-10s %8s  %12s %7s %8s  %12s %7s %8s\n' "$shape" chars "system ms" growth answer "peer ms" growth answer
  last_s=""; last_p=""
  for n in $sizes; do
    s=$(sed -n 's/^ms=\([0-9.]*\).*/\1/p' "$work/$shape-$n-system" | least)
    p=$(sed -n 's/^ms=\([0-9.]*\).*/\1/p' "$work/$shape-$n-peer" | least)
    sa=$(sed -n 's/.*answer=\(.*\)/\1/p' "$work/$shape-$n-system" | head -1)
    pa=$(sed -n 's/.*answer=\(.*\)/\1/p' "$work/$shape-$n-peer" | head -1)
    gs=$([ -n "$last_s" ] && awk -v a="$s" -v b="$last_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }' || echo -)
    gp=$([ -n "$last_p" ] && awk -v a="$p" -v b="$last_p" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }' || echo -)
    printf '%-10s %8s  %12s %7s %8s  %12s %7s %8s\n' "" "$n" "$s" "$gs" "$sa" "$p" "$gp" "$pa"
    last_s=$s; last_p=$p
  done
done
