#!/usr/bin/env bash
# Writes scripts/ctest-costs.txt (the test times that scripts/test.sh gives a tree that has never run
# its tests) from a measured run: scripts/update-ctest-costs.sh [BUILD_DIR] (default: build/).
#
# BUILD_DIR is a tree whose tests have run: ctest keeps each test's time there, in
# Testing/Temporary/CTestCostData.txt. Every test that the tree lists (ctest -N) and that took
# three seconds or more gets one line "<name> 1 <seconds>", the longest first; a listed test that
# the run did not time keeps its line of the file (the longest, where the file names it twice). A
# test that the tree no longer lists loses its line. Measure with the normal tree at -j8 (the
# suite as CI runs it), then commit the file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
costs="$build/Testing/Temporary/CTestCostData.txt"
out="$top/scripts/ctest-costs.txt"
[ -s "$costs" ] || { echo "update-ctest-costs.sh: no timed run in $build ($costs)" >&2; exit 1; }

listed=$(mktemp)
trap 'rm -f "$listed" "$out.new"' EXIT
# "  Test  #12: Name" lines; the name is the rest of the line.
(cd "$build" && ctest -N) | sed -n 's/^ *Test *#[0-9]*: //p' >"$listed"
[ -s "$listed" ] || { echo "update-ctest-costs.sh: ctest -N lists no test in $build" >&2; exit 1; }

# The run's lines end at "---" (the failed tests follow); a name holds no blank.
awk -v threshold=3 '
  FILENAME == ARGV[1] { listed[$0] = 1; next }
  FILENAME == ARGV[2] { if ($0 == "---") ended = 1; else if (!ended && NF == 3) measured[$1] = $3; next }
  NF == 3 && (!($1 in kept) || $3 + 0 > kept[$1] + 0) { kept[$1] = $3 }
  END {
    for (name in measured) if (name in listed) cost[name] = measured[name]
    for (name in kept) if ((name in listed) && !(name in measured)) cost[name] = kept[name]
    for (name in cost) if (cost[name] + 0 >= threshold) printf "%s 1 %.1f\n", name, cost[name]
  }' "$listed" "$costs" "$out" | LC_ALL=C sort -k3,3nr -k1,1 >"$out.new"
mv "$out.new" "$out"
echo "update-ctest-costs.sh: $(wc -l <"$out") tests in $out"
