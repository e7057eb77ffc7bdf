#!/usr/bin/env bash
# Peak memory of backup, verify and restore of a workspace holding one very
# large blob and one very long datum (kept in overflow rows), and a
# byte-exact round trip (backup, restore, backup again, cmp).
#
#   bench/bigvalues.sh [build folder] [blob MB] [datum M characters] [overflow rows]
#
# Defaults: a SQLite workspace with a 900 MB blob and a datum of 100 M
# characters in 900 overflow rows. BENCH_DBMS=postgres puts the workspace on
# a PostgreSQL server through libpq instead (scripts/pg.sh's server, started
# here unless TQ_TEST_PG_CONNECT is set; defaults there: a 400 MB blob and a
# datum of 50 M characters), with BENCH_DATA=random (the default) or
# compressible values. Peak RSS (/usr/bin/time %M) is what this measures; the
# wall times it prints are one run each on whatever else the machine is
# doing, and are only a rough guide.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
dbms=${BENCH_DBMS:-sqlite}
data=${BENCH_DATA:-random}
if [ "$dbms" = postgres ]; then blobMb=${2:-400}; datumM=${3:-50}; rows=${4:-1}; else
  blobMb=${2:-900}; datumM=${3:-100}; rows=${4:-900}; fi
tool="$build/bin/tqdbbackup"
work=${BENCH_DIR:-"$top/bench/results-bigvalues"}
. "$top/bench/common.sh"
mkdir -p "$work"
rm -rf "$work/ws" "$work"/*.tqbkp

chars=$((datumM * 1000000))
per=$(((chars + rows - 1) / rows))
if [ "$dbms" = postgres ]; then
  pgbin=${TQ_PG_BIN:-/usr/lib/postgresql/15/bin}
  if [ -z "${TQ_TEST_PG_CONNECT:-}" ]; then
    trap 'bash "$top/scripts/pg.sh" stop' EXIT
    eval "$(bash "$top/scripts/pg.sh" start)"
  fi
  field() { echo "$TQ_TEST_PG_CONNECT" | tr ';' '\n' | sed -n "s/^$1=//p" | head -1; }
  export PGHOST=$(field Server) PGPORT=$(field Port) PGUSER=$(field UID) PGPASSWORD=$(field PWD)
  db=tqbench_bigvalues
  psql_do() { "$pgbin/psql" -q -v ON_ERROR_STOP=1 "$@"; }
  echo "Making a PostgreSQL workspace with a $blobMb MB blob and a datum of $datumM M characters" \
    "in $rows overflow rows ($data values)..."
  psql_do -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" -c \
    "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'" 2> /dev/null
  mkdir -p "$work/ws"
  connect=$(echo "$TQ_TEST_PG_CONNECT" | sed "s/Database=[^;]*/Database=$db/")
  printf '[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider=MSDASQL;Extended Properties="%s"\r\n' \
    "$connect" | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$work/ws/Workspace.udl"
  # The tables every workspace has; the first open makes the rest.
  psql_do -d "$db" -c "CREATE TABLE DisplayNameToOid (OID integer NOT NULL,DisplayName varchar(255) NOT NULL)" \
    -c "CREATE TABLE OidToClassNames (OID integer NOT NULL,ClassName varchar(255) NOT NULL)" \
    -c "CREATE TABLE tblQDatumBlob170 (BlobID integer NOT NULL,InUse smallint NOT NULL,Datum bytea NULL)" \
    -c "ALTER TABLE tblQDatumBlob170 ADD PRIMARY KEY (BlobID)"
  "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/probe.tqbkp" > /dev/null 2>&1
  # lz4, as a restore's load sets it.
  psql_do -d "$db" -c "ALTER TABLE tblQDatumBlob170 ALTER Datum SET COMPRESSION lz4" \
    -c "ALTER TABLE tblQDatumOverflow130 ALTER Datum SET COMPRESSION lz4"
  bytes=$((blobMb * 1000000))
  if [ "$data" = compressible ]; then
    psql_do -d "$db" -c "INSERT INTO tblQDatumBlob170 (BlobID, InUse, Datum) SELECT 1, -1,
      substring(convert_to(repeat('<Part Name=\"flange ' || md5('a') || '\" Size=\"12.5\"/>', $bytes / 60 + 1), 'UTF8') from 1 for $bytes)"
    text="repeat('é<&>' || md5('b') || ' line of a drawing note', ($per / 55) + 1)"
  else
    # Random bytes, sent as COPY text (hexadecimal) from here.
    { printf '1\t-1\t\\\\x'; head -c "$bytes" /dev/urandom | xxd -p | tr -d '\n'; printf '\n'; } |
      psql_do -d "$db" -c "COPY tblQDatumBlob170 (BlobID, InUse, Datum) FROM STDIN"
    text="(SELECT string_agg('é<&>' || md5(random()::text), '') FROM generate_series(1, $per / 36 + 1))"
  fi
  psql_do -d "$db" <<SQL
INSERT INTO tblQDatumOverflow130 (OverflowID, InUse, Datum)
  SELECT k, -1, substr($text, 1, least($per, $chars - (k - 1) * $per))
  FROM generate_series(1, $rows) k WHERE (k - 1) * $per < $chars;
INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID)
  SELECT 999999, 'LongDatum', 0, substr(r, 1, 1800), substr(r, 1801), 1
  FROM (SELECT string_agg('#' || OverflowID, '' ORDER BY OverflowID) AS r FROM tblQDatumOverflow130) ref;
SQL
  psql_do -d "$db" -Atc "SELECT 'blob ' || octet_length(Datum) || ' bytes, stored ' || pg_column_size(Datum)
    FROM tblQDatumBlob170 UNION ALL SELECT 'overflow rows ' || count(*) || ', ' || sum(length(Datum)) ||
    ' characters, stored ' || sum(pg_column_size(Datum)) FROM tblQDatumOverflow130" | sed 's/^/  /'
fi

if [ "$dbms" = sqlite ]; then
echo "Making a workspace with a $blobMb MB blob and a datum of $datumM M characters in $rows overflow rows..."
"$build/bin/tqfixture" create "$work/ws" --attributes 10 --long-percent 0 --blobs 0 > /dev/null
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
fi
sync

measure "backup" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/a.tqbkp" /ReplaceExistingFile True
ls -l "$work/a.tqbkp" | awk '{printf "  backup file: %.1f MB\n", $5/1048576}'
measure "verify" "$tool" /Verify /BackupFileLocation "$work/a.tqbkp"
measure "restore" "$tool" /Restore /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/a.tqbkp" /IgnoreRestoreWarning True
measure "backup after restore" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/b.tqbkp" /ReplaceExistingFile True
if cmp -s "$work/a.tqbkp" "$work/b.tqbkp"; then echo "  round trip: byte-exact"; else echo "  round trip: FILES DIFFER"; exit 1; fi
