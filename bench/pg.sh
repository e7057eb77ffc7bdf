#!/usr/bin/env bash
# Backup and restore benchmark on PostgreSQL, against the server's own tools
# on the same data in the same run:
#   backup:  tqdbbackup /Backup   vs  pg_dump --data-only of the workspace tables
#   restore: tqdbbackup /Restore  vs  psql loading that dump into the same empty tables
# and against the parallel forms an administrator who cares about speed uses:
#   backup:  pg_dump -Fd -j2 -Z0 --data-only (a directory of one file per table)
#   restore: pg_restore -j2 --data-only of that directory into the same empty
#            tables (which keep their indexes during the load, as ours do; it
#            cannot run in one transaction, ours does)
# Each pair runs in turns (A B A B ..., BENCH_ROUNDS rounds, 3 by default) and
# the medians are printed: wall time, the client's CPU time (user + system),
# the server's CPU time (what the server's backends spent on the job, from
# the postmaster's reaped-children times; the job's work is mostly there) and
# the client's peak resident set size. The ratio is of the median wall times.
# The data link is the psqlODBC form (MSDASQL with an ODBC connection string),
# which takes the libpq fast path; BENCH_LINK=odbc keeps it on ODBC
# (TQ_POSTGRES_VIA_ODBC=1), BENCH_LINK=direct uses Provider=PostgreSQL.
# Starts a throwaway server with scripts/pg.sh unless TQ_TEST_PG_CONNECT is set.
# BENCH_BUSY=1 keeps one CPU-bound loop running on one core for every run, as
# on a shared server. BENCH_BASE=<build folder> times that build's backup and
# restore too, in the same turns (a change against the binary before it), and
# says whether its backup file equals ours; BENCH_ONLY=restore leaves out the
# backup's rounds (the files the restores read are made once, untimed),
# BENCH_ONLY=backup the restore's. BENCH_REUSE=1 (with TQ_TEST_PG_CONNECT
# naming the same server) keeps the workspace a former run left in the
# results folder instead of making it again. Each line also gives the CPU
# time of the job's busiest server backend (sampled every 0.1 s): the part of
# the job that one server process bounds.
#
#   bench/pg.sh [build folder] [attributes] [blobs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-200000}
blobs=${3:-200}
rounds=${BENCH_ROUNDS:-3}
link=${BENCH_LINK:-msdasql}
tool="$build/bin/tqdbbackup"
fixture="$build/bin/tqfixture"
work=${BENCH_DIR:-"$top/bench/results-pg"}
pgbin=${TQ_PG_BIN:-/usr/lib/postgresql/15/bin}
reuse=
if [ -n "${BENCH_REUSE:-}" ] && [ -f "$work/pg/Workspace.udl" ] && [ -n "${TQ_TEST_PG_CONNECT:-}" ]; then
  reuse=1
  rm -f "$work"/*.runs "$work"/*.time "$work"/*.err "$work"/*.backends
else
  rm -rf "$work"
  mkdir -p "$work"
fi

own_server=
busy=
cleanup() {
  [ -n "$busy" ] && kill "$busy" 2> /dev/null
  [ -n "$own_server" ] && bash "$top/scripts/pg.sh" stop
  true
}
trap cleanup EXIT
if [ -z "${TQ_TEST_PG_CONNECT:-}" ]; then
  own_server=1
  eval "$(bash "$top/scripts/pg.sh" start)"
fi
if [ "$link" = odbc ]; then export TQ_POSTGRES_VIA_ODBC=1; else unset TQ_POSTGRES_VIA_ODBC; fi
field() { echo "$TQ_TEST_PG_CONNECT" | tr ';' '\n' | sed -n "s/^$1=//p" | head -1; }
export PGHOST=$(field Server) PGPORT=$(field Port) PGUSER=$(field UID) PGPASSWORD=$(field PWD)
psql_do() { "$pgbin/psql" -q -v ON_ERROR_STOP=1 "$@"; }

# The postmaster (the parent of a backend): its reaped children's CPU time is
# what the server spent on the connections that ended. Unknown for a server
# on another machine.
postmaster=$(head -1 "$("$pgbin/psql" -Atq -d postgres -c "SHOW data_directory" 2>/dev/null)/postmaster.pid" \
  2>/dev/null || true)
ticks=$(getconf CLK_TCK)
server_ticks() {
  if [ -n "$postmaster" ] && [ -r "/proc/$postmaster/stat" ]; then
    sed 's/.*) //' "/proc/$postmaster/stat" | awk '{print $14 + $15}'
  else
    echo 0
  fi
}

slug() { echo "$1" | tr -c 'A-Za-z0-9\n' '_'; }

# The CPU ticks of each of the postmaster's children, sampled until killed:
# lines "pid ticks", the last sample of a pid is its total (up to 0.1 s short).
# Shell builtins only: a sampler that starts processes (pgrep, sed, awk and
# sleep for every sample) kept three quarters of a core busy on this machine,
# and a job that keeps both cores busy loses more to that than one that waits.
sample_backends() {
  local pause kids p line
  pause=$(mktemp -u) && mkfifo "$pause" && exec {wait_fd}<> "$pause" && rm -f "$pause"
  while :; do
    kids=
    if [ -r "/proc/$postmaster/task/$postmaster/children" ]; then
      read -r kids < "/proc/$postmaster/task/$postmaster/children" || true
    else
      kids=$(pgrep -P "$postmaster" 2> /dev/null || true)
    fi
    for p in $kids; do
      read -r line 2> /dev/null < "/proc/$p/stat" || continue
      # shellcheck disable=SC2086
      set -- ${line##*) }
      echo "$p $((${12} + ${13}))"
    done
    read -r -t 0.1 -u "$wait_fd" || true  # nobody writes: waits 0.1 s without a process
  done
}

# run NAME COMMAND...: one timed run, appended to $work/NAME.runs as
# "wall client-cpu server-cpu rss-kb busiest-backend-cpu".
run() {
  local name=$1; shift
  local file; file="$work/$(slug "$name")"
  local before after
  local sampler=
  if [ -n "$postmaster" ]; then
    sample_backends > "$file.backends" &
    sampler=$!
  fi
  before=$(server_ticks)
  /usr/bin/time -f "%e %U %S %M" -o "$file.time" "$@" > /dev/null 2> "$file.err" || {
    echo "$name failed:"; tail -20 "$file.err"; exit 1; }
  sleep 0.3  # the backend is reaped after the client has gone
  after=$(server_ticks)
  [ -n "$sampler" ] && { kill "$sampler"; wait "$sampler" 2> /dev/null || true; }
  # The busiest backend of this run: the most ticks any one pid gained while
  # the run lasted (the idle ones of earlier runs are gone by now).
  local busiest=0
  [ -n "$sampler" ] && busiest=$(awk '!($1 in first){first[$1]=$2} {last[$1]=$2}
    END{m=0; for (p in last) if (last[p] - first[p] > m) m = last[p] - first[p]; print m}' "$file.backends")
  read -r wall user sys rss < "$file.time"
  awk -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v b="$before" -v a="$after" -v t="$ticks" \
    -v m="$busiest" 'BEGIN{printf "%s %.2f %.2f %s %.2f\n", w, u + s, (a - b) / t, r, m / t}' >> "$file.runs"
}

# The median of column COL of NAME's runs.
median() {
  sort -n -k"$2","$2" "$work/$(slug "$1").runs" | awk -v c="$2" '{v[NR]=$c} END{print v[int((NR+1)/2)]}'
}

report() {
  printf "  %-26s %7.2f s wall %7.2f s client CPU %7.2f s server CPU (busiest backend %.2f s) %7.1f MB peak RSS\n" \
    "$1" "$(median "$1" 1)" "$(median "$1" 2)" "$(median "$1" 3)" "$(median "$1" 5)" \
    "$(awk -v r="$(median "$1" 4)" 'BEGIN{print r/1024}')"
}

ratio() {
  awk -v a="$(median "$1" 1)" -v b="$(median "$2" 1)" -v l="$3" \
    'BEGIN{printf "  ratio of median wall times (ours / %s): %.2f\n", l, (b > 0 ? a / b : 0)}'
}

udl_line() {
  local connect=$1
  case "$link" in
    direct)
      printf 'Provider=PostgreSQL;Data Source=%s:%s;Location=%s;User ID=%s;Password=%s' "$PGHOST" "$PGPORT" \
        "$(echo "$connect" | tr ';' '\n' | sed -n 's/^Database=//p')" "$PGUSER" "$PGPASSWORD" ;;
    *) printf 'Provider=MSDASQL;Extended Properties="%s"' "$connect" ;;
  esac
}

# A workspace on the server: its own database, the tables the suite always
# has, and the data link.
make_pg_workspace() {
  local folder=$1 db=$2
  psql_do -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" -c \
    "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'" 2> /dev/null
  psql_do -d "$db" -c "CREATE TABLE DisplayNameToOid (OID integer NOT NULL,DisplayName varchar(255) NOT NULL)" \
    -c "CREATE TABLE OidToClassNames (OID integer NOT NULL,ClassName varchar(255) NOT NULL)" \
    -c "CREATE TABLE tblQDatumBlob170 (BlobID integer NOT NULL,InUse smallint NOT NULL,Datum bytea NULL)" \
    -c "ALTER TABLE tblQDatumBlob170 ADD PRIMARY KEY (BlobID)"
  mkdir -p "$folder"
  local connect; connect=$(echo "$TQ_TEST_PG_CONNECT" | sed "s/Database=[^;]*/Database=$db/")
  printf '[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n%s\r\n' "$(udl_line "$connect")" |
    iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$folder/Workspace.udl"
  "$tool" /Backup /WorkspaceLocation "$folder" /BackupFileLocation "$work/probe.tqbkp" /ReplaceExistingFile True \
    > /dev/null 2>&1  # the first open creates the workspace tables
  # No autovacuum after a load: it would run into the next job's time, and
  # the server's CPU counted for it.
  psql_do -d "$db" -c "ALTER TABLE tblqattributes130 SET (autovacuum_enabled = off)" \
    -c "ALTER TABLE tblqdatumoverflow130 SET (autovacuum_enabled = off)" \
    -c "ALTER TABLE tblqdatumblob170 SET (autovacuum_enabled = off)"
}
empty_tables() {
  psql_do -d "$1" -c "TRUNCATE tblqattributes130, tblqdatumoverflow130, tblqdatumblob170, displaynametooid, oidtoclassnames"
}

if [ -z "$reuse" ]; then
  echo "Making a workspace of $attributes attributes (5% long) and $blobs blobs of 1 to 200 KB..."
  # Text as real workspaces hold it (as bench/run.sh makes it); BENCH_EDGE_MIX=1
  # gives the fixture's mix of edge cases instead.
  text=(--realistic --non-ascii-percent 20 --entity-percent 10 --line-break-percent 10 --short-max 40)
  [ -n "${BENCH_EDGE_MIX:-}" ] && text=()
  "$fixture" create "$work/source" --attributes "$attributes" --long-percent 5 --blobs "$blobs" \
    --blob-min 1024 --blob-max 204800 --seed 7 "${text[@]}" > /dev/null
  "$tool" /Backup /WorkspaceLocation "$work/source" /BackupFileLocation "$work/source.tqbkp" 2> /dev/null
  make_pg_workspace "$work/pg" tqbench_a
  "$tool" /Restore /WorkspaceLocation "$work/pg" /BackupFileLocation "$work/source.tqbkp" \
    /IgnoreRestoreWarning True /IgnoreIf12TablesExist True 2> "$work/setup.err" || { tail -20 "$work/setup.err"; exit 1; }
  psql_do -d tqbench_a -c "VACUUM ANALYZE"
else
  echo "Using the workspace of the former run in $work."
fi
tables="-t tblqattributes130 -t tblqdatumoverflow130 -t tblqdatumblob170"
make_pg_workspace "$work/target" tqbench_b
make_pg_workspace "$work/target2" tqbench_c
make_pg_workspace "$work/target3" tqbench_d
base=${BENCH_BASE:-}
[ -n "$base" ] && make_pg_workspace "$work/target4" tqbench_e

if [ -n "${BENCH_BUSY:-}" ]; then
  bash -c 'while :; do :; done' &
  busy=$!
  echo "A CPU-bound loop runs on one core (pid $busy) for every run."
fi

backup_rounds=$rounds
if [ "${BENCH_ONLY:-}" = restore ]; then
  backup_rounds=0
  "$tool" /Backup /WorkspaceLocation "$work/pg" /BackupFileLocation "$work/pg.tqbkp" /ReplaceExistingFile True \
    > /dev/null 2>&1
  # shellcheck disable=SC2086
  "$pgbin/pg_dump" --data-only $tables -d tqbench_a -f "$work/dump.sql"
  rm -rf "$work/dump.dir"
  # shellcheck disable=SC2086
  "$pgbin/pg_dump" -Fd -j2 -Z0 --data-only $tables -d tqbench_a -f "$work/dump.dir"
fi
[ "$backup_rounds" -gt 0 ] && echo "Backup ($rounds rounds, in turns):"
# Every run starts with its output gone and the disk at rest: a replaced file
# is freed inside the run that replaces it (about 0.3 s for the 800 MB of a
# 1,000,000-attribute backup), and what one run freed or left unwritten
# would be written during the next one's final sync.
fresh() { rm -rf "$@"; sync; }
for _ in $(seq "$backup_rounds"); do
  fresh "$work/pg.tqbkp"
  run "tqdbbackup /Backup" "$tool" /Backup /WorkspaceLocation "$work/pg" /BackupFileLocation "$work/pg.tqbkp"
  if [ -n "$base" ]; then
    fresh "$work/base.tqbkp"
    run "base /Backup" "$base/bin/tqdbbackup" /Backup /WorkspaceLocation "$work/pg" /BackupFileLocation \
      "$work/base.tqbkp"
  fi
  fresh "$work/dump.sql"
  # shellcheck disable=SC2086
  run "pg_dump --data-only" "$pgbin/pg_dump" --data-only $tables -d tqbench_a -f "$work/dump.sql"
  fresh "$work/dump.dir"
  # shellcheck disable=SC2086
  run "pg_dump -Fd -j2 -Z0" "$pgbin/pg_dump" -Fd -j2 -Z0 --data-only $tables -d tqbench_a -f "$work/dump.dir"
done
# summary OURS BASE PLAIN PARALLEL PLAIN-LABEL PARALLEL-LABEL: the medians of a
# job's four tools (the base's when there is one) and our ratios to the peers.
summary() {
  report "$1"
  [ -n "$base" ] && report "$2"
  report "$3"
  report "$4"
  ratio "$1" "$3" "$5"
  ratio "$1" "$4" "$6"
}
if [ "$backup_rounds" -gt 0 ]; then
  summary "tqdbbackup /Backup" "base /Backup" "pg_dump --data-only" "pg_dump -Fd -j2 -Z0" "pg_dump" "pg_dump -Fd -j2"
  if [ -n "$base" ]; then
    ratio "base /Backup" "pg_dump -Fd -j2 -Z0" "pg_dump -Fd -j2, base"
    ratio "tqdbbackup /Backup" "base /Backup" "base"
    if cmp -s "$work/base.tqbkp" "$work/pg.tqbkp"; then
      echo "  The base build's backup equals ours."
    else
      echo "  The base build's backup DIFFERS from ours."
    fi
  fi
fi

restore_rounds=$rounds
[ "${BENCH_ONLY:-}" = backup ] && restore_rounds=0
[ "$restore_rounds" -gt 0 ] && echo "Restore ($rounds rounds, in turns, each into empty tables):"
for _ in $(seq "$restore_rounds"); do
  empty_tables tqbench_b
  run "tqdbbackup /Restore" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation "$work/pg.tqbkp" \
    /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
  empty_tables tqbench_c
  run "psql < pg_dump output" "$pgbin/psql" -q -v ON_ERROR_STOP=1 --single-transaction -d tqbench_c -f "$work/dump.sql"
  empty_tables tqbench_d
  run "pg_restore -j2 --data-only" "$pgbin/pg_restore" -j2 --data-only -d tqbench_d "$work/dump.dir"
  if [ -n "$base" ]; then
    empty_tables tqbench_e
    run "base /Restore" "$base/bin/tqdbbackup" /Restore /WorkspaceLocation "$work/target4" \
      /BackupFileLocation "$work/pg.tqbkp" /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
  fi
done
if [ "$restore_rounds" -gt 0 ]; then
  summary "tqdbbackup /Restore" "base /Restore" "psql < pg_dump output" "pg_restore -j2 --data-only" "psql" \
    "pg_restore -j2"
  [ -n "$base" ] && ratio "tqdbbackup /Restore" "base /Restore" "base"
  awk -v a="$(median "tqdbbackup /Restore" 2)" -v b="$(median "psql < pg_dump output" 2)" \
    'BEGIN{printf "  client CPU of the restore (ours / psql): %.1fx\n", (b > 0 ? a / b : 0)}'
fi
cmp -s "$work/source.tqbkp" "$work/pg.tqbkp" && echo "The backup from PostgreSQL equals the one from SQLite."
