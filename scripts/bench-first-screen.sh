#!/usr/bin/env bash
# mtessman's first screen against a minimal wx dialog program (program_first_screen_peer) on the same
# display, and the download screen's refresh of one progress answer against a bare update of the
# same four controls. Not a test: it prints the figures.
#   bash scripts/bench-first-screen.sh BUILD_TREE [ROUNDS]   (as root; default 7 rounds)
#
# The first screen: the build tree is staged (cmake --install) and installed on a machine root of
# the bench's own (mtessman --install: the service runs), then each round starts, on one Xvfb
# server, mtessman as a person starts it (plain root, English, no switch) and the peer, one after
# the other in a changing order. program_first_screen_probe starts each one and takes the time from
# its start to its first screen drawn (a titled window of the process mapped and painted, seen
# through the X server's damage reports), its resident memory and its CPU time then. mtessman's time includes the
# 200 ms by which a screen change is held back. A first round of each side is not counted.
# The refresh: screens_download_refresh_bench, both sides in the same rounds.
#
# Lines: the figures' medians; the line before the last, the refresh ratio (goal 2); the last line,
# the first-screen time ratio (goal 1.4).
set -euo pipefail
build=$(cd "${1:?usage: bench-first-screen.sh BUILD_TREE [ROUNDS]}" && pwd -P)
rounds=${2:-7}
[ "$(id -u)" -eq 0 ] || { echo "bench-first-screen: run it as root (mtessman installs a service)" >&2; exit 2; }
probe="$build/installer/helmswardn/program/program_first_screen_probe"
peer="$build/installer/helmswardn/program/program_first_screen_peer"
refresh="$build/installer/helmswardn/screens/screens_download_refresh_bench"
for tool in "$probe" "$peer" "$refresh"; do
  [ -x "$tool" ] || { echo "bench-first-screen: $tool is missing (build it first)" >&2; exit 2; }
done
unset SUDO_USER SUDO_UID SUDO_GID PKEXEC_UID
work=$(mktemp -d /tmp/tb-firstscreen.XXXXXX)
prefix="$work/stage"
export TESSABAND_ROOT="$work/machine"
man="$prefix/mtessman/mtessman"
ctl="$prefix/bin/platformctl"
xvfb_pid=
installed=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$installed" ]; then
    timeout 120 "$man" --uninstall >/dev/null 2>&1 || true
    "$ctl" service delete MarvuKivalo >/dev/null 2>&1 || true
    local p exe
    for p in /proc/[0-9]*; do
      exe=$(readlink "$p/exe" 2>/dev/null) || continue
      case "$exe" in "$prefix"/*) kill -KILL "${p#/proc/}" 2>/dev/null || true ;; esac
    done
  fi
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
field() { tr ' ' '\n' | sed -n "s/^$1=\([0-9.]*\)$/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -p "$TESSABAND_ROOT"
"$ctl" session logon root >/dev/null
installed=yes
timeout 300 "$man" --install >/dev/null 2>&1 || { echo "bench-first-screen: mtessman --install failed" >&2; exit 1; }

exec 3< <(Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 1280x1024x24 2>/dev/null & echo "pid $!")
read -r -t 30 line <&3 || { echo "bench-first-screen: Xvfb did not start" >&2; exit 1; }
xvfb_pid=${line#pid }
read -r -t 30 number <&3 || { echo "bench-first-screen: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$number"
export LANG=en_US.UTF-8
unset LC_ALL LC_MESSAGES LANGUAGE

# One start of a side; its probe line goes to the side's file (the warm-up round to /dev/null).
start() {
  local side=$1 out=$2
  local program=$peer
  [ "$side" = mtessman ] && program=$man
  timeout 90 "$probe" 30000 "$program" >>"$out" || { echo "bench-first-screen: $side: no first screen" >&2; exit 1; }
  # The ended mtessman's check has reached the service before the next start.
  sleep 0.5
}
start mtessman /dev/null
start peer /dev/null
for round in $(seq 1 "$rounds"); do
  if (( round % 2 )); then order="mtessman peer"; else order="peer mtessman"; fi
  for side in $order; do
    start "$side" "$work/$side"
  done
  if (( round % 2 )); then order="screen plain"; else order="plain screen"; fi
  for side in $order; do
    timeout 120 "$refresh" "$side" 200 >>"$work/refresh-$side" || { echo "bench-first-screen: refresh $side failed" >&2; exit 1; }
  done
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds"
m=$(field first_ms <"$work/mtessman" | median)
p=$(field first_ms <"$work/peer" | median)
mc=$(field cpu_ms <"$work/mtessman" | median)
pc=$(field cpu_ms <"$work/peer" | median)
mr=$(field rss_kib <"$work/mtessman" | median)
pr=$(field rss_kib <"$work/peer" | median)
rs=$(field refresh_us <"$work/refresh-screen" | median)
rp=$(field refresh_us <"$work/refresh-plain" | median)
printf 'first screen  mtessman %8s ms  peer %8s ms\n' "$m" "$p"
# What mtessman spends beside the 200 ms screen-change delay, and the CPU time both have used by then.
without=$(awk -v m="$m" 'BEGIN { printf "%.1f", m - 200 }')
printf 'less delay    mtessman %8s ms  peer %8s ms  ratio %s\n' "$without" "$p" "$(ratio "$without" "$p")"
printf 'CPU time      mtessman %8s ms  peer %8s ms  ratio %s\n' "$mc" "$pc" "$(ratio "$mc" "$pc")"
printf 'resident      mtessman %8s KiB peer %8s KiB  ratio %s\n' "$mr" "$pr" "$(ratio "$mr" "$pr")"
printf 'refresh       screen   %8s us  plain %7s us\n' "$rs" "$rp"
echo "refresh ratio $(ratio "$rs" "$rp") (goal 2)"
echo "ratio $(ratio "$m" "$p") (goal 1.4)"
