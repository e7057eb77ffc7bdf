#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server for the tests of the ODBC backend.
#
#   scripts/pg.sh start   starts a server and prints the export line that
#                         tells the tests how to reach it through psqlODBC:
#                           eval "$(bash scripts/pg.sh start)"
#   scripts/pg.sh env     prints that line again for a running server
#   scripts/pg.sh stop    stops the server and removes its data folder
#
# The server listens on a free port of 127.0.0.1 only, keeps its data in its
# own folder (TQ_PG_DIR, by default one per checkout under /tmp), uses UTF8
# with C collation, and asks for a password that is made up for each start.
# PostgreSQL refuses to run as root: run as root, the server runs as the
# "postgres" account of the Debian package (or a system account made here).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin=${TQ_PG_BIN:-/usr/lib/postgresql/15/bin}
state=${TQ_PG_DIR:-/tmp/tqdbbackup-pg-$(printf '%s' "$top" | md5sum | cut -c1-10)}
data=$state/data
envfile=$state/env
db=tqtest
user=tqtest
driver=${TQ_TEST_PG_DRIVER:-PostgreSQL Unicode}

say() { echo "pg.sh: $*" >&2; }

run_as() {
  if [ -n "$runuser" ]; then runuser -u "$runuser" -- "$@"; else "$@"; fi
}

pick_user() {
  runuser=
  if [ "$(id -u)" -eq 0 ]; then
    if id postgres >/dev/null 2>&1; then
      runuser=postgres
    else
      runuser=tqdbbackup-pg
      id "$runuser" >/dev/null 2>&1 ||
        useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$runuser"
    fi
  fi
}

port_in_use() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}

stop_server() {
  if [ -f "$data/postmaster.pid" ]; then
    pick_user
    run_as "$bin/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null 2>&1 || {
      local pid
      pid=$(head -1 "$data/postmaster.pid" 2>/dev/null || true)
      if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    }
  fi
  rm -rf "$state"
}

start_server() {
  [ -x "$bin/postgres" ] || { say "no PostgreSQL server in $bin (install the postgresql package)"; exit 1; }
  stop_server
  pick_user
  mkdir -p "$state"
  chmod 700 "$state"
  local password
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" >"$state/pwfile"
  if [ -n "$runuser" ]; then chown -R "$runuser" "$state"; fi
  run_as "$bin/initdb" -D "$data" -U "$user" --pwfile="$state/pwfile" --auth=scram-sha-256 \
    --encoding=UTF8 --locale=C --no-sync >"$state/initdb.log" 2>&1 || {
    cat "$state/initdb.log" >&2; exit 1; }
  rm -f "$state/pwfile"
  mkdir -p "$state/sock"
  if [ -n "$runuser" ]; then chown "$runuser" "$state/sock"; fi

  local port= try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    if run_as "$bin/pg_ctl" -D "$data" -l "$state/server.log" -w -t 60 \
      -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$state/sock -c fsync=off \
-c synchronous_commit=off -c full_page_writes=off -c max_connections=200" start >/dev/null 2>&1; then
      break
    fi
    port=
  done
  [ -n "$port" ] || { say "the server did not start"; tail -20 "$state/server.log" >&2 || true; exit 1; }

  PGPASSWORD=$password "$bin/psql" -h 127.0.0.1 -p "$port" -U "$user" -d postgres -v ON_ERROR_STOP=1 -q \
    -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'" >&2

  local connect="Driver={$driver};Server=127.0.0.1;Port=$port;Database=$db;UID=$user;PWD=$password;"
  printf "export TQ_TEST_PG_CONNECT='%s'\n" "$connect" >"$envfile"
  chmod 600 "$envfile"
  say "PostgreSQL listens on 127.0.0.1:$port (data in $data)"
  cat "$envfile"
}

case "${1:-}" in
  start) start_server ;;
  stop) stop_server ;;
  env)
    [ -f "$envfile" ] || { say "no server is running (scripts/pg.sh start)"; exit 1; }
    cat "$envfile" ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac
