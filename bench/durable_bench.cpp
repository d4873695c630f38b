// bench-deps: pelmora_store pelmora_storage_modules pelmora_shared_cache
// The durable state: sealing and opening 1 MB; per call on SQLite (a file in
// WAL mode) and on PostgreSQL (when PELMORA_TEST_POSTGRES_URL names a
// server; a schema of the run's own, dropped at the end): store_elisions of 1
// and of 20 bodies of 4 KB, read_elisions of 256 handles, a compression hit
// (p50 and p99 in counters); and on PostgreSQL store_elisions from 1 and 8
// threads, on one tenant each and all on one tenant; the shared response
// cache's get (a hit) and put of a 16 KB reply.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/shared_cache.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "durable_backend.hpp"

namespace core = brindlecoast::core;
namespace durable = brindlecoast::service::durable;
namespace storage = brindlecoast::service::storage;

namespace {

using durable_bench::Backend;
using durable_bench::backend_of;
using durable_bench::kKey;

durable::Elisions bodies(int n, const std::string& prefix) {
  durable::Elisions table;
  for (int i = 0; i < n; ++i) {
    std::string body(4096, 'a' + static_cast<char>(i % 26));
    table.emplace_back(core::sha256_hex(prefix + std::to_string(i)).substr(0, 24), std::move(body));
  }
  return table;
}

void BM_Seal(benchmark::State& state) {
  storage::Store store("sqlite:///:memory:", kKey, false, "", brindlecoast::service::storage_modules());
  const std::string raw(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string aad = durable::associated_data(durable::ELISION_TAG, {"tenant", "handle"});
  for (auto _ : state) benchmark::DoNotOptimize(durable::of(store)._seal(raw, aad));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1 << 20);

void BM_Open(benchmark::State& state) {
  storage::Store store("sqlite:///:memory:", kKey, false, "", brindlecoast::service::storage_modules());
  const std::string raw(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string aad = durable::associated_data(durable::ELISION_TAG, {"tenant", "handle"});
  const std::string sealed = durable::of(store)._seal(raw, aad);
  for (auto _ : state) benchmark::DoNotOptimize(durable::of(store)._open(sealed, aad));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1 << 20);

// range(0): 0 SQLite, 1 PostgreSQL; range(1): bodies per call.
void BM_StoreElisions(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const durable::Elisions table = bodies(static_cast<int>(state.range(1)), "store");
  for (auto _ : state) benchmark::DoNotOptimize(b->state().store_elisions("t0", table));
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_StoreElisions)->ArgsProduct({{0, 1}, {1, 20}})->Unit(benchmark::kMicrosecond);

void BM_ReadElisions(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const durable::Elisions table = bodies(static_cast<int>(state.range(1)), "read");
  b->state().store_elisions("t1", table, 86400);
  std::vector<std::string> handles;
  for (const auto& [handle, body] : table) handles.push_back(handle);
  for (auto _ : state) {
    auto read = b->state().read_elisions("t1", handles);
    if (read.size() != handles.size()) return state.SkipWithError("bodies missing");
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_ReadElisions)->ArgsProduct({{0, 1}, {256}})->Unit(benchmark::kMicrosecond);

void BM_CompressionHit(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const core::Json value = core::Json::array({std::string(2000, 'p'), "pelmora.rows.v1"});
  const std::string key = core::sha256_hex("hit");
  b->state().compression("t2", key, [&] { return value; }, 86400);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto [result, hit] = b->state().compression("t2", key, [&] { return value; });
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!hit) return state.SkipWithError("not a hit");
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_CompressionHit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// PostgreSQL: one 4 KB body per call, each thread on a tenant of its own
// (range(0) 0) or all on one tenant (range(0) 1).
void BM_PostgresThroughput(benchmark::State& state) {
  Backend* b = Backend::postgres();
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const std::string tenant = state.range(0) == 0 ? "t" + std::to_string(state.thread_index()) : "t3";
  const durable::Elisions table = bodies(1, "thread" + std::to_string(state.thread_index()));
  for (auto _ : state) benchmark::DoNotOptimize(b->state().store_elisions(tenant, table));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostgresThroughput)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

namespace shared_cache = brindlecoast::service::shared_cache;

const shared_cache::Headers kReplyHeaders = {{"content-type", "application/json"}, {"x-request-id", "req_1"}};

void BM_SharedCachePut(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const std::string body(16384, 'r');
  const std::string key = core::sha256_hex("put");
  for (auto _ : state) shared_cache::put(b->store(), "t4", key, 200, kReplyHeaders, body, 300);
}
BENCHMARK(BM_SharedCachePut)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SharedCacheGet(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const std::string key = core::sha256_hex("get");
  shared_cache::put(b->store(), "t5", key, 200, kReplyHeaders, std::string(16384, 'g'), 300);
  for (auto _ : state) {
    if (!shared_cache::get(b->store(), "t5", key)) return state.SkipWithError("not a hit");
  }
}
BENCHMARK(BM_SharedCacheGet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// The stores close before the process's exit handlers run (libpq and
// OpenSSL clean up there).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Backend::drop_all();
  return 0;
}
