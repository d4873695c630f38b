#!/usr/bin/env bash
# Stops and removes the server that pg-up.sh started.
PGPORT=${PGPORT:-55432}
PGBASE=${PGBASE:-/tmp/pelmora-pg-$PGPORT}
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ "$(id -u)" -eq 0 ]; then
  (cd / && runuser -u postgres -- "$PGBIN/pg_ctl" -D "$PGBASE/data" -m fast -w stop) >/dev/null 2>&1 || true
else
  "$PGBIN/pg_ctl" -D "$PGBASE/data" -m fast -w stop >/dev/null 2>&1 || true
fi
rm -rf "$PGBASE"
