// bench-deps: pelmora_server pelmora_store pelmora_storage_modules
// The originals routes served on loopback by the proxy application (local
// operation, durable state on), on a fresh SQLite file and on a fresh
// PostgreSQL schema: one iteration stores a 4,000,000-byte original
// (POST "/pelmora/originals", its bytes in base64) and reads it back over
// one keep-alive connection in 62 windows of at most 65,536 bytes, following
// next_start until it is null, and checks the bytes it got. The original is
// deleted outside the timing, so the tenant's quota never binds.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "served_app.hpp"
#include "store_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace config = brindlecoast::service::config;
namespace server = brindlecoast::standalone::server;

constexpr std::size_t kOriginal = 4'000'000;

void RoundTrip(benchmark::State& state, bool postgres) {
  std::unique_ptr<store_bench::Database> database = store_bench::Database::open(postgres, "pelmora-originals-bench-");
  if (!database) {
    state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL");
    return;
  }
  config::Config c;
  c.database_url = database->url();
  c.durable_state_enabled = true;
  c.encryption_key = core::base64url_encode(std::string(32, 'e'), true);
  c.optimize = false;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  std::optional<brindlecoast::bench::ServedApp> served;
  {
    std::unique_ptr<server::Application> app = server::create_app(c, nullptr, nullptr);
    app->context().store().update_policy(
        "local", core::Json::object({{"recovery_enabled", true},
                                     {"requests_per_minute", 100000000},
                                     {"tokens_per_minute", 1000000000000},
                                     {"max_inflight", 1000}}));
    served.emplace(std::move(app), brindlecoast::bench::patient_options());
  }
  const std::string original = core::random_bytes(kOriginal);
  const std::string digest = core::sha256_hex(original);
  const std::string body =
      R"({"retrieval_capability":"pelmora.originals.v1","data_base64":")" + core::base64_encode(original) + "\"}";
  brindlecoast::bench::KeepAliveConnection connection(served->port());
  const std::string key = "bench";
  std::int64_t windows = 0;
  for (auto _ : state) {
    const auto [stored, record] = connection.exchange("POST", "/pelmora/originals", key, body);
    if (stored != 201) {
      state.SkipWithError(("store answered " + std::to_string(stored) + " " + record.substr(0, 200)).c_str());
      break;
    }
    const core::Json made = core::loads(record);
    const std::string target = made.at("retrieval").as_string();
    std::string back;
    back.reserve(kOriginal);
    core::Json next = 0;
    windows = 0;
    while (!next.is_null()) {
      const auto [status, part] = connection.exchange("GET", target + "?start=" + core::dumps(next), key);
      if (status != 200) {
        state.SkipWithError(("read answered " + std::to_string(status) + " " + part.substr(0, 200)).c_str());
        return;
      }
      const core::Json window = core::loads(part);
      back += core::base64_decode(window.at("data_base64").as_string()).value_or("");
      next = window.at("next_start");
      ++windows;
    }
    if (made.at("sha256").as_string() != digest || back != original) {
      state.SkipWithError("the bytes read back differ");
      break;
    }
    state.PauseTiming();
    connection.exchange("DELETE", target, key);
    state.ResumeTiming();
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kOriginal));
  served.reset();
}

BENCHMARK_CAPTURE(RoundTrip, sqlite_file, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(RoundTrip, postgres, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
