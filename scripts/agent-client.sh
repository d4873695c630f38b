#!/usr/bin/env bash
# Runs one prompt through one real coding-agent client, non-interactively and
# with every permission granted, against a model provider at URL:
#   agent-client.sh --clients DIR --home DIR --workdir DIR --url URL
#                   [--header "name: value"]... [--continue] CLIENT PROMPT
# CLIENT is claude, codex or opencode; DIR of --clients is what
# scripts/agent-clients.sh printed. The client works in --workdir with --home
# as its home folder (its settings and sessions live there, so a fresh home
# is a fresh client); --continue carries on the newest conversation of that
# home and work folder. --header adds a header to every model request. The
# client's exit status is this script's; what it prints is left as it is.
set -euo pipefail
clients= home= workdir= url= continue=0
headers=()
while [ $# -gt 2 ]; do
  case "$1" in
    --clients) clients=$2; shift 2 ;;
    --home) home=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --header) headers+=("$2"); shift 2 ;;
    --continue) continue=1; shift ;;
    *) echo "agent-client: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ $# -ne 2 ] || [ -z "$clients" ] || [ -z "$home" ] || [ -z "$workdir" ] || [ -z "$url" ]; then
  echo "usage: agent-client.sh --clients DIR --home DIR --workdir DIR --url URL [--header H]... [--continue] CLIENT PROMPT" >&2
  exit 2
fi
client=$1 prompt=$2
modules="$clients/node_modules"
case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "agent-client: no client build for $(uname -m)" >&2; exit 1 ;;
esac
# The first of the platform's binary packages that npm installed.
first_binary() {
  for candidate in "$@"; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "agent-client: none of $* is installed (run scripts/agent-clients.sh)" >&2
  exit 1
}
# A JSON string of a shell string (no character of the header names and
# values used here needs more than these escapes).
json_string() {
  local text=${1//\\/\\\\}
  text=${text//\"/\\\"}
  printf '"%s"' "$text"
}
mkdir -p "$home"
export HOME="$home"
cd "$workdir"

case "$client" in
  claude)
    binary=$(first_binary "$modules/@anthropic-ai/claude-code-linux-$arch/claude" \
      "$modules/@anthropic-ai/claude-code-linux-$arch-musl/claude")
    custom=
    for header in "${headers[@]}"; do custom+="$header"$'\n'; done
    args=(-p)
    [ "$continue" = 1 ] && args+=(--continue)
    # IS_SANDBOX lets the permission bypass run as root, as in a container.
    exec env IS_SANDBOX=1 ANTHROPIC_BASE_URL="$url" ANTHROPIC_API_KEY=sk-ant-test \
      ANTHROPIC_CUSTOM_HEADERS="$custom" "$binary" "${args[@]}" "$prompt" --dangerously-skip-permissions
    ;;
  codex)
    binary=$(first_binary "$modules/.bin/codex")
    mkdir -p "$home/.codex"
    table=
    for header in "${headers[@]}"; do
      [ -n "$table" ] && table+=", "
      table+="$(json_string "${header%%:*}") = $(json_string "$(echo "${header#*:}" | sed 's/^ *//')")"
    done
    # The model is named: this version's default model speaks a lighter form
    # (its tools travel as an input item, a JavaScript tool in place of
    # exec_command and apply_patch), and the corpus is of the common form.
    {
      echo 'model = "gpt-5.5-codex"'
      echo 'model_provider = "fake"'
      # A command's output reaches the model cut to 10,000 tokens unless the
      # call asks for more, and never past this limit: a whole source read
      # asks for 25,000 (the fake provider does), so the limit allows it.
      echo 'tool_output_token_limit = 25000'
      echo '[model_providers.fake]'
      echo 'name = "fake"'
      echo "base_url = $(json_string "$url/v1")"
      echo 'env_key = "OPENAI_API_KEY"'
      echo 'wire_api = "responses"'
      echo "http_headers = { $table }"
      # Analytics off: offline, Codex waits five seconds for its upload to
      # fail before it exits, on every run.
      echo '[analytics]'
      echo 'enabled = false'
    } >"$home/.codex/config.toml"
    flags=(--skip-git-repo-check --dangerously-bypass-approvals-and-sandbox)
    export CODEX_HOME="$home/.codex" OPENAI_API_KEY=sk-test
    if [ "$continue" = 1 ]; then
      exec "$binary" exec resume --last "${flags[@]}" "$prompt"
    fi
    exec "$binary" exec "${flags[@]}" "$prompt"
    ;;
  opencode)
    binary=$(first_binary "$modules/opencode-linux-$arch/bin/opencode" \
      "$modules/opencode-linux-$arch-baseline/bin/opencode" "$modules/opencode-linux-$arch-musl/bin/opencode")
    table=
    for header in "${headers[@]}"; do
      [ -n "$table" ] && table+=", "
      table+="$(json_string "${header%%:*}"): $(json_string "$(echo "${header#*:}" | sed 's/^ *//')")"
    done
    mkdir -p "$home/.config/opencode"
    cat >"$home/.config/opencode/opencode.json" <<EOF
{
  "\$schema": "https://opencode.ai/config.json",
  "model": "anthropic/claude-sonnet-4-5",
  "provider": {"anthropic": {"options": {"baseURL": $(json_string "$url/v1"), "apiKey": "sk-ant-test", "headers": {$table}}}},
  "autoupdate": false,
  "share": "disabled"
}
EOF
    args=(run)
    [ "$continue" = 1 ] && args+=(--continue)
    exec "$binary" "${args[@]}" "$prompt"
    ;;
  *)
    echo "agent-client: unknown client $client (claude, codex or opencode)" >&2
    exit 2
    ;;
esac
