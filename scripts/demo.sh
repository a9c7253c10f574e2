#!/usr/bin/env bash
# The main job on an installed tree: scripts/demo.sh PREFIX
set -euo pipefail
prefix=$1
ctl="$prefix/bin/platformctl"
export TESSABAND_ROOT=${TESSABAND_ROOT:-/var/lib/tessaband}
echo "machine root: $TESSABAND_ROOT"
"$ctl" registry set 'HKLM\SOFTWARE\Tessaband\Demo' greeting --type REG_SZ "hello"
"$ctl" registry get 'HKLM\SOFTWARE\Tessaband\Demo' greeting
"$ctl" session logon root
"$ctl" session list
"$ctl" session logoff root
