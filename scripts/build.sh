#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [BUILD_DIR] [BUILD_TYPE] [extra cmake args...]
# TB_BUILD_TARGET names one target to build in place of all of them (e.g. tb_plain_tests).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
type=${2:-RelWithDebInfo}
shift $(( $# > 2 ? 2 : $# ))
jobs=${TB_JOBS:-$(nproc)}
# Warnings are errors here: every tree that the README's commands and CI build is warning-free.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTESSABAND_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "$jobs" ${TB_BUILD_TARGET:+--target "$TB_BUILD_TARGET"}
