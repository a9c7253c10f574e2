#!/usr/bin/env bash
# Installs what is needed, builds the normal and the sanitizer (ASan + UBSan) trees and runs every
# test in both. The normal tree runs last, so the output ends with its ctest summary. Every test
# carries its own time limit (cmake/TessabandTesting.cmake, the house checks in CMakeLists.txt).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh || exit 1
jobs=${TB_JOBS:-$(nproc)}
status=0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks that third-party libraries keep on purpose (each entry of the file says why).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0}

# The sanitizer tree is built with clang (it compiles this code about twice as fast as g++ does
# with the sanitizers on), the normal tree with g++: both compilers see every change.
# Under the sanitizers every GUI test (one process each: an X server, GTK and wx) starts about ten
# times slower, and every end-to-end test (a service and its plug-ins, each sanitized) about four
# times; together they would take CI far past its twenty minutes. So this tree runs the tests of
# the labels other than gui and e2e, and the normal tree runs all of them.
# TB_SANITIZE_CTEST_ARGS= (empty) runs everything here too.
# With that selection the tree builds only what those tests run (the target tb_plain_tests).
sanitize_target=
if [ "${TB_SANITIZE_CTEST_ARGS--LE gui|e2e}" = "-LE gui|e2e" ]; then
  sanitize_target=tb_plain_tests
fi
read -r -a sanitize_ctest_args <<< "${TB_SANITIZE_CTEST_ARGS--LE gui|e2e}"
# ctest starts the longest tests first when it knows their times; a tree that has never run its
# tests gets the times of the tests that take three seconds or more (scripts/ctest-costs.txt,
# written by scripts/update-ctest-costs.sh from a run of the normal tree at -j8), so that no long
# test starts last.
seed_costs() {
  mkdir -p "$1/Testing/Temporary"
  [ -s "$1/Testing/Temporary/CTestCostData.txt" ] || cp scripts/ctest-costs.txt "$1/Testing/Temporary/CTestCostData.txt"
}
echo "== sanitizer build (ASan + UBSan, clang)"
if TB_BUILD_TARGET=$sanitize_target bash scripts/build.sh "$top/build-sanitize" Sanitize \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14; then
  seed_costs build-sanitize
  (cd build-sanitize && ctest -j "$jobs" --output-on-failure "${sanitize_ctest_args[@]}") || status=1
else
  status=1
fi

# The fuzzer runs on one CPU for its fixed time: it runs beside the normal build, and its output
# is shown once both have ended, before the normal tree's tests.
fuzz_pid=
fuzz_log=$(mktemp /tmp/tb-fuzz.XXXXXX)
trap '[ -z "$fuzz_pid" ] || kill "$fuzz_pid" 2>/dev/null; rm -f "$fuzz_log"' EXIT
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi

echo "== normal build"
# Line tables only (-g1): full debug information doubles the compile time of the test programs.
bash scripts/build.sh "$top/build" RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
built=$?
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid" || status=1
  fuzz_pid=
  echo "== fuzzing"
  cat "$fuzz_log"
fi
rm -f "$fuzz_log"
if [ "$built" -eq 0 ]; then
  seed_costs build
  (cd build && ctest -j "$jobs" --output-on-failure) || status=1
else
  status=1
fi
exit $status
