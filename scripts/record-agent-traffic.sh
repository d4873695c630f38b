#!/usr/bin/env bash
# Records the corpus of real agent traffic in tests/data/agents/: runs each
# pinned client (scripts/agent-clients.sh installs them) through each scripted
# conversation of tests/data/agents/conversations.json against the fake
# provider, offline in a network namespace with loopback only
# (scripts/offline.sh), and keeps every request body the provider received,
# machine paths and per-run ids replaced by neutral ones
# (scripts/agent-traffic-normalize.cjs):
#   scripts/record-agent-traffic.sh [CLIENT...] [--conversation NAME]...
# CLIENT is claude, codex or opencode (all three by default). Each client and
# conversation gets a fresh workspace (scripts/agent-workspace.sh) and home
# folder; a conversation of several prompts continues in one session. A
# conversation that does not finish (a client error, a missing answer) stops
# the recording with the client's output and leaves the corpus as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conversations="$root/tests/data/agents/conversations.json"
provider="$root/build-asan/tests/fake-provider"

# The prompts and answers of one conversation, one JSON string a line.
conversation_lines() {
  node -e '
    const script = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const found = script.conversations.find((c) => c.name === process.argv[2]);
    if (!found) { console.error("no conversation " + process.argv[2]); process.exit(1); }
    for (const prompt of found.prompts) console.log(JSON.stringify([prompt.prompt, prompt.answer]));
  ' "$conversations" "$1"
}

# Inside the network namespace: the provider and the client's turns.
if [ "${1:-}" = "--inside" ]; then
  client=$2 conversation=$3 run=$4 clients=$5
  "$provider" --port 0 --bodies "$run/raw" --conversations "$conversations" --root "$run/work" \
    >"$run/provider.out" 2>"$run/provider.err" &
  provider_pid=$!
  trap 'kill $provider_pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q '^port ' "$run/provider.out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(awk '/^port / {print $2}' "$run/provider.out")
  if [ -z "$port" ]; then
    echo "record-agent-traffic: the fake provider did not start: $(cat "$run/provider.err")" >&2
    exit 1
  fi
  turn=0
  while IFS= read -r line; do
    prompt=$(node -e 'console.log(JSON.parse(process.argv[1])[0])' "$line")
    answer=$(node -e 'console.log(JSON.parse(process.argv[1])[1])' "$line")
    more=()
    [ "$turn" -gt 0 ] && more=(--continue)
    turn=$((turn + 1))
    status=0
    timeout 600 bash "$root/scripts/agent-client.sh" --clients "$clients" --home "$run/home" --workdir "$run/work" \
      --url "http://127.0.0.1:$port" "${more[@]}" "$client" "$prompt" \
      </dev/null >"$run/out.$turn" 2>"$run/err.$turn" || status=$?
    if [ "$status" -ne 0 ] || ! grep -qF -- "$answer" "$run/out.$turn"; then
      echo "record-agent-traffic: $client did not finish turn $turn of $conversation (exit $status)" >&2
      tail -n 30 "$run/out.$turn" "$run/err.$turn" >&2
      exit 1
    fi
  done < <(conversation_lines "$conversation")
  exit 0
fi

clients_wanted=()
conversations_wanted=()
while [ $# -gt 0 ]; do
  case "$1" in
    claude | codex | opencode) clients_wanted+=("$1"); shift ;;
    --conversation) conversations_wanted+=("$2"); shift 2 ;;
    *) echo "usage: record-agent-traffic.sh [claude|codex|opencode]... [--conversation NAME]..." >&2; exit 2 ;;
  esac
done
[ ${#clients_wanted[@]} -gt 0 ] || clients_wanted=(claude codex opencode)
if [ ${#conversations_wanted[@]} -eq 0 ]; then
  mapfile -t conversations_wanted < <(node -e '
    for (const c of JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).conversations) console.log(c.name);
  ' "$conversations")
fi

bash scripts/install-deps.sh
clients=$(bash scripts/agent-clients.sh)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DPELMORA_SANITIZE=ON -DPELMORA_BENCH=OFF >/dev/null
cmake --build build-asan -j"${PELMORA_JOBS:-8}" --target pelmora_fake_provider_main >/dev/null

if ! bash scripts/offline.sh true; then
  echo "record-agent-traffic: the clients must run offline" >&2
  exit 1
fi

# Only letters, digits, "-" and "/" in the paths: Claude Code names a
# project's folder after its path with every other character made a "-",
# and the normalizer must find that name again.
scratch=$(mktemp -d /tmp/pelmora-agents-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
for client in "${clients_wanted[@]}"; do
  number=0
  for conversation in "${conversations_wanted[@]}"; do
    number=$((number + 1))
    run="$scratch/$client/$number"
    mkdir -p "$run/home" "$run/tmp"
    bash scripts/agent-workspace.sh "$run/work"
    echo "record-agent-traffic: $client $conversation" >&2
    TMPDIR="$run/tmp" bash scripts/offline.sh bash "$0" --inside "$client" "$conversation" "$run" "$clients"
    out="tests/data/agents/$client/$conversation"
    rm -rf "$out.new"
    node scripts/agent-traffic-normalize.cjs "$run/raw" "$out.new" \
      "$run/work=/workspace" "$run/home=/home/user" "$run/tmp=/tmp/agent" "$run=/run" "$scratch=/scratch"
    rm -rf "$out"
    mv "$out.new" "$out"
  done
done
du -sh tests/data/agents >&2
