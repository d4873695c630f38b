// bench-deps: pelmora_server pelmora_api pelmora_components_api pelmora_store pelmora_storage_modules
// The service API's guarded routes served on loopback by the hosted
// application, 8 tenants with an API key each, driven by 8 and 64 clients
// on keep-alive connections (client i acts for tenant i % 8): GET
// /pelmora/capabilities (two caller checks, admission, the in-flight
// permit, a file read and settlement around no work) and POST
// /pelmora/compress of a 1 KB text, on PostgreSQL at 8 and 64 clients and on
// an SQLite file at 8. Counters: requests per second over
// all clients (req_per_s) and one call's latency (ms_p50, ms_p99: each
// client's, averaged). Compare req_per_s with admission_bench's pairs per
// second (1e6 / us_p50) on the same database: the guard is one admit and
// one finish per call.
//
// Also the body reader on a 6,000,000-byte JSON object arriving in 64 KiB
// chunks (bytes_per_second).
//
// PostgreSQL: PELMORA_TEST_POSTGRES_URL; a schema of the run's own.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/components_api.hpp"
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

constexpr int kTenants = 8;

enum class Backend { Postgres, Sqlite };

// The hosted application served on loopback, over a schema or a file of
// its own.
struct Service {
  Backend backend;
  std::string base_url;
  std::string schema;
  std::unique_ptr<brindlecoast::bench::ServedApp> served;
  std::vector<std::string> keys;

  static Service* start(Backend backend) {
    auto* s = new Service;
    s->backend = backend;
    std::string database_url;
    std::filesystem::path folder;
    if (backend == Backend::Postgres) {
      const char* url = std::getenv("PELMORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') return nullptr;
      s->base_url = url;
      database_url = brindlecoast::bench::make_postgres_schema(url, s->schema);
    } else {
      folder = std::filesystem::temp_directory_path() / ("pelmora-api-bench-" + core::uuid4());
      std::filesystem::create_directories(folder);
      database_url = "sqlite:///" + (folder / "s.db").string();
    }
    const config::Config c = brindlecoast::bench::hosted_config(database_url);
    std::unique_ptr<server::Application> app = server::create_app(c, nullptr, nullptr);
    storage::Store& store = app->context().store();
    for (int i = 0; i < kTenants; ++i) {
      const std::string tenant = "t" + std::to_string(i);
      store.create_tenant(tenant, core::Json::object({{"requests_per_minute", 100000000},
                                                      {"tokens_per_minute", 1000000000000},
                                                      {"max_inflight", 1000}}));
      s->keys.push_back(store.create_key(tenant).key);
    }
    s->served = std::make_unique<brindlecoast::bench::ServedApp>(std::move(app), brindlecoast::bench::patient_options(),
                                                                 folder, 16);
    return s;
  }
  static Service*& slot(Backend backend) {
    static Service* postgres = nullptr;
    static Service* sqlite = nullptr;
    return backend == Backend::Postgres ? postgres : sqlite;
  }
  // Started once, by whichever client thread comes first.
  static Service* get(Backend backend) {
    static std::once_flag once[2];
    std::call_once(once[static_cast<int>(backend)], [backend] { slot(backend) = start(backend); });
    return slot(backend);
  }
  static void stop(Backend backend) {
    Service* s = slot(backend);
    if (s == nullptr) return;
    s->served.reset();
    if (backend == Backend::Postgres) {
      brindlecoast::bench::drop_postgres_schema(s->base_url, s->schema);
    }
  }
};

// One guarded route: its method, path and body.
struct Call {
  std::string method, path, body;
};

void Guarded(benchmark::State& state, Backend backend, const Call& call) {
  Service* service = Service::get(backend);
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  const std::string& key = service->keys[static_cast<std::size_t>(state.thread_index() % kTenants)];
  brindlecoast::bench::KeepAliveConnection connection(service->served->port());
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = connection.call(call.method, call.path, key, call.body);
    mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
  }
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::sort(mine.begin(), mine.end());
  if (!mine.empty()) {
    state.counters["ms_p50"] = benchmark::Counter(mine[mine.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["ms_p99"] =
        benchmark::Counter(mine[std::min(mine.size() - 1, mine.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
}

// A body stream handing out `text` in chunks of 64 KiB.
class Chunked : public net::BodyStream {
 public:
  explicit Chunked(const std::string& text) : text_(text) {}
  net::Task<std::optional<std::string>> next() override {
    if (at_ >= text_.size()) {
      done_ = true;
      co_return std::nullopt;
    }
    const std::size_t n = std::min<std::size_t>(65536, text_.size() - at_);
    std::string chunk = text_.substr(at_, n);
    at_ += n;
    co_return chunk;
  }
  bool finished() const noexcept override { return done_; }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
  bool done_ = false;
};

void Payload(benchmark::State& state) {
  // One object of 6,000,000 bytes: a long text and a few other members.
  std::string text = R"({"key":"k","expected":0,"text":")";
  text += std::string(6000000 - text.size() - 2, 'p');
  text += "\"}";
  net::EventLoop loop(1);
  for (auto _ : state) {
    net::Request request;
    request.body = std::make_shared<Chunked>(text);
    std::size_t members = 0;
    loop.run([&]() -> net::Task<void> {
      const core::JsonObject body =
          co_await brindlecoast::service::components_api::payload(request, brindlecoast::service::components_api::kComponentBodyLimit);
      members = body.size();
    }());
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void register_all() {
  static const Call capabilities{"GET", "/pelmora/capabilities", ""};
  static const Call compress{"POST", "/pelmora/compress",
                             R"({"fidelity":"value_preserving","text":")" + std::string(1000, 'c') + "\"}"};
  const std::pair<const Call*, const char*> calls[] = {{&capabilities, "capabilities"}, {&compress, "compress_1k"}};
  for (const auto& [call, label] : calls) {
    const Call* c = call;
    benchmark::RegisterBenchmark((std::string("Guarded/postgres/") + label).c_str(),
                                 [c](benchmark::State& state) { Guarded(state, Backend::Postgres, *c); })
        ->Threads(8)
        ->Threads(64)
        ->UseRealTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark((std::string("Guarded/sqlite/") + label).c_str(),
                                 [c](benchmark::State& state) { Guarded(state, Backend::Sqlite, *c); })
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(3.0);
  }
  benchmark::RegisterBenchmark("Payload/6MB", Payload)->MinTime(1.0);
}

const bool registered = (register_all(), true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Service::stop(Backend::Postgres);
  Service::stop(Backend::Sqlite);
  return 0;
}
