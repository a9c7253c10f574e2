#!/usr/bin/env bash
# Removes the local test accounts that the tests make (testsupport/test_accounts.txt): each
# account with its home folder and its own group, then the test groups of the list.
#
#   scripts/remove-test-accounts.sh [-n]
#
# -n only lists what would be removed. Never touches a group that grants rights (sudo, adm,
# wheel, root). With TB_TEST_ACCOUNT_PREFIX set, the names carry that prefix (as the fixture
# made them). Run as root; the next test run makes the accounts again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
list="$top/testsupport/test_accounts.txt"
prefix=${TB_TEST_ACCOUNT_PREFIX:-}
dry=
if [ "${1:-}" = -n ]; then dry=1; elif [ $# -gt 0 ]; then echo "usage: $0 [-n]" >&2; exit 2; fi
if [ -z "$dry" ] && [ "$(id -u)" -ne 0 ]; then
  echo "remove-test-accounts: run as root" >&2
  exit 2
fi

run() {
  echo "$*"
  [ -n "$dry" ] || "$@"
}

groups=()
while read -r line; do
  line=${line%%#*}
  read -r -a words <<<"$line" || true
  [ ${#words[@]} -gt 0 ] || continue
  user="$prefix${words[0]}"
  for g in "${words[@]:1}"; do groups+=("$prefix$g"); done
  if getent passwd "$user" >/dev/null; then
    # userdel --remove fails after removing the account when the home folder or mail spool is
    # missing; only an account that is still there is tried again without its files.
    if ! run userdel --remove "$user" 2>/dev/null && getent passwd "$user" >/dev/null; then
      run userdel "$user"
    fi
  fi
done <"$list"

for g in "${groups[@]}"; do
  case "$g" in sudo|adm|wheel|root) continue ;; esac
  if getent group "$g" >/dev/null; then run groupdel "$g"; fi
done
