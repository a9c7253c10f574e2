#!/usr/bin/env bash
# The main job on a staged install tree: scripts/demo.sh PREFIX
# Until the main program exists, this is the plumbing the system has: the platform layer's registry
# and session table, then the service under the emulated service manager with the delayed-execution
# plug-in starting a registered program once an awaited process has ended.
set -euo pipefail
prefix=$(cd "$1" && pwd -P)
ctl="$prefix/bin/platformctl"
export TESSABAND_ROOT=${TESSABAND_ROOT:-/var/lib/tessaband}
mkdir -p "$TESSABAND_ROOT"
echo "== machine root: $TESSABAND_ROOT"
echo "== registry and session table"
"$ctl" registry set 'HKLM\SOFTWARE\Tessaband\Demo' greeting --type REG_SZ "hello"
"$ctl" registry get 'HKLM\SOFTWARE\Tessaband\Demo' greeting
"$ctl" session logon root
"$ctl" session list
exec bash "$(dirname "$0")/demo-delayexec.sh" "$prefix" "$TESSABAND_ROOT"
