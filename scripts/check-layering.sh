#!/usr/bin/env bash
# Checks the include layering of the tree:
#   - only platform/ includes Linux and POSIX system headers (tests, tools, benchmarks and fuzz
#     targets aside; the test support library is no test folder and keeps to the rule);
#   - each folder includes project headers only from the folders it may build on (scripts/layers.txt),
#     whatever the form of the include: from the top ("service/Plugin.h"), relative to the including
#     file ("../service/Plugin.h", "Plugin.h") or in angle brackets (<service/Plugin.h>);
#   - each line of scripts/layers.txt grants no folder that none of the line's files includes;
#   - third-party headers only where scripts/third-party.txt lists their root; any other header in
#     angle brackets that is not of the C or C++ library is a problem;
#   - production code never includes a test header (tests/, tools/, bench/, fuzz/ or testsupport/).
# Usage: scripts/check-layering.sh [TOP]   (default: the checkout this script belongs to)
# Exits 1 and names every offending line when the rules are broken.
set -uo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers="$top/scripts/layers.txt"
third_party="$top/scripts/third-party.txt"
cd "$top" || exit 2

# Every source file the project tracks (or, outside a checkout, finds).
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  list=$(git -C "$top" ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
else
  list=$(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sed 's|^\./||')
fi
count=$(printf '%s\n' "$list" | grep -c .)

# One awk pass over all files: the layer of a file is the longest folder of layers.txt that holds it.
printf '%s\n' "$list" | awk -v layers="$layers" -v third_party="$third_party" -v count="$count" '
  BEGIN {
    # Headers that belong to the operating system (Linux and POSIX) rather than to the C or C++ library.
    os = "^(unistd|fcntl|pthread|signal|spawn|pwd|grp|dirent|poll|termios|syslog|dlfcn|sched|semaphore|mqueue|aio|utmp|utmpx|shadow|netdb|ifaddrs|syscall|ftw|fnmatch|libgen|glob|wordexp|regex|iconv|langinfo|nl_types|utime|strings|search|ulimit|elf|link|execinfo|err|error|getopt|mntent|paths|sysexits|crypt|monetary|tar|cpio|fmtmsg|ndbm|malloc|features|endian|byteswap|alloca|ucontext|libintl|resolv|lastlog|pty|ttyent|gnu/[A-Za-z0-9_/]+|asm/[A-Za-z0-9_/]+|linux/[A-Za-z0-9_/]+|sys/[A-Za-z0-9_/]+|arpa/[A-Za-z0-9_/]+|netinet/[A-Za-z0-9_/]+|net/[A-Za-z0-9_/]+|bits/[A-Za-z0-9_/]+)\\.h$"
    # The C library headers of the C standard (the C++ library has no extension).
    clib = "^(assert|complex|ctype|errno|fenv|float|inttypes|iso646|limits|locale|math|setjmp|stdalign|stdarg|stdatomic|stdbool|stddef|stdint|stdio|stdlib|stdnoreturn|string|tgmath|threads|time|uchar|wchar|wctype)\\.h$"
    n = 0
    while ((getline line < layers) > 0) {
      if (line ~ /^[[:space:]]*(#|$)/) continue
      k = split(line, w, /[[:space:]]+/)
      folder = w[1]; folders[++n] = folder
      allowed[folder] = " " folder " "
      grants[folder] = ""
      for (i = 2; i <= k; i++) if (w[i] != "") {
        allowed[folder] = allowed[folder] w[i] " "; grants[folder] = grants[folder] " " w[i]
      }
      split(folder, parts, "/"); project_top[parts[1]] = 1
    }
    while ((getline line < third_party) > 0) {
      if (line ~ /^[[:space:]]*(#|$)/) continue
      k = split(line, w, /[[:space:]]+/)
      users[w[1]] = ""
      for (i = 2; i <= k; i++) if (w[i] != "") users[w[1]] = users[w[1]] " " w[i]
    }
    problems = 0
  }
  function layer_of(path,    i, best) {
    best = ""
    for (i = 1; i <= n; i++)
      if (index(path, folders[i] "/") == 1 && length(folders[i]) > length(best)) best = folders[i]
    return best
  }
  # The path with its "." and ".." parts taken out ("" when it leaves the top).
  function normalize(path,    k, p, i, out, m) {
    k = split(path, p, "/"); m = 0
    for (i = 1; i <= k; i++) {
      if (p[i] == "" || p[i] == ".") continue
      if (p[i] == "..") { if (m == 0) return ""; m--; continue }
      out[++m] = p[i]
    }
    path = ""
    for (i = 1; i <= m; i++) path = path (i > 1 ? "/" : "") out[i]
    return path
  }
  function dir_of(path) { return (path ~ /\//) ? substr(path, 1, match(path, /\/[^\/]*$/) - 1) : "" }
  function is_test_path(path) { return ("/" path) ~ /\/(tests|tools|bench|fuzz)\// || path ~ /^testsupport\// }
  # Whether the third-party root may be used by this file.
  function may_use(root, file, test_file,    k, u, i) {
    k = split(users[root], u, " ")
    for (i = 1; i <= k; i++) {
      if (u[i] == "tests" && (test_file || file ~ /^testsupport\//)) return 1
      if (file == u[i] || index(file, u[i] "/") == 1) return 1
    }
    return 0
  }
  function report(file, lineno, what) { print file ":" lineno ": " what; problems++ }
  { files[++nfiles] = $0; tracked[$0] = 1 }
  END {
    for (f = 1; f <= nfiles; f++) check(files[f])
    # A grant that no file of its line uses.
    for (i = 1; i <= n; i++) {
      k = split(grants[folders[i]], w, " ")
      for (j = 1; j <= k; j++)
        if (!((folders[i], w[j]) in used)) {
          print "scripts/layers.txt: " folders[i] " grants " w[j] ", which none of its files includes"; problems++
        }
    }
    if (problems > 0) { print "layering: " problems " problem(s)"; exit 1 }
    print "layering: " count " files checked, no problem"
  }
  function check(file,    layer, test_file, ok, lineno, text, included, resolved, target, angle, root, rel) {
    if (file == "") return
    layer = layer_of(file)
    if (layer == "") { print file ": in no layer of scripts/layers.txt"; problems++; return }
    test_file = ("/" file) ~ /\/(tests|tools|bench|fuzz)\//
    ok = allowed[layer] (test_file ? " testsupport " : "")
    lineno = 0
    while ((getline text < file) > 0) {
      lineno++
      if (text !~ /^[[:space:]]*#[[:space:]]*include/) continue
      sub(/[[:space:]]+$/, "", text)
      if (match(text, /"[^"]+"/)) {
        angle = 0; included = substr(text, RSTART + 1, RLENGTH - 2)
      } else if (match(text, /<[^>]+>/)) {
        angle = 1; included = substr(text, RSTART + 1, RLENGTH - 2)
      } else continue
      # A project header: relative to the including file when it is there (or written as ./ or ../),
      # else from the top; in angle brackets when its first folder is one of the project.
      resolved = ""
      if (!angle) {
        rel = normalize(dir_of(file) "/" included)
        if (included ~ /^\.\.?\// || (rel in tracked)) resolved = rel
        else resolved = normalize(included)
        if (resolved == "") { report(file, lineno, "includes " included " (outside the tree)"); continue }
      } else {
        root = included; sub(/\/.*/, "", root)
        if (included ~ /\// && (root in project_top)) resolved = normalize(included)
      }
      target = (resolved != "") ? layer_of(resolved) : ""
      if (target != "" || (resolved in tracked)) {
        if (target != "" && index(ok, " " target " ") == 0) {
          report(file, lineno, "includes " resolved " (" target " is not below " layer ")"); continue
        }
        if (target != "") used[layer, target] = 1
        if (!test_file && layer !~ /^testsupport/ && is_test_path(resolved)) {
          report(file, lineno, "includes " resolved " (a test header in production code)"); continue
        }
        continue
      }
      # A system or third-party header, in whichever brackets.
      if (included ~ os) {
        if (layer != "platform" && !test_file)
          { print file ":" lineno ":" text ": Linux system header outside platform/"; problems++ }
        continue
      }
      if (included !~ /[\/.]/ || included ~ clib) continue
      root = (included ~ /\//) ? substr(included, 1, index(included, "/")) : included
      if (!(root in users)) { report(file, lineno, "includes <" included "> (" root " is not in scripts/third-party.txt)"); continue }
      if (!may_use(root, file, test_file))
        report(file, lineno, "includes <" included "> (" root " is not for " layer ")")
    }
    close(file)
  }'
