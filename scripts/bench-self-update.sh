#!/usr/bin/env bash
# What the installer's copy and extraction cost next to unpacking the package alone:
#   scripts/bench-self-update.sh [BUILD_DIR] [MIB] [FILES] [ROUNDS]
# Runs the model's extract_benchmark tool (see its header) on a machine of its own (a temporary
# TESSABAND_ROOT), by default on a 200 MiB package of 1,000 files, five interleaved rounds, and
# prints the rounds, the medians and their ratio. The machine is removed afterwards.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd -P)
tool="$build/installer/helmswardn/model/tools/extract_benchmark"
if [ ! -x "$tool" ]; then
  echo "bench-self-update: $tool is not built" >&2
  exit 2
fi
work=$(mktemp -d /tmp/tb-extract-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TESSABAND_ROOT="$work/machine"
mkdir -p "$TESSABAND_ROOT"
timeout 1800 "$tool" "${2:-200}" "${3:-1000}" "${4:-5}"
