#!/usr/bin/env bash
# The load benchmark: on loopback, a fixed-reply upstream (fixed-upstream),
# nginx as a plain reverse proxy in front of it, and the proxy
# (pelmora-proxy) in passthrough and optimizing mode, each driven by wrk
# with Anthropic Messages bodies; then a sustained run. Prints the tables
# (bench/load/load.py report) and keeps the raw results.
#
#   bench/load/run.sh [options]
#     --build DIR         release build with pelmora-proxy, pelmora and fixed-upstream (build-rel)
#     --duration S        seconds per measured cell (10)
#     --repeat N          runs per cell, alternating the targets; the table shows medians (3)
#     --connections LIST  connection counts ("1 8 64 256")
#     --sizes LIST        body sizes ("1k 100k")
#     --replies LIST      reply kinds ("json sse")
#     --targets LIST      of direct nginx nginx-1 passthrough optimizing passthrough-pg optimizing-pg
#                         ("direct nginx nginx-1 passthrough optimizing passthrough-pg");
#                         nginx runs 4 worker processes, nginx-1 one
#     --sustained S       length of the sustained run at 64 connections, 0 for none (300)
#     --sustained-target T  proxy of the sustained run, on a store of its own (passthrough)
#     --baseline DIR      another build (say, of the commit before a change) whose proxy
#                         runs beside this one's: each proxy target T gains a target T-base,
#                         measured in the same run, alternating with the others
#     --results FILE      where the raw results go (a file in the run's folder)
#
# Needs nginx and wrk (scripts/install-deps.sh installs them) and the
# release build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
#   cmake --build build-rel --target pelmora_proxy pelmora_service fixed_upstream
# The -pg targets run on a throw-away PostgreSQL server (scripts/pg-up.sh,
# stopped and removed at the end). Everything runs as the current user; the
# run's files live in a temporary folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

build=build-rel
duration=10
repeat=3
connections="1 8 64 256"
sizes="1k 100k"
replies="json sse"
targets="direct nginx nginx-1 passthrough optimizing passthrough-pg"
sustained=300
sustained_target=passthrough
results=
baseline=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --replies) replies=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --sustained) sustained=$2; shift 2 ;;
    --sustained-target) sustained_target=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

proxy_bin=$build/service/pelmora-proxy
cli_bin=$build/service/pelmora
upstream_bin=$build/bench/fixed-upstream
for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
for bin in "$proxy_bin" "$cli_bin" "$upstream_bin" ${baseline:+"$baseline/service/pelmora-proxy" "$baseline/service/pelmora"}; do
  [ -x "$bin" ] || { echo "run.sh: $bin is missing; build the release configuration first (see --help)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx)

work=$(mktemp -d /tmp/pelmora-load.XXXXXX)
[ -n "$results" ] || results=$work/results.tsv
: >"$results"
pids=()
pg_started=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$pg_started" ]; then PGPORT=$pg_port PGBASE=$pg_base bash scripts/pg-down.sh; fi
  # The raw results are kept when they were written into the run's folder.
  if [ "$results" = "$work/results.tsv" ]; then
    cp "$results" "/tmp/pelmora-load-results-$$.tsv"
    echo "run.sh: raw results in /tmp/pelmora-load-results-$$.tsv" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_line() {  # FILE PATTERN: waits up to 60 s for a line matching PATTERN in FILE
  for _ in $(seq 600); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "run.sh: no '$2' in $1:" >&2
  tail -n 20 "$1" >&2
  return 1
}
# Resident memory (kB), open descriptors, the anonymous part of the
# resident memory (kB) and the peak of the resident memory so far (kB) of a
# process.
sample() {
  local rss fds anon peak
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
  fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l)
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$1/status")
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$1/status")
  printf '%s\t%s\t%s\t%s\n' "$rss" "$fds" "$anon" "$peak"
}

python3 bench/load/load.py bodies "$work/bodies"

# The upstream.
"$upstream_bin" --threads 8 >"$work/upstream.out" 2>&1 &
pids+=($!)
wait_for_line "$work/upstream.out" '^port '
upstream_port=$(awk '/^port / {print $2; exit}' "$work/upstream.out")
upstream=http://127.0.0.1:$upstream_port
declare -A url pid_of

url[direct]=$upstream

# nginx: a plain reverse proxy, keep-alive to the upstream (as the proxy
# keeps its upstream connections), no buffering of replies (the proxy
# streams them), no access log; bodies of up to 128 KB stay in memory.
# `nginx` runs four worker processes, `nginx-1` one, as the proxy has one
# event loop. NAME WORKERS.
start_nginx() {
  local name=$1 workers=$2 port dir=$work/$1
  port=$(free_port)
  mkdir -p "$dir/logs"
  local user_line=
  [ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  client_max_body_size 8m;
  client_body_buffer_size 128k;
  keepalive_requests 1000000;
  upstream fixed { server 127.0.0.1:$upstream_port; keepalive 256; }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://fixed;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" >"$dir/out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  url[$name]=http://127.0.0.1:$port
}
[[ " $targets " != *" nginx "* ]] || start_nginx nginx 4
[[ " $targets " != *" nginx-1 "* ]] || start_nginx nginx-1 1

# A throw-away PostgreSQL server for the -pg targets.
if [[ " $targets " == *"-pg "* ]]; then
  pg_port=$(free_port)
  pg_base=/tmp/pelmora-load-pg-$$
  pg_settings=$(PGPORT=$pg_port PGBASE=$pg_base bash scripts/pg-up.sh)
  pg_started=1
  eval "$pg_settings"
  pg_url=$PELMORA_TEST_POSTGRES_URL
  # The server's own superuser over its socket folder, to make a database
  # per proxy.
  pg_admin_url="postgresql://postgres@/postgres?host=$pg_base&port=$pg_port"
fi

# The baseline's proxies beside this build's.
if [ -n "$baseline" ]; then
  extra=
  for target in $targets; do
    case "$target" in passthrough*|optimizing*) extra+=" $target-base" ;; esac
  done
  targets+=$extra
fi

# A proxy: NAME MODE STORE BUILD. The local tenant is created first with
# limits that never bind (the defaults allow 100,000 requests a minute), and
# the proxy may hold 512 requests at once. Each proxy has a store of its own
# (on PostgreSQL a database of its own).
start_proxy() {
  local name=$1 mode=$2 store=$3 from=${4:-$build} database
  local proxy_bin=$from/service/pelmora-proxy cli_bin=$from/service/pelmora
  case "$store" in
    sqlite) database="sqlite:///$work/$name.sqlite" ;;
    pg)
      psql -X -qAt "$pg_admin_url" -c "CREATE DATABASE \"${name//-/_}\" OWNER pelmora_app" >/dev/null
      database=${pg_url%/*}/${name//-/_}
      ;;
  esac
  printf '{"database_url": "%s", "max_inflight": 512}\n' "$database" >"$work/$name.json"
  printf '{"requests_per_minute": 1000000000, "tokens_per_minute": 1000000000000, "max_inflight": 512}\n' \
    >"$work/policy.json"
  "$cli_bin" --config "$work/$name.json" init-db >/dev/null
  "$cli_bin" --config "$work/$name.json" tenant-create local --policy "$work/policy.json" >/dev/null
  local flags=()
  [ "$mode" = optimizing ] || flags+=(--passthrough)
  "$proxy_bin" --config "$work/$name.json" --host 127.0.0.1 --port 0 --anthropic-url "$upstream" \
    "${flags[@]}" >"$work/$name.out" 2>&1 &
  pid_of[$name]=$!
  pids+=($!)
  wait_for_line "$work/$name.out" 'listening on'
  url[$name]=$(sed -n 's/^pelmora: listening on \(http:[^ ]*\) .*/\1/p' "$work/$name.out" | head -1)
}

proxy_targets=()
for target in $targets; do
  from=$build
  name=$target
  [[ "$target" != *-base ]] || { from=$baseline; target=${target%-base}; }
  case "$target" in
    direct|nginx|nginx-1) ;;
    passthrough|optimizing) start_proxy "$name" "$target" sqlite "$from"; proxy_targets+=("$name") ;;
    passthrough-pg|optimizing-pg) start_proxy "$name" "${target%-pg}" pg "$from"; proxy_targets+=("$name") ;;
    *) echo "run.sh: unknown target $target" >&2; exit 2 ;;
  esac
done

# The pause before each sample of a proxy: its idle upstream connections
# close after 5 s, and memory is to be back within 10 s of idleness.
settle=10

upstream_stats() { curl -s "$upstream/__stats"; }
# One wrk run: URL BODY CONNS SECONDS; prints the RESULT fields and the
# body bytes the upstream received per request meanwhile.
measure() {
  local before after line threads=$(( $3 < 4 ? $3 : 4 ))
  before=$(upstream_stats)
  line=$(LOAD_BODY=$2 wrk -t"$threads" -c"$3" -d"$4s" --timeout 10s -s bench/load/post.lua "$1/v1/messages" |
    awk '/^RESULT / {$1 = ""; print substr($0, 2)}')
  after=$(upstream_stats)
  [ -n "$line" ] || { echo "run.sh: wrk gave no result for $1" >&2; return 1; }
  python3 - "$line" "$before" "$after" <<'EOF'
import json, sys
fields = sys.argv[1].split()
b, a = json.loads(sys.argv[2]), json.loads(sys.argv[3])
n = a["requests"] - b["requests"]
per = (a["body_bytes"] - b["body_bytes"]) // n if n else 0
print("\t".join(fields + [str(per)]))
EOF
}

# Warm-up: every target answers, then each proxy's starting sample.
for target in $targets; do
  for reply in $replies; do
    for size in $sizes; do
      measure "${url[$target]}" "$work/bodies/$size-$reply.json" 8 1 >/dev/null
    done
  done
done
sleep "$settle"
for target in "${proxy_targets[@]}"; do
  printf 'sample\t%s\tstart\t%s\n' "$target" "$(sample "${pid_of[$target]}")" >>"$results"
done

cells=0
for _ in $connections; do for _ in $sizes; do for _ in $replies; do cells=$((cells + 1)); done; done; done
echo "run.sh: $cells cells x $(wc -w <<<"$targets") targets x $repeat runs of ${duration}s" \
  "(about $(( cells * $(wc -w <<<"$targets") * repeat * (duration + 1) / 60 + sustained / 60 )) minutes)" >&2
for rep in $(seq "$repeat"); do
  for reply in $replies; do
    for size in $sizes; do
      for conns in $connections; do
        # The targets alternate within a cell, so that a change in the
        # machine's load falls on all of them alike.
        for target in $targets; do
          printf 'load\t%s\n' "$(cut -d' ' -f1 /proc/loadavg)" >>"$results"
          fields=$(measure "${url[$target]}" "$work/bodies/$size-$reply.json" "$conns" "$duration")
          printf 'run\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$target" "$reply" "$size" "$conns" "$fields" >>"$results"
          echo "run.sh: run $rep $reply $size $conns $target: $fields (load $(cut -d' ' -f1 /proc/loadavg))" >&2
        done
      done
    done
  done
done

sleep "$settle"
for target in "${proxy_targets[@]}"; do
  printf 'sample\t%s\tend\t%s\n' "$target" "$(sample "${pid_of[$target]}")" >>"$results"
done

# The store's pending rows once every client has gone.
pending_rows() {
  case "$1" in
    *-pg*) psql -X -qAt "${pg_url%/*}/${1//-/_}" -c "SELECT COUNT(*) FROM requests WHERE state = 'pending'" ;;
    *) python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM requests WHERE state = '"'pending'"'").fetchone()[0])' "$work/$1.sqlite" ;;
  esac
}

# The sustained run: 10 s slices back to back at 64 connections, 1 KB JSON,
# on a proxy with a fresh store.
if [ "$sustained" -gt 0 ]; then
  name=sustained-$sustained_target
  case "$sustained_target" in
    *-pg) start_proxy "$name" "${sustained_target%-pg}" pg "$build" ;;
    *) start_proxy "$name" "$sustained_target" sqlite "$build" ;;
  esac
  measure "${url[$name]}" "$work/bodies/1k-json.json" 8 1 >/dev/null
  sleep "$settle"
  printf 'sample\t%s\tstart\t%s\n' "$name" "$(sample "${pid_of[$name]}")" >>"$results"
  slices=$(( (sustained + 9) / 10 ))
  for index in $(seq "$slices"); do
    fields=$(measure "${url[$name]}" "$work/bodies/1k-json.json" 64 10)
    printf 'slice\t%s\t%s\t%s\n' "$index" "$name" "$(cut -f1-6 <<<"$fields")" >>"$results"
    echo "run.sh: slice $index: $fields" >&2
  done
  sleep "$settle"
  printf 'sample\t%s\tend\t%s\n' "$name" "$(sample "${pid_of[$name]}")" >>"$results"
  proxy_targets+=("$name")
fi

for target in "${proxy_targets[@]}"; do
  printf 'pending\t%s\t%s\n' "$target" "$(pending_rows "$target")" >>"$results"
done

echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*nginx\///'), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
echo
python3 bench/load/load.py report "$results"
