#!/usr/bin/env bash
# Installs what is needed, builds, stages the install tree and runs the system's main job on a
# machine of its own (TESSABAND_ROOT, default /var/lib/tessaband).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh "$top/build" RelWithDebInfo
prefix=${TB_PREFIX:-$top/build/stage}
cmake --install "$top/build" --prefix "$prefix" >/dev/null
# The tools of the job and the download-module stand-in that answers its update check.
cmake --install "$top/build" --prefix "$prefix" --component demo >/dev/null
exec bash scripts/demo.sh "$prefix"
