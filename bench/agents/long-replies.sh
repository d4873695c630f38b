#!/usr/bin/env bash
# Long replies with the real agent clients: each client works through one
# prompt against the fake provider playing a model that takes D seconds
# for every main turn (`fake-provider --turn-seconds D`: a streamed reply
# opens at once, sends a keep-alive event every 5 s, and ends at D), once
# direct and once through the setup a user runs it in: Claude Code
# (Anthropic Messages) and opencode (its OpenAI-compatible provider, on
# Chat Completions) through the optimizing proxy in the README's lossy
# setup (its policy, durable state, and the headers x-pelmora-fidelity:
# lossy_code, x-pelmora-mode-cache: 1, x-pelmora-expand-loop: 1), Codex
# (Responses) through `pelmora run codex`, which relays its Responses
# WebSocket. Each run is offline (scripts/offline.sh) in a fresh workspace
# and home:
#   bench/agents/long-replies.sh [--seconds "150 330"] [--clients "claude opencode codex"] [BUILD_DIR]
# BUILD_DIR (default build, the release build) must hold tests/fake-provider,
# service/pelmora-proxy, service/pelmora and bin/pelmora. The prompt is the
# scripted conversation read_answer (tests/data/agents/conversations.json):
# one read, then the answer, so two main turns. It prints one Markdown row
# per client, D and setup: the main requests the provider received (its
# log's lines marked "main_turn"), whether the client printed the scripted
# answer, the client's wall seconds and its exit status (124: it was
# stopped after three times the turns' time and 300 s more). A run that
# fails keeps its folder, named on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
conversation=read_answer
headers=("x-pelmora-fidelity: lossy_code" "x-pelmora-mode-cache: 1" "x-pelmora-expand-loop: 1")

# One run, inside the network namespace: CLIENT D SETUP (direct or setup).
if [ "${1:-}" = --row ]; then
  client=$2 seconds=$3 setup=$4 build=$5 clients=$6 root=$(cd "$here/../.." && pwd)
  conversations="$root/tests/data/agents/conversations.json"
  IFS=$'\t' read -r prompt answer steps < <(node -e '
    const all = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).conversations;
    const found = all.find((c) => c.name === process.argv[2]);
    if (!found || found.prompts.length !== 1) { console.error("no one-prompt conversation " + process.argv[2]); process.exit(1); }
    const [p] = found.prompts;
    console.log([p.prompt, p.answer, p.steps.length].join("\t"));
  ' "$conversations" "$conversation")
  # Only letters, digits, "-" and "/" in the paths, as the suite's: Claude
  # Code names a project's folder after its path.
  run=$(mktemp -d /tmp/pelmora-long-XXXXXX)
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
  bash "$root/scripts/agent-workspace.sh" "$run/work"
  # The port a process printed in its output FILE ("port N" or "listening
  # on http://HOST:N"), once it listens.
  port_of() {
    local file=$1 pid=$2 found
    for _ in $(seq 300); do
      found=$(sed -n -e 's/^port \([0-9]*\)$/\1/p' -e 's|.*listening on http://[^ ]*:\([0-9][0-9]*\).*|\1|p' "$file" 2>/dev/null | head -n 1)
      [ -n "$found" ] && { echo "$found"; return; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "long-replies: $file names no port:" >&2
    cat "$file" >&2
    exit 1
  }
  "$build/tests/fake-provider" --port 0 --conversations "$conversations" --root "$run/work" --log "$run/provider.log" \
    --turn-seconds "$seconds" >"$run/provider.out" 2>&1 &
  pids+=($!)
  url="http://127.0.0.1:$(port_of "$run/provider.out" "${pids[-1]}")"
  more=()
  if [ "$setup" = setup ] && [ "$client" = codex ]; then
    more=(--run "$build/bin/pelmora")
  elif [ "$setup" = setup ]; then
    # The README's lossy setup, as scripts/run.sh starts it: durable state
    # sealed under a key of its own, and the local tenant made from the
    # README's policy with run.sh's local limits.
    PELMORA_ENCRYPTION_KEY=$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_')
    export PELMORA_ENCRYPTION_KEY
    printf '{"database_url": "sqlite:///%s/local.sqlite", "durable_state_enabled": true}\n' "$run" >"$run/proxy.json"
    echo '{"code_elision_enabled": true, "read_lifecycle_enabled": true, "sessions_enabled": true,
      "cache_mode_default": true, "requests_per_minute": 100000, "tokens_per_minute": 2000000000,
      "max_inflight": 32}' >"$run/policy.json"
    "$build/service/pelmora" --config "$run/proxy.json" init-db >/dev/null
    "$build/service/pelmora" --config "$run/proxy.json" tenant-create local --policy "$run/policy.json" >/dev/null
    "$build/service/pelmora-proxy" --host 127.0.0.1 --port 0 --config "$run/proxy.json" --anthropic-url "$url" \
      --openai-url "$url" >"$run/proxy.log" 2>&1 &
    pids+=($!)
    url="http://127.0.0.1:$(port_of "$run/proxy.log" "${pids[-1]}")"
    for header in "${headers[@]}"; do more+=(--header "$header"); done
  fi
  agent=$client
  [ "$client" = opencode ] && agent=opencode-chat
  status=0
  started=$(date +%s%N)
  timeout $(((steps + 1) * seconds * 3 + 300)) bash "$root/scripts/agent-client.sh" --clients "$clients" \
    --home "$run/home" --workdir "$run/work" --url "$url" "${more[@]}" "$agent" "$prompt" \
    </dev/null >"$run/out" 2>"$run/err" || status=$?
  ended=$(date +%s%N)
  mains=$(grep -c '"main_turn": *true' "$run/provider.log" || true)
  printed=no
  grep -qF -- "$answer" "$run/out" && printed=yes
  case "$client" in
    claude) name="Claude Code (Messages)" ;;
    opencode) name="opencode (Chat Completions)" ;;
    codex) name="Codex (Responses)" ;;
  esac
  case "$setup" in
    direct) how=direct ;;
    *) [ "$client" = codex ] && how="pelmora run codex" || how="README's lossy setup" ;;
  esac
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$seconds" "$how" "$mains" "$((steps + 1))" \
    "$printed" "$(awk -v ns=$((ended - started)) 'BEGIN { printf "%.1f", ns / 1e9 }')" "$status"
  if [ "$status" -eq 0 ] && [ "$printed" = yes ]; then
    rm -rf "$run"
  else
    echo "long-replies: $client $seconds $setup failed; its files are in $run" >&2
  fi
  exit 0
fi

seconds_list="150 330"
clients_list="claude opencode codex"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds_list=$2; shift 2 ;;
    --clients) clients_list=$2; shift 2 ;;
    -*) echo "usage: long-replies.sh [--seconds \"150 330\"] [--clients \"claude opencode codex\"] [BUILD_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || { echo "long-replies: one build folder at most" >&2; exit 2; }
for seconds in $seconds_list; do
  [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "long-replies: D is a whole number of seconds above 0, not $seconds" >&2; exit 2; }
done
for client in $clients_list; do
  case "$client" in
    claude | opencode | codex) ;;
    *) echo "long-replies: unknown client $client (claude, opencode or codex)" >&2; exit 2 ;;
  esac
done
. "$here/common.sh" "${1:-}" build
for binary in tests/fake-provider service/pelmora-proxy service/pelmora bin/pelmora; do
  [ -x "$build/$binary" ] || { echo "long-replies: $build/$binary is not built" >&2; exit 1; }
done
echo
echo "| client (API) | D (s) | setup | main requests | model steps | answer printed | seconds | exit |"
echo "|---|---:|---|---:|---:|---|---:|---:|"
for seconds in $seconds_list; do
  for client in $clients_list; do
    for setup in direct setup; do
      bash "$root/scripts/offline.sh" bash "$here/long-replies.sh" --row "$client" "$seconds" "$setup" "$build" "$PELMORA_AGENT_CLIENTS" ||
        echo "| $client | $seconds | $setup | failed | | | | |"
    done
  done
done
