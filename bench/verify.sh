#!/usr/bin/env bash
# /Verify against sha256sum reading the same backup file, paired runs
# (A B A B ...), medians of wall time and of CPU time (user + system), and
# peak RSS. CPU time is the figure to trust on a shared machine.
#
#   bench/verify.sh [build folder] [attributes] [runs]
#   BENCH_FILE=<file.tqbkp> bench/verify.sh   (an existing backup instead)
#   BENCH_BEFORE=<build>   also time <build>/bin/tqdbbackup in each round (an earlier build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-1000000}
runs=${3:-5}
tool="$build/bin/tqdbbackup"
work=${BENCH_DIR:-"$top/bench/results-verify"}
mkdir -p "$work"
file=${BENCH_FILE:-"$work/b.tqbkp"}
if [ ! -f "$file" ]; then
  echo "Making a workspace of $attributes attributes and backing it up..."
  rm -rf "$work/ws"
  "$build/bin/tqfixture" create "$work/ws" --attributes "$attributes" --long-percent 2 --blobs 50 > /dev/null
  "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$file" /ReplaceExistingFile True 2> /dev/null
fi
ls -l "$file" | awk '{printf "backup file: %.1f MB\n", $5/1048576}'

run() {  # run NAME COMMAND...: appends "wall cpu rss" to $work/NAME.runs
  local name=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.one" "$@" > /dev/null 2>&1
  awk '{print $1, $2 + $3, $4}' "$work/$name.one" >> "$work/$name.runs"
}
rm -f "$work"/*.runs
for _ in $(seq "$runs"); do
  run verify "$tool" /Verify /BackupFileLocation "$file"
  run sha256sum sha256sum "$file"
  [ -n "${BENCH_BEFORE:-}" ] && run before "$BENCH_BEFORE/bin/tqdbbackup" /Verify /BackupFileLocation "$file"
done
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for name in verify sha256sum ${BENCH_BEFORE:+before}; do
  printf "  %-10s wall %6.2f s  cpu %6.2f s  peak RSS %6.1f MB  (median of %d)\n" "$name" \
    "$(cut -d' ' -f1 "$work/$name.runs" | median)" "$(cut -d' ' -f2 "$work/$name.runs" | median)" \
    "$(cut -d' ' -f3 "$work/$name.runs" | median | awk '{print $1 / 1024}')" "$runs"
done
