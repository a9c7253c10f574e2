#!/bin/bash
# "Check automatically and tell me about updates" round after round on the installed product while
# every CPU is kept busy: the scheduled check's result, the balloon and the icon in a tray, the
# click and the main program's screens started as root carrying the user, with a restart of the
# service half way (the end-to-end test AutoUpdateNotifyE2eTest with more rounds). Not a test: it
# prints each round (the time to the balloon and whether the checking instance had ended before
# the notifier registered its launch) and the balloons against the rounds; it exits 1 when a round
# showed no balloon or the test failed otherwise.
#   bash scripts/probe-auto-update-notify.sh [BUILD_TREE] [ROUNDS] [BURNERS]
# Needs root (test accounts log on) and a configured build tree (default ./build). BURNERS (default
# twice the CPUs) busy loops run for the probe's time and end with it.
set -euo pipefail
build=${1:-build}
rounds=${2:-20}
burners=${3:-$(($(nproc) * 2))}
if [ "$(id -u)" != 0 ]; then
  echo "needs root" >&2
  exit 1
fi
cmake --build "$build" -j "${TB_JOBS:-4}" --target notifier_notifier_auto_update_gui_e2e_test >/dev/null
# The test accounts and the install tree the machine copies the product from.
(cd "$build" && ctest -R '^(TestAccounts.Make|StagedTree.Install)$' >/dev/null)

pids=()
stop_burners() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_burners EXIT
# Each burner ends by itself after an hour at the latest.
for _ in $(seq "$burners"); do
  timeout 3600 bash -c 'while :; do :; done' &
  pids+=($!)
done
echo "load: $burners busy loops on $(nproc) CPUs"
start=$(date +%s)
log=$(mktemp)
result=0
TB_NOTIFY_ROUNDS=$rounds "$build/plugins/notifier/notifier_notifier_auto_update_gui_e2e_test" \
  --gtest_filter='AutoUpdateNotifyE2eTest.*' >"$log" 2>&1 || result=$?
grep -E '^(round |the service was restarted|balloons: )|Failure|FAILED|PASSED' "$log" || true
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(($(date +%s) - start)) s in all"
[ "$result" -eq 0 ] || echo "the test's whole output: $log"
[ "$result" -eq 0 ] && rm -f "$log"
[ "$result" -eq 0 ]
