#!/usr/bin/env bash
# Makes the workspace the scripted agent conversations work in
# (tests/data/agents/conversations.json), the same bytes on every machine:
#   scripts/agent-workspace.sh DIR
# DIR must not exist yet. It gets sources of several long functions in three
# languages (src/re_parser.py is CPython's re/_parser.py, see
# bench/data/python/LICENSE.txt; web/router.js and store/cache.go are this
# project's), a 2,000-line server log, a JSON array of records of about
# 100 KB and a compiler build log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: agent-workspace.sh DIR}
if [ -e "$dir" ]; then
  echo "agent-workspace: $dir exists already" >&2
  exit 1
fi
export LC_ALL=C
mkdir -p "$dir/src" "$dir/web" "$dir/store" "$dir/logs" "$dir/data" "$dir/build"
cp "$root/bench/data/python/re__parser.py" "$dir/src/re_parser.py"
cp "$root/tests/data/agent_workspace/web/router.js" "$dir/web/router.js"
cp "$root/tests/data/agent_workspace/store/cache.go" "$dir/store/cache.go"
head -n 120 "$root/bench/data/tool_outputs/build_log.txt" >"$dir/build/build.log"

# The numbers come from a linear congruential generator small enough for
# awk's doubles to stay exact, so every awk gives the same file.
random='function next_random() { seed = (seed * 69069 + 1) % 4294967296; return int(seed / 65536) }'
awk "$random"'
BEGIN {
  seed = 20261219
  split("INFO INFO INFO INFO INFO DEBUG DEBUG WARN INFO ERROR", levels, " ")
  split("GET GET GET POST GET PUT DELETE GET", methods, " ")
  split("/api/orders /api/orders/%d /api/users/%d /api/users/%d/sessions /health /api/search /api/reports/daily /static/app.js", paths, " ")
  split("200 200 200 200 201 204 304 400 404 500", statuses, " ")
  t = 0
  for (i = 0; i < 2000; i++) {
    t += next_random() % 2500
    level = levels[next_random() % 10 + 1]
    path = sprintf(paths[next_random() % 8 + 1], 1000 + next_random() % 9000)
    method = methods[next_random() % 8 + 1]
    status = statuses[next_random() % 10 + 1]
    worker = next_random() % 8
    request = sprintf("%04x%04x", next_random(), next_random())
    elapsed = (next_random() % 4000) / 10
    s = int(t / 1000)
    stamp = sprintf("2026-03-14T%02d:%02d:%02d.%03dZ", 9 + int(s / 3600), int(s / 60) % 60, s % 60, t % 1000)
    if (level == "WARN") {
      printf "%s WARN  [http-%d] req=%s slow query on %s took %.1fms (threshold 250ms)\n", stamp, worker, request, path, elapsed + 250
    } else if (level == "ERROR") {
      printf "%s ERROR [http-%d] req=%s %s %s failed: upstream reset after %.1fms (attempt %d of 3)\n", stamp, worker, request, method, path, elapsed, next_random() % 3 + 1
    } else if (level == "DEBUG") {
      printf "%s DEBUG [http-%d] req=%s cache %s for %s\n", stamp, worker, request, (next_random() % 2 ? "hit" : "miss"), path
    } else {
      printf "%s INFO  [http-%d] req=%s %s %s %s %.1fms user=u-%d\n", stamp, worker, request, method, path, status, elapsed, 1000 + next_random() % 500
    }
  }
}' >"$dir/logs/server.log"

awk "$random"'
BEGIN {
  seed = 4242
  split("pending packed shipped shipped delivered delivered returned cancelled", states, " ")
  split("eu-west-2 eu-west-2 us-east-1 us-east-1 ap-south-1 sa-east-1", regions, " ")
  split("fragile bulk express gift refurbished oversize", tags, " ")
  split("Widget Gadget Sprocket Bracket Hinge Valve Gasket Flange", names, " ")
  count = 480
  print "["
  for (i = 0; i < count; i++) {
    tag_list = "\"" tags[next_random() % 6 + 1] "\""
    if (next_random() % 2) tag_list = tag_list ", \"" tags[next_random() % 6 + 1] "\""
    printf "  {\"id\": %d, \"sku\": \"SKU-%05d\", \"name\": \"%s %d\", \"status\": \"%s\", \"warehouse\": \"%s\", \"quantity\": %d, \"price_cents\": %d, \"tags\": [%s], \"updated_at\": \"2026-03-%02dT%02d:%02d:%02dZ\"}%s\n", \
      10001 + i, next_random() % 100000, names[next_random() % 8 + 1], next_random() % 100, states[next_random() % 8 + 1], \
      regions[next_random() % 6 + 1], next_random() % 50 + 1, (next_random() % 20000) + 99, tag_list, \
      next_random() % 28 + 1, next_random() % 24, next_random() % 60, next_random() % 60, (i + 1 < count ? "," : "")
  }
  print "]"
}' >"$dir/data/records.json"
