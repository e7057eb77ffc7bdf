#!/usr/bin/env bash
# Peak memory of backup, verify and restore of a SQLite workspace holding one
# very large blob and one very long datum (kept in overflow rows), and a
# byte-exact round trip (backup, restore, backup again, cmp).
#
#   bench/bigvalues.sh [build folder] [blob MB] [datum M characters] [overflow rows]
#
# Defaults: a 900 MB blob and a datum of 100 M characters in 900 overflow
# rows. Peak RSS (/usr/bin/time %M) is what this measures; the wall times it
# prints are one run each on whatever else the machine is doing, and are
# only a rough guide.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
blobMb=${2:-900}
datumM=${3:-100}
rows=${4:-900}
tool="$build/bin/tqdbbackup"
work=${BENCH_DIR:-"$top/bench/results-bigvalues"}
. "$top/bench/common.sh"
mkdir -p "$work"
rm -rf "$work/ws" "$work"/*.tqbkp

echo "Making a workspace with a $blobMb MB blob and a datum of $datumM M characters in $rows overflow rows..."
"$build/bin/tqfixture" create "$work/ws" --attributes 10 --long-percent 0 --blobs 0 > /dev/null
chars=$((datumM * 1000000))
per=$(((chars + rows - 1) / rows))
base=$(sqlite3 "$work/ws/workspace.db" "SELECT coalesce(max(OverflowID), 0) FROM tblQDatumOverflow130")
sqlite3 "$work/ws/workspace.db" <<SQL
INSERT INTO tblQDatumBlob170 (BlobID, InUse, Datum) VALUES (1, -1, randomblob($blobMb * 1000000));
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < $rows)
INSERT INTO tblQDatumOverflow130 (OverflowID, InUse, Datum)
  SELECT $base + k, -1,
         substr('é<&>' || hex(randomblob(($per + 1) / 2)), 1, min($per, $chars - (k - 1) * $per))
  FROM n WHERE (k - 1) * $per < $chars;
WITH ref(r) AS (SELECT group_concat('#' || OverflowID, '')
                FROM (SELECT OverflowID FROM tblQDatumOverflow130 WHERE OverflowID > $base ORDER BY OverflowID))
INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID)
  SELECT 999999, 'LongDatum', 0, substr(r, 1, 1800), substr(r, 1801),
         (SELECT max(AttributeID) + 1 FROM tblQAttributes130) FROM ref;
SQL
sync

measure "backup" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/a.tqbkp" /ReplaceExistingFile True
ls -l "$work/a.tqbkp" | awk '{printf "  backup file: %.1f MB\n", $5/1048576}'
measure "verify" "$tool" /Verify /BackupFileLocation "$work/a.tqbkp"
measure "restore" "$tool" /Restore /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/a.tqbkp" /IgnoreRestoreWarning True
measure "backup after restore" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/b.tqbkp" /ReplaceExistingFile True
if cmp -s "$work/a.tqbkp" "$work/b.tqbkp"; then echo "  round trip: byte-exact"; else echo "  round trip: FILES DIFFER"; exit 1; fi
