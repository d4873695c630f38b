#!/usr/bin/env bash
# Configures and builds the release configuration in build/: what
# scripts/run.sh starts, and what scripts/test.sh runs the README's examples
# against. The one argument is the number of build jobs (every core when
# absent).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build build -j"${1:-$(nproc)}"
