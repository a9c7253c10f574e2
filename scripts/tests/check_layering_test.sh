#!/usr/bin/env bash
# The layering check finds what it must: a Linux header outside platform/, an include from a higher
# layer, a service that includes the framework, one plug-in that includes another; and it passes a
# tree without them. Runs the check on small trees of its own.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts" "$work/tree/platform" "$work/tree/common/tests" "$work/tree/service" \
    "$work/tree/pluginframework" "$work/tree/plugins/delayexec" "$work/tree/plugins/other"
  cat >"$work/tree/scripts/layers.txt" <<'LAYERS'
platform
common                        platform
service                       platform common
pluginframework               platform common
plugins/delayexec             platform common pluginframework
plugins/other                 platform common pluginframework
testsupport                   platform common
LAYERS
  printf '#include <unistd.h>\n#include "platform/a.h"\n' >"$work/tree/platform/a.cpp"
  printf '#include "platform/a.h"\n#include <vector>\n' >"$work/tree/common/b.cpp"
  printf '#include <sys/wait.h>\n#include "common/b.h"\n' >"$work/tree/common/tests/b_test.cpp"
  printf '#include "common/b.h"\n' >"$work/tree/service/s.cpp"
  printf '#include "pluginframework/f.h"\n' >"$work/tree/plugins/delayexec/d.cpp"
}

expect() {  # expect <exit code> <text the output must hold or ""> <description>
  local want=$1 text=$2 what=$3 out rc
  out=$(bash "$here/check-layering.sh" "$work/tree" 2>&1); rc=$?
  if [ "$rc" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAIL: $what (exit $rc)"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

make_tree
expect 0 "no problem" "a tree that keeps the layers passes"

make_tree; printf '#include <fcntl.h>\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3:#include <fcntl.h>: Linux system header outside platform/" "a Linux header in common/"

make_tree; printf '#include "service/s.h"\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3: includes service/s.h" "common/ including the service"

make_tree; printf '#include "pluginframework/f.h"\n' >>"$work/tree/service/s.cpp"
expect 1 "service/s.cpp:2: includes pluginframework/f.h" "the service including the framework"

make_tree; printf '#include "plugins/other/o.h"\n' >>"$work/tree/plugins/delayexec/d.cpp"
expect 1 "plugins/delayexec/d.cpp:2: includes plugins/other/o.h" "one plug-in including another"

make_tree; mkdir -p "$work/tree/testsupport/tools"; printf '#include <fcntl.h>\n' >"$work/tree/testsupport/tools/t.cpp"
expect 0 "no problem" "a Linux header in a test tool"

make_tree; mkdir -p "$work/tree/testsupport"; printf '#include <unistd.h>\n' >"$work/tree/testsupport/m.cpp"
expect 1 "testsupport/m.cpp:1:#include <unistd.h>: Linux system header outside platform/" "a Linux header in the test support library"

make_tree; mkdir -p "$work/tree/unlisted"; printf 'int x;\n' >"$work/tree/unlisted/u.cpp"
expect 1 "unlisted/u.cpp: in no layer" "a folder that no layer names"

[ "$failures" -eq 0 ] || exit 1
