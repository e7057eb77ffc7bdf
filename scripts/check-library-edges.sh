#!/usr/bin/env bash
# Checks that no library of the build calls into one it does not link:
# every symbol a static library needs from another of ours must come from a
# library its CMake target links, directly or through others. Then the files
# the program is made of: the core library's code exists once in the process
# (neither the program nor the wizard module holds a copy of what the core
# defines), and the program and the core need neither Qt nor ICU.
#   scripts/check-library-edges.sh [build folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cmake --graphviz=deps.dot "$build" > /dev/null)
for lib in $(find "$build" -name 'libtq_*.a'); do
  name=$(basename "$lib" .a)
  name=${name#lib}
  nm -C --defined-only "$lib" 2>/dev/null | awk '$2 ~ /^[TWBDRVu]$/ { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
    grep -v '^\(typeinfo\|vtable\|guard variable\|VTT\)' | sort -u > "$work/def.$name" || true
  nm -C -u "$lib" 2>/dev/null | awk '{ $1 = ""; sub(/^ +/, ""); print }' | sort -u > "$work/und.$name" || true
done

python3 - "$work" <<'PY'
import os, re, sys
work = sys.argv[1]
labels, edges = {}, {}
for line in open(os.path.join(work, "deps.dot")):
    m = re.match(r'\s*"(node\d+)" \[ label = "([^"]+)"', line)
    if m:
        labels[m.group(1)] = m.group(2)
        continue
    m = re.match(r'\s*"(node\d+)" -> "(node\d+)"', line)
    if m:
        edges.setdefault(m.group(1), set()).add(m.group(2))
byname = {v: k for k, v in labels.items()}

def closure(name):
    seen, todo = set(), [byname[name]]
    while todo:
        n = todo.pop()
        for d in edges.get(n, ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return {labels[n] for n in seen}

libs = sorted(f[4:] for f in os.listdir(work) if f.startswith("def."))
defined = {l: set(open(os.path.join(work, "def." + l)).read().split("\n")) - {""} for l in libs}
bad = 0
for lib in libs:
    if lib not in byname:
        continue
    needed = set(open(os.path.join(work, "und." + lib)).read().split("\n")) - {""}
    linked = closure(lib)
    for other in libs:
        if other == lib or other in linked:
            continue
        calls = sorted(needed & defined[other])
        if calls:
            bad += 1
            print(f"{lib} calls into {other}, which it does not link: " + ", ".join(calls[:5]))
if bad:
    sys.exit(1)
print(f"library edges: {len(libs)} libraries, every call goes to a linked library")
PY

# Functions and data the core defines; inline functions and templates (weak in
# every object that uses them) aside, the program and the module must define
# none of them.
strong() { nm --defined-only "$1" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ { print $3 }' | sort -u; }
core="$build/bin/libtqcore.so"
test -f "$core" || { echo "no core library at $core"; exit 1; }
strong "$core" > "$work/core.syms"
status=0
for other in "$build/bin/tqdbbackup" "$build/bin/libtqwizard.so"; do
  [ -f "$other" ] || continue
  twice=$(strong "$other" | comm -12 - "$work/core.syms")
  if [ -n "$twice" ]; then
    echo "$(basename "$other") holds copies of what libtqcore.so defines: $(echo "$twice" | head -5 | c++filt | tr '\n' ' ')"
    status=1
  fi
done
for elf in "$build/bin/tqdbbackup" "$core"; do
  if readelf -d "$elf" | grep NEEDED | grep -Ei 'qt|icu'; then
    echo "$(basename "$elf") needs Qt or ICU: unattended runs would load them"
    status=1
  fi
done
[ $status -eq 0 ] && echo "shared objects: the core's $(wc -l < "$work/core.syms") definitions exist once; no Qt or ICU outside the wizard module"
exit $status
