#!/usr/bin/env bash
# The delayed execution for real, on a staged install tree:
#
#   scripts/demo-delayexec.sh PREFIX [MACHINE_ROOT]
#
# Runs the service mtesskrn under the emulated service manager, installs mtessdly (and the small
# client plug-in tumbedemo) into the service's plug-in table, starts a process to wait for, and has
# tumbedemo register a program to start once that process has ended: tumbemark, from tumbedemo's
# program folder, writing a registry value. It checks that nothing starts while the awaited process runs and that the
# program ran after it ended. Exit code 0 when it did, 1 otherwise. Every wait is bounded, so the
# script ends within about two minutes whatever happens.
#
# MACHINE_ROOT defaults to $TESSABAND_ROOT, else /var/lib/tessaband. Run as root.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PREFIX [MACHINE_ROOT]" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd -P)
# A carried identity (sudo) would make the awaited process and the client the invoking user.
unset SUDO_USER SUDO_UID SUDO_GID PKEXEC_UID
export TESSABAND_ROOT=${2:-${TESSABAND_ROOT:-/var/lib/tessaband}}
mkdir -p "$TESSABAND_ROOT"
ctl="$prefix/bin/platformctl"
service=MarvuKivalo
table='HKLM\SYSTEM\CurrentControlSet\services\MarvuKivalo\Parameters\plugin'
result_key='HKLM\SOFTWARE\Tessaband\DelayExec'

for program in "$ctl" "$prefix/service/mtesskrn" "$prefix/mtessdly/mtessdly" "$prefix/tumbedemo/tumbedemo"; do
  if [ ! -x "$program" ]; then
    echo "demo-delayexec: $program is missing (stage the install tree first)" >&2
    exit 1
  fi
done

step() { echo "== $*"; }
# platformctl with a time limit.
pctl() { timeout 120 "$ctl" "$@"; }

cleanup() {
  if [ -n "${awaited:-}" ]; then kill "$awaited" 2>/dev/null || true; fi
  pctl service stop "$service" >/dev/null 2>&1 || true
}
trap cleanup EXIT

step "machine root: $TESSABAND_ROOT, install tree: $prefix"

step "the service $service under the emulated service manager"
if pctl service query "$service" >/dev/null 2>&1; then
  pctl service stop "$service" >/dev/null 2>&1 || true
  pctl service config "$service" --binpath "$prefix/service/mtesskrn"
else
  pctl service create "$service" --binpath "$prefix/service/mtesskrn" --display "Tessaband service"
fi

step "install mtessdly and tumbedemo into the plug-in table"
for plugin in mtessdly tumbedemo; do
  pctl registry set "$table\\$plugin" path --type REG_SZ "\"$prefix/$plugin/$plugin\""
  pctl registry set "$table\\$plugin" options --type REG_SZ ""
  pctl registry set "$table\\$plugin" version --type REG_SZ "1.0.0"
done
pctl registry delete "$result_key" started >/dev/null 2>&1 || true

pctl service start "$service" >/dev/null
state=
for _ in $(seq 1 300); do
  state=$(pctl service query "$service" 2>/dev/null || true)
  [ "$state" = RUNNING ] && break
  sleep 0.1
done
echo "service state: $state"
if [ "$state" != RUNNING ]; then
  echo "FAILED: the service did not reach RUNNING" >&2
  exit 1
fi

step "a process to wait for"
sleep 4 &
awaited=$!
echo "awaited process: sleep, pid $awaited"

step "register tumbemark to start once pid $awaited has ended, and ask for its execution"
timeout 150 "$prefix/tumbedemo/tumbedemo" --execute "$prefix/tumbedemo/tumbemark" \
  --arguments "${result_key#HKLM\\} started after-$awaited" --await "$awaited"

if kill -0 "$awaited" 2>/dev/null; then
  if pctl registry get "$result_key" started >/dev/null 2>&1; then
    echo "FAILED: the program started while the awaited process was still running" >&2
    exit 1
  fi
  echo "the awaited process still runs: nothing started yet"
fi
wait "$awaited" || true
ended=$(date +%s.%N)
echo "the awaited process has ended"
awaited=

step "the program starts"
value=
for _ in $(seq 1 100); do
  if value=$(pctl registry get "$result_key" started 2>/dev/null); then
    break
  fi
  value=
  sleep 0.1
done
if [ -z "$value" ]; then
  echo "FAILED: the registered program did not start within 10 seconds" >&2
  exit 1
fi
echo "registry value written by the started program: $value"
echo "started $(awk -v a="$ended" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s (or less) after the awaited process ended"

step "stop the service"
pctl service stop "$service" >/dev/null
echo "service state: $(pctl service query "$service")"
trap - EXIT
echo "demo-delayexec: OK"
