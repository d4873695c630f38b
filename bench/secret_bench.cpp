// bench-deps: pelmora_learning
// The learning module's redaction on texts shaped to make a backtracking
// matcher retry from every position, at 16,000 and 64,000 characters (the
// proposal limit, and four times it): a linear matcher takes four times as
// long for four times the text, so bytes per second stay level across sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/service/learning/secret.hpp"

namespace {

using brindlecoast::service::learning::redact;

std::string repeat(const std::string& unit, std::size_t chars) {
  std::string out;
  while (out.size() < chars) out += unit;
  out.resize(chars);
  return out;
}

// The shapes, by index: prose with a few secrets (the common case), address
// characters without an address, a domain without an ending, key words
// without a value, key headers without an end line, bearer words without a
// credential, URL schemes without user-info.
std::string shape(int index, std::size_t chars) {
  switch (index) {
    case 0:
      return repeat("npm ERR! missing script: build; token=abc retried by ops@example.com at 12:00. ", chars);
    case 1:
      return repeat("a.", chars - 1) + "@";
    case 2:
      return "x@" + repeat("a.1", chars - 2);
    case 3:
      return repeat("token   api-key \t password ", chars);
    case 4:
      return repeat("-----BEGIN PRIVATE KEY-----\n", chars);
    case 5:
      return repeat("bearer   basic  ", chars);
    default:
      return repeat("https://x:y/", chars);
  }
}

void BM_Redact(benchmark::State& state) {
  const std::string text = shape(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Redact)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {16'000, 64'000}})->Unit(benchmark::kMicrosecond);

}  // namespace
