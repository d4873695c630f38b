#!/usr/bin/env bash
# Installs what is missing, builds the release configuration in build/ and
# starts the proxy on 127.0.0.1:8825 in front of the providers' public APIs,
# its store an SQLite file, build/run/local.sqlite, optimizing every request.
# Further arguments go to the proxy (--passthrough, --port, --max-inflight,
# --anthropic-url, ...); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
mkdir -p build/run
printf '{"database_url": "sqlite:///%s/build/run/local.sqlite"}\n' "$PWD" >build/run/proxy.json
exec build/service/pelmora-proxy --host 127.0.0.1 --port 8825 --config build/run/proxy.json "$@"
