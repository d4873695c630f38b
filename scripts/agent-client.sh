#!/usr/bin/env bash
# Runs one prompt through one real coding-agent client, non-interactively and
# with every permission granted, against a model provider at URL:
#   agent-client.sh --clients DIR --home DIR --workdir DIR --url URL
#                   [--header "name: value"]... [--mcp-config FILE] [--continue] [--whole-history]
#                   [--run PELMORA] CLIENT PROMPT
# CLIENT is claude, codex, opencode (its Anthropic provider), opencode-chat
# (an OpenAI-compatible provider: Chat Completions) or gemini; DIR of --clients is what
# scripts/agent-clients.sh printed. The client works in --workdir with --home
# as its home folder (its settings and sessions live there, so a fresh home
# is a fresh client); --continue carries on the newest conversation of that
# home and work folder. --header adds a header to every model request.
# --mcp-config gives the client the MCP servers of FILE, an
# {"mcpServers": {NAME: {"command", "args"}}} entry as `pelmora client-config
# claude-desktop` prints it (or {"type": "http", "url"} for a streamable-HTTP
# server), each in the client's own form. --whole-history keeps Claude
# Code, Codex and opencode from compacting their own history, as with a
# model whose window outlasts the session. --run PELMORA starts claude,
# codex or opencode as `PELMORA run CLIENT ...` does for a user who set no
# switch: the client keeps its own provider settings (its default API, an
# API key of its own), the session optimizer that the launcher starts goes
# in front of the provider at URL, and its state lives under the home
# folder's .pelmora (--header and --mcp-config do not go with it). The
# client's exit status is this script's; what it prints is left as it is.
set -euo pipefail
clients= home= workdir= url= mcp= continue=0 whole= run=
headers=()
while [ $# -gt 2 ]; do
  case "$1" in
    --clients) clients=$2; shift 2 ;;
    --home) home=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --header) headers+=("$2"); shift 2 ;;
    --mcp-config) mcp=$2; shift 2 ;;
    --continue) continue=1; shift ;;
    --whole-history) whole=1; shift ;;
    --run) run=$2; shift 2 ;;
    *) echo "agent-client: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -n "$run" ] && { [ ${#headers[@]} -gt 0 ] || [ -n "$mcp" ]; }; then
  echo "agent-client: --run takes neither --header nor --mcp-config: the launcher sets both" >&2
  exit 2
fi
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
# The MCP servers of --mcp-config in one client's form: "codex" TOML
# sections, "opencode" a JSON "mcp" member (with its leading comma).
mcp_servers() {
  [ -n "$mcp" ] || return 0
  node -e '
    const servers = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).mcpServers || {};
    const form = process.argv[2];
    const out = [];
    for (const [name, server] of Object.entries(servers)) {
      const argv = [server.command, ...(server.args || [])];
      if (server.url) {
        // A streamable-HTTP server.
        out.push(form === "codex" ? `[mcp_servers.${name}]\nurl = ${JSON.stringify(server.url)}`
                                  : `${JSON.stringify(name)}: {"type": "remote", "url": ${JSON.stringify(server.url)}, "enabled": true}`);
      } else if (form === "codex") {
        out.push(`[mcp_servers.${name}]`, `command = ${JSON.stringify(server.command)}`,
                 `args = ${JSON.stringify(server.args || [])}`);
      } else {
        out.push(`${JSON.stringify(name)}: {"type": "local", "command": ${JSON.stringify(argv)}, "enabled": true}`);
      }
    }
    process.stdout.write(form === "codex" ? out.join("\n") + "\n" : (out.length ? `, "mcp": {${out.join(", ")}}` : ""));
  ' "$mcp" "$1"
}
mkdir -p "$home"
export HOME="$home"
cd "$workdir"
# With --run: the launcher finds the client as CLIENT on PATH, and its
# session optimizer sends the model requests to URL.
launch=()
if [ -n "$run" ]; then
  mkdir -p "$home/.local/run-bin"
  export PATH="$home/.local/run-bin:$PATH" PELMORA_HOME="$home/.pelmora" PELMORA_ANTHROPIC_URL="$url" \
    PELMORA_OPENAI_URL="$url" PELMORA_OPTIMIZER_BUDGET_MS=${PELMORA_OPTIMIZER_BUDGET_MS:-5000}
  launch=("$run" run)
fi
# The client as `launch` starts it: named NAME on PATH for the launcher,
# else by its path.
as_launched() {
  local name=$1 binary=$2
  if [ -n "$run" ]; then
    ln -sf "$binary" "$home/.local/run-bin/$name"
    echo "$name"
  else
    echo "$binary"
  fi
}

case "$client" in
  claude)
    binary=$(first_binary "$modules/@anthropic-ai/claude-code-linux-$arch/claude" \
      "$modules/@anthropic-ai/claude-code-linux-$arch-musl/claude")
    custom=
    for header in "${headers[@]}"; do custom+="$header"$'\n'; done
    args=(-p)
    [ "$continue" = 1 ] && args+=(--continue)
    # Its MCP tools in the request's tool list, not deferred behind a
    # search tool: the model calls them at once.
    search=
    if [ -n "$mcp" ]; then
      args+=(--mcp-config "$mcp" --strict-mcp-config)
      search=false
    fi
    # IS_SANDBOX lets the permission bypass run as root, as in a container.
    if [ -n "$run" ]; then
      exec env IS_SANDBOX=1 ${whole:+DISABLE_AUTO_COMPACT=1} ANTHROPIC_API_KEY=sk-ant-test DISABLE_AUTOUPDATER=1 \
        "${launch[@]}" "$(as_launched claude "$binary")" "${args[@]}" "$prompt" --dangerously-skip-permissions
    fi
    exec env IS_SANDBOX=1 ${search:+ENABLE_TOOL_SEARCH=$search} ${whole:+DISABLE_AUTO_COMPACT=1} ANTHROPIC_BASE_URL="$url" ANTHROPIC_API_KEY=sk-ant-test \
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
    # With MCP servers, a model outside Codex's catalog: for a catalogued
    # one it defers MCP tools behind its search tool, and the model under
    # test calls them at once, as a namespace of the request's tools.
    model=gpt-5.5-codex
    [ -n "$mcp" ] && model=scripted-mcp-model
    {
      echo "model = \"$model\""
      # Through the launcher Codex keeps its own provider, which the
      # launcher points at the session optimizer.
      [ -z "$run" ] && echo 'model_provider = "fake"'
      # A command's output reaches the model cut to 10,000 tokens unless the
      # call asks for more, and never past this limit: a whole source read
      # asks for 25,000 (the fake provider does), so the limit allows it.
      echo 'tool_output_token_limit = 25000'
      if [ -n "$whole" ]; then
        echo 'model_context_window = 2000000'
        echo 'model_auto_compact_token_limit = 1900000'
      fi
      if [ -z "$run" ]; then
        echo '[model_providers.fake]'
        echo 'name = "fake"'
        echo "base_url = $(json_string "$url/v1")"
        echo 'env_key = "OPENAI_API_KEY"'
        echo 'wire_api = "responses"'
        echo "http_headers = { $table }"
      fi
      # Analytics off: offline, Codex waits five seconds for its upload to
      # fail before it exits, on every run.
      echo '[analytics]'
      echo 'enabled = false'
      mcp_servers codex
    } >"$home/.codex/config.toml"
    flags=(--skip-git-repo-check --dangerously-bypass-approvals-and-sandbox)
    export CODEX_HOME="$home/.codex" OPENAI_API_KEY=sk-test
    if [ -n "$run" ] && [ ! -e "$home/.codex/auth.json" ]; then
      # Its own provider signs in with an API key of its own.
      echo sk-test | "$binary" login --with-api-key >/dev/null
    fi
    codex=$(as_launched codex "$binary")
    if [ "$continue" = 1 ]; then
      exec "${launch[@]}" "$codex" exec resume --last "${flags[@]}" "$prompt"
    fi
    exec "${launch[@]}" "$codex" exec "${flags[@]}" "$prompt"
    ;;
  opencode | opencode-chat)
    binary=$(first_binary "$modules/opencode-linux-$arch/bin/opencode" \
      "$modules/opencode-linux-$arch-baseline/bin/opencode" "$modules/opencode-linux-$arch-musl/bin/opencode")
    table=
    for header in "${headers[@]}"; do
      [ -n "$table" ] && table+=", "
      table+="$(json_string "${header%%:*}"): $(json_string "$(echo "${header#*:}" | sed 's/^ *//')")"
    done
    # opencode-chat: an OpenAI-compatible provider, which speaks Chat
    # Completions.
    model="anthropic/claude-sonnet-4-5"
    provider="\"anthropic\": {\"options\": {\"baseURL\": $(json_string "$url/v1"), \"apiKey\": \"sk-ant-test\", \"headers\": {$table}}}"
    if [ "$client" = opencode-chat ]; then
      model="pelmora/gpt-x"
      provider="\"pelmora\": {\"npm\": \"@ai-sdk/openai-compatible\", \"name\": \"Pelmora\", \"options\": {\"baseURL\": $(json_string "$url/v1"), \"apiKey\": \"sk-test\", \"headers\": {$table}}, \"models\": {\"gpt-x\": {\"name\": \"gpt-x\", \"tool_call\": true}}}"
    fi
    if [ -n "$run" ]; then
      # Its Anthropic provider as installed: the launcher gives it the base
      # URL, the key is its own.
      [ "$client" = opencode ] || { echo "agent-client: --run starts opencode with its Anthropic provider" >&2; exit 2; }
      provider="\"anthropic\": {}"
      export ANTHROPIC_API_KEY=sk-ant-test
    fi
    mkdir -p "$home/.config/opencode"
    cat >"$home/.config/opencode/opencode.json" <<EOF
{
  "\$schema": "https://opencode.ai/config.json",
  "model": "$model",
  "provider": {$provider},
  "autoupdate": false,
  "share": "disabled"$(mcp_servers opencode)
}
EOF
    args=(run)
    [ "$continue" = 1 ] && args+=(--continue)
    exec env ${whole:+OPENCODE_DISABLE_AUTOCOMPACT=1} "${launch[@]}" "$(as_launched opencode "$binary")" "${args[@]}" "$prompt"
    ;;
  gemini)
    [ -z "$run" ] || { echo "agent-client: pelmora run does not start the Gemini CLI" >&2; exit 2; }
    binary=$(first_binary "$modules/.bin/gemini")
    custom=
    for header in "${headers[@]}"; do
      [ -n "$custom" ] && custom+=", "
      custom+="$header"
    done
    # An API key's sign-in, no update check and nothing sent to Google
    # besides the model requests, which go to --url.
    mkdir -p "$home/.gemini"
    cat >"$home/.gemini/settings.json" <<EOF
{
  "security": {"auth": {"selectedType": "gemini-api-key"}},
  "general": {"disableAutoUpdate": true, "disableUpdateNag": true},
  "privacy": {"usageStatisticsEnabled": false},
  "telemetry": {"enabled": false}
}
EOF
    args=(--yolo --skip-trust -m gemini-2.5-pro)
    [ "$continue" = 1 ] && args+=(--resume latest)
    exec env GEMINI_API_KEY=test-key GOOGLE_GEMINI_BASE_URL="$url" GEMINI_CLI_CUSTOM_HEADERS="$custom" \
      "$binary" "${args[@]}" -p "$prompt"
    ;;
  *)
    echo "agent-client: unknown client $client (claude, codex, opencode, opencode-chat or gemini)" >&2
    exit 2
    ;;
esac
