#!/bin/bash
# Another account's latency through the service while one account attacks it (refusals to an end
# point that never reads, a stop that is never answered, a burst of 1000 requests, a flood of
# undecodable messages), beside its idle latency. Not a test: it prints the figures.
#   bash scripts/bench-service-fairness.sh [BUILD_TREE] [VICTIM_REQUESTS]
# Needs root (two test accounts log on) and a configured build tree (default ./build).
set -euo pipefail
build=${1:-build}
requests=${2:-20}
if [ "$(id -u)" != 0 ]; then
  echo "needs root" >&2
  exit 1
fi
ninja -C "$build" -j "${TB_JOBS:-4}"
# The test accounts (made by the ctest fixture when missing) and the install tree the machine
# copies the service from (staged by the ctest fixture).
(cd "$build" && ctest -R '^(TestAccounts.Make|StagedTree.Install)$' >/dev/null)
"$build/service/service_fairness_bench" "$requests"
