#!/usr/bin/env bash
# Installs what is missing, builds the release configuration in build/ and runs
# the main job: for now the operator command compresses a sample tool output
# (the optimizing proxy takes its place once it exists).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
build/bin/pelmora --version
exec build/service/pelmora compress samples/tool_output.txt
