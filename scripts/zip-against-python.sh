#!/usr/bin/env bash
# The machine's own archives extracted by the engine's extraction and by python's zipfile, compared:
#   bash scripts/zip-against-python.sh BUILD_TREE [ARCHIVE...]
# Without archives it takes every jar, wheel, zip, odt and docx of the root file system (outside
# /proc, /sys, /tmp and /work), and, where java's `jar` is installed, a jar it writes itself. Each
# archive must come out as python's zipfile extracts it (the same files with the same bytes; empty
# folders are not compared, since the engine makes a folder only for the files below it), or be
# refused, or differ, by one of the rules the README names under "Archives". One line per archive
# that is not identical, then the counts; exits 1 when an archive is neither identical nor refused
# or changed by a named rule.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: zip-against-python.sh BUILD_TREE [ARCHIVE...]}" && pwd -P)
shift
tool="$build/installer/helmswardn/model/zip_extract_bench"
[ -x "$tool" ] || { echo "zip-against-python: $tool is missing (build first)" >&2; exit 2; }
work=$(mktemp -d /tmp/tb-zipcmp.XXXXXX)
trap 'rm -rf "$work"' EXIT

list="$work/archives"
if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$list"
else
  find / -xdev \( -path /proc -o -path /sys -o -path /tmp -o -path /work \) -prune -o -type f \
    \( -name '*.jar' -o -name '*.whl' -o -name '*.zip' -o -name '*.odt' -o -name '*.docx' \) -print \
    2>/dev/null | sort >"$list" || true
  if command -v jar >/dev/null; then
    # A jar as java writes it: folder entries without attributes, a manifest, nested classes.
    mkdir -p "$work/jar-tree/org/example/inner" "$work/jar-tree/empty"
    printf 'class bytes' >"$work/jar-tree/org/example/A.class"
    printf 'inner' >"$work/jar-tree/org/example/inner/B.class"
    : >"$work/jar-tree/org/example/inner/empty.txt"
    (cd "$work/jar-tree" && jar cf "$work/written.jar" .)
    echo "$work/written.jar" >>"$list"
  fi
fi

python3 - "$tool" "$list" "$work" <<'EOF'
import os, shutil, subprocess, sys, zipfile

tool, listing, work = sys.argv[1], sys.argv[2], sys.argv[3]

# The engine's refusals, by the words of their cause, and the README's name of each rule.
REFUSALS = [
    ('"..\" in the name', 'a ".." part'),
    ("absolute name", "an absolute name"),
    ("drive in the name", "a drive in the name"),
    ("NUL in the name", "a NUL in the name"),
    ("a name that is not UTF-8, or neither a file nor a folder", "a name flagged UTF-8 that is not, or a link, device or FIFO"),
    ("a second file named", "two entries of one name"),
    ("is both a file and a folder", "a file and a folder of one name"),
    ("is encrypted", "an encrypted entry"),
    ("damaged in the archive", "damaged data"),
    ("the central directory is damaged", "a damaged central directory"),
    ("not enough free disk space", "too little free space"),
]

def tree(root):
    """Every regular file below root with its bytes; links as their targets."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read())
    return out

def raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437", "surrogateescape")

def engine_name(info):
    """The name as the engine's rules read it, and the rules that made it other than python's."""
    rules = set()
    try:
        name = raw_name(info).decode("utf-8")
    except UnicodeDecodeError:
        if info.flag_bits & 0x800:
            return None, rules
        name = raw_name(info).decode("cp437")
    if name != info.filename:
        rules.add("names that are UTF-8 are read as UTF-8")
    if "\\" in name:
        rules.add("a backslash separates folders")
        name = name.replace("\\", "/")
    return name, rules

def expected(archive):
    """What the engine's rules make of the archive, and which rules made it differ from python."""
    out, rules = {}, set()
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            name, why = engine_name(info)
            if name is None:
                return None, rules
            folder = name.endswith("/")
            attr = info.external_attr
            unix = (attr >> 16) & 0o170000 if info.create_system == 3 else 0
            if not folder and (attr & 0x10 or unix == 0o040000):
                folder = True
                why.add("a folder by its attributes")
            parts = [p for p in name.split("/") if p not in ("", ".")]
            if folder or not parts:
                if not info.filename.endswith("/"):
                    rules |= why  # python makes a file of it
                continue
            out["/".join(parts)] = ("file", z.read(info))
            rules |= why
    return out, rules

counts = {"identical": 0, "refused by a rule": 0, "changed by a rule": 0, "differs": 0}
for archive in filter(None, open(listing).read().split("\n")):
    ours_dir, py_dir = os.path.join(work, "ours"), os.path.join(work, "python")
    for d in (ours_dir, py_dir):
        shutil.rmtree(d, ignore_errors=True)
    run = subprocess.run([tool, archive, ours_dir], capture_output=True, text=True, errors="replace")
    try:
        with zipfile.ZipFile(archive) as z:
            z.extractall(py_dir)
        python = tree(py_dir)
    except Exception as e:
        python = None
        python_error = "%s: %s" % (type(e).__name__, e)
    if run.returncode != 0:
        cause = run.stderr.strip().splitlines()[-1] if run.stderr.strip() else "no cause given"
        rule = next((r for words, r in REFUSALS if words in cause), None)
        if rule:
            counts["refused by a rule"] += 1
            print("refused (%s): %s: %s" % (rule, archive, cause))
        else:
            counts["differs"] += 1
            print("DIFFERS, refused without a named rule: %s: %s" % (archive, cause))
        continue
    ours = tree(ours_dir) if os.path.isdir(ours_dir) else {}
    if python is not None and ours == python:
        counts["identical"] += 1
        continue
    try:
        want, rules = expected(archive)
    except Exception as e:
        want, rules = None, set()
    if want is not None and ours == want and rules:
        counts["changed by a rule"] += 1
        print("changed (%s): %s" % (", ".join(sorted(rules)), archive))
        continue
    counts["differs"] += 1
    if python is None:
        print("DIFFERS: %s: python refuses it (%s), the engine extracts it" % (archive, python_error))
    else:
        only_ours = sorted(set(ours) - set(python))[:3]
        only_python = sorted(set(python) - set(ours))[:3]
        changed = sorted(k for k in set(ours) & set(python) if ours[k] != python[k])[:3]
        print("DIFFERS: %s: only the engine's %s, only python's %s, other bytes %s"
              % (archive, only_ours, only_python, changed))
print("archives: %d  identical: %d  refused by a rule: %d  changed by a rule: %d  differs: %d"
      % (sum(counts.values()), counts["identical"], counts["refused by a rule"],
         counts["changed by a rule"], counts["differs"]))
sys.exit(1 if counts["differs"] else 0)
EOF
