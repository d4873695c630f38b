#!/usr/bin/env bash
# Installs what is missing, builds the release configuration in build/ and
# starts the proxy on 127.0.0.1:8825 in front of the providers' public APIs,
# its store an SQLite file, build/run/local.sqlite, optimizing every request,
# with durable state on (so the recoverable lossy modes and cache mode can
# work). Further arguments go to the proxy (--passthrough, --port,
# --max-inflight, --anthropic-url, ...); Ctrl-C stops it.
#
# Durable state seals what it keeps under a key: the first start draws 32
# bytes from the kernel's random source and keeps them, URL-safe Base64 as
# the configuration expects, in build/run/encryption.key (mode 0600); later
# starts reuse it. The key reaches the proxy through its environment
# (PELMORA_ENCRYPTION_KEY), never on a command line, which every user of the
# machine can read.
#
# The local tenant's policy: when build/run/policy.json exists at a first
# start (no database yet), the local tenant is created from it; otherwise
# the proxy creates it with the defaults. A stored policy stays as it is on
# later starts (see docs/lossy-modes.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-release.sh
mkdir -p build/run
run="$PWD/build/run"

key_file="$run/encryption.key"
if [ ! -s "$key_file" ]; then
  # Written under a temporary name and renamed, so that a start that is
  # interrupted never leaves a partial key for the next one to trust.
  tmp=$(umask 077 && mktemp "$run/.encryption.key.XXXXXX")
  head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' >"$tmp"
  mv -f "$tmp" "$key_file"
fi
chmod 600 "$key_file"
PELMORA_ENCRYPTION_KEY=$(<"$key_file")
export PELMORA_ENCRYPTION_KEY

config="$run/proxy.json"
(umask 077 && printf '{"database_url": "sqlite:///%s/local.sqlite", "durable_state_enabled": true}\n' "$run" >"$config")

if [ -f "$run/policy.json" ] && [ ! -e "$run/local.sqlite" ]; then
  # The limits the proxy gives the local tenant it creates itself, unless the
  # file sets its own: the policy's defaults are a hosted tenant's, far too
  # tight for one person's agents.
  policy=$(umask 077 && mktemp "$run/.policy.XXXXXX")
  node -e '
    const fs = require("fs");
    const policy = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    const local = {requests_per_minute: 100000, tokens_per_minute: 2000000000, max_inflight: 32};
    for (const name in local) if (!(name in policy)) policy[name] = local[name];
    fs.writeFileSync(process.argv[2], JSON.stringify(policy));
  ' "$run/policy.json" "$policy"
  if ! { build/service/pelmora --config "$config" init-db >/dev/null &&
    build/service/pelmora --config "$config" tenant-create local --policy "$policy" >/dev/null; }; then
    rm -f "$policy" "$run/local.sqlite"
    echo "run.sh: build/run/policy.json was not accepted" >&2
    exit 1
  fi
  rm -f "$policy"
fi
exec build/service/pelmora-proxy --host 127.0.0.1 --port 8825 --config "$config" "$@"
