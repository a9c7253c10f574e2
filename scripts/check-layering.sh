#!/usr/bin/env bash
# Checks the include layering of the tree:
#   - only platform/ includes Linux system headers (tests, tools, benchmarks and fuzz targets aside;
#     the test support library is none of them);
#   - each folder includes project headers only from the folders it may build on (scripts/layers.txt).
# Usage: scripts/check-layering.sh [TOP]   (default: the checkout this script belongs to)
# Exits 1 and names every offending line when the rules are broken.
set -uo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers="$top/scripts/layers.txt"
cd "$top" || exit 2

# Headers that belong to the operating system rather than to the C or C++ library.
linux_headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|fcntl|pthread|signal|spawn|pwd|grp|dirent|poll|termios|syslog|dlfcn|sched|semaphore|mqueue|aio|utmp|utmpx|shadow|netdb|ifaddrs|linux/[A-Za-z0-9_/]+|sys/[A-Za-z0-9_/]+|arpa/[A-Za-z0-9_/]+|netinet/[A-Za-z0-9_/]+|net/[A-Za-z0-9_/]+)\.h>'

# Every source file the project tracks (or, outside a checkout, finds).
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t files < <(git -C "$top" ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sed 's|^\./||')
fi

is_test_path() {
  case "/$1" in
    */tests/*|*/tools/*|*/bench/*|*/fuzz/*) return 0 ;;
  esac
  return 1
}

# The layer of a file: the longest folder prefix listed in layers.txt.
declare -A allowed=()
folders=()
while read -r folder rest; do
  case "$folder" in ''|'#'*) continue ;; esac
  allowed[$folder]="$rest"
  folders+=("$folder")
done <"$layers"

layer_of() {
  local path=$1 best=""
  for f in "${folders[@]}"; do
    case "$path" in
      "$f"/*) [ ${#f} -gt ${#best} ] && best=$f ;;
    esac
  done
  printf '%s' "$best"
}

problems=0
report() { printf '%s\n' "$*"; problems=$((problems + 1)); }

for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  layer=$(layer_of "$file")
  if [ -z "$layer" ]; then
    report "$file: in no layer of scripts/layers.txt"
    continue
  fi
  test_file=0
  is_test_path "$file" && test_file=1

  if [ "$layer" != platform ] && [ $test_file -eq 0 ]; then
    while IFS= read -r hit; do
      report "$file:$hit: Linux system header outside platform/"
    done < <(grep -nE "$linux_headers" "$file" | cut -d: -f1,2)
  fi

  # Project includes: "folder/..." resolved against the layer's allow-list. Tests may also use the
  # test support library and anything of their own component.
  ok=" $layer ${allowed[$layer]} "
  [ $test_file -eq 1 ] && ok="$ok testsupport "
  while IFS=: read -r lineno included; do
    target=$(layer_of "$included")
    [ -z "$target" ] && continue   # a header beside the file, or a third-party header
    case "$ok" in
      *" $target "*) ;;
      *) report "$file:$lineno: includes $included ($target is not below $layer)" ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
done

if [ $problems -gt 0 ]; then
  echo "layering: $problems problem(s)"
  exit 1
fi
echo "layering: ${#files[@]} files checked, no problem"
