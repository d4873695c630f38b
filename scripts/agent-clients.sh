#!/usr/bin/env bash
# Installs the pinned coding-agent clients (third_party/agent-clients) into a
# cache folder outside the source tree and prints that folder; its
# node_modules holds the clients. The folder is $PELMORA_AGENT_CLIENTS, else
# ${XDG_CACHE_HOME:-~/.cache}/pelmora-agent-clients; an install that matches
# the lock is kept, and one that fails stops here with npm's message. The
# folder is not under the product's own cache folder, which `pelmora
# uninstall` removes whole.
# Several test runs may share the cache: a lock file serialises installs.
#
# npm ci would refuse the lock: it lists optional per-platform packages of
# opencode-ai that the registry does not serve, which npm install leaves out
# and npm ci counts as missing. So npm install runs on the committed lock (it
# fetches exactly the locked tarballs and checks each against the lock's
# integrity), and since npm passes over an optional package that fails that
# check, the install must then show every package npm kept with the lock's
# version and integrity, and a binary of each client for this platform.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pins="$root/third_party/agent-clients"
cache=${PELMORA_AGENT_CLIENTS:-${XDG_CACHE_HOME:-$HOME/.cache}/pelmora-agent-clients}
mkdir -p "$cache"
exec 9>"$cache/.install.lock"
flock 9
if ! cmp -s "$pins/package-lock.json" "$cache/node_modules/.installed-lock.json" 2>/dev/null; then
  rm -rf "$cache/node_modules"
  cp "$pins/package.json" "$pins/package-lock.json" "$cache/"
  if ! (cd "$cache" && npm install --no-audit --no-fund --ignore-scripts --loglevel=error >&2); then
    echo "agent-clients: npm install failed in $cache; the pinned clients are not installed" >&2
    exit 1
  fi
  if ! node "$root/scripts/agent-clients-check.cjs" "$pins/package-lock.json" \
    "$cache/node_modules/.package-lock.json" "$(uname -m)" >&2; then
    echo "agent-clients: the install in $cache does not match the pins" >&2
    exit 1
  fi
  cp "$pins/package-lock.json" "$cache/node_modules/.installed-lock.json"
fi
echo "$cache"
