#!/usr/bin/env bash
# Starts a throw-away PostgreSQL server on loopback for the store tests and
# prints the connection settings as shell assignments (eval them).
# Idempotent: a running server is reused.
set -euo pipefail
PGPORT=${PGPORT:-55432}
PGBASE=${PGBASE:-/tmp/pelmora-pg-$PGPORT}
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ -z "$PGBIN" ] || [ ! -x "$PGBIN/pg_ctl" ]; then
  echo "pg-up: PostgreSQL server binaries not found (install postgresql-15)" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_pg() { (cd / && runuser -u postgres -- "$@"); }
  install -d -m 0700 -o postgres -g postgres "$PGBASE"
else
  as_pg() { "$@"; }
  install -d -m 0700 "$PGBASE"
fi
if [ ! -s "$PGBASE/data/PG_VERSION" ]; then
  as_pg "$PGBIN/initdb" -D "$PGBASE/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 --no-sync >/dev/null
fi
# The write-ahead log of a throw-away server is kept small: by default it
# grows to 1 GB over a test run, and on a shared disk several runs at once
# filled it (tests then failed with "No space left on device"). Nothing is
# replicated or archived, so the minimal log level is enough.
PGWAL="-c wal_level=minimal -c max_wal_senders=0 -c max_wal_size=64MB -c min_wal_size=32MB"
if ! as_pg "$PGBIN/pg_ctl" -D "$PGBASE/data" status >/dev/null 2>&1; then
  rm -f "$PGBASE/data/postmaster.pid"
  as_pg "$PGBIN/pg_ctl" -D "$PGBASE/data" -l "$PGBASE/server.log" -w -t 60 \
    -o "-p $PGPORT -k $PGBASE -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=500 $PGWAL" \
    start >/dev/null || {
      echo "pg-up: the server did not start; the end of its log:" >&2
      tail -n 20 "$PGBASE/server.log" >&2 2>/dev/null || true
      exit 1
    }
fi
q() { PGHOST=$PGBASE PGPORT=$PGPORT psql -X -v ON_ERROR_STOP=1 -qAt -U postgres -d postgres -c "$1"; }
PGPASS=${PELMORA_TEST_PG_PASSWORD:-pelmora-test}
[ "$(q "SELECT 1 FROM pg_roles WHERE rolname='pelmora_app'")" = 1 ] || q "CREATE ROLE pelmora_app LOGIN PASSWORD '$PGPASS' CREATEROLE"
[ "$(q "SELECT 1 FROM pg_database WHERE datname='pelmora_test'")" = 1 ] || q "CREATE DATABASE pelmora_test OWNER pelmora_app"
echo "export PELMORA_TEST_POSTGRES_URL='postgresql://pelmora_app:$PGPASS@127.0.0.1:$PGPORT/pelmora_test'"
echo "export PELMORA_TEST_PGBASE='$PGBASE'"
