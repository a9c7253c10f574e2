#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted as .clang-format says.
# Usage: scripts/check-format.sh [--fix]   (--fix rewrites the files in place)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 2
format=${TB_CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "format: $format is not installed"; exit 2; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c' | grep -v '/fuzz/corpus/')
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
if ! "$format" --dry-run --Werror "${files[@]}" 2>/tmp/check-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/check-format.$$ | cut -d: -f1 | sort -u | sed 's/^/format: /'
  rm -f /tmp/check-format.$$
  echo "format: files differ from .clang-format (run scripts/check-format.sh --fix)"
  exit 1
fi
rm -f /tmp/check-format.$$
echo "format: ${#files[@]} files checked, all formatted"
