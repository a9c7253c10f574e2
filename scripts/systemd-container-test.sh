#!/usr/bin/env bash
# The installed product under a real systemd: scripts/systemd-container-test.sh [BUILD_DIR]
#
# Boots a Debian 12 container (a tree made by mmdebstrap, booted by systemd-nspawn -b with a
# network of its own) into which the install tree of BUILD_DIR (default build/) is staged at
# /opt/tessaband, and checks on the container's default machine root:
#   1. installed at the first boot by a oneshot unit (mtessman --install as its command), the
#      service MarvuKivalo still runs once that unit has ended, every process of the product in the
#      scope unit of the service's own, tessaband-marvukivalo.scope, and answers its controls (pause,
#      continue); systemctl shows it as an administrator reads it (the scope's status, the boot
#      unit's words, the scope's journal);
#   2. uninstalled: systemd lists no unit of the product any more; then installed from a login
#      session (su -l: a logind session and its scope), the service outlives the session ended by
#      loginctl terminate-session, and answers;
#   3. at poweroff the boot unit's stop stops it: the service itself reports STOPPED, before its
#      scope is stopped;
#   4. at the next boot it starts again (in its scope) and runs once systemd says the system runs,
#      and answers; the poweroff stops it as before.
# It prints the figures of the run (each step's time) and exits 0 only when every check held; every
# wait is bounded. Exit 77: it cannot run here (not root, or no systemd-nspawn or mmdebstrap, which
# scripts/install-deps.sh installs), with a line saying why.
#
# The container's tree is made once per package list (the runtime packages of the staged programs,
# found with ldd and dpkg, and systemd's) from the host's apt sources and kept in TB_CONTAINER_CACHE
# (default /var/tmp/tessaband-container); each run boots a copy of it, removed at the end
# (TB_CONTAINER_KEEP=1 keeps it).
set -euo pipefail
# The whole script is read before it runs (a braced block), so that an edit meanwhile changes nothing.
{
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd -P)
cache=${TB_CONTAINER_CACHE:-/var/tmp/tessaband-container}
prefix=/opt/tessaband
service=MarvuKivalo
machine=tb-sysd-$$

skip() { echo "SKIPPED: $*" >&2; exit 77; }
fail() {
  echo "FAILED: $*" >&2
  [ -n "${TB_CONTAINER_KEEP:-}" ] || echo "(TB_CONTAINER_KEEP=1 keeps the container's tree for a look)" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "the container test runs as root"
for tool in systemd-nspawn mmdebstrap nsenter cmake ldd dpkg-query; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
[ -x "$build/service/mtesskrn" ] || fail "$build holds no built product (scripts/build.sh builds it)"

started_at=$(date +%s.%N)
figures=()
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
figure() { figures+=("$(printf '%-58s %8s s' "$1" "$2")"); echo "   $1: $2 s"; }

run=
stage=
nspawn_pid=
leader=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the container to power off; what has not ended in a minute is killed.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  [ -z "$stage" ] || rm -rf "$stage"
  if [ -n "$run" ] && [ -z "${TB_CONTAINER_KEEP:-}" ]; then
    rm -rf --one-file-system "$run"
  elif [ -n "$run" ]; then
    echo "the container's tree stays in $run" >&2
  fi
  exit "$rc"
}
trap cleanup EXIT
# A command that fails where no check expected it says where.
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the tree --------------------------------------------------------------------------------------

stage=$(mktemp -d /var/tmp/tb-sysd-stage.XXXXXX)
cmake --install "$build" --prefix "$stage" >/dev/null

# The packages of every shared library the staged programs load, as the host has them (dpkg knows
# a library by the path its package ships, with or without the /usr of a merged-/usr system).
runtime_packages() {
  local libs forms owners lib form
  libs=$(find "$stage" -type f -perm -u+x -exec ldd {} + 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u)
  forms=$(for lib in $libs; do
    for form in "$lib" "$(readlink -f "$lib")"; do
      echo "$form"
      case "$form" in /usr/*) echo "${form#/usr}" ;; *) echo "/usr$form" ;; esac
    done
  done | sort -u)
  # shellcheck disable=SC2086
  owners=$(dpkg-query -S $forms 2>/dev/null || true)
  for lib in $libs; do
    grep -q -e ": $lib\$" -e ": /usr$lib\$" -e ": ${lib#/usr}\$" -e ": $(readlink -f "$lib")\$" <<<"$owners" ||
      echo "   runtime library $lib belongs to no package" >&2
  done
  sed 's/: .*$//' <<<"$owners" | tr ',' '\n' | sed 's/^ *//; s/:.*$//' | sort -u
}
packages=$( (runtime_packages; printf '%s\n' systemd systemd-sysv dbus libpam-systemd procps) | sort -u | paste -sd, -)
key=$(printf '%s\n' "bookworm minbase" "$packages" | sha256sum | cut -c1-12)
base="$cache/tree-$key"
mkdir -p "$cache"
# One run at a time makes the tree; another waits for it (at most the time mmdebstrap is given).
exec {cache_lock}>"$cache/.lock"
flock -w 1900 "$cache_lock" || fail "another run has been making the tree for too long"
if [ ! -d "$base" ]; then
  echo "== making the container's tree (Debian 12 with $(tr ',' '\n' <<<"$packages" | wc -l) packages)"
  t=$(date +%s.%N)
  mirror=()
  for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -s "$sources" ] && { mirror=("$sources"); break; }
  done
  aptopts=()
  # A host whose apt takes Release files past their date (a snapshot mirror) makes the tree the same way.
  if apt-config dump 2>/dev/null | grep -qx 'Acquire::Check-Valid-Until "false";'; then
    aptopts=(--aptopt='Acquire::Check-Valid-Until "false"')
  fi
  rm -rf "$base.new"
  timeout 1800 mmdebstrap --quiet --variant=minbase --include="$packages" "${aptopts[@]}" bookworm "$base.new" \
    "${mirror[@]}" || fail "mmdebstrap could not make the tree"
  mv "$base.new" "$base"
  figure "making the tree (mmdebstrap, downloads included)" "$(since "$t")"
else
  echo "== the container's tree is made already: $base"
fi
exec {cache_lock}>&-

echo "== copying the tree and staging the product at $prefix"
t=$(date +%s.%N)
run="$cache/run-$$"
cp -a "$base" "$run"
mkdir -p "$run$prefix"
cp -a "$stage/." "$run$prefix/"
rm -rf "$stage"
stage=
# The journal is kept on disk, so that each boot's lines can be read after its poweroff.
mkdir -p "$run/var/log/journal"
# The product's logs, one file per process start.
mkdir -p "$run/var/lib/tessaband/ProgramData/MARVU_TSB"
echo '{"output_type": "file"}' >"$run/var/lib/tessaband/ProgramData/MARVU_TSB/logsetting.json"
# The first boot installs the product from a oneshot unit, as a first-boot or provisioning unit does.
cat >"$run/etc/systemd/system/tessaband-first-boot.service" <<EOF
[Unit]
Description=Installs the product at the first boot
After=multi-user.target
ConditionPathExists=!/var/lib/tessaband-first-boot.done

[Service]
Type=oneshot
ExecStart=$prefix/mtessman/mtessman --install
ExecStartPost=/usr/bin/touch /var/lib/tessaband-first-boot.done
TimeoutStartSec=300

[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$run/etc/systemd/system/multi-user.target.wants"
ln -sf ../tessaband-first-boot.service "$run/etc/systemd/system/multi-user.target.wants/"
echo "$machine" >"$run/etc/hostname"
figure "copying the tree and staging" "$(since "$t")"

# ---- the container ---------------------------------------------------------------------------------

# A command inside the running container (its namespaces, its systemd), bounded.
cin() {
  local bound=$1
  shift
  timeout "$bound" nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
boot() {
  local log=$1
  # No registration with a machined and no scope of its own: the host's init need not be systemd.
  systemd-nspawn --quiet --register=no --keep-unit --private-network -M "$machine" -D "$run" -b \
    --console=pipe </dev/null >"$log" 2>&1 &
  nspawn_pid=$!
  leader=
  for _ in $(seq 1 300); do
    leader=$(pgrep -P "$nspawn_pid" | head -1 || true)
    # Its manager takes requests once its private socket is there.
    [ -n "$leader" ] && [ -S "/proc/$leader/root/run/systemd/private" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || { cat "$log" >&2; fail "the container did not boot"; }
    sleep 0.1
  done
  [ -n "$leader" ] || fail "the container's systemd did not come up"
  local state
  state=$(cin 300 systemctl is-system-running --wait || true)
  echo "   the container's systemd: $state"
  if [ "$state" != running ]; then
    cin 30 systemctl --failed --no-pager || true
    [ "$state" = degraded ] || fail "the container's boot did not end (state '$state')"
  fi
}
poweroff() {
  cin 30 systemctl poweroff || true
  for _ in $(seq 1 3000); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$nspawn_pid" 2>/dev/null && fail "the container did not power off within 300 s"
  wait "$nspawn_pid" || fail "systemd-nspawn ended with an error"
  nspawn_pid=
}

# One property of a unit in the container.
prop() { cin 30 systemctl show -p "$2" --value "$1"; }
ctl() { cin 120 "$prefix/bin/platformctl" "$@"; }
state() { ctl service query "$service" 2>/dev/null || echo "none"; }
# "PID cgroup exe" of every process of the product in the container.
product_processes() {
  cin 30 sh -c 'for p in /proc/[0-9]*; do
      e=$(readlink "$p/exe" 2>/dev/null) || continue
      case "$e" in "$1"/*) ;; *) continue ;; esac
      c=$(sed -n "s/^0:://p" "$p/cgroup")
      echo "${p#/proc/} $c $e"
    done' sh "$prefix"
}
# The service runs, every process of the product lives in a scope of the service's own (none in
# the starter's cgroup), and the service answers its controls.
check_service() {
  local what=$1 procs scope
  [ "$(state)" = RUNNING ] || fail "$what: the service is $(state)"
  procs=$(product_processes)
  echo "$procs" | sed 's/^/   /'
  echo "$procs" | grep -q " $prefix/service/mtesskrn$" || fail "$what: no mtesskrn runs"
  scope=$(echo "$procs" | awk -v exe="$prefix/service/mtesskrn" '$3 == exe { print $2 }' | head -1)
  [ "$scope" = /system.slice/tessaband-marvukivalo.scope ] ||
    fail "$what: the service runs in $scope, not in its scope tessaband-marvukivalo.scope"
  if echo "$procs" | awk -v s="$scope" '$2 != s' | grep -q .; then
    fail "$what: a process of the product is outside the service's scope $scope"
  fi
  cin 30 systemctl is-active --quiet "${scope##*/}" || fail "$what: $scope is not active"
  [ "$(ctl service pause "$service")" = PAUSED ] || fail "$what: the service did not pause"
  [ "$(ctl service continue "$service")" = RUNNING ] || fail "$what: the service did not continue"
  echo "   $what: RUNNING in ${scope##*/}, answers pause and continue"
}
# After a poweroff: the service reported STOPPED itself, at the boot unit's stop, which systemd ran
# before it stopped anything of the service's scope.
check_stopped() {
  local what=$1 status history journal
  status=$(cat "$run/var/lib/tessaband/scm/marvukivalo/status")
  history=$(uniq "$run/var/lib/tessaband/scm/marvukivalo/history" | tail -2 | paste -sd' ')
  # Fields: type state controls exit specific checkpoint wait pid start dispatcher sequence.
  read -r _ st _ _ _ _ _ _ _ disp _ <<<"$status"
  [ "$st" = 1 ] && [ "$disp" = 1 ] && [ "$history" = "STOP_PENDING STOPPED" ] ||
    fail "$what: the service did not stop by itself (status '$status', last states '$history')"
  journal=$(journalctl -D "$run/var/log/journal" -b -0 -o short-monotonic --no-pager 2>/dev/null || true)
  echo "$journal" | grep -q "platformctl\[[0-9]*\]: stopped $service" ||
    fail "$what: the boot unit's stop did not stop $service"
  # From the boot unit's stop on, systemd stops no scope of the service before that stop has ended
  # (the scope ends by itself once the service and its programs have ended).
  local from stopped scope_stop
  from=$(echo "$journal" | grep -n "Stopping tessaband-services.service" | head -1 | cut -d: -f1 || true)
  [ -n "$from" ] || fail "$what: the boot unit was not stopped"
  journal=$(echo "$journal" | tail -n +"$from")
  stopped=$(echo "$journal" | grep -n "Stopped tessaband-services.service" | head -1 | cut -d: -f1 || true)
  scope_stop=$(echo "$journal" | grep -n "Stopping tessaband-marvukivalo" | head -1 | cut -d: -f1 || true)
  [ -n "$stopped" ] || fail "$what: the boot unit's stop did not end"
  [ -z "$scope_stop" ] || [ "$scope_stop" -gt "$stopped" ] ||
    fail "$what: systemd stopped the service's scope before the boot unit's stop had ended"
  echo "$journal" | grep -E "tessaband-services|tessaband-marvukivalo|platformctl\[" | sed 's/^/   /'
  echo "   $what: the service reported STOPPED at the boot unit's stop"
}

# What an administrator reads: `systemctl status` of the service's scope names the service and
# shows its programs; that of the boot unit gives words that hold while the service runs.
check_systemctl() {
  local what=$1 status
  status=$(cin 30 systemctl status --no-pager --lines=0 tessaband-marvukivalo.scope || true)
  echo "$status" | sed 's/^/   /'
  grep -q "tessaband-marvukivalo.scope - Tessaband service MarvuKivalo" <<<"$status" ||
    fail "$what: systemctl status tessaband-marvukivalo.scope does not name the service"
  grep -q "Active: active (running)" <<<"$status" || fail "$what: the scope is not shown running"
  grep -q "$prefix/service/mtesskrn" <<<"$status" || fail "$what: the scope's status shows no mtesskrn"
  status=$(cin 30 systemctl status --no-pager --lines=20 tessaband-services.service || true)
  echo "$status" | sed 's/^/   /'
  grep -q "Active: active (exited)" <<<"$status" || fail "$what: the boot unit is not active"
  grep -q "no service is started" <<<"$status" && fail "$what: the boot unit says no service is started"
  # Each line the boot unit's commands wrote is one that holds now.
  if grep -q "platformctl\[[0-9]*\]: started " <<<"$status"; then
    grep -q "platformctl\[[0-9]*\]: started $service (RUNNING)" <<<"$status" ||
      fail "$what: the boot unit's start did not end with $service running"
  fi
  echo "   $what: systemctl names the service's scope and the boot unit's words hold"
}

echo "== first boot: the product is installed by the oneshot unit tessaband-first-boot.service"
t=$(date +%s.%N)
boot "$run/console-1.log"
figure "first boot until the system runs (the install included)" "$(since "$t")"
result="$(prop tessaband-first-boot.service ActiveState) $(prop tessaband-first-boot.service Result)"
result+=" $(prop tessaband-first-boot.service ExecMainStatus)"
[ "$result" = "inactive success 0" ] || fail "the first-boot unit: $result"
cin 30 systemctl is-active --quiet tessaband-services.service || fail "the boot unit is not active"
check_service "after the first-boot unit ended"
check_systemctl "after the first-boot unit ended"
install_us="$(prop tessaband-first-boot.service ExecMainStartTimestampMonotonic)"
install_us+=" $(prop tessaband-first-boot.service ExecMainExitTimestampMonotonic)"
figure "mtessman --install in the first-boot unit" "$(awk '{ printf "%.1f", ($2 - $1) / 1e6 }' <<<"$install_us")"

echo "== the product is installed again from a login session, which then ends"
cin 300 "$prefix/mtessman/mtessman" --uninstall || fail "mtessman --uninstall"
[ "$(state)" = none ] || fail "the service is still there after the uninstall"
# systemd lists nothing of the product: neither the boot unit (stopped and forgotten, not
# "not-found active") nor the service's scope.
units=$(cin 30 systemctl list-units --all --plain --no-legend 'tessaband-services.service' 'tessaband-marvukivalo*' || true)
echo "   after the uninstall, systemctl list-units --all: ${units:-(none)}"
[ -z "$units" ] || fail "after the uninstall systemd still lists: $units"
t=$(date +%s.%N)
cin 30 systemd-run --quiet --unit=tessaband-admin-login -- su -l root -c \
  "$prefix/mtessman/mtessman --install; echo \$? >/run/tessaband-login-install.rc; exec sleep 600" ||
  fail "the login could not be started"
for _ in $(seq 1 3000); do
  [ -s "/proc/$leader/root/run/tessaband-login-install.rc" ] && break
  sleep 0.1
done
rc=$(cat "/proc/$leader/root/run/tessaband-login-install.rc" 2>/dev/null || echo none)
[ "$rc" = 0 ] || fail "mtessman --install in the login session ended with $rc"
figure "mtessman --install in a login session" "$(since "$t")"
session=$(cin 30 loginctl list-sessions --no-legend | awk '$3 == "root" { print $1 }' | head -1)
[ -n "$session" ] || fail "no login session of root"
session_scope=$(cin 30 loginctl show-session "$session" -p Scope --value)
echo "   the login: session $session in $session_scope"
t=$(date +%s.%N)
cin 60 loginctl terminate-session "$session" || fail "the session could not be ended"
# The session's scope, and with it everything that ran in it, is gone within two minutes.
deadline=$((SECONDS + 120))
while :; do
  case "$(prop "$session_scope" ActiveState)" in active | deactivating) ;; *) break ;; esac
  [ "$SECONDS" -lt "$deadline" ] || fail "the session's scope $session_scope did not end"
  sleep 0.2
done
cin 30 systemctl is-active --quiet tessaband-admin-login.service && fail "the login's su is still running"
figure "ending the login session" "$(since "$t")"
check_service "after the login session ended"
check_systemctl "after the login session ended"

echo "== poweroff"
t=$(date +%s.%N)
poweroff
figure "first poweroff (the service's stop included)" "$(since "$t")"
check_stopped "first poweroff"

echo "== second boot: the boot unit starts the service"
t=$(date +%s.%N)
boot "$run/console-2.log"
# The boot unit's start ends once the service runs: when systemd says the system runs, so does it.
[ "$(state)" = RUNNING ] || fail "the system runs, the service is $(state)"
figure "second boot until the service runs" "$(since "$t")"
check_service "after the second boot"
check_systemctl "after the second boot"
cin 30 systemctl list-units --no-pager --all 'tessaband-*' | sed 's/^/   /'
# The scope's journal has every start of the service under the one name.
starts=$(cin 30 journalctl --no-pager -u tessaband-marvukivalo.scope | grep -c "Started tessaband-marvukivalo.scope" || true)
echo "   journalctl -u tessaband-marvukivalo.scope: $starts starts of the service"
[ "$starts" -ge 1 ] || fail "the scope's journal holds no start of the service"
t=$(date +%s.%N)
poweroff
figure "second poweroff (the service's stop included)" "$(since "$t")"
check_stopped "second poweroff"

figure "the whole run" "$(since "$started_at")"
echo "== figures (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '   %s\n' "${figures[@]}"
echo "== the product held under systemd"
exit 0
}
