#!/usr/bin/env bash
# The behaviour dump (docs/behaviour-dump.md): one line per observed output of
# the proxy and its engine, "<name>\t<sha256>", over the recorded agent
# conversations and the benchmarks' agent bodies.
#
#   scripts/behaviour-dump.sh OUT [TOOL ARGUMENTS...]
#       builds the tool in build-asan/ (configured as scripts/test.sh does
#       when it is not there yet) and writes the dump to OUT. Further
#       arguments go to the tool: --raw FOLDER also writes the bytes behind
#       every digest, --only PREFIX limits the run (see
#       tests/behaviour_dump/main.cpp).
#   scripts/behaviour-dump.sh --compare A B
#       reports the first lines that differ, by name: outputs whose digest
#       changed, outputs only in A, outputs only in B, or the same lines in
#       another order. Status 0 when the dumps are identical (as `cmp A B`
#       would say), 1 otherwise.
#
# A dump is meant to be compared with one of the same tree's corpus: record
# the dump before a change and again after it, and compare the two. To see
# what a changed digest stood for, run both with --raw and diff the files of
# that name.
set -euo pipefail

usage() {
  echo "usage: scripts/behaviour-dump.sh OUT [TOOL ARGUMENTS...] | --compare A B" >&2
  exit 2
}

compare() {
  local a=$1 b=$2
  if cmp -s "$a" "$b"; then
    echo "identical: $a and $b"
    return 0
  fi
  awk -F'\t' -v a="$a" -v b="$b" -v shown=20 '
    FNR == NR { digest_a[$1] = $2; order_a[++count_a] = $1; next }
    { digest_b[$1] = $2; order_b[++count_b] = $1 }
    function report(title, list, n,    i) {
      if (n == 0) return
      printf "%s: %d\n", title, n
      for (i = 1; i <= n && i <= shown; ++i) printf "  %s\n", list[i]
      if (n > shown) printf "  ... and %d more\n", n - shown
    }
    END {
      for (i = 1; i <= count_a; ++i) {
        name = order_a[i]
        if (!(name in digest_b)) removed[++n_removed] = name
        else if (digest_a[name] != digest_b[name]) changed[++n_changed] = name
      }
      for (i = 1; i <= count_b; ++i) {
        if (!(order_b[i] in digest_a)) added[++n_added] = order_b[i]
      }
      report("changed", changed, n_changed)
      report("only in " a, removed, n_removed)
      report("only in " b, added, n_added)
      if (n_changed + n_removed + n_added == 0) {
        for (i = 1; i <= count_a && order_a[i] == order_b[i]; ++i) {}
        printf "the same lines in another order, from line %d (%s)\n", i, order_a[i]
      }
    }' "$a" "$b"
  return 1
}

[ $# -ge 1 ] || usage
if [ "$1" = "--compare" ]; then
  [ $# -eq 3 ] || usage
  compare "$2" "$3"
  exit $?
fi
out=$1
shift
case "$out" in
  -*) usage ;;
esac
# Paths the caller gives (OUT, a --raw folder) stay relative to where it
# runs this from.
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan
if [ ! -f "$build/build.ninja" ]; then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DPELMORA_SANITIZE=ON -DPELMORA_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"${PELMORA_JOBS:-8}" --target behaviour_dump
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
PELMORA_SOURCE_DIR=$root "$build/tests/behaviour-dump" "$@" >"$out" || status=$?
if [ "$status" -ne 0 ]; then
  echo "behaviour-dump.sh: the run failed (status $status); $out holds what it observed" >&2
  exit "$status"
fi
echo "behaviour-dump.sh: $(wc -l <"$out") outputs in $out"
