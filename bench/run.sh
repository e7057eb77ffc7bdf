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
# shellcheck source=bench/common.sh
source "$top/bench/common.sh"

echo "Backup:"
measure "tqdbbackup /Backup" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp" \
  /ReplaceExistingFile True
measure "sqlite3 .dump" bash -c "sqlite3 '$db' .dump > '$work/dump.sql'"
ratio "tqdbbackup /Backup" "sqlite3 .dump" "sqlite3"

echo "Restore:"
"$fixture" create "$work/target" --attributes 0 --blobs 0 --chunk-size 2000 > /dev/null
measure "tqdbbackup /Restore" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation \
  "$work/ws.tqbkp" /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
rm -f "$work/new.db"
measure "sqlite3 new.db < dump" bash -c "sqlite3 '$work/new.db' < '$work/dump.sql'"
ratio "tqdbbackup /Restore" "sqlite3 new.db < dump" "sqlite3"
