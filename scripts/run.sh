#!/usr/bin/env bash
# Installs what is missing, builds the release configuration in build/ and runs
# the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec build/bin/pelmora --version
