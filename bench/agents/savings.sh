#!/usr/bin/env bash
# The savings of the real agent clients, as billed and token ratios of the
# same session sent direct: the long session (32 tool calls over eight
# prompts) and a two-request question, per client, through the optimizing
# proxy as it comes, the README's lossy setup, everything on (the lossy
# modes, compaction, cold history, tool recovery), and `pelmora run` with
# the launcher's defaults (for Claude Code also after `pelmora code on`).
# The clients run offline
# against the fake provider, as in the test command's real-client suite,
# whose disabled SavingsTable test this runs:
#   bench/agents/savings.sh [BUILD_DIR]
# BUILD_DIR (default build-asan) must hold a built pelmora_agent_tests, the
# proxy and the desktop executable; the clients are the ones
# scripts/agent-clients.sh installs (it installs them first where they are
# missing). It
# prints one Markdown row per session and client: billed / tokens per setup.
set -euo pipefail
. "$(dirname "$0")/common.sh" "${1:-}" build-asan
echo
echo "| session, client | lossless default | README's lossy setup | everything on | pelmora run | pelmora run, code on |"
echo "|---|---|---|---|---|---|"
for client in claude codex opencode; do
  # Each client in a process of its own, so that one that fails leaves the
  # other rows.
  "$build/tests/pelmora_agent_tests" --gtest_also_run_disabled_tests \
    --gtest_filter="Clients/AgentClientsLongSession.DISABLED_SavingsTable/$client" |
    grep '^| ' || echo "| $client | failed | | | | |"
done
