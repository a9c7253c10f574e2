#!/usr/bin/env bash
# The main job on a staged install tree (staged with the component "demo"): scripts/demo.sh PREFIX
#
# The job installs a copy of PREFIX made in the machine root ($TESSABAND_ROOT/demo-product/), which
# the package's setup program updates: PREFIX itself stays as staged, and the job runs again on it.
#
#   1. mtessman --install as root: the service MarvuKivalo and the product's programs;
#   2. a local catalogue of a newer product (make-catalogue) for the download-module stand-in, whose
#      setup program installs that product;
#   3. mtessman's update check in its GUI, walked by flow-driver: without DISPLAY under an Xvfb of
#      its own (each screen's PNG path is printed), with DISPLAY in a real window on that display;
#   4. the package's setup program ran after mtessman had ended and updated the product, so that a
#      second check in the GUI finds it up to date;
#   5. mtessman --uninstall leaves no service, no product key and no "_temp/".
# Exit code 0 only when every step held. Every wait is bounded. Any other ending (a failed step,
# Ctrl+C, SIGTERM) ends what the job started and removes what it installed.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 PREFIX" >&2
  exit 2
fi
staged=$(cd "$1" && pwd -P)
top=$(cd "$(dirname "$0")/.." && pwd)
# Plain root: a carried identity (sudo) would make the runs the invoking user's.
unset SUDO_USER SUDO_UID SUDO_GID PKEXEC_UID
export TESSABAND_ROOT=${TESSABAND_ROOT:-/var/lib/tessaband}
mkdir -p "$TESSABAND_ROOT"
TESSABAND_ROOT=$(cd "$TESSABAND_ROOT" && pwd -P)
# The product the job installs and its setup program updates: a copy of the staged tree.
prefix="$TESSABAND_ROOT/demo-product"
ctl="$prefix/bin/platformctl"
man="$prefix/mtessman/mtessman"
shots="$TESSABAND_ROOT/demo-screens"
reports="$TESSABAND_ROOT/demo-reports"
data="$TESSABAND_ROOT/ProgramData/MARVU_TSB"
fail() { echo "FAILED: $*" >&2; exit 1; }

for program in bin/platformctl mtessman/mtessman service/mtesskrn bin/make-catalogue bin/flow-driver \
               modules/mtessaxb/mtessaxb; do
  [ -x "$staged/$program" ] ||
    fail "$staged/$program is missing (stage with: cmake --install BUILD --prefix PREFIX --component demo)"
done
case "$prefix/" in "$staged"/*) fail "the machine root $TESSABAND_ROOT lies inside $staged" ;; esac

# The job's own processes, and what it leaves when it ends otherwise than at its last line.
started=()
xvfb_pid=
installed=
copied=
job_done=
# Every process of the job's product that runs on this machine root.
product_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$prefix"/*) ;; *) continue ;; esac
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "TESSABAND_ROOT=$TESSABAND_ROOT" && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  # A job ended by a signal says so, whatever status the command it interrupted left behind.
  local rc=${signal_rc:-$?}
  trap - EXIT INT TERM
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -z "$job_done" ] && [ -n "$installed" ]; then
    echo "== the job ended early: removing what it installed" >&2
    timeout 120 "$man" --uninstall >/dev/null 2>&1 || true
    local left
    left=$(product_pids)
    [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
    "$ctl" service delete MarvuKivalo >/dev/null 2>&1 || true
  fi
  # The copy goes with the job, once nothing of it runs or is installed any more.
  [ -z "$copied" ] || rm -rf "$prefix"
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  exit "$rc"
}
trap cleanup EXIT
signal_rc=
trap 'signal_rc=130; exit 130' INT
trap 'signal_rc=143; exit 143' TERM
# Runs a step in the background and waits for it, so that a signal to the job is taken at once.
step() {
  "$@" &
  local pid=$!
  started+=("$pid")
  local rc=0
  wait "$pid" || rc=$?
  return "$rc"
}

echo "== machine root: $TESSABAND_ROOT"
mkdir -p "$data"
echo '{"output_type": "file"}' > "$data/logsetting.json"
# A run of an earlier job is removed first, by the copy it installed.
if [ -x "$ctl" ] && "$ctl" service query MarvuKivalo >/dev/null 2>&1; then
  step timeout 300 "$man" --uninstall || true
fi
# The copy, root's as the install's (the service runs only programs no other account can change).
rm -rf "$prefix"
copied=yes
cp -a "$staged" "$prefix" || fail "the staged tree cannot be copied to $prefix"
rm -rf "$shots" "$reports"
step timeout 60 "$ctl" session logon root >/dev/null || fail "platformctl session logon root"

echo "== mtessman --install"
installed=yes
step timeout 300 "$man" --install || fail "mtessman --install"
"$ctl" service query MarvuKivalo | grep -q RUNNING || fail "the service does not run"

echo "== local catalogue"
step "$prefix/bin/make-catalogue" --version 9.0.0.0 --report-dir "$reports" --chunk-bytes 4096 --chunk-delay-ms 20 \
  --install-dir "$prefix" || fail "make-catalogue"

echo "== update check in the GUI"
if [ -z "${DISPLAY:-}" ]; then
  exec 3< <(Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 1280x1024x24 2>/dev/null & echo "pid $!")
  read -r -t 30 line <&3 || fail "Xvfb did not start"
  xvfb_pid=${line#pid }
  read -r -t 30 number <&3 || fail "Xvfb gave no display"
  export DISPLAY=":$number"
  echo "   headless: Xvfb on $DISPLAY"
else
  echo "   in a window on $DISPLAY"
fi
alive() { local st; st=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null); [ -n "$st" ] && [ "$st" != Z ]; }
reported() { ls "$reports"/setup-*.report >/dev/null 2>&1; }
# One GUI run of mtessman, started as a user starts it, walked over ROAD. With "watch" it checks that
# no setup report appears while mtessman runs.
walk() {
  local road=$1 watch=${2:-}
  LANG=en_US.UTF-8 "$man" &
  local man_pid=$!
  started+=("$man_pid")
  local driver_rc=0
  step timeout 600 "$prefix/bin/flow-driver" --road "$road" --out "$shots" || driver_rc=$?
  # The program ends after its last screen; it is ended when it does not. The setup program must
  # not start before it has ended: whenever a report is there, mtessman must be gone (or a zombie).
  local early=
  for _ in $(seq 1 600); do
    if [ -n "$watch" ] && reported && alive "$man_pid"; then early=yes; break; fi
    alive "$man_pid" || break
    sleep 0.2
  done
  if alive "$man_pid"; then kill "$man_pid"; fi
  local man_rc=0
  wait "$man_pid" || man_rc=$?
  [ "$driver_rc" -eq 0 ] || fail "the walk stopped (flow-driver $driver_rc)"
  [ -z "$early" ] || fail "the setup program started before mtessman ended"
  echo "   mtessman ended with $man_rc"
}
walk "$top/scripts/main-road.json" watch

echo "== the setup program ran after mtessman and updated the product"
report=
for _ in $(seq 1 120); do
  report=$(ls "$reports"/setup-*.report 2>/dev/null | head -1 || true)
  [ -n "$report" ] && break
  sleep 1
done
[ -n "$report" ] || fail "no setup report in $reports"
cat "$report"
grep -qx "update_rc=0" "$report" || fail "the setup program's mtessman --update failed"

echo "== a second check in the GUI finds the product up to date"
walk "$top/scripts/main-road-current.json"

echo "== mtessman --uninstall"
step timeout 300 "$man" --uninstall || fail "mtessman --uninstall"
if "$ctl" service query MarvuKivalo >/dev/null 2>&1; then fail "the service is still there"; fi
if "$ctl" registry list 'HKLM\Software\MARVU\MarvuKivaloModules' >/dev/null 2>&1; then fail "the product key is still there"; fi
[ ! -e "$data/_temp" ] || fail "_temp/ is still there"
installed=
job_done=yes
echo "== the main job held"
