// bench-deps: pelmora_operations pelmora_store pelmora_storage_modules
// Operator maintenance on SQLite (a file in WAL mode) and on PostgreSQL
// (when PELMORA_TEST_POSTGRES_URL names a server; a schema of the run's
// own): rotate-key over 100,000 sealed rows (90,000 control-plane records and
// 10,000 memory notes of eight tenants), with the growth of the peak
// resident set during the rotation as a counter (rss_growth_mb); and the
// audit export of 1,000, 10,000 and 100,000 events, per event.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "durable_backend.hpp"

namespace core = brindlecoast::core;
namespace operations = brindlecoast::service::operations;
namespace storage = brindlecoast::service::storage;
namespace sql = brindlecoast::service::sql;

namespace {

using durable_bench::Backend;
using durable_bench::backend_of;

constexpr int kRecords = 90000;
constexpr int kNotes = 10000;

// Kilobytes of the process's "VmHWM" or "VmRSS" line.
long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 only tests the start of the line, and the colon keeps a longer field
    // name from matching. stol skips the blanks before the number and stops at the unit. A field
    // that is not found gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

void fill(storage::Store& store) {
  // Both tables are filled in one transaction, so a failure leaves no partly filled store behind.
  store.tx([&](sql::Connection& c) {
    for (int i = 0; i < kRecords; ++i) {
      const std::string tenant = "t" + std::to_string(i % durable_bench::kTenants);
      const std::string id = "record-" + std::to_string(i);
      // The values bound here repeat the inserted columns, down to revision 1 and expires 4e9.
      // Authenticated data must be identical when a ciphertext is opened, so change both sides
      // together.
      const std::string aad = storage::kernel::aad_for(
          "pelmora_records", {{"tenant", tenant}, {"kind", "resource"}, {"id", id}, {"revision", 1}, {"expires", 4e9}});
      // The size column holds the length of the plaintext, 120 characters, not that of the sealed
      // bytes.
      c.execute("INSERT INTO pelmora_records (tenant, kind, id, revision, ciphertext, size, expires) "
                "VALUES (:tenant, 'resource', :id, 1, :c, 120, 4e9)",
                {{"tenant", tenant}, {"id", id}, {"c", sql::Bytes{store.seal(std::string(120, 'r'), aad)}}});
    }
    for (int i = 0; i < kNotes; ++i) {
      const std::string tenant = "t" + std::to_string(i % durable_bench::kTenants);
      const std::string id = core::uuid4();
      const std::string text = "note " + std::to_string(i) + " about deployment keys and rotation windows";
      c.execute("INSERT INTO memories (id, tenant, ciphertext, created, expires) VALUES (:id, :tenant, :c, 1, 4e9)",
                {{"id", id},
                 {"tenant", tenant},
                 {"c", sql::Bytes{store.seal(text, storage::kernel::aad_for("memories", {{"tenant", tenant}, {"id", id}}))}}});
      // Takes the same connection as the insert, so a note and its terms are committed together.
      storage::Store::write_terms(c, tenant, id, store.terms(tenant, text));
    }
  });
}

void BM_RotateKey(benchmark::State& state) {
  Backend* backend = backend_of(state);
  if (backend == nullptr) {
    state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
    return;
  }
  storage::Store& store = backend->store();
  // Once per backend, whatever the repetitions.
  static std::set<Backend*> filled;
  // insert reports true only the first time a backend is seen. Each repetition calls this function
  // again, and a second fill would add another 10,000 notes under fresh ids, making the "rows"
  // counter wrong.
  if (filled.insert(backend).second) fill(store);
  // Drawn anew on each call, so every repetition rotates to a key not used before; within a call
  // the two alternate, so consecutive rotations never reuse the current key.
  const std::string keys[] = {core::base64url_encode(core::random_bytes(32), true),
                              core::base64url_encode(core::random_bytes(32), true)};
  int turn = 0;
  double growth = 0;
  for (auto _ : state) {
    // Writing 5 resets the kernel's peak mark (VmHWM) to the present resident size; otherwise the
    // peak left by the fill could hide the rotation's own. The temporary stream is flushed and
    // closed at the end of this statement, before VmRSS is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS");
    benchmark::DoNotOptimize(operations::rotate_key(store, keys[turn++ % 2], true));
    // Kilobytes to megabytes: 51200 before and a peak of 71680 give 20. The largest growth of the
    // call is kept.
    growth = std::max(growth, static_cast<double>(status_kb("VmHWM") - before) / 1024.0);
  }
  state.counters["rss_growth_mb"] = growth;
  state.counters["rows"] = kRecords + kNotes;
}
BENCHMARK(BM_RotateKey)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AuditExport(benchmark::State& state) {
  // Static, so the three sizes share one store and each builds on the events already there.
  static Backend* backend = Backend::sqlite();
  storage::Store& store = backend->store();
  const auto wanted = state.range(0);
  // The trail grows to the size this run exports.
  const std::int64_t have = store.tx([&](sql::Connection& c) {
    return c.execute("SELECT COUNT(*) FROM audit").scalar().as_int();
  });
  store.tx([&](sql::Connection& c) {
    // Only the difference is added: going from 1000 to 10,000 writes 9000 events, and a repeated
    // call at the same size writes none. The sizes must therefore run in ascending order, since
    // nothing removes events and a smaller run would export more than it counts.
    for (std::int64_t i = have; i < wanted; ++i) {
      store.audit(c, "t" + std::to_string(i % 8), "bench.event", core::JsonObject{{"n", i}});
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(operations::audit_export(store));
  state.SetItemsProcessed(state.iterations() * wanted);
}
BENCHMARK(BM_AuditExport)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own, because the backends must be dropped after the last benchmark. Unknown
// arguments end the program before a benchmark has opened one.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Backend::drop_all();
  return 0;
}
