#!/usr/bin/env bash
# The main job as a person runs it: scripts/demo.sh on a tree staged from BUILD_DIR, on a machine
# root of its own, headless and then again on the same tree and machine on a display with a window
# manager (openbox), each to its second check, which finds the product up to date, the staged tree
# as it was staged after each; then a job whose step fails (its catalogue is not made) and two jobs
# ended early (SIGTERM during the GUI walk, Ctrl+C's SIGINT to the job's process group while it
# writes its catalogue), each of which must leave nothing running and nothing installed. The
# screenshots of the two whole jobs are kept in BUILD_DIR/gui-screenshots/main-job/{headless,openbox}/.
#   main_job_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd -P)
top=$(cd "$(dirname "$0")/../.." && pwd)
work="$build/m/main-job-$$"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/stage"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Staged as scripts/main.sh stages it; the job updates a copy of its own and leaves the staged tree
# as it is.
stage() {
  cmake --install "$build" --prefix "$prefix" >/dev/null &&
    cmake --install "$build" --prefix "$prefix" --component demo >/dev/null || { echo "FAILED: staging"; exit 1; }
}
# What the staged tree holds: every entry with its mode and owner, every file's bytes.
tree_state() {
  (cd "$prefix" && find . -printf '%p %m %U %G\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

# Every process of the staged product, or of the job's copy of it, on the machine root ROOT.
leftovers() {
  local root=$1 p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$prefix"/* | "$root"/demo-product/*) ;; *) continue ;; esac
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "TESSABAND_ROOT=$root" && echo "${p#/proc/} $exe"
  done
  return 0
}
# Nothing of the job stays on ROOT: no process, no service, no product key.
clean() {
  local root=$1 what=$2 left
  left=$(leftovers "$root")
  [ -z "$left" ] || fail "$what: still running: $left"
  if TESSABAND_ROOT=$root "$prefix/bin/platformctl" service query MarvuKivalo >/dev/null 2>&1; then
    fail "$what: the service is still installed"
  fi
  if TESSABAND_ROOT=$root "$prefix/bin/platformctl" registry list 'HKLM\Software\MARVU\MarvuKivaloModules' >/dev/null 2>&1; then
    fail "$what: the product key is still there"
  fi
}
# An X server of the test's own, and its display number.
xvfb_pid=
wm_pid=
start_display() {
  exec 4< <(Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 1280x1024x24 2>/dev/null & echo "pid $!")
  read -r -t 30 line <&4 || return 1
  xvfb_pid=${line#pid }
  read -r -t 30 number <&4 || return 1
  display=":$number"
}
stop_display() {
  [ -z "$wm_pid" ] || kill "$wm_pid" 2>/dev/null
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  wm_pid= xvfb_pid=
}
trap stop_display EXIT
# The screenshots of a whole job, kept for a person to look at.
keep_screens() {
  local root=$1 name=$2 kept="$build/gui-screenshots/main-job/$2"
  rm -rf "$kept"
  mkdir -p "$kept"
  cp "$root"/demo-screens/*.png "$kept"/ 2>/dev/null || fail "$name: no screenshots"
}
# The second check ran and its result came: the up-to-date message had its shot.
checked_again() {
  grep -q "^screenshot: .*-up-to-date\.png$" "$1" || fail "$2: the second check did not find the product up to date"
}

# 1. Headless: the job brings its own X server.
root="$work/machine"
stage
staged_state=$(tree_state)
# The lists show every program of the staged product by its name and description in each language
# (the rows' wording ids "$NAME" and "NAME_description" have texts of their own): the demo's program
# brings its wording.
if ! python3 - "$prefix/mtessman" <<'PY'
import json, sys
folder = sys.argv[1]
programs = [p["name"] for p in json.load(open(folder + "/plugin.json"))["program_list"]]
bad = []
for language in ("english", "japanese", "arabic"):
    wording = json.load(open(folder + "/wording/" + language + ".json"))
    for name in programs:
        for key in ("$" + name, name + "_description"):
            text = wording.get(key)
            if not isinstance(text, str) or not text.strip() or text == key:
                bad.append(language + ": " + key + " -> " + repr(text))
print("\n".join(bad))
sys.exit(1 if bad or "Tessaband Demo" not in programs else 0)
PY
then
  fail "the staged lists would show raw ids"
fi
if ! (unset DISPLAY; TESSABAND_ROOT=$root timeout 600 bash "$top/scripts/demo.sh" "$prefix") >"$work/headless.out" 2>&1; then
  fail "the headless job failed"; tail -30 "$work/headless.out"
fi
grep -q "^== a second check in the GUI finds the product up to date" "$work/headless.out" || fail "no second check (headless)"
checked_again "$work/headless.out" "headless"
grep -q "^== the main job held" "$work/headless.out" || fail "the headless job did not end at its last step"
clean "$root" "headless"
keep_screens "$root" headless
[ "$(tree_state)" = "$staged_state" ] || fail "the headless job changed the staged tree"
[ ! -e "$root/demo-product" ] || fail "the headless job left its copy of the product"

# 2. Again on the same tree and machine, on a display with a reparenting window manager.
if start_display; then
  DISPLAY=$display openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  # A window mapped while openbox is still starting stays unmapped: the job starts once openbox has
  # announced itself and settled.
  for _ in $(seq 1 100); do
    DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  sleep 2
  if ! DISPLAY=$display TESSABAND_ROOT=$root timeout 600 bash "$top/scripts/demo.sh" "$prefix" >"$work/desktop.out" 2>&1; then
    fail "the job under openbox failed"; tail -30 "$work/desktop.out"
  fi
  grep -q "^== the main job held" "$work/desktop.out" || fail "the job under openbox did not end at its last step"
  grep -q "in a window on $display" "$work/desktop.out" || fail "the job did not use the display"
  checked_again "$work/desktop.out" "under openbox"
  clean "$root" "under openbox"
  keep_screens "$root" openbox
  [ "$(tree_state)" = "$staged_state" ] || fail "the job under openbox changed the staged tree"
  stop_display
else
  fail "no X server for the desktop run"
fi

# 3. A step that fails after the install: the catalogue is not made.
root="$work/failed"
stage
printf '#!/bin/sh\necho "make-catalogue: no catalogue" >&2\nexit 1\n' > "$prefix/bin/make-catalogue"
rc=0
(unset DISPLAY; TESSABAND_ROOT=$root timeout 600 bash "$top/scripts/demo.sh" "$prefix") >"$work/failed.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "the job whose catalogue failed ended with $rc, not 1"
grep -q "^FAILED: make-catalogue" "$work/failed.out" || fail "the failed job did not name its step"
grep -q "the job ended early" "$work/failed.out" || fail "the failed job did not clean up"
clean "$root" "failed step"

# 4. SIGTERM while the GUI is walked.
root="$work/terminated"
stage
(unset DISPLAY; TESSABAND_ROOT=$root exec bash "$top/scripts/demo.sh" "$prefix") >"$work/terminated.out" 2>&1 &
job=$!
for _ in $(seq 1 600); do
  grep -q "^== update check in the GUI" "$work/terminated.out" && break
  kill -0 "$job" 2>/dev/null || break
  sleep 0.2
done
sleep 3
kill -TERM "$job"
rc=0
for _ in $(seq 1 900); do kill -0 "$job" 2>/dev/null || break; sleep 0.2; done
wait "$job" || rc=$?
[ "$rc" -eq 143 ] || fail "the terminated job ended with $rc, not 143"
grep -q "the job ended early" "$work/terminated.out" || fail "the terminated job did not clean up"
clean "$root" "terminated"

# 5. Ctrl+C: SIGINT to the job's whole process group while the service runs.
root="$work/interrupted"
stage
# A job started with & ignores SIGINT; a terminal's job does not: the default is given back.
(unset DISPLAY; TESSABAND_ROOT=$root exec setsid env --default-signal=INT bash "$top/scripts/demo.sh" "$prefix") \
  >"$work/interrupted.out" 2>&1 < /dev/null &
job=$!
for _ in $(seq 1 600); do
  grep -q "^== local catalogue" "$work/interrupted.out" && break
  kill -0 "$job" 2>/dev/null || break
  sleep 0.1
done
kill -INT -- "-$job"
rc=0
for _ in $(seq 1 900); do kill -0 "$job" 2>/dev/null || break; sleep 0.2; done
wait "$job" || rc=$?
[ "$rc" -eq 130 ] || fail "the interrupted job ended with $rc, not 130"
grep -q "the job ended early" "$work/interrupted.out" || fail "the interrupted job did not clean up"
clean "$root" "interrupted"

if [ "$failures" -eq 0 ]; then
  rm -rf "$work"
  echo "main job: headless, under openbox, a failed step, terminated and interrupted: all held"
  exit 0
fi
echo "main job: $failures failures (outputs in $work)"
exit 1
