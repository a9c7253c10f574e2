#!/usr/bin/env bash
# Builds a ThreadSanitizer tree (clang) of the threaded folders and runs their tests:
#   scripts/tsan.sh [BUILD_DIR] [extra cmake args...]
# The folders are the messaging core, the service, the plug-in framework, the engine's model and
# the main program's screens, whose controllers start delay tasks and a settings worker (with what
# their tests run: the service program, the platform tool, the stand-ins); window tests stay out. A
# data race, a lock-order inversion or a use of a freed object fails the test that ran into it. CI
# does not run this; it is for whoever changes the threads or the locks of those folders.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-tsan}
shift $(( $# > 0 ? 1 : 0 ))
jobs=${TB_JOBS:-$(nproc)}
folders=(messaging service pluginframework installer/helmswardn/model installer/helmswardn/screens)
labels='^(messaging|service|pluginframework|model|screens)$'

# halt_on_error: the first report ends the test program, so the failing test names it.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 history_size=4}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DTESSABAND_WERROR=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "$@" >/dev/null || exit 1
targets=(testsupport/all)  # the test accounts' fixture
for folder in "${folders[@]}"; do targets+=("$folder/all"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}" || exit 1
cd "$build" && ctest -j "$jobs" --output-on-failure -L "$labels" -LE '^gui$'
