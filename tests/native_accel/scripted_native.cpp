// A deliberately faulty accelerator for the loader's tests. Each call reads
// PELMORA_TEST_NATIVE_SCRIPT and answers as it says, so one library can
// break every rule the loader checks:
//   runs_extra=K        pelmora_line_runs claims capacity + K records
//   rows=N              pelmora_phrase_rank claims N valid rows (start 0,
//                       length 24, count 3), writing at most its capacity
//   row=S,L,C           one row (start S, length L, count C)
//   echo                rows whose counts report what arrived: the first
//                       set's size + 3, the second set's size + 3, and the
//                       text's length + 3 (each row: start 0, length 24)
// Built without an entry point when SCRIPTED_WITHOUT_LINE_RUNS or
// SCRIPTED_WITHOUT_PHRASE_RANK is defined.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Record {
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t c;
};

const char* script() {
  const char* s = std::getenv("PELMORA_TEST_NATIVE_SCRIPT");
  return s != nullptr ? s : "";
}

}  // namespace

extern "C" {

#ifndef SCRIPTED_WITHOUT_LINE_RUNS
__attribute__((visibility("default"))) std::size_t pelmora_line_runs(const std::uint8_t*, std::size_t, Record*,
                                                                      std::size_t capacity) {
  unsigned long extra = 0;
  if (std::sscanf(script(), "runs_extra=%lu", &extra) == 1) return capacity + extra;
  return 0;
}
#endif

#ifndef SCRIPTED_WITHOUT_PHRASE_RANK
__attribute__((visibility("default"))) std::size_t pelmora_phrase_rank(const std::uint32_t*, std::size_t size,
                                                                        const void*, std::size_t first_count,
                                                                        const void*, std::size_t second_count,
                                                                        Record* out, std::size_t capacity) {
  const char* s = script();
  unsigned long n = 0;
  unsigned long long start = 0, length = 0, count = 0;
  if (std::sscanf(s, "rows=%lu", &n) == 1) {
    for (std::size_t i = 0; i < n && i < capacity; ++i) out[i] = Record{0, 24, 3};
    return n;
  }
  if (std::sscanf(s, "row=%llu,%llu,%llu", &start, &length, &count) == 3) {
    if (capacity > 0) out[0] = Record{start, length, count};
    return 1;
  }
  if (std::strcmp(s, "echo") == 0 && capacity >= 3) {
    out[0] = Record{0, 24, first_count + 3};
    out[1] = Record{0, 24, second_count + 3};
    out[2] = Record{0, 24, size + 3};
    return 3;
  }
  return 0;
}
#endif

}  // extern "C"
