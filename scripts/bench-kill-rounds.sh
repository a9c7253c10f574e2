#!/bin/bash
# Requests through the service while their target plug-in is killed with SIGKILL, round after round
# (requests of root and of the killed plug-in's own account, and that account's requests about 10 s
# after each kill). Not a test: it prints per round and in total how many requests got an answer,
# an error or neither, and per request of root's driver and of the user's client how many final
# answers it got; it exits 1 when any got neither or one got more than one.
#   bash scripts/bench-kill-rounds.sh [BUILD_TREE] [ROUNDS] [REQUESTS_PER_ROUND]
# Needs root (a test account logs on) and a configured build tree (default ./build).
set -euo pipefail
build=${1:-build}
rounds=${2:-10}
per_round=${3:-500}
if [ "$(id -u)" != 0 ]; then
  echo "needs root" >&2
  exit 1
fi
ninja -C "$build" -j "${TB_JOBS:-4}"
# The test account (made by the ctest fixture when missing) and the install tree the machine
# copies the service from (staged by the ctest fixture).
(cd "$build" && ctest -R '^(TestAccounts.Make|StagedTree.Install)$' >/dev/null)
"$build/service/service_kill_rounds_bench" "$rounds" "$per_round"
