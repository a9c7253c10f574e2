#!/usr/bin/env bash
# The layering check finds what it must: a Linux or POSIX header outside platform/, an include from a
# higher layer (from the top, relative or in angle brackets), a service that includes the framework,
# one plug-in that includes another, a third-party header outside its folders or not listed, a test
# header in production code, a folder's internal.h outside the folder, a layer's grant that none of its files uses, a CMake link to a library
# above, a grant whose library the line's targets do not link; and it passes a tree without them.
# Runs the check on small trees of its own, and on a copy of this checkout with an include and a
# link planted across the folders that sit side by side (the common screens and the main program's,
# the log package builder and the plug-in).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts" "$work/tree/platform" "$work/tree/common/tests" "$work/tree/service" \
    "$work/tree/pluginframework" "$work/tree/plugins/delayexec" "$work/tree/plugins/other" "$work/tree/ui"
  cat >"$work/tree/scripts/layers.txt" <<'LAYERS'
platform
common                        platform
service                       common
pluginframework
plugins/delayexec             pluginframework
plugins/other
testsupport
ui
LAYERS
  cat >"$work/tree/scripts/third-party.txt" <<'THIRD'
wx/           ui
X11/          platform
cups/         plugins/other/printer.cpp
proxy.h       platform/proxy-config
gtest/        tests
THIRD
  printf '#include <unistd.h>\n#include "platform/a.h"\n' >"$work/tree/platform/a.cpp"
  printf '#include "platform/a.h"\n#include <vector>\n' >"$work/tree/common/b.cpp"
  printf '#include <sys/wait.h>\n#include "common/b.h"\n' >"$work/tree/common/tests/b_test.cpp"
  printf '#include "common/b.h"\n' >"$work/tree/service/s.cpp"
  printf '#include "pluginframework/f.h"\n' >"$work/tree/plugins/delayexec/d.cpp"
  printf '#include "s.h"\n#include "./s.h"\n' >"$work/tree/service/s2.cpp"
  printf 'int s;\n' >"$work/tree/service/s.h"
  printf '#include <wx/window.h>\n' >"$work/tree/ui/u.cpp"
  printf '#include <X11/Xlib.h>\n#include <cstdio>\n#include <stdio.h>\n' >>"$work/tree/platform/a.cpp"
  printf '#include <cups/cups.h>\n' >"$work/tree/plugins/other/printer.cpp"
  printf '#include <gtest/gtest.h>\n#include "common/tests/helper.h"\n' >>"$work/tree/common/tests/b_test.cpp"
  printf 'add_library(tb_platform STATIC ${CMAKE_CURRENT_SOURCE_DIR}/a.cpp)\n' >"$work/tree/platform/CMakeLists.txt"
  printf 'file(GLOB common_sources *.cpp)\nadd_library(tb_common STATIC ${common_sources})\n# a comment (with parentheses)\ntarget_link_libraries(tb_common\n  PUBLIC tb_platform)\ntessaband_add_tests(COMPONENT common LIBS tb_common)\n' >"$work/tree/common/CMakeLists.txt"
  printf 'add_library(tb_service STATIC s.cpp s2.cpp)\ntarget_link_libraries(tb_service PRIVATE tb_common)\n' >"$work/tree/service/CMakeLists.txt"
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

make_tree; printf '#include "../pluginframework/f.h"\n' >>"$work/tree/service/s.cpp"
expect 1 "service/s.cpp:2: includes pluginframework/f.h (pluginframework is not below service)" "a relative include of the framework in the service"

make_tree; printf '#include "../../service/s.h"\n' >>"$work/tree/plugins/delayexec/d.cpp"
expect 1 "plugins/delayexec/d.cpp:2: includes service/s.h (service is not below plugins/delayexec)" "a relative include two floors up"

make_tree; printf '#include "../../../x.h"\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3: includes ../../../x.h (outside the tree)" "a relative include that leaves the tree"

make_tree; printf '#include "platform/internal.h"\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3: includes platform/internal.h (the own header of platform/)" "the platform's own header in common/"

make_tree; printf '#include "platform/internal.h"\n' >>"$work/tree/common/tests/b_test.cpp"
expect 1 "common/tests/b_test.cpp:5: includes platform/internal.h (the own header of platform/)" "the platform's own header in a test of common/"

make_tree; mkdir -p "$work/tree/platform/testing"; printf '#include "platform/internal.h"\n' >"$work/tree/platform/testing/t.cpp"
printf 'int i;\n' >"$work/tree/platform/internal.h"; printf '#include "internal.h"\n' >>"$work/tree/platform/a.cpp"
expect 0 "no problem" "the platform's own header in the platform's files"

make_tree; printf '#include <pluginframework/f.h>\n' >>"$work/tree/service/s.cpp"
expect 1 "service/s.cpp:2: includes pluginframework/f.h (pluginframework is not below service)" "the framework in angle brackets in the service"

for header in syscall.h ftw.h fnmatch.h libgen.h glob.h iconv.h; do
  make_tree; printf '#include <%s>\n' "$header" >>"$work/tree/common/b.cpp"
  expect 1 "common/b.cpp:3:#include <$header>: Linux system header outside platform/" "<$header> in common/"
done

make_tree; printf '#include <wx/frame.h>\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3: includes <wx/frame.h> (wx/ is not for common)" "wx outside the UI"

make_tree; printf '#include "wx/frame.h"\n' >>"$work/tree/service/s.cpp"
expect 1 "service/s.cpp:2: includes <wx/frame.h> (wx/ is not for service)" "wx in quotes outside the UI"

make_tree; printf '#include <X11/Xlib.h>\n' >>"$work/tree/ui/u.cpp"
expect 1 "ui/u.cpp:2: includes <X11/Xlib.h> (X11/ is not for ui)" "X11 outside its folders"

make_tree; printf '#include <cups/ppd.h>\n' >"$work/tree/plugins/other/other.cpp"
expect 1 "plugins/other/other.cpp:1: includes <cups/ppd.h> (cups/ is not for plugins/other)" "CUPS outside the printer probe"

make_tree; mkdir -p "$work/tree/platform/proxy-config"; printf '#include <proxy.h>\n' >"$work/tree/platform/proxy-config/p.cpp"
printf '#include <proxy.h>\n' >>"$work/tree/platform/a.cpp"
expect 1 "platform/a.cpp:6: includes <proxy.h> (proxy.h is not for platform)" "libproxy outside proxy-config"

make_tree; printf '#include <yaml-cpp/yaml.h>\n' >>"$work/tree/ui/u.cpp"
expect 1 "ui/u.cpp:2: includes <yaml-cpp/yaml.h> (yaml-cpp/ is not in scripts/third-party.txt)" "a third-party header that is not listed"

make_tree; printf '#include <gtest/gtest.h>\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3: includes <gtest/gtest.h> (gtest/ is not for common)" "the test framework in production code"

make_tree; printf '#include "common/tests/helper.h"\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3: includes common/tests/helper.h (a test header in production code)" "a test header of its own folder in production code"

make_tree; printf '#include "tests/helper.h"\n' >>"$work/tree/common/b.cpp"; mkdir -p "$work/tree/common/tests"; printf 'int h;\n' >"$work/tree/common/tests/helper.h"
expect 1 "common/b.cpp:3: includes common/tests/helper.h (a test header in production code)" "a relative test header in production code"

make_tree; printf '#include "testsupport/machine_root.h"\n' >>"$work/tree/common/b.cpp"
expect 1 "common/b.cpp:3: includes testsupport/machine_root.h (testsupport is not below common)" "the test support in production code"

make_tree; sed -i 's/^service .*/service common platform/' "$work/tree/scripts/layers.txt"
expect 1 "scripts/layers.txt: service grants platform, which none of its files includes" "a grant that no file uses"

make_tree; sed -i 's/^ui$/ui common/' "$work/tree/scripts/layers.txt"; mkdir -p "$work/tree/ui/tests"
printf '#include "common/b.h"\n' >"$work/tree/ui/tests/u_test.cpp"
expect 0 "no problem" "a grant that only the line's tests use"

make_tree; printf 'target_link_libraries(tb_common PRIVATE tb_service)\n' >>"$work/tree/common/CMakeLists.txt"
expect 1 "common/CMakeLists.txt: tb_common links tb_service (service is not below common)" "a CMake link to a library above"

make_tree; printf 'add_executable(common_b_test tests/b_test.cpp)\ntarget_link_libraries(common_b_test PRIVATE tb_service)\n' >>"$work/tree/common/CMakeLists.txt"
expect 1 "common/CMakeLists.txt: common_b_test links tb_service (service is not below common)" "a test program that links a library above"

make_tree; sed -i 's/PRIVATE tb_common/PRIVATE/' "$work/tree/service/CMakeLists.txt"
expect 1 "scripts/layers.txt: service grants common, whose library (tb_common) none of its targets links" "a grant outside the link closure"

make_tree; sed -i 's/PUBLIC tb_platform/PUBLIC/' "$work/tree/common/CMakeLists.txt"
printf 'add_library(tb_service STATIC s.cpp s2.cpp)\ntarget_link_libraries(tb_service PRIVATE tb_common tb_platform)\n' >"$work/tree/service/CMakeLists.txt"
expect 1 "scripts/layers.txt: common grants platform, whose library (tb_platform) none of its targets links" "a grant that only a line above links"

# This checkout, copied, with the folders that hold one library each since they were split.
real="$work/real"
plant() {  # plant <file> <line>: a fresh copy of the checkout with <line> added to <file>
  rm -rf "$real"; mkdir -p "$real"
  git -C "$here/.." ls-files --cached --others --exclude-standard | grep -v '^build' |
    tar -C "$here/.." -cf - -T - | tar -C "$real" -xf -
  printf '%s\n' "$2" >>"$real/$1"
}
expect_real() {  # expect_real <text the output must hold> <description>
  local out rc
  out=$(bash "$here/check-layering.sh" "$real" 2>&1); rc=$?
  if [ "$rc" -ne 1 ] || ! grep -qF -- "$1" <<<"$out"; then
    echo "FAIL: $2 (exit $rc)"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok: $2"
  fi
}
plant installer/helmswardn/screens/common/CommonDialogs.cpp '#include "installer/helmswardn/model/Repository.h"'
expect_real "includes installer/helmswardn/model/Repository.h (installer/helmswardn/model is not below installer/helmswardn/screens/common)" "the engine's model in the common dialogs"
plant installer/helmswardn/screens/common/ProgramListGrids.cpp '#include "installer/helmswardn/screens/MainPanelController.h"'
expect_real "includes installer/helmswardn/screens/MainPanelController.h (installer/helmswardn/screens is not below installer/helmswardn/screens/common)" "a main program's screen in the common screens"
plant plugins/logtransmission/package/Zipper.cpp '#include "plugins/logtransmission/ModelAPI.h"'
expect_real "includes plugins/logtransmission/ModelAPI.h (plugins/logtransmission is not below plugins/logtransmission/package)" "the plug-in in its package builder"
plant installer/helmswardn/screens/common/CMakeLists.txt 'target_link_libraries(tb_screens_common PUBLIC tb_screens)'
expect_real "installer/helmswardn/screens/common/CMakeLists.txt: tb_screens_common links tb_screens (installer/helmswardn/screens is not below installer/helmswardn/screens/common)" "the common screens linking the main program's"
plant plugins/logtransmission/package/CMakeLists.txt 'target_link_libraries(tb_logtransmission_package PRIVATE tb_logtransmission)'
expect_real "plugins/logtransmission/package/CMakeLists.txt: tb_logtransmission_package links tb_logtransmission (plugins/logtransmission is not below plugins/logtransmission/package)" "the package builder linking the plug-in"
plant plugins/notifier/CMakeLists.txt 'target_link_libraries(tb_notifier PRIVATE tb_screens)'
expect_real "plugins/notifier/CMakeLists.txt: tb_notifier links tb_screens (installer/helmswardn/screens is not below plugins/notifier)" "the notifier linking the main program's screens"
plant scripts/layers.txt ''
out=$(bash "$here/check-layering.sh" "$real" 2>&1) && echo "ok: the copy of the checkout passes" ||
  { echo "FAIL: the copy of the checkout"; echo "$out"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
