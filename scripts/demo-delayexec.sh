#!/usr/bin/env bash
# The delayed execution for real, on a staged install tree:
#
#   scripts/demo-delayexec.sh PREFIX [MACHINE_ROOT]
#
# Installs the product as it installs itself (mtessman --install: the service mtesskrn under the
# emulated service manager and the programs of the demo's list, mtessdly and the small client
# plug-in tumbedemo among them), starts a process to wait for, and has tumbedemo register a
# program to start once that process has ended: tumbemark, from tumbedemo's program folder,
# writing a registry value. It checks that nothing starts while the awaited process runs and that
# the program ran after it ended, then uninstalls the product (mtessman --uninstall). Exit code 0
# when it did, 1 otherwise. Every wait is bounded, so the script ends within a few minutes whatever
# happens; any ending removes what it installed.
#
# PREFIX is an install tree staged with the component "demo" (its program list holds tumbedemo).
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
man="$prefix/mtessman/mtessman"
service=MarvuKivalo
result_key='HKLM\SOFTWARE\Tessaband\DelayExec'

for program in "$ctl" "$man" "$prefix/service/mtesskrn" "$prefix/mtessdly/mtessdly" "$prefix/tumbedemo/tumbedemo"; do
  if [ ! -x "$program" ]; then
    echo "demo-delayexec: $program is missing (stage the install tree first)" >&2
    exit 1
  fi
done

step() { echo "== $*"; }
# platformctl with a time limit.
pctl() { timeout 120 "$ctl" "$@"; }

installed=
cleanup() {
  if [ -n "${awaited:-}" ]; then kill "$awaited" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then
    timeout 300 "$man" --uninstall >/dev/null 2>&1 || true
    pctl service delete "$service" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

step "machine root: $TESSABAND_ROOT, install tree: $prefix"

# A product installed earlier on this machine root goes first.
if pctl service query "$service" >/dev/null 2>&1; then
  step "mtessman --uninstall (an earlier install)"
  timeout 300 "$man" --uninstall || true
fi

step "mtessman --install: the service $service and the demo's programs, mtessdly and tumbedemo among them"
installed=yes
if ! timeout 300 "$man" --install; then
  echo "FAILED: mtessman --install" >&2
  exit 1
fi
state=$(pctl service query "$service" 2>/dev/null || true)
echo "service state: $state"
if [ "$state" != RUNNING ]; then
  echo "FAILED: the service does not run" >&2
  exit 1
fi
pctl registry delete "$result_key" started >/dev/null 2>&1 || true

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

step "mtessman --uninstall"
if ! timeout 300 "$man" --uninstall; then
  echo "FAILED: mtessman --uninstall" >&2
  exit 1
fi
if pctl service query "$service" >/dev/null 2>&1; then
  echo "FAILED: the service is still there" >&2
  exit 1
fi
installed=
trap - EXIT
echo "demo-delayexec: OK"
