#!/usr/bin/env bash
# A 100 MiB download end to end, through the real service, the download-module stand-in and
# mtessman's download screen: in 1,600 progress answers (64 KiB chunks, the stand-in's default)
# against the same download in 100 (1 MiB chunks), once with the package there at once (the
# stand-in writes it as fast as it can) and once at about 20 MB/s (a pause after each chunk: 3 ms
# after 64 KiB, 48 ms after 1 MiB). Not a test: it prints the figures.
#   bash scripts/bench-download-progress.sh BUILD_TREE [ROUNDS]   (as root; default 5 rounds)
#
# The build tree is staged (cmake --install, and its component "demo": the stand-in, make-catalogue
# and flow-driver) and installed on a machine root of the bench's own (mtessman --install: the
# service runs). Each round runs both sides, one after the other in a changing order, on one Xvfb
# server: make-catalogue offers a newer product whose installer package is 100 MiB and sets the
# chunks; mtessman starts as a person starts it (plain root, English); flow-driver takes the offer
# on the updatable list with Return; program_download_probe follows the download screen from its
# mapping to its end (the package downloaded and extracted, its setup program handed on) and counts
# the pictures the screen shows meanwhile. A first round of each side is not counted.
#
# Lines: the medians of each side (the download screen's time, the pictures it showed per second
# and the longest time without a new one, which takes in the extraction after the last progress)
# and the time ratio of 1,600 answers to 100 at each speed; the last line, the worse of the two
# (goal 1.2).
set -euo pipefail
build=$(cd "${1:?usage: bench-download-progress.sh BUILD_TREE [ROUNDS]}" && pwd -P)
rounds=${2:-5}
[ "$(id -u)" -eq 0 ] || { echo "bench-download-progress: run it as root (mtessman installs a service)" >&2; exit 2; }
probe="$build/installer/helmswardn/program/program_download_probe"
[ -x "$probe" ] || { echo "bench-download-progress: $probe is missing (build it first)" >&2; exit 2; }
unset SUDO_USER SUDO_UID SUDO_GID PKEXEC_UID
work=$(mktemp -d /tmp/tb-download.XXXXXX)
prefix="$work/stage"
export TESSABAND_ROOT="$work/machine"
man="$prefix/mtessman/mtessman"
ctl="$prefix/bin/platformctl"
catalogue="$prefix/bin/make-catalogue"
driver="$prefix/bin/flow-driver"
reports="$work/reports"
xvfb_pid=
installed=
man_pid=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -z "$man_pid" ] || kill "$man_pid" 2>/dev/null || true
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
fail() { echo "bench-download-progress: $*" >&2; exit 1; }

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
field() { tr ' ' '\n' | sed -n "s/^$1=\([0-9.]*\)$/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
alive() { local st; st=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null); [ -n "$st" ] && [ "$st" != Z ]; }

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component demo >/dev/null
for program in "$man" "$ctl" "$catalogue" "$driver" "$prefix/modules/mtessaxb/mtessaxb"; do
  [ -x "$program" ] || fail "$program was not staged"
done
mkdir -p "$TESSABAND_ROOT"
"$ctl" session logon root >/dev/null
installed=yes
timeout 300 "$man" --install >/dev/null 2>&1 || fail "mtessman --install failed"

exec 3< <(Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 1280x1024x24 2>/dev/null & echo "pid $!")
read -r -t 30 line <&3 || fail "Xvfb did not start"
xvfb_pid=${line#pid }
read -r -t 30 number <&3 || fail "Xvfb gave no display"
export DISPLAY=":$number"
export LANG=en_US.UTF-8
unset LC_ALL LC_MESSAGES LANGUAGE
cat >"$work/road.json" <<'EOF'
{"steps": [{"window": "Updates available", "shot": "updatable-list", "keys": ["Return"],
            "timeout_ms": 120000, "settle_ms": 300}]}
EOF

# One download of a side (answers, speed); the probe's line goes to the side's file (the warm-up
# round's to /dev/null).
download() {
  local side=$1 speed=$2 out=$3 chunk=65536 delay=0
  [ "$side" = 100 ] && chunk=1048576
  if [ "$speed" = paced ]; then delay=3; [ "$side" = 100 ] && delay=48; fi
  rm -rf "$reports"
  "$catalogue" --version 9.0.0.0 --report-dir "$reports" --chunk-bytes "$chunk" --chunk-delay-ms "$delay" \
    --package-mib 100 >/dev/null || fail "make-catalogue failed"
  exec 4< <(timeout 300 "$probe" 240000 Downloading)
  read -r -t 30 line <&4 && [ "$line" = watching ] || fail "the probe does not watch"
  "$man" >/dev/null 2>&1 &
  man_pid=$!
  timeout 200 "$driver" --road "$work/road.json" --out "$work/shots" >/dev/null ||
    fail "$side answers: no updatable list"
  read -r -t 280 line <&4 || fail "$side answers: the download screen did not end"
  exec 4<&-
  echo "$line" >>"$out"
  # mtessman ends after its screen; then its setup program runs and writes its report.
  local i
  for i in $(seq 1 600); do alive "$man_pid" || break; sleep 0.1; done
  alive "$man_pid" && fail "$side answers: mtessman did not end"
  wait "$man_pid" || true
  man_pid=
  for i in $(seq 1 600); do ls "$reports"/setup-*.report >/dev/null 2>&1 && break; sleep 0.1; done
  ls "$reports"/setup-*.report >/dev/null 2>&1 || fail "$side answers: the setup program did not run"
}
download 1600 instant /dev/null
download 100 instant /dev/null
for round in $(seq 1 "$rounds"); do
  for speed in instant paced; do
    if (( round % 2 )); then order="1600 100"; else order="100 1600"; fi
    for side in $order; do
      download "$side" "$speed" "$work/$speed-$side"
    done
  done
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  rounds: $rounds"
worst=0
for speed in instant paced; do
  for side in 1600 100; do
    printf '%-7s %5s progress answers  download screen %7s ms  shown %5s/s  longest without a new picture %5s ms\n' \
      "$speed" "$side" "$(field download_ms <"$work/$speed-$side" | median)" \
      "$(field shown_per_s <"$work/$speed-$side" | median)" "$(field longest_gap_ms <"$work/$speed-$side" | median)"
  done
  r=$(ratio "$(field download_ms <"$work/$speed-1600" | median)" "$(field download_ms <"$work/$speed-100" | median)")
  echo "$speed ratio $r"
  worst=$(awk -v w="$worst" -v r="$r" 'BEGIN { print (r > w ? r : w) }')
done
echo "ratio $worst (goal 1.2)"
