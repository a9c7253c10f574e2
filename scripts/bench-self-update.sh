#!/usr/bin/env bash
# What the installer's copy and extraction cost next to unpacking the package alone:
#   scripts/bench-self-update.sh [BUILD_DIR] [MIB] [FILES] [ROUNDS]
# Runs the model's extract benchmark (see installer/helmswardn/model/bench/extract_benchmark.cpp),
# which makes a machine of its own below the build tree, by default on a 200 MiB package of 1,000
# files, five interleaved rounds, and prints the rounds, the medians and their ratio. The machine
# is removed afterwards.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd -P)
tool="$build/installer/helmswardn/model/model_extract_benchmark"
if [ ! -x "$tool" ]; then
  echo "bench-self-update: $tool is not built" >&2
  exit 2
fi
timeout 1800 "$tool" "${2:-200}" "${3:-1000}" "${4:-5}"
