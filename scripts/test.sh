#!/usr/bin/env bash
# Installs what is missing (the pinned agent clients too, into a cache folder
# outside the tree), configures the test configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer) in build-asan/, runs the layering check on it
# (scripts/layering-check.py), builds it and runs every test, then builds
# the concurrency tests under ThreadSanitizer in build-tsan/ and runs them
# (pelmora_tests ... TSAN "<filter>" in tests/CMakeLists.txt chooses them),
# where clang is installed, runs each libFuzzer target briefly
# (build-fuzz/), and last builds the release configuration in build/ as
# scripts/run.sh does and runs the README's examples against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The pinned agent clients for their end-to-end tests, in a cache folder
# outside the tree that test runs share. A failed install does not stop the
# run: those tests then fail and say why, the rest still run.
if ! PELMORA_AGENT_CLIENTS=$(bash scripts/agent-clients.sh); then
  echo "test.sh: the agent clients did not install; their end-to-end tests will fail" >&2
  PELMORA_AGENT_CLIENTS=/nonexistent/pelmora-agent-clients
fi
export PELMORA_AGENT_CLIENTS
# A port nobody listens on and a data folder of this run alone: several test
# runs share the machine, and one must never reuse or stop another's server.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PGPORT=${PGPORT:-$((55432 + $$ % 1000))}
trap 'bash scripts/pg-down.sh' EXIT
# A server that fails to start (another run took the port between the check
# and the start, or a start-up hiccup under load) is removed and tried again
# on the next free port; after three failures the run stops here.
pg_settings=
for attempt in 1 2 3; do
  while port_taken "$PGPORT"; do PGPORT=$((PGPORT + 1)); done
  export PGPORT
  export PGBASE=/tmp/pelmora-pg-$$-$PGPORT
  if pg_settings=$(bash scripts/pg-up.sh); then break; fi
  bash scripts/pg-down.sh
  pg_settings=
  PGPORT=$((PGPORT + 1))
done
if [ -z "$pg_settings" ]; then
  echo "test.sh: PostgreSQL did not start" >&2
  exit 1
fi
eval "$pg_settings"
# Store tests fail rather than skip when the server above is missing.
export PELMORA_REQUIRE_POSTGRES=1
JOBS=${PELMORA_JOBS:-$(nproc)}
# Debug information is written compressed (-gz, objects and executables
# alike): the sanitizer builds' test executables are several hundred
# megabytes each, and the three build trees must fit on the disk together.
DEBUG_FLAGS="-g -gz -O1"
# Frees the disk for the next build when it runs short: the named build tree,
# whose tests have already run, is removed when less than the second argument
# in GB (30 when absent: a debug tree) is free. A machine with room keeps it
# for the next incremental run.
make_room() {
  local avail_kb
  avail_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
  if [ "${avail_kb:-0}" -lt $((${2:-30} * 1024 * 1024)) ] && [ -d "$1" ]; then
    echo "test.sh: $((avail_kb / 1024)) MB free; removing $1 to make room" >&2
    rm -rf "$1"
  fi
}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$DEBUG_FLAGS" \
  -DCMAKE_C_FLAGS_DEBUG="$DEBUG_FLAGS" -DPELMORA_SANITIZE=ON -DPELMORA_BENCH=OFF >/dev/null
# Every include stays within the including target's declared dependencies
# (docs/layout.md); checked on the configured targets, before any build.
python3 scripts/layering-check.py build-asan
cmake --build build-asan -j"$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 600

# ThreadSanitizer: only the test executables marked TSAN are built.
make_room build-asan
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$DEBUG_FLAGS" \
  -DCMAKE_C_FLAGS_DEBUG="$DEBUG_FLAGS" -DPELMORA_TSAN=ON -DPELMORA_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$JOBS" --target pelmora_tsan_tests
# With TZ unset the C library frees and copies its zone name again on every
# mktime, under a lock of its own the race checker cannot see; naming the
# default zone file (the same zone) leaves that state untouched after the
# first reading.
TZ=${TZ:-:/etc/localtime} TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 600

# libFuzzer: when clang is here, every fuzz target (with its libraries
# instrumented) runs a short fixed number of times from its seed corpus.
if command -v clang++ >/dev/null 2>&1; then
  make_room build-tsan
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$DEBUG_FLAGS" \
    -DCMAKE_C_FLAGS_DEBUG="$DEBUG_FLAGS" -DPELMORA_FUZZ=ON -DPELMORA_TESTS=OFF -DPELMORA_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j"$JOBS" --target pelmora_fuzzers
  ctest --test-dir build-fuzz --output-on-failure -j"$JOBS" --timeout 600
fi

# The README's examples as a new user meets them: against the release build
# that scripts/run.sh makes (scripts/build-release.sh), not only the test
# build's readme_check. Last, when the debug trees' tests have run and one of
# them may go to make room; the release tree has no debug information and
# takes under 2 GB. build/ itself is never removed: it is the user's own
# build, and keeps the local proxy's state in build/run/.
make_room build-fuzz 5
make_room build-tsan 5
bash scripts/build-release.sh "$JOBS"
python3 scripts/readme-check.py README.md build
