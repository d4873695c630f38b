// bench-deps: pelmora_store pelmora_storage_modules pelmora_control_plane
// The control plane's operations over a tenant holding N memory entries of
// 1 KB (N = 1,000 and 10,000, the tenant's record limit): a search of one
// scope, a resource write (which opens every memory entry to find the ones
// derived from it), the deletion of a resource, and the export of all
// records; on an SQLite file and on PostgreSQL. Each should grow linearly
// with N. Counters: ms_p50 and ms_p99 of one call.
//
// PostgreSQL: PELMORA_TEST_POSTGRES_URL; a schema of the run's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "brindlecoast/service/control/plane.hpp"
#include "durable_backend.hpp"

namespace {

namespace control = brindlecoast::service::control;
namespace core = brindlecoast::core;
namespace storage = brindlecoast::service::storage;
using core::Json;
using durable_bench::Backend;

const std::string kActor(64, 'a');

// The words of a memory entry: ~1 KB of text from a small vocabulary, so
// that a query term occurs in a share of the entries.
std::string statement(int i) {
  static const char* words[] = {"cache", "index", "proxy", "tenant", "record", "search", "memory", "window",
                                "resource", "project", "catalog", "session", "policy", "import", "export", "bundle"};
  std::string text;
  for (int w = 0; text.size() < 1000; ++w) {
    text += words[(i * 7 + w * 3) % 16];
    text += ' ';
  }
  return text;
}

// Tenant t<N % 8>'s memory, filled once per backend and size.
std::string filled(Backend& backend, int n) {
  static std::map<std::pair<Backend*, int>, std::string> done;
  auto& tenant = done[{&backend, n}];
  if (!tenant.empty()) return tenant;
  tenant = n == 1000 ? "t1" : "t2";
  storage::Store& store = backend.store();
  core::Json policy = durable_bench::flags();
  policy.as_object().set("memory_enabled", Json(true));
  store.update_policy(tenant, policy);
  control::ControlPlane& plane = control::of(store);
  for (int i = 0; i < n - 2; ++i) {
    plane.remember(tenant, kActor, Json("m" + std::to_string(i)), Json(statement(i)));
  }
  return tenant;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["ms_p50"] = ms[ms.size() / 2];
  state.counters["ms_p99"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <class Call>
void timed(benchmark::State& state, std::vector<double>& ms, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

enum class Op { Search, ResourceWrite, ForgetResource, Export };

void Run(benchmark::State& state, bool postgres, Op op, int n) {
  Backend* backend = postgres ? Backend::postgres() : Backend::sqlite();
  if (backend == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  const std::string tenant = filled(*backend, n);
  control::ControlPlane& plane = control::of(backend->store());
  std::vector<double> ms;
  // The written resource's revision outlives one run of the benchmark.
  static std::map<std::string, std::int64_t> revisions;
  std::int64_t& revision = revisions[tenant + (postgres ? "/postgres" : "/sqlite")];
  int round = 0;
  for (auto _ : state) {
    ++round;
    switch (op) {
      case Op::Search:
        timed(state, ms, [&] { benchmark::DoNotOptimize(plane.search(tenant, kActor, Json("tenant memory window"))); });
        break;
      case Op::ResourceWrite:
        timed(state, ms, [&] {
          revision = plane.resource(tenant, kActor, Json("written"), Json(statement(round)), Json(revision))
                         .at("revision")
                         .as_int();
        });
        break;
      case Op::ForgetResource:
        state.PauseTiming();
        plane.resource(tenant, kActor, Json("forgotten"), Json("text"));
        state.ResumeTiming();
        timed(state, ms, [&] { plane.forget(tenant, kActor, Json("resource"), Json("forgotten")); });
        break;
      case Op::Export:
        timed(state, ms, [&] { benchmark::DoNotOptimize(plane.export_bundle(tenant, kActor)); });
        break;
    }
  }
  report(state, ms);
}

void register_all() {
  const std::pair<Op, const char*> ops[] = {{Op::Search, "Search"},
                                            {Op::ResourceWrite, "ResourceWrite"},
                                            {Op::ForgetResource, "ForgetResource"},
                                            {Op::Export, "Export"}};
  for (bool postgres : {false, true}) {
    for (const auto& [op, label] : ops) {
      for (int n : {1000, 10000}) {
        const std::string name = std::string(label) + "/" + (postgres ? "postgres" : "sqlite_file") + "/memory_" +
                                 std::to_string(n);
        benchmark::RegisterBenchmark(name.c_str(), [postgres, op = op, n](benchmark::State& state) {
          Run(state, postgres, op, n);
        })->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
      }
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Backend::drop_all();
  return 0;
}
