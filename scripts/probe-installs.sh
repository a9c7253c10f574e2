#!/bin/bash
# Installs on a loaded machine: INSTALLS runs of `mtessman --install` (each followed by its
# `--uninstall`), AT_ONCE at a time, each on a fresh machine root of its own with a copy of the
# staged install tree, while one busy process per CPU keeps every CPU loaded. Not a test: it prints
# one line per install (its exit code, its time, the first line of its stderr when it failed) and
# in the end how many failed, with the load; it exits 1 when any install or uninstall failed.
#   bash scripts/probe-installs.sh [BUILD_TREE] [INSTALLS] [AT_ONCE]
# Needs root and a configured build tree (default ./build); STAGED=DIR installs another staged
# tree (another build's <build>/staged/product, say the tree before a change) in its place, and
# BUSY_PER_CPU=N runs N busy processes per CPU.
set -euo pipefail
build=${1:-build}
installs=${2:-30}
at_once=${3:-6}
if [ "$(id -u)" != 0 ]; then
  echo "needs root" >&2
  exit 1
fi
build=$(cd "$build" && pwd -P)
if [ -z "${STAGED:-}" ]; then
  ninja -C "$build" -j "${TB_JOBS:-4}" >/dev/null
  (cd "$build" && ctest -R '^StagedTree.Install$' >/dev/null)
fi
staged=$(cd "${STAGED:-$build/staged/product}" && pwd -P)
[ -x "$staged/mtessman/mtessman" ] || {
  echo "no staged tree in $staged" >&2
  exit 1
}

work=$(mktemp -d /tmp/tb-installs.XXXXXX)
chmod 0755 "$work"
burners=()
runs=()
cleanup() {
  trap - EXIT INT TERM
  local pid root p
  for pid in "${burners[@]}" "${runs[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Whatever still runs on one of the probe's machine roots ends, and the roots go.
  for p in /proc/[0-9]*; do
    tr '\0' '\n' <"$p/environ" | grep -q "^TESSABAND_ROOT=$work/" && kill -KILL "${p#/proc/}"
  done 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One install and its uninstall on machine root $work/N; its line goes to $work/N.result.
one_install() {
  local n=$1
  local root=$work/$n
  mkdir -m 0755 "$root"
  cp -a "$staged" "$root/product"
  mkdir -p "$root/ProgramData/MARVU_TSB"
  echo '{"output_type": "file"}' >"$root/ProgramData/MARVU_TSB/logsetting.json"
  export TESSABAND_ROOT=$root
  timeout 60 "$root/product/bin/platformctl" session logon root >/dev/null 2>&1 || true
  local begin end rc=0 urc=0
  begin=$(date +%s%N)
  timeout 300 "$root/product/mtessman/mtessman" --install >"$root/install.out" 2>"$root/install.err" || rc=$?
  end=$(date +%s%N)
  timeout 300 "$root/product/mtessman/mtessman" --uninstall >/dev/null 2>"$root/uninstall.err" || urc=$?
  timeout 60 "$root/product/bin/platformctl" service delete MarvuKivalo >/dev/null 2>&1 || true
  local why
  why=$(head -n 1 "$root/install.err")
  printf 'install %2d: exit %d in %5d ms, uninstall exit %d%s\n' "$n" "$rc" $(((end - begin) / 1000000)) "$urc" \
    "${why:+: $why}" >"$root.result"
  [ "$rc" = 0 ] && [ "$urc" = 0 ]
}

# One busy process per CPU (BUSY_PER_CPU each), for as long as the probe runs.
for _ in $(seq $(($(nproc) * ${BUSY_PER_CPU:-1}))); do
  (while :; do :; done) &
  burners+=("$!")
done
sleep 2
echo "== $installs installs, $at_once at once, $(($(nproc) * ${BUSY_PER_CPU:-1})) busy processes beside them; load $(cut -d' ' -f1-4 /proc/loadavg)"
next=1
while [ "$next" -le "$installs" ] || [ "${#runs[@]}" -gt 0 ]; do
  while [ "$next" -le "$installs" ] && [ "${#runs[@]}" -lt "$at_once" ]; do
    one_install "$next" &
    runs+=("$!")
    next=$((next + 1))
  done
  wait -n "${runs[@]}" || true
  still=()
  for pid in "${runs[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
  runs=("${still[@]+"${still[@]}"}")
done
sort -k2 -n "$work"/*.result
failed=$({ grep -vc 'exit 0 in .* uninstall exit 0' "$work"/*.result || true; } | awk -F: '{n += $NF} END {print n}')
echo "== load at the end $(cut -d' ' -f1-4 /proc/loadavg) (averages, runnable/all); $failed of $installs installs failed"
[ "$failed" = 0 ]
