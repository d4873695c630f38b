#!/usr/bin/env bash
# The hosted service under load: `pelmora serve` processes on loopback,
# driven by hosted-load (bench/load/hosted_load.cpp) with keep-alive clients.
#
#   1. routes: "identity" (POST /pelmora/v1/identity: the key's check,
#      admission and settlement around no work) and GET /pelmora/capabilities
#      at the given client counts, on an SQLite file and on PostgreSQL;
#   2. promotions: the "identity" p99 of the promoting tenant and of another
#      tenant, idle and while twenty 10,000-draw promotions run;
#   3. scale-out: 1, 2 and 4 processes on one PostgreSQL database, 16
#      tenants, "identity" at 64 clients spread over the processes; then a
#      limit check: every process admits for 16 tenants of 300 requests a
#      minute, and the rows are counted afterwards.
# Prints the tables (bench/load/hosted_report.py) and keeps the raw results.
#
#   bench/load/hosted.sh [options]
#     --build DIR        release build with pelmora and hosted-load (build-rel)
#     --baseline DIR     another build (the commit before, say) whose pelmora runs
#                        beside this one's in steps 1 and 2, alternating: target -base
#     --duration S       seconds per measured cell (10)
#     --repeat N         runs per cell, alternating the targets; tables show medians (3)
#     --clients LIST     client counts of step 1 ("8 64")
#     --backends LIST    of sqlite postgres ("sqlite postgres")
#     --steps LIST       of routes promotions scaleout ("routes promotions scaleout")
#     --pg-port P        port of the throw-away PostgreSQL server (56485)
#     --results FILE     where the raw results go (a file in the run's folder)
#
# Build: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCH=ON
#        cmake --build build-rel --target pelmora_service hosted_load
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build-rel
baseline=
duration=10
repeat=3
clients="8 64"
backends="sqlite postgres"
steps="routes promotions scaleout"
pg_port=56485
results=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --backends) backends=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --pg-port) pg_port=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "hosted.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

driver=$build/bench/hosted-load
for bin in "$build/service/pelmora" "$driver" ${baseline:+"$baseline/service/pelmora"}; do
  [ -x "$bin" ] || { echo "hosted.sh: $bin is missing; build the release configuration first (see --help)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/pelmora-hosted-load.XXXXXX)
[ -n "$results" ] || results=$work/results.tsv
: >"$results"
pids=()
pg_base=/tmp/pelmora-hosted-load-pg-$pg_port
pg_started=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$pg_started" ] || PGBASE=$pg_base PGPORT=$pg_port bash scripts/pg-down.sh >/dev/null 2>&1 || true
  case "$results" in "$work"/*) cp "$results" /tmp/pelmora-hosted-load-results.tsv ;; esac
  rm -rf "$work"
}
trap cleanup EXIT

admin_key=$(printf 'a%.0s' $(seq 32))
encryption_key=$(python3 -c 'import base64; print(base64.urlsafe_b64encode(b"e"*32).decode().rstrip("="))')
cat >"$work/config.json" <<EOF
{"hosted": true, "auto_migrate": true, "durable_state_enabled": true, "public_url": "https://proxy.example",
 "optimize": false, "max_inflight": 64}
EOF

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

pg_url=
pg_db() {  # a new database named $1; its URL
  PGHOST=$pg_base PGPORT=$pg_port psql -X -qAt -U postgres -d postgres -c "CREATE DATABASE $1 OWNER pelmora_app" >/dev/null
  echo "${pg_url%/*}/$1"
}
pg_query() {  # $1: database, $2: statement
  PGHOST=$pg_base PGPORT=$pg_port psql -X -qAt -F $'\t' -U postgres -d "$1" -c "$2"
}
if [[ " $backends $steps " == *" postgres "* || " $steps " == *" scaleout "* ]]; then
  eval "$(PGPORT=$pg_port PGBASE=$pg_base bash scripts/pg-up.sh)"
  pg_started=1
  pg_url=$PELMORA_TEST_POSTGRES_URL
fi

# serve BIN DATABASE_URL: starts `pelmora serve` on a free port and waits for
# it; sets $port and $pid.
serve() {
  port=$(free_port)
  PELMORA_DATABASE_URL=$2 PELMORA_ADMIN_TOKEN=$admin_key PELMORA_ENCRYPTION_KEY=$encryption_key \
    "$1" serve --config "$work/config.json" --port "$port" >"$work/serve-$port.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/health" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "hosted.sh: pelmora serve did not start:" >&2
  tail -20 "$work/serve-$port.log" >&2
  exit 1
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# Targets of steps 1 and 2: this build and the baseline's, on each backend.
declare -A target_port target_keys
builds=(this)
[ -z "$baseline" ] || builds+=(base)
bin_of() { [ "$1" = this ] && echo "$build/service/pelmora" || echo "$baseline/service/pelmora"; }
if [[ " $steps " == *" routes "* || " $steps " == *" promotions "* ]]; then
  n=0
  for b in "${builds[@]}"; do
    for backend in $backends; do
      name=$backend${b/this/}
      [ "$b" = base ] && name=$backend-base
      n=$((n + 1))
      if [ "$backend" = sqlite ]; then
        mkdir -p "$work/db$n"
        url="sqlite:///$work/db$n/hosted.db"
      else
        url=$(pg_db "hosted_$n")
      fi
      serve "$(bin_of "$b")" "$url"
      target_port[$name]=$port
      target_keys[$name]=$work/keys-$name.tsv
      "$driver" setup --port "$port" --admin-key "$admin_key" --tenants 16 --prefix t --rpm 1000000000 \
        --keys "${target_keys[$name]}"
    done
  done
  echo -e "load\tstart\t$(loadavg)" >>"$results"
fi

if [[ " $steps " == *" routes "* ]]; then
  for rep in $(seq "$repeat"); do
    for route in identity capabilities; do
      for c in $clients; do
        for name in "${!target_port[@]}"; do
          "$driver" drive --ports "${target_port[$name]}" --keys "${target_keys[$name]}" --route "$route" \
            --clients "$c" --seconds "$duration" --label "$name" >>"$results"
        done
      done
    done
  done
  echo -e "load\troutes\t$(loadavg)" >>"$results"
fi

if [[ " $steps " == *" promotions "* ]]; then
  for rep in $(seq "$repeat"); do
    for name in "${!target_port[@]}"; do
      "$driver" promotions --port "${target_port[$name]}" --keys "${target_keys[$name]}" --clients 4 \
        --seconds "$duration" --promotions 20 --label "$name" >>"$results"
    done
  done
  echo -e "load\tpromotions\t$(loadavg)" >>"$results"
fi

if [[ " $steps " == *" scaleout "* ]]; then
  for pid in "${pids[@]}"; do stop "$pid"; done
  pids=()
  url=$(pg_db hosted_scaleout)
  ports=()
  for i in 1 2 3 4; do
    serve "$build/service/pelmora" "$url"
    ports+=("$port")
  done
  "$driver" setup --port "${ports[0]}" --admin-key "$admin_key" --tenants 16 --prefix s --rpm 1000000000 \
    --keys "$work/keys-scaleout.tsv"
  for rep in $(seq "$repeat"); do
    for n in 1 2 4; do
      list=$(IFS=,; echo "${ports[*]:0:$n}")
      "$driver" drive --ports "$list" --keys "$work/keys-scaleout.tsv" --route identity --clients 64 \
        --seconds "$duration" --label "processes-$n" >>"$results"
    done
  done
  # The limit check: 16 tenants of 300 requests a minute, all four processes
  # admitting for each at once for 5 s (under a minute, so every admitted row
  # lies in one window).
  "$driver" setup --port "${ports[0]}" --admin-key "$admin_key" --tenants 16 --prefix lim --rpm 300 \
    --keys "$work/keys-limit.tsv"
  all=$(IFS=,; echo "${ports[*]}")
  "$driver" drive --ports "$all" --keys "$work/keys-limit.tsv" --route identity --clients 64 --seconds 5 \
    --label limit >>"$results"
  pg_query hosted_scaleout "SELECT tenant, count(*), max(started) - min(started) FROM requests WHERE tenant LIKE 'lim%'
    GROUP BY tenant ORDER BY tenant" | sed 's/^/limit\t300\t/' >>"$results"
  echo -e "load\tscaleout\t$(loadavg)" >>"$results"
fi

python3 bench/load/hosted_report.py "$results"
echo
echo "raw results: $results"
