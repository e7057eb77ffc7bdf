#!/usr/bin/env bash
# How soon a restore over a full SQLite workspace ends after SIGTERM, in each
# of its phases, and whether the database file is byte for byte as before.
# The program runs on a terminal so that its progress line names the phase;
# the signal goes when the line shows it or the program has read so far:
#   emptying     "Emptying the workspace"
#   attributes   20 % of the file read (its offset, from /proc)
#   datum        a file of one datum of 48 Mi characters, 30 % of it read
#   blob-read    a file of one 150 MB blob, 30 % of it read (copied aside)
#   blob-write   the same file read to its end (the blob written into its row)
#   indexes      "Rebuilding indexes" (old rows dropped, indexes built)
#   indexes+N    N seconds after "Rebuilding indexes" (the commit, when it is
#                reached: the run then ends as done)
#
#   bench/stop.sh [build folder] [attributes] [blobs]
#
#   BENCH_REUSE, BENCH_DIR    as bench/run.sh (results in bench/results-stop)
#   BENCH_MODES [delete,wal]  journal modes of the workspace
#   BENCH_ROUNDS [3]          stops per phase
#   BENCH_PHASES              which phases (default: all above, indexes+1, +3 and +5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-1000000}
blobs=${3:-1000}
rounds=${BENCH_ROUNDS:-3}
tool="$build/bin/tqdbbackup"
fixture="$build/bin/tqfixture"
work=${BENCH_DIR:-"$top/bench/results-stop"}
rm -rf "$work"
mkdir -p "$work"

# shellcheck source=bench/common.sh
source "$top/bench/common.sh"
make_workspace "$attributes" "$blobs"
"$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/attributes.tqbkp" > /dev/null
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
bom = "\ufeff"
with open(f"{work}/datum.tqbkp", "w", encoding="utf-8", newline="") as f:
    n = 48 << 20
    f.write(f'{bom}<Header Version="131"/>\r\n<Attributes>\r\n<Attribute OID="1" Name="Long" Case="0" '
            f'AttributeID="1" DatumLen="{n}">\r\n')
    for _ in range(n >> 20):
        f.write("x" * (1 << 20))
    f.write("\r\n</Attribute>\r\n</Attributes>\r\n")
with open(f"{work}/blob.tqbkp", "w", encoding="utf-8", newline="") as f:
    n = 200 << 20
    f.write(f'{bom}<Header Version="131"/>\r\n<Attributes>\r\n</Attributes>\r\n<Blobs>\r\n'
            f'<Blob BlobId="1" InUse="1" BlobLen="{n}">\r\n')
    for _ in range(n >> 20):
        f.write("QUJD" * (1 << 18))
    f.write("\r\n</Blob>\r\n</Blobs>\r\n")
PY
sync

phases=${BENCH_PHASES:-emptying attributes datum blob-read blob-write indexes indexes+1 indexes+3 indexes+5}
IFS=, read -r -a modes <<< "${BENCH_MODES:-delete,wal}"
for mode in "${modes[@]}"; do
  echo "Journal mode $mode: the workspace restored over a copy of itself"
  rm -rf "$work/target"
  cp -r "$work/ws" "$work/target"
  sqlite3 "$work/target/workspace.db" "PRAGMA journal_mode = $mode" > /dev/null
  cp "$work/target/workspace.db" "$work/reference.db"
  for phase in $phases; do
    file=attributes
    case $phase in datum) file=datum ;; blob-*) file=blob ;; esac
    for ((i = 0; i < rounds; i++)); do
      sync
      python3 - "$tool" "$work/target" "$work/$file.tqbkp" "$phase" <<'PY'
import os, select, signal, subprocess, sys, time
tool, target, file, phase = sys.argv[1:5]
master, slave = os.openpty()
p = subprocess.Popen([tool, "/Restore", "/WorkspaceLocation", target, "/BackupFileLocation", file,
                      "/IgnoreRestoreWarning", "True"], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True)
os.close(slave)
after = float(phase.split("+")[1]) if "+" in phase else 0
base = phase.split("+")[0]

size = os.path.getsize(file)

def offset():
    # How far the program has read the file.
    try:
        for fd in os.listdir(f"/proc/{p.pid}/fd"):
            if os.readlink(f"/proc/{p.pid}/fd/{fd}") == file:
                with open(f"/proc/{p.pid}/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1]) / size
    except OSError:
        pass
    return -1

def wanted(line):
    if base in ("attributes", "datum", "blob-read", "blob-write"):
        return offset() >= {"attributes": 0.2, "datum": 0.3, "blob-read": 0.3, "blob-write": 1.0}[base]
    return {"emptying": "Emptying" in seen, "indexes": line.startswith("Rebuilding")}[base]

seen = ""
caught = False
while not caught and p.poll() is None:
    if select.select([master], [], [], 0.005)[0]:
        try:
            chunk = os.read(master, 4096).decode("utf-8", "replace")
        except OSError:
            break
        seen += chunk
    caught = wanted(seen[seen.rfind("\r") + 1:])
if caught and after:
    time.sleep(after)
start = time.monotonic()
if caught and p.poll() is None:
    os.kill(p.pid, signal.SIGTERM)
    code = p.wait()
    took = time.monotonic() - start
    try:
        while os.read(master, 4096):
            pass
    except OSError:
        pass
    print(f"  {phase:<12} stopped after {took:5.2f} s (exit {code})", end="")
else:
    p.wait()
    print(f"  {phase:<12} ended before the signal (exit {p.returncode})", end="")
PY
      if cmp -s "$work/target/workspace.db" "$work/reference.db"; then
        echo "; database unchanged"
      else
        echo "; database changed (a restore that ended as done replaces it)"
        cp "$work/reference.db" "$work/target/workspace.db"
        rm -f "$work/target/workspace.db-wal" "$work/target/workspace.db-shm"
      fi
    done
  done
done
