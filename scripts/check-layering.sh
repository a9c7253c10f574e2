#!/usr/bin/env bash
# Checks the include layering of the tree:
#   - only platform/ includes Linux system headers (tests, tools, benchmarks and fuzz targets aside;
#     the test support library is no test folder and keeps to the rule);
#   - each folder includes project headers only from the folders it may build on (scripts/layers.txt).
# Usage: scripts/check-layering.sh [TOP]   (default: the checkout this script belongs to)
# Exits 1 and names every offending line when the rules are broken.
set -uo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers="$top/scripts/layers.txt"
cd "$top" || exit 2

# Every source file the project tracks (or, outside a checkout, finds).
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  list=$(git -C "$top" ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
else
  list=$(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sed 's|^\./||')
fi
count=$(printf '%s\n' "$list" | grep -c .)

# One awk pass over all files: the layer of a file is the longest folder of layers.txt that holds it.
printf '%s\n' "$list" | awk -v layers="$layers" -v count="$count" '
  BEGIN {
    # Headers that belong to the operating system rather than to the C or C++ library.
    linux = "^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|fcntl|pthread|signal|spawn|pwd|grp|dirent|poll|termios|syslog|dlfcn|sched|semaphore|mqueue|aio|utmp|utmpx|shadow|netdb|ifaddrs|linux/[A-Za-z0-9_/]+|sys/[A-Za-z0-9_/]+|arpa/[A-Za-z0-9_/]+|netinet/[A-Za-z0-9_/]+|net/[A-Za-z0-9_/]+)\\.h>"
    n = 0
    while ((getline line < layers) > 0) {
      if (line ~ /^[[:space:]]*(#|$)/) continue
      k = split(line, w, /[[:space:]]+/)
      folder = w[1]; folders[++n] = folder
      allowed[folder] = " " folder " "
      for (i = 2; i <= k; i++) if (w[i] != "") allowed[folder] = allowed[folder] w[i] " "
    }
    problems = 0
  }
  function layer_of(path,    i, best) {
    best = ""
    for (i = 1; i <= n; i++)
      if (index(path, folders[i] "/") == 1 && length(folders[i]) > length(best)) best = folders[i]
    return best
  }
  {
    file = $0
    if (file == "") next
    layer = layer_of(file)
    if (layer == "") { print file ": in no layer of scripts/layers.txt"; problems++; next }
    test_file = ("/" file) ~ /\/(tests|tools|bench|fuzz)\//
    ok = allowed[layer] (test_file ? " testsupport " : "")
    lineno = 0
    while ((getline text < file) > 0) {
      lineno++
      if (text !~ /^[[:space:]]*#[[:space:]]*include/) continue
      if (layer != "platform" && !test_file && text ~ linux) {
        sub(/[[:space:]]+$/, "", text)
        print file ":" lineno ":" text ": Linux system header outside platform/"; problems++
        continue
      }
      if (match(text, /"[^"]+"/)) {
        included = substr(text, RSTART + 1, RLENGTH - 2)
        target = layer_of(included)
        if (target != "" && index(ok, " " target " ") == 0) {
          print file ":" lineno ": includes " included " (" target " is not below " layer ")"; problems++
        }
      }
    }
    close(file)
  }
  END {
    if (problems > 0) { print "layering: " problems " problem(s)"; exit 1 }
    print "layering: " count " files checked, no problem"
  }'
