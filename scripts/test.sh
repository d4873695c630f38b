#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer) in build-asan/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export PGPORT=${PGPORT:-$((55432 + $$ % 1000))}
export PGBASE=/tmp/pelmora-pg-$PGPORT
trap 'bash scripts/pg-down.sh' EXIT
eval "$(bash scripts/pg-up.sh)"
JOBS=${PELMORA_JOBS:-$(nproc)}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DPELMORA_SANITIZE=ON -DPELMORA_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 600
