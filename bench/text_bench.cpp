// bench-deps: pelmora_core
// Code point counting and slicing on ASCII and mixed texts.
#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/core/text.hpp"

namespace text = brindlecoast::core::text;

namespace {

std::string make_text(std::size_t bytes, bool mixed) {
  const std::string ascii = "src/server/handler.cc:120:7: warning: unused variable 'x' [-Wunused]\n";
  // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
  // the next letter, e, would be read as one.
  const std::string other = "Gr\xC3\xB6\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80\n";
  std::string s;
  while (s.size() < bytes) s += (mixed && s.size() % 3 == 0) ? other : ascii;
  s.resize(text::byte_offset(s, text::length(s.substr(0, bytes))) > bytes ? bytes : s.size());
  return s;
}

void BM_Length(benchmark::State& state) {
  const std::string s = make_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(text::length(s));
  // The rate is based on s.size(), not range(0), because make_text may return up to a line more
  // than was asked for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
// Four runs: 4 KiB and 1 MiB, each with the mixed flag 0 and 1.
BENCHMARK(BM_Length)->ArgsProduct({{4096, 1 << 20}, {0, 1}});

void BM_SliceMiddle(benchmark::State& state) {
  const std::string s = make_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const std::size_t n = text::length(s);
  // The bounds are code points, not bytes: n = 4140 asks for 2070 to 2170. n is counted before the
  // loop, so the count is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(text::slice(s, n / 2, n / 2 + 100));
  // Credits half the text per iteration, not the 100 code points returned.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size() / 2));
}
BENCHMARK(BM_SliceMiddle)->ArgsProduct({{4096, 1 << 20}, {0, 1}});

void BM_IsValid(benchmark::State& state) {
  const std::string s = make_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(text::is_valid(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_IsValid)->ArgsProduct({{4096, 1 << 20}, {0, 1}});

}  // namespace
