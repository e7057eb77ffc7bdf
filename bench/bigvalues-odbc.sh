#!/usr/bin/env bash
# Peak memory of backup, verify and restore of a PostgreSQL workspace read and
# written through ODBC (psqlODBC, TQ_POSTGRES_VIA_ODBC=1) that holds one very
# large blob and one very long datum (one overflow row), and a byte-exact
# round trip (backup, restore into a second workspace, backup again, cmp).
#
#   bench/bigvalues-odbc.sh [build folder] [blob MB] [datum M characters]
#
# Defaults: a 400 MB blob of random bytes and a datum of 50 M characters
# (hex digits after "é<&>", which PostgreSQL compresses about twofold).
# BENCH_COMPRESSIBLE=1 makes the blob one repeated byte pattern instead.
# Starts a throwaway server with scripts/pg.sh unless TQ_TEST_PG_CONNECT is
# set. Peak RSS (/usr/bin/time %M) is what this measures: it includes the
# ODBC driver, which runs inside the process. The wall times are one run each
# and only a rough guide.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
blobMb=${2:-400}
datumM=${3:-50}
tool="$build/bin/tqdbbackup"
work=${BENCH_DIR:-"$top/bench/results-bigvalues-odbc"}
pgbin=${TQ_PG_BIN:-/usr/lib/postgresql/15/bin}
. "$top/bench/common.sh"
mkdir -p "$work"
rm -rf "$work/ws" "$work/target" "$work"/*.tqbkp
export TQ_POSTGRES_VIA_ODBC=1

if [ -z "${TQ_TEST_PG_CONNECT:-}" ]; then
  trap 'bash "$top/scripts/pg.sh" stop' EXIT
  eval "$(bash "$top/scripts/pg.sh" start)"
fi
field() { echo "$TQ_TEST_PG_CONNECT" | tr ';' '\n' | sed -n "s/^$1=//p" | head -1; }
export PGHOST=$(field Server) PGPORT=$(field Port) PGUSER=$(field UID) PGPASSWORD=$(field PWD)
psql_do() { "$pgbin/psql" -q -v ON_ERROR_STOP=1 "$@"; }

# A workspace on its own database: the blob table as bench/pg.sh makes it,
# the others made by the first open.
make_workspace_on() {
  local folder=$1 db=$2
  psql_do -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" -c \
    "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'" 2> /dev/null
  psql_do -d "$db" -c "CREATE TABLE tblQDatumBlob170 (BlobID integer PRIMARY KEY,InUse smallint NOT NULL,Datum bytea NULL)"
  mkdir -p "$folder"
  local connect; connect=$(echo "$TQ_TEST_PG_CONNECT" | sed "s/Database=[^;]*/Database=$db/")
  printf '[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n%s\r\n' \
    "Provider=MSDASQL;Extended Properties=\"$connect\"" |
    iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$folder/Workspace.udl"
  "$tool" /Backup /WorkspaceLocation "$folder" /BackupFileLocation "$work/probe.tqbkp" /ReplaceExistingFile True \
    > "$work/probe.log" 2>&1 || { echo "Could not open the workspace on $db:"; tail -5 "$work/probe.log"; exit 1; }
}

echo "Making a workspace with a $blobMb MB blob and a datum of $datumM M characters (ODBC)..."
make_workspace_on "$work/ws" tqbig_a
make_workspace_on "$work/target" tqbig_b
chars=$((datumM * 1000000))
blobSql="decode(string_agg(md5(random()::text), ''), 'hex') FROM generate_series(1, $blobMb * 1000000 / 16)"
[ -n "${BENCH_COMPRESSIBLE:-}" ] && blobSql="decode(repeat('00010203deadbeef', $blobMb * 1000000 / 8), 'hex')"
psql_do -d tqbig_a <<SQL
INSERT INTO tblQDatumBlob170 (BlobID, InUse, Datum) SELECT 1, -1, $blobSql;
INSERT INTO tblQDatumOverflow130 (OverflowID, InUse, Datum)
  SELECT 1, -1, substr('é<&>' || string_agg(md5(g::text), ''), 1, $chars)
  FROM generate_series(1, $chars / 32 + 1) g;
INSERT INTO tblQAttributes130 (AttributeID, OID, Attribute, CaseID, DatumA, DatumB)
  VALUES (1, 1, 'Short', 0, 'short value', ''), (2, 999999, 'LongDatum', 0, '#1', '');
SQL

measure "backup" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/a.tqbkp" /ReplaceExistingFile True
ls -l "$work/a.tqbkp" | awk '{printf "  backup file: %.1f MB\n", $5/1048576}'
measure "verify" "$tool" /Verify /BackupFileLocation "$work/a.tqbkp"
measure "restore" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation "$work/a.tqbkp" /IgnoreRestoreWarning True
measure "backup after restore" "$tool" /Backup /WorkspaceLocation "$work/target" /BackupFileLocation "$work/b.tqbkp" /ReplaceExistingFile True
if cmp -s "$work/a.tqbkp" "$work/b.tqbkp"; then echo "  round trip: byte-exact"; else echo "  round trip: FILES DIFFER"; exit 1; fi
psql_do -d postgres -c "DROP DATABASE tqbig_a WITH (FORCE)" -c "DROP DATABASE tqbig_b WITH (FORCE)"
