// bench-deps: pelmora_eval_gate pelmora_eval_accounting
// The evaluation gate at its largest: the paired evaluation of 299 source
// clusters with 10,000 bootstrap draws, and the paired-row validation of 600
// reconciled rows of 10 provider calls each (every ledger rebuilt exactly).

#include <benchmark/benchmark.h>

#include "brindlecoast/service/eval_accounting.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"

namespace {

namespace evidence = brindlecoast::testing::eval_evidence;
namespace eval_gate = brindlecoast::service::eval_gate;
namespace eval_accounting = brindlecoast::service::eval_accounting;

void Evaluate(benchmark::State& state) {
  const auto e = evidence::make({.clusters = static_cast<int>(state.range(0)),
                                 .minimum_clusters = 1,
                                 .draws = static_cast<int>(state.range(1))});
  for (auto _ : state) benchmark::DoNotOptimize(eval_gate::evaluate(e.protocol, e.manifest, e.observations));
  state.SetComplexityN(state.range(0) * state.range(1));
}
BENCHMARK(Evaluate)->Args({299, 10000})->Args({150, 10000})->Args({299, 5000})->Unit(benchmark::kMillisecond);

void ValidatePairs(benchmark::State& state) {
  const auto e = evidence::make({.version = 2, .clusters = static_cast<int>(state.range(0) / 2), .calls = 10});
  for (auto _ : state) benchmark::DoNotOptimize(eval_accounting::validate_pairs(e.observations));
}
BENCHMARK(ValidatePairs)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace
