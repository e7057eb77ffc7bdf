#!/usr/bin/env bash
# Backup and restore benchmark on embedded SQLite, against the sqlite3 shell
# on the same database in the same run:
#   backup:  tqdbbackup /Backup           vs  sqlite3 <db> .dump > dump.sql
#   restore: tqdbbackup /Restore          vs  sqlite3 new.db < dump.sql
# Prints wall times, their ratio and the peak resident set size of each.
#
#   bench/run.sh [build folder] [attributes] [blobs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-1000000}
blobs=${3:-1000}
tool="$build/bin/tqdbbackup"
fixture="$build/bin/tqfixture"
work=${BENCH_DIR:-"$top/bench/results"}
rm -rf "$work"
mkdir -p "$work"

if [ -n "${BENCH_REUSE:-}" ] && [ -d "$BENCH_REUSE/ws" ]; then
  cp -r "$BENCH_REUSE/ws" "$work/ws"
else
echo "Making a workspace of $attributes attributes (5% long, in overflow rows) and $blobs blobs of 1 to 200 KB..."
"$fixture" create "$work/ws" --attributes "$attributes" --long-percent 5 --blobs "$blobs" \
  --blob-min 1024 --blob-max 204800 --chunk-size 2000 --seed 7 > /dev/null
fi
db="$work/ws/workspace.db"
ls -l "$db" | awk '{printf "database: %.1f MB\n", $5/1048576}'

# measure NAME COMMAND...: wall seconds and peak RSS (KB) into $work/NAME.time
slug() { echo "$1" | tr -c 'A-Za-z0-9\n' '_'; }
measure() {
  local name=$1; shift
  local file; file="$work/$(slug "$name")"
  /usr/bin/time -f "%e %M" -o "$file.time" "$@" > /dev/null 2> "$file.err" || {
    echo "$name failed:"; tail -20 "$file.err"; exit 1; }
  read -r secs rss < "$file.time"
  printf "  %-28s %8.2f s  %8.1f MB peak RSS\n" "$name" "$secs" "$(awk -v r="$rss" 'BEGIN{print r/1024}')"
}
secs() { cut -d' ' -f1 "$work/$(slug "$1").time"; }
ratio() { awk -v a="$(secs "$1")" -v b="$(secs "$2")" 'BEGIN{printf "  ratio (ours / sqlite3): %.2f\n", (b > 0 ? a / b : 0)}'; }

echo "Backup:"
measure "tqdbbackup /Backup" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp" \
  /ReplaceExistingFile True
measure "sqlite3 .dump" bash -c "sqlite3 '$db' .dump > '$work/dump.sql'"
ratio "tqdbbackup /Backup" "sqlite3 .dump"

echo "Restore:"
"$fixture" create "$work/target" --attributes 0 --blobs 0 --chunk-size 2000 > /dev/null
measure "tqdbbackup /Restore" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation \
  "$work/ws.tqbkp" /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
rm -f "$work/new.db"
measure "sqlite3 new.db < dump" bash -c "sqlite3 '$work/new.db' < '$work/dump.sql'"
ratio "tqdbbackup /Restore" "sqlite3 new.db < dump"
