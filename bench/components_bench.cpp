// bench-deps: pelmora_server pelmora_store pelmora_storage_modules
// The component action endpoint served on loopback by the hosted
// application on PostgreSQL, 8 tenants with an API key each, driven by 8
// and 64 clients on keep-alive connections (client i acts for tenant i % 8):
// "identity" (authorization, admission and settlement around no work),
// "resource" (a 1 KB write of the client's own key) and "retrieve" of a
// 64 KB window. Counters: requests per second over all clients (req_per_s)
// and one call's latency (ms_p50, ms_p99: each client's, averaged).
//
// PostgreSQL: PELMORA_TEST_POSTGRES_URL; a schema of the run's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/net/server.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "hosted_service.hpp"
#include "served_app.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace config = brindlecoast::service::config;
namespace server = brindlecoast::standalone::server;
namespace storage = brindlecoast::service::storage;

// Sets how many keys and windows are created, and the modulus that maps a client to a tenant:
// thread 13 uses keys[5], and at 64 threads each key serves 8 clients.
constexpr int kTenants = 8;

// The application on its own loop and thread, over a schema of its own.
struct Service {
  // Kept because stop() needs the URL again to drop the schema.
  std::string base_url;
  std::string schema;
  std::unique_ptr<server::Application> app;
  std::unique_ptr<net::EventLoop> loop;
  // Built on a reference to `loop` and on the application's handler, so stop() destroys it before
  // `app`.
  std::unique_ptr<net::Server> http;
  std::thread thread;
  std::uint16_t port = 0;
  std::vector<std::string> keys;

  // Builds the service on the first call, inside the initializer of a function-local static: when
  // many benchmark threads arrive together, one runs the lambda and the others wait for its
  // result. A null result is kept too, so without a URL later calls also return null.
  static Service* get() {
    static Service* service = []() -> Service* {
      const char* url = std::getenv("PELMORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') return nullptr;
      auto* s = new Service;
      s->base_url = url;
      const config::Config c =
          brindlecoast::bench::hosted_config(brindlecoast::bench::make_postgres_schema(url, s->schema));
      s->app = server::create_app(c, nullptr, nullptr);
      storage::Store& store = s->app->context().store();
      for (int i = 0; i < kTenants; ++i) {
        const std::string tenant = "t" + std::to_string(i);
        // A client has one call in flight at a time, so 64 clients give a tenant at most 8, far
        // under max_inflight. The limits must stay out of reach, since one status other than 200
        // ends a client's run.
        store.create_tenant(tenant, core::Json::object({{"requests_per_minute", 100000000},
                                                        {"tokens_per_minute", 1000000000000},
                                                        {"max_inflight", 1000},
                                                        {"memory_enabled", true}}));
        s->keys.push_back(store.create_key(tenant).key);
      }
      s->loop = std::make_unique<net::EventLoop>(16);
      net::ServerOptions options;
      // With port 0 the system picks a free port; the number comes back through on_listening.
      options.port = 0;
      options.handle_signals = false;
      // The callbacks hold a plain pointer, which stays valid because stop() joins the server
      // thread before it destroys the application.
      server::Application* application = s->app.get();
      options.startup = [application] { return application->startup(); };
      options.shutdown = [application] { return application->shutdown(); };
      // A promise can only be moved, so it is shared to keep the callback copyable and to live as
      // long as the callback does.
      auto listening = std::make_shared<std::promise<std::uint16_t>>();
      auto ready = listening->get_future();
      options.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
      s->http = std::make_unique<net::Server>(*s->loop, application->handler(), std::move(options));
      s->thread = std::thread([s] { s->http->run(); });
      // Blocks until the server listens. The port is therefore set before the setup connection
      // below and before get() returns to any client.
      s->port = ready.get();
      // One 64 KB resource per tenant for the windows.
      brindlecoast::bench::KeepAliveConnection setup(s->port);
      const std::string text(65536, 'w');
      for (int i = 0; i < kTenants; ++i) {
        // The first write of "window" in this schema; the retrieve action asks for revision 1 of
        // it and for the range 0 to 65536, so key, size and number of writes must match that
        // request.
        setup.call("POST", "/pelmora/v1/resource", s->keys[static_cast<std::size_t>(i)],
                   R"({"key":"window","text":")" + text + "\"}");
      }
      return s;
    }();
    return service;
  }
  // The order matters: run() must have returned before the server is destroyed, the server goes
  // before the application whose handler it uses, and the schema is dropped last.
  static void stop() {
    Service* s = get();
    if (s == nullptr) return;
    s->http->request_stop();
    s->thread.join();
    s->http.reset();
    s->app.reset();
    brindlecoast::bench::drop_postgres_schema(s->base_url, s->schema);
  }
};

enum class Action { Identity, Resource, Retrieve };

// Executed by each benchmark thread with its own connection, key and samples; only the service is
// shared. What stands before the loop is not timed.
void Run(benchmark::State& state, Action action) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  const std::string& key = service->keys[static_cast<std::size_t>(state.thread_index() % kTenants)];
  // The library may enter this function several times for one benchmark, and each entry starts
  // again at revision 0, so the uuid gives every entry a key not written before.
  const std::string own = "c" + std::to_string(state.thread_index()) + "-" + core::uuid4();
  const std::string text(1024, 'r');
  brindlecoast::bench::KeepAliveConnection connection(service->port);
  std::vector<double> mine;
  // The revision the next resource write expects: 0 on the first call, 2 on the third. It advances
  // only after a 200, and the other actions ignore it.
  int revision = 0;
  for (auto _ : state) {
    std::string path;
    std::string body;
    switch (action) {
      case Action::Identity:
        path = "/pelmora/v1/identity";
        body = "{}";
        break;
      case Action::Resource:
        path = "/pelmora/v1/resource";
        body = R"({"key":")" + own + R"(","text":")" + text + R"(","expected":)" + std::to_string(revision) + "}";
        break;
      case Action::Retrieve:
        path = "/pelmora/v1/retrieve";
        body = R"({"key":"window","revision":1,"start":0,"end":65536})";
        break;
    }
    // Started after the body is assembled, so the latencies leave out string building, while
    // req_per_s covers the whole loop.
    const auto start = std::chrono::steady_clock::now();
    const int status = connection.call("POST", path, key, body);
    mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
    ++revision;
  }
  // The library adds up the threads' counts before dividing by the elapsed time, which gives the
  // rate of all clients together.
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Each client's own percentiles, averaged over the clients.
  std::sort(mine.begin(), mine.end());
  if (!mine.empty()) {
    state.counters["ms_p50"] = benchmark::Counter(mine[mine.size() / 2], benchmark::Counter::kAvgThreads);
    // With 200 sorted samples this is index 198, and with a single one index 0.
    state.counters["ms_p99"] =
        benchmark::Counter(mine[std::min(mine.size() - 1, mine.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
}

void register_all() {
  const std::pair<Action, const char*> actions[] = {
      {Action::Identity, "identity"}, {Action::Resource, "resource"}, {Action::Retrieve, "retrieve_64k"}};
  for (const auto& [action, label] : actions) {
    const std::string name = std::string("Component/postgres/") + label;
    // The copy `action = action` is needed because the benchmark runs after this loop has ended,
    // and C++17 does not let a lambda capture a structured binding directly.
    benchmark::RegisterBenchmark(name.c_str(), [action = action](benchmark::State& state) { Run(state, action); })
        ->Threads(8)
        ->Threads(64)
        ->UseRealTime()
        ->MinTime(3.0);
  }
}

// Registers during static initialization, so the benchmarks exist before main() runs them; the
// comma gives the void call a value to store.
const bool registered = (register_all(), true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Service::stop();
  return 0;
}
