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
#   - production code never includes a test header (tests/, tools/, bench/, fuzz/ or testsupport/);
#   - a folder's internal.h (platform/internal.h) is included by the folder's own files alone;
#   - the CMake links follow the layers (read from the CMakeLists.txt files): a target links no
#     library of a folder that is not below its own (a folder is below another when the other's
#     line grants it, or grants a folder it is below), and each grant of a line is a folder whose
#     library the line's library links, directly or through the libraries it links (a line without
#     a library: its programs, else its test programs). A target
#     belongs to the layer of its first source when the CMakeLists.txt names it (else, a list in a
#     variable, to the layer of the CMakeLists.txt); the test programs and tools of tessaband_add_tests link its LIBS and the
#     test support.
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
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  cmakes=$(git -C "$top" ls-files --cached --others --exclude-standard -- 'CMakeLists.txt' '*/CMakeLists.txt')
else
  cmakes=$(find . -path ./build\* -prune -o -name CMakeLists.txt -print | sed 's|^\./||')
fi
count=$(printf '%s\n' "$list" | grep -c .)

# One awk pass over all files: the layer of a file is the longest folder of layers.txt that holds it.
printf '%s\n' "$list" | awk -v layers="$layers" -v third_party="$third_party" -v count="$count" -v cmakes="$cmakes" '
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
    check_links()
    if (problems > 0) { print "layering: " problems " problem(s)"; exit 1 }
    print "layering: " count " files checked, no problem"
  }
  # ---- The CMake links.
  # The words of a CMake command'"'"'s arguments, without quotes, in w[1..]; returns their number.
  function words(args, w,    k) {
    gsub(/"/, " ", args)
    k = split(args, w, /[[:space:]]+/)
    if (k > 0 && w[1] == "") { for (i_ = 1; i_ < k; i_++) w[i_] = w[i_ + 1]; delete w[k]; k-- }
    if (k > 0 && w[k] == "") { delete w[k]; k-- }
    return k
  }
  function add_target(t, layer, library, test) {
    if (t ~ /\$/) return
    tlayer[t] = layer; tlib[t] = library; ttest[t] = test
    # The targets whose links a line'"'"'s grants are held against: its libraries; without one, its
    # programs; without those, its test programs.
    if (library) layer_targets[layer] = layer_targets[layer] " " t
    else if (!test) layer_programs[layer] = layer_programs[layer] " " t
    else layer_tests[layer] = layer_tests[layer] " " t
    if (library) layer_libs[layer] = layer_libs[layer] " " t
  }
  function read_cmake(cf,    test, rest, t, d, text, line, name, args, depth, c, pos, len, w, k, i, src, layer, comp, libs, prefix, f, stem, in_libs) {
    d = dir_of(cf); text = ""
    while ((getline line < cf) > 0) { sub(/#.*/, "", line); text = text " " line }
    close(cf)
    while (match(text, /[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(/)) {
      name = tolower(substr(text, RSTART, RLENGTH - 1)); sub(/[[:space:]]+$/, "", name)
      text = substr(text, RSTART + RLENGTH); len = length(text); depth = 1
      for (pos = 1; pos <= len && depth > 0; pos++) {
        c = substr(text, pos, 1)
        if (c == "(") depth++
        else if (c == ")") depth--
      }
      args = substr(text, 1, pos - 2); text = substr(text, pos)
      k = words(args, w)
      if (k == 0) continue
      if (name == "add_library" || name == "add_executable") {
        if (args ~ /(^|[[:space:]])(IMPORTED|ALIAS)([[:space:]]|$)/) continue
        layer = ""; test = 0
        for (i = 2; i <= k && layer == ""; i++) {
          src = w[i]
          if (src ~ /^(STATIC|SHARED|MODULE|OBJECT|INTERFACE|EXCLUDE_FROM_ALL|WIN32)$/) continue
          sub(/^\$\{CMAKE_CURRENT_SOURCE_DIR\}\//, "", src)
          if (sub(/^\$\{PROJECT_SOURCE_DIR\}\//, "", src) == 0) src = (d == "" ? "" : d "/") src
          if (src !~ /\$/) { src = normalize(src); layer = layer_of(src); test = is_test_path(src) }
          break
        }
        if (layer == "") layer = layer_of(d "/CMakeLists.txt")
        add_target(w[1], layer, name == "add_library", test)
      } else if (name == "target_link_libraries") {
        for (i = 2; i <= k; i++)
          if (w[i] !~ /^(PUBLIC|PRIVATE|INTERFACE|LINK_PUBLIC|LINK_PRIVATE|LINK_INTERFACE_LIBRARIES)$/)
            tlinks[w[1]] = tlinks[w[1]] " " w[i]
        linkfile[w[1]] = cf
      } else if (name == "tessaband_add_tests") {
        comp = ""; libs = " tb_testsupport"; in_libs = 0
        for (i = 1; i <= k; i++) {
          if (w[i] == "COMPONENT") { comp = w[++i]; in_libs = 0 }
          else if (w[i] == "ACCOUNTS" || w[i] == "STAGED") in_libs = 0
          else if (w[i] == "LIBS") in_libs = 1
          else if (in_libs) libs = libs " " w[i]
        }
        prefix = comp; gsub(/\//, "_", prefix)
        for (f = 1; f <= nfiles; f++) {
          if (index(files[f], d "/tests/") != 1) continue
          rest = substr(files[f], length(d) + 8)
          if (rest ~ /^[^\/]*_test\.cpp$/) { stem = rest; sub(/\.cpp$/, "", stem); t = prefix "_" stem }
          else if (rest ~ /^tools\/[^\/]*\.cpp$/) { stem = rest; sub(/^tools\//, "", stem); sub(/\.cpp$/, "", stem); t = prefix "_tool_" stem }
          else continue
          add_target(t, layer_of(files[f]), 0, 1)
          tlinks[t] = libs (stem ~ /_gui_test$/ ? " tb_testsupport_gui_main" : "") (stem ~ /_gui_e2e_test$/ ? " tb_testsupport_gui" : "")
          linkfile[t] = cf
        }
      }
    }
  }
  # The layers below a layer: those its line grants, and those below them; for a test program the
  # test support and what is below it as well.
  function below_of(layer, test,    todo, m, x, k, w, j, seen) {
    if ((layer, test) in below) return below[layer, test]
    m = 0; todo[++m] = layer; seen[layer] = 1
    if (test) { todo[++m] = "testsupport"; seen["testsupport"] = 1 }
    for (x = 1; x <= m; x++) {
      k = split(grants[todo[x]], w, " ")
      for (j = 1; j <= k; j++) if (!(w[j] in seen)) { seen[w[j]] = 1; todo[++m] = w[j] }
    }
    below[layer, test] = " "
    for (x in seen) below[layer, test] = below[layer, test] x " "
    return below[layer, test]
  }
  # What a target links, directly or through the libraries it links: reach[t, l].
  function close_links(t,    todo, m, x, k, w, j) {
    if ((t, "") in reached) return
    reached[t, ""] = 1
    m = 0; todo[++m] = t; reach[t, t] = 1
    for (x = 1; x <= m; x++) {
      k = split(tlinks[todo[x]], w, " ")
      for (j = 1; j <= k; j++) if ((w[j] in tlayer) && !((t, w[j]) in reach)) { reach[t, w[j]] = 1; todo[++m] = w[j] }
    }
  }
  function check_links(    c, cf, ncf, t, k, w, j, l, i, g, ts, ls, a, b, ok, na, nb) {
    ncf = split(cmakes, cf, "\n")
    for (c = 1; c <= ncf; c++) if (cf[c] != "") read_cmake(cf[c])
    # An upward link.
    for (t in tlayer) {
      if (tlayer[t] == "") continue
      k = split(tlinks[t], w, " ")
      for (j = 1; j <= k; j++) {
        l = w[j]
        if (!(l in tlayer) || !tlib[l] || tlayer[l] == "" || tlayer[l] == tlayer[t]) continue
        if (index(below_of(tlayer[t], ttest[t]), " " tlayer[l] " ") == 0) {
          print linkfile[t] ": " t " links " l " (" tlayer[l] " is not below " tlayer[t] ")"; problems++
        }
      }
    }
    # A grant outside the link closure of the line'"'"'s targets.
    for (i = 1; i <= n; i++) {
      na = split(layer_targets[folders[i]] != "" ? layer_targets[folders[i]] : \
                 layer_programs[folders[i]] != "" ? layer_programs[folders[i]] : layer_tests[folders[i]], ts, " ")
      if (na == 0) continue
      for (a = 1; a <= na; a++) close_links(ts[a])
      k = split(grants[folders[i]], w, " ")
      for (j = 1; j <= k; j++) {
        g = w[j]
        if (layer_libs[g] == "") continue
        nb = split(layer_libs[g], ls, " "); ok = 0
        for (a = 1; a <= na && !ok; a++) for (b = 1; b <= nb && !ok; b++) if ((ts[a], ls[b]) in reach) ok = 1
        if (!ok) {
          print "scripts/layers.txt: " folders[i] " grants " g ", whose library (" substr(layer_libs[g], 2) ") none of its targets links"; problems++
        }
      }
    }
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
        # The internal.h of a folder is its own: only the files of the folder (and of its
        # sub-folders) include it.
        if (resolved ~ /(^|\/)internal\.h$/ && index(file, dir_of(resolved) "/") != 1) {
          report(file, lineno, "includes " resolved " (the own header of " dir_of(resolved) "/)"); continue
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
