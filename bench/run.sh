#!/usr/bin/env bash
# Backup and restore benchmark on embedded SQLite, against the sqlite3 shell
# on the same database in the same run:
#   backup:  tqdbbackup /Backup           vs  sqlite3 <db> .dump > dump.sql
#   restore: tqdbbackup /Restore          vs  sqlite3 new.db < dump.sql
#   and, in the same rounds, the restore over a full workspace (a copy of the
#   benchmark workspace itself) against the restore into an empty one
# Runs are paired (ours, theirs, ours, theirs ...); prints the medians of wall
# time, CPU time (user + system) and peak RSS, and the ratios.
#
#   bench/run.sh [build folder] [attributes] [blobs]
#
# The workspace's text, by environment (defaults in brackets):
#   BENCH_PAIRS [3]           paired runs of each job
#   BENCH_LONG_PERCENT [2]    share of datums over 3600 characters (overflow rows)
#   BENCH_NON_ASCII [20]      share of characters outside ASCII (accents, CJK, emoji)
#   BENCH_ENTITIES [10]       share of datums holding & < > " '
#   BENCH_LINE_BREAKS [10]    share of datums holding line breaks
#   BENCH_SHORT_MAX [40]      most datums are 1 to this many characters
#   BENCH_EDGE_MIX=1          the fixture's edge-case text instead (the knobs above aside)
#   BENCH_REUSE=<folder>      take the workspace from <folder>/ws instead of making one
#   BENCH_DIR=<folder>        where results go (default bench/results)
#   BENCH_BEFORE=<build>      also time <build>/bin/tqdbbackup in each round (an earlier build)
#   BENCH_JOBS [backup,restore]  which jobs to time
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-1000000}
blobs=${3:-1000}
pairs=${BENCH_PAIRS:-3}
tool="$build/bin/tqdbbackup"
fixture="$build/bin/tqfixture"
work=${BENCH_DIR:-"$top/bench/results"}
rm -rf "$work"
mkdir -p "$work"

# shellcheck source=bench/common.sh
source "$top/bench/common.sh"
make_workspace "$attributes" "$blobs"
db="$work/ws/workspace.db"
ls -l "$db" | awk '{printf "database: %.1f MB\n", $5/1048576}'
# The workspace just made or copied is written to disk before anything is
# timed: its writeback would otherwise fall into whichever runs come next.
sync


ours_backup="tqdbbackup /Backup"
theirs_backup="sqlite3 .dump"
ours_restore="tqdbbackup /Restore"
ours_over_full="tqdbbackup /Restore over full"
theirs_restore="sqlite3 new.db < dump"

jobs=${BENCH_JOBS:-backup,restore}
before=${BENCH_BEFORE:+"$BENCH_BEFORE/bin/tqdbbackup"}
before_backup="earlier build /Backup"
before_restore="earlier build /Restore"

if [[ $jobs == *backup* ]]; then
for ((i = 0; i < pairs; i++)); do
  run_once "$ours_backup" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp" \
    /ReplaceExistingFile True
  run_once "$theirs_backup" bash -c "sqlite3 '$db' .dump > '$work/dump.sql'"
  [ -n "$before" ] && run_once "$before_backup" "$before" /Backup /WorkspaceLocation "$work/ws" \
    /BackupFileLocation "$work/before.tqbkp" /ReplaceExistingFile True
done
echo "Backup:"
report "$ours_backup"
report "$theirs_backup"
[ -n "$before" ] && report "$before_backup"
ratios "$ours_backup" "$theirs_backup" "sqlite3"
[ -n "$before" ] && ratios "$before_backup" "$theirs_backup" "sqlite3, earlier build"
fi
[[ $jobs == *restore* ]] || exit 0
[ -f "$work/ws.tqbkp" ] || "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp" \
  /ReplaceExistingFile True > /dev/null 2>&1
[ -f "$work/dump.sql" ] || sqlite3 "$db" .dump > "$work/dump.sql"

for ((i = 0; i < pairs; i++)); do
  rm -rf "$work/target"
  "$fixture" create "$work/target" --attributes 0 --blobs 0 --chunk-size 2000 > /dev/null
  run_once "$ours_restore" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation \
    "$work/ws.tqbkp" /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
  rm -f "$work/new.db"
  run_once "$theirs_restore" bash -c "sqlite3 '$work/new.db' < '$work/dump.sql'"
  rm -rf "$work/full"
  cp -r "$work/ws" "$work/full"
  run_once "$ours_over_full" "$tool" /Restore /WorkspaceLocation "$work/full" /BackupFileLocation \
    "$work/ws.tqbkp" /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
  if [ -n "$before" ]; then
    rm -rf "$work/target"
    "$fixture" create "$work/target" --attributes 0 --blobs 0 --chunk-size 2000 > /dev/null
    run_once "$before_restore" "$before" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation \
      "$work/ws.tqbkp" /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
  fi
done
echo "Restore:"
report "$ours_restore"
report "$theirs_restore"
report "$ours_over_full"
[ -n "$before" ] && report "$before_restore"
ratios "$ours_restore" "$theirs_restore" "sqlite3"
ratios "$ours_over_full" "$ours_restore" "into an empty workspace"
rm -rf "$work/full"
[ -n "$before" ] && ratios "$before_restore" "$theirs_restore" "sqlite3, earlier build"
exit 0
