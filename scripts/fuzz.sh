#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in their own build directory: the
# message decoder's, and the JSON reader's differential one against a second reader. Runs them one
# after the other on their kept corpora, each for half the time. Exits non-zero when an input
# crashes, hangs or leaks, or the JSON readers differ.
#   scripts/fuzz.sh [seconds]   (default 20, both together)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TB_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-20}
cc=${TB_FUZZ_CC:-clang-14}
cxx=${TB_FUZZ_CXX:-clang++-14}
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTESSABAND_FUZZ=ON >/dev/null
ninja -C "$build" -j "${TB_JOBS:-$(nproc)}" message_fuzzer json_fuzzer

# New inputs go to a working corpus in the build tree; the kept seeds stay unchanged.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
half=$(( (seconds + 1) / 2 ))
status=0
for target in messaging/message_fuzzer common/json_fuzzer; do
  work="$build/fuzz-corpus/${target##*/}"
  mkdir -p "$work"
  "$build/$target" -max_total_time="$half" -timeout=5 -rss_limit_mb=1024 \
    -max_len=8192 -print_final_stats=1 "$work" "$root/${target%/*}/fuzz/corpus" || status=1
done
exit $status
