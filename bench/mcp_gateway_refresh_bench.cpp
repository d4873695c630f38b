// bench-deps: pelmora_mcp_gateway_client pelmora_mcp_gateway_oauth pelmora_oauth_vault pelmora_control_plane pelmora_store pelmora_storage_modules pelmora_net
// Fifty calls through the gateway on one expired managed token, 25 on each
// of two stores of one PostgreSQL database (two processes' worth of pools),
// with fake-token answering after 200 ms: how many refreshes reach the
// token endpoint, and what the tenant's other writes (control-plane records
// written one after another meanwhile) wait at the 99th percentile.
// PostgreSQL from PELMORA_TEST_POSTGRES_URL (skipped without it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/mcp_gateway_client.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "durable_backend.hpp"
// The fake upstream and token endpoint are test support, built into this
// executable (the benchmark build has no test targets).
#include "support/fake_mcp/fake_mcp.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

using brindlecoast::core::Json;
namespace gateway = brindlecoast::service::mcp_gateway;
namespace service = brindlecoast::service;
namespace net = brindlecoast::net;
using Clock = std::chrono::steady_clock;

// Each iteration stores an already expired credential, then runs three threads against it: a
// writer looping small transactions through the first store, and two event loops, one per store,
// that each spawn 25 gateway calls. The writer starts before the calls and is stopped only after
// both loops end, so its samples span the whole storm. Each iteration leaves one count of token
// posts and one 99th percentile, and the medians of those become the counters. Seeding and
// summarising happen while the benchmark's timer is paused.
double wall() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void BM_RefreshStorm(benchmark::State& state) {
  durable_bench::Backend* backend = durable_bench::Backend::postgres();
  if (backend == nullptr) {
    state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
    return;
  }
  service::storage::Store& first = backend->store();
  // A second store with its own pool on the same schema, as another process.
  service::storage::Store second(first.url(), durable_bench::kKey, false, "", service::storage_modules());
  test_support::FakeMcp upstream;
  test_support::FakeToken tokens;
  const Json entry = Json::object({{"name", "up"}, {"url", Json(upstream.url())}, {"tenants", Json::array({"t0"})},
                                   {"tools", Json::array({"echo"})},
                                   {"oauth", Json::object({{"token_url", Json(tokens.url())}})}});
  // Computed from the same entry both gateways are built from, so the credential seeded below is
  // stored under the scope derived from their configuration.
  const std::string scope = gateway::oauth::credential_scope(entry);
  service::oauth_vault::OAuthVault& vault = service::oauth_vault::of(first);
  std::vector<double> posts;
  std::vector<double> p99s;
  int storm = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The write passes the revision just read, or 0 when nothing is stored yet, because an earlier
    // storm may have replaced the credential.
    const std::optional<service::oauth_vault::StoredCredential> stored = vault.read("t0", scope);
    // Issued 10 seconds ago with a lifetime of 1 second, the token has been expired for about 9
    // seconds when the calls start.
    vault.write("t0", scope,
                Json::object({{"tokens", Json::object({{"access_token", "stale"}, {"token_type", "Bearer"},
                                                       {"expires_in", 1}, {"refresh_token", "r"}})},
                              {"client", Json::object({{"client_id", "c"}})},
                              {"issued_at", wall() - 10},
                              {"refresh_state", "ready"}}),
                Json(stored ? stored->revision : 0));
    tokens.script(test_support::TokenReply{.body = Json::object({{"access_token", "fresh"}, {"token_type", "Bearer"},
                                                                 {"expires_in", 3600}}),
                                           .delay = 0.2});
    // The endpoint's request list grows over all iterations, so each storm is counted as a
    // difference from this mark.
    const std::size_t posted_before = tokens.requests().size();
    state.ResumeTiming();

    std::atomic<bool> storming{true};
    std::vector<double> waits;
    // Until the join below, only this thread touches waits, which therefore needs no lock; storm
    // is likewise changed only after the join.
    std::thread writer([&] {
      service::control::ControlPlane& plane = service::control::of(first);
      for (int n = 0; storming; ++n) {
        // The clock starts before the transaction is opened, so time spent waiting to enter it or
        // for the tenant's lock is part of the sample.
        const auto start = Clock::now();
        first.tx("t0", [&](brindlecoast::service::sql::Connection& c) {
          service::durable::of(first)._lock(c, "t0");
          // The storm and write numbers make each name new within a run: the 18th write of the
          // fourth storm is "w3-17".
          plane._write(c, "t0", "resource", Json("w" + std::to_string(storm) + "-" + std::to_string(n)),
                       Json::object({{"owner", "o"}}), Json(0), Json(60));
        });
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
    // Runs one simulated process on the calling thread. The tasks refer to locals of this
    // function, so it must not return before all 25 have counted themselves in done.
    auto process = [&](service::storage::Store& store) {
      gateway::GatewayOptions options;
      options.oauth_vault = &service::oauth_vault::of(store);
      gateway::Gateway g(Json::array({entry}), options);
      const Json arguments = Json::object({{"x", 1}});
      std::atomic<int> done{0};
      net::EventLoop loop(8);
      loop.run([&]() -> net::Task<void> {
        const net::Executor executor = co_await net::current_executor();
        for (int i = 0; i < 25; ++i) {
          net::spawn(
              executor,
              [&]() -> net::Task<void> {
                // A failed call must still reach the increment, or the wait for 25 would not end.
                try {
                  co_await g.call("t0", Json("up__echo"), arguments);
                } catch (const brindlecoast::core::Error&) {
                }
                ++done;
              },
              [&](std::exception_ptr) { ++done; });
        }
        while (done < 25) co_await net::sleep_for(std::chrono::milliseconds(5));
      }());
    };
    std::thread other([&] { process(second); });
    process(first);
    other.join();
    // Clearing the flag lets the write in progress finish and be recorded; the join must come
    // before waits is sorted.
    storming = false;
    writer.join();
    ++storm;

    state.PauseTiming();
    posts.push_back(static_cast<double>(tokens.requests().size() - posted_before));
    std::sort(waits.begin(), waits.end());
    // With 250 samples the index is 250 * 99 / 100 = 247, the 248th smallest wait.
    p99s.push_back(waits.empty() ? 0 : waits[std::min(waits.size() - 1, waits.size() * 99 / 100)]);
    state.ResumeTiming();
  }
  std::sort(posts.begin(), posts.end());
  std::sort(p99s.begin(), p99s.end());
  state.counters["token_posts"] = posts.empty() ? 0 : posts[posts.size() / 2];
  state.counters["write_p99_ms"] = p99s.empty() ? 0 : p99s[p99s.size() / 2];
}
// The calls and writes run largely on other threads, so wall time is reported, not the main
// thread's CPU time.
BENCHMARK(BM_RefreshStorm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// A main of its own lets drop_all run after the benchmarks have returned and their local stores
// and gateways are destroyed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  durable_bench::Backend::drop_all();
  return 0;
}
