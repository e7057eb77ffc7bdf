#!/usr/bin/env bash
# What a run costs before it does any work: `tqdbbackup --version` and a
# /Backup of a workspace the size of the demo's (scripts/demo.sh), timed in
# rounds (this build, then BENCH_BEFORE's build when given, then
# `sqlite3 -version` for scale), BENCH_RUNS rounds (default 21). Prints the
# medians of wall time, CPU time (user + system) and peak RSS, in
# milliseconds and megabytes (/usr/bin/time's own figures are in 10 ms steps).
#   bench/startup.sh [build folder]
# BENCH_FIXTURE=<tqfixture> for a build without the tests (a package build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
work=$(mktemp -d /tmp/tqdbbackup-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT

"${BENCH_FIXTURE:-$build/bin/tqfixture}" create "$work/ws" --attributes 2000 --long-percent 5 --blobs 20 --seed 42 > /dev/null

programs=("$build/bin/tqdbbackup")
[ -n "${BENCH_BEFORE:-}" ] && programs+=("$(cd "$BENCH_BEFORE" && pwd)/bin/tqdbbackup")

python3 - "$work" "${BENCH_RUNS:-21}" "${programs[@]}" <<'PY'
import os, statistics, subprocess, sys, time
work, runs, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

# Peak RSS from /usr/bin/time: a child of this process would count the
# interpreter's own pages, copied before the exec. Wall and CPU from here, at
# finer grain (they include time's own fraction of a millisecond).
def timed(argv):
    rss = os.path.join(work, "rss")
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss] + argv, stdout=null, stderr=null)
        _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed with status {status}")
    with open(rss) as f:
        peak = int(f.read().split()[-1]) / 1024
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000, peak

jobs = []
for n, prog in enumerate(programs):
    label = "this build" if n == 0 else "before"
    jobs.append((f"--version ({label})", [prog, "--version"]))
    jobs.append((f"/Backup ({label})", [prog, "/Backup", "/WorkspaceLocation", f"{work}/ws",
                 "/BackupFileLocation", f"{work}/ws{n}.tqbkp", "/ReplaceExistingFile", "True"]))
jobs.append(("sqlite3 -version", ["sqlite3", "-version"]))
results = {name: [] for name, _ in jobs}
for _ in range(runs):
    for name, argv in jobs:
        results[name].append(timed(argv))
for name, _ in sorted(jobs, key=lambda j: j[0]):
    r = results[name]
    print(f"  {name:28} wall {statistics.median(x[0] for x in r):6.1f} ms  "
          f"cpu {statistics.median(x[1] for x in r):6.1f} ms  "
          f"peak RSS {statistics.median(x[2] for x in r):5.1f} MB  (median of {len(r)})")
PY
