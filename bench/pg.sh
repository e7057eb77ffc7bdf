#!/usr/bin/env bash
# Backup and restore benchmark on PostgreSQL through ODBC, against the
# server's own tools on the same data in the same run:
#   backup:  tqdbbackup /Backup   vs  pg_dump --data-only of the workspace tables
#   restore: tqdbbackup /Restore  vs  psql loading that dump into the same empty tables
# Prints wall times, their ratio and the peak resident set size of each.
# Starts a throwaway server with scripts/pg.sh unless TQ_TEST_PG_CONNECT is set.
#
#   bench/pg.sh [build folder] [attributes] [blobs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-200000}
blobs=${3:-200}
tool="$build/bin/tqdbbackup"
fixture="$build/bin/tqfixture"
work=${BENCH_DIR:-"$top/bench/results-pg"}
pgbin=${TQ_PG_BIN:-/usr/lib/postgresql/15/bin}
rm -rf "$work"
mkdir -p "$work"

if [ -z "${TQ_TEST_PG_CONNECT:-}" ]; then
  trap 'bash "$top/scripts/pg.sh" stop' EXIT
  eval "$(bash "$top/scripts/pg.sh" start)"
fi
field() { echo "$TQ_TEST_PG_CONNECT" | tr ';' '\n' | sed -n "s/^$1=//p" | head -1; }
export PGHOST=$(field Server) PGPORT=$(field Port) PGUSER=$(field UID) PGPASSWORD=$(field PWD)
psql_do() { "$pgbin/psql" -q -v ON_ERROR_STOP=1 "$@"; }

# shellcheck source=bench/common.sh
source "$top/bench/common.sh"

# A workspace on the server: its own database, the tables the suite always
# has, and the data link.
make_pg_workspace() {
  local folder=$1 db=$2
  psql_do -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" -c \
    "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"
  psql_do -d "$db" -c "CREATE TABLE DisplayNameToOid (OID integer NOT NULL,DisplayName varchar(255) NOT NULL)" \
    -c "CREATE TABLE OidToClassNames (OID integer NOT NULL,ClassName varchar(255) NOT NULL)" \
    -c "CREATE TABLE tblQDatumBlob170 (BlobID integer NOT NULL,InUse smallint NOT NULL,Datum bytea NULL)" \
    -c "ALTER TABLE tblQDatumBlob170 ADD PRIMARY KEY (BlobID)"
  mkdir -p "$folder"
  local connect; connect=$(echo "$TQ_TEST_PG_CONNECT" | sed "s/Database=[^;]*/Database=$db/")
  printf '[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider=MSDASQL;Extended Properties="%s"\r\n' \
    "$connect" | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$folder/Workspace.udl"
  "$tool" /Backup /WorkspaceLocation "$folder" /BackupFileLocation "$work/probe.tqbkp" /ReplaceExistingFile True \
    > /dev/null 2>&1  # the first open creates the workspace tables
}

echo "Making a workspace of $attributes attributes (5% long) and $blobs blobs of 1 to 200 KB..."
"$fixture" create "$work/source" --attributes "$attributes" --long-percent 5 --blobs "$blobs" \
  --blob-min 1024 --blob-max 204800 --seed 7 > /dev/null
"$tool" /Backup /WorkspaceLocation "$work/source" /BackupFileLocation "$work/source.tqbkp" 2> /dev/null
make_pg_workspace "$work/pg" tqbench_a
"$tool" /Restore /WorkspaceLocation "$work/pg" /BackupFileLocation "$work/source.tqbkp" \
  /IgnoreRestoreWarning True /IgnoreIf12TablesExist True 2> "$work/setup.err" || { tail -20 "$work/setup.err"; exit 1; }
tables="-t tblqattributes130 -t tblqdatumoverflow130 -t tblqdatumblob170"

echo "Backup:"
measure "tqdbbackup /Backup" "$tool" /Backup /WorkspaceLocation "$work/pg" /BackupFileLocation "$work/pg.tqbkp" \
  /ReplaceExistingFile True
# shellcheck disable=SC2086
measure "pg_dump --data-only" "$pgbin/pg_dump" --data-only $tables -d tqbench_a -f "$work/dump.sql"
ratio "tqdbbackup /Backup" "pg_dump --data-only" "PostgreSQL tools"

echo "Restore:"
make_pg_workspace "$work/target" tqbench_b
measure "tqdbbackup /Restore" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation "$work/pg.tqbkp" \
  /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
make_pg_workspace "$work/target2" tqbench_c
measure "psql < pg_dump output" "$pgbin/psql" -q -v ON_ERROR_STOP=1 --single-transaction -d tqbench_c -f "$work/dump.sql"
ratio "tqdbbackup /Restore" "psql < pg_dump output" "PostgreSQL tools"
cmp -s "$work/source.tqbkp" "$work/pg.tqbkp" && echo "The backup from PostgreSQL equals the one from SQLite."
