// bench-deps: pelmora_server pelmora_store pelmora_storage_modules pelmora_commerce pelmora_billing
// The payment paths of the hosted application on PostgreSQL, against a
// payment provider on loopback over TLS (a self-signed certificate made for
// the run; the service's tls_ca_file holds the system's authorities and it)
// that answers at once:
//
// - Commerce/webhook: signed subscription deliveries to POST /billing/webhook
//   from 8 and 64 clients on keep-alive connections, client i delivering for
//   tenant i % 8 (8 tenants) events of a subscription of its own, or of the
//   tenant's one subscription (shared_object:1): verification, the inbox,
//   reconciliation with one GET of the provider's current subscription
//   (through the route's one shared client, on its kept-alive connections)
//   and the tenant's new policy.
// - Commerce/fetch: that GET from 1 and 8 threads, through a client made
//   per call (its own loop and a TLS handshake each; the authorities read
//   by each, shared_trust:0, or loaded once, shared_trust:1), and
//   Commerce/fetch_shared through one shared client as the webhook makes
//   it.
// - Commerce/outbox/deliver: Commerce::deliver_usage of queued events from 8
//   and 64 threads, each sending with a ProviderClient of its own (its
//   connection kept alive) to the meter endpoint.
// - Commerce/outbox/enqueue: Commerce::enqueue_usage from 8 threads, thread
//   i queuing for tenant i % 8.
// Counters: operations per second over all clients (per_s) and one call's
// latency (ms_p50, ms_p99: each client's own percentiles, averaged).
//
// Commerce/admission/waiting:N: Store::admit then Store::finish of one
// request for a tenant while N webhook deliveries of that tenant wait on a
// provider that answers after 2 s (N = 0: idle). Reconciliation calls the
// provider with no transaction open, so the waiting deliveries should cost
// admission nothing. Counters: us_p50, us_p99.
//
// PostgreSQL: PELMORA_TEST_POSTGRES_URL; a schema of the run's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/net/blocking_client.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "hosted_service.hpp"
#include "served_app.hpp"

namespace {

namespace asio = boost::asio;
namespace commerce = brindlecoast::service::commerce;
namespace config = brindlecoast::service::config;
namespace core = brindlecoast::core;
namespace server = brindlecoast::standalone::server;
namespace storage = brindlecoast::service::storage;
using brindlecoast::bench::KeepAliveConnection;
using brindlecoast::bench::ServedApp;
using asio::ip::tcp;

constexpr int kTenants = 8;
const std::string kSecret = "hooksecret";
// The provider keeps subscriptions "sub_S..." 2 s before it answers.
constexpr auto kSlowAnswer = std::chrono::seconds(2);

// The customer of subscription sub_<x>: cus_S for sub_S<n>, cus_T<i> for
// sub_T<i>x<n>.
std::string customer_of(const std::string& x) { return x.starts_with("S") ? "S" : x.substr(0, x.find('x')); }

// The payment provider's API on loopback over TLS: GET /v1/subscriptions/
// sub_<X> answers an active subscription of customer_of(X) on "price_pro"
// (sub_S<n> after 2 s); POST
// /v1/billing/meter_events an applied meter event.
class Provider {
 public:
  explicit Provider(const std::filesystem::path& dir) : tls_(asio::ssl::context::tls_server) {
    cert_ = (dir / "provider.pem").string();
    const std::string key = (dir / "provider.key").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert_ + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the certificate");
    tls_.use_certificate_chain_file(cert_);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    // The service trusts the system's authorities and this one, as it trusts
    // the real provider through the system bundle: every CA of it is read
    // wherever a trust store is made.
    trust_ = (dir / "trust.pem").string();
    std::ofstream trust(trust_, std::ios::binary);
    trust << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf();
    trust << std::ifstream(cert_, std::ios::binary).rdbuf();
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(1024);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Provider() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_file() const { return trust_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  static std::string answer(const std::string& method, const std::string& target) {
    const std::string prefix = "/v1/subscriptions/sub_";
    if (method == "GET" && target.starts_with(prefix)) {
      const std::string x = target.substr(prefix.size());
      return R"({"id":"sub_)" + x + R"(","object":"subscription","customer":"cus_)" + customer_of(x) +
             R"(","status":"active","items":{"data":[{"price":{"id":"price_pro"}}]}})";
    }
    return R"({"object":"billing.meter_event"})";
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      asio::streambuf buffer;
      for (;;) {
        const std::size_t head_size =
            co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::use_awaitable);
        const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
        buffer.consume(head_size);
        std::string names = head;
        for (char& c : names) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (const std::size_t at = names.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(names.substr(at + 17));
        }
        if (buffer.size() < length) {
          co_await asio::async_read(stream, buffer, asio::transfer_exactly(length - buffer.size()),
                                    asio::use_awaitable);
        }
        buffer.consume(length);
        const std::size_t space = head.find(' ');
        const std::string method = head.substr(0, space);
        const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        if (target.starts_with("/v1/subscriptions/sub_S")) {
          asio::steady_timer wait(io_, kSlowAnswer);
          co_await wait.async_wait(asio::use_awaitable);
        }
        const std::string body = answer(method, target);
        const std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client went away: the connection ends here.
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::string cert_;
  std::string trust_;
  std::vector<std::thread> threads_;
};

// Policies wide enough that admission never refuses for the rate.
const char* kPlans =
    R"({"price_pro":{"priority":1,"policy":{"requests_per_minute":1000000000,"tokens_per_minute":1000000000000,)"
    R"("max_inflight":1000000}}})";

// The hosted application with the webhook secret, an API key and the plans,
// the provider at payment_api_base; tenants t0..t7 bound to cus_T0..cus_T7,
// and "slow" bound to cus_S.
struct Service {
  std::string base_url;
  std::string schema;
  std::filesystem::path folder;
  std::unique_ptr<Provider> provider;
  std::unique_ptr<ServedApp> served;
  storage::Store* store = nullptr;
  std::uint16_t port = 0;

  static Service* get() {
    static Service* service = []() -> Service* {
      const char* url = std::getenv("PELMORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') return nullptr;
      auto* s = new Service;
      s->base_url = url;
      s->folder = std::filesystem::temp_directory_path() / ("pelmora-commerce-bench-" + core::uuid4().substr(0, 8));
      std::filesystem::create_directories(s->folder);
      s->provider = std::make_unique<Provider>(s->folder);
      config::Config c =
          brindlecoast::bench::hosted_config(brindlecoast::bench::make_postgres_schema(url, s->schema));
      c.stripe_webhook_secret = kSecret;
      c.stripe_api_key = "sk_test_bench";
      c.payment_api_base = s->provider->base();
      c.tls_ca_file = s->provider->ca_file();
      c.plans = core::loads(kPlans);
      std::unique_ptr<server::Application> app = server::create_app(c, nullptr, nullptr);
      s->store = &app->context().store();
      const core::Json policy = core::loads(kPlans).at("price_pro").at("policy");
      for (int i = 0; i < kTenants; ++i) {
        const std::string n = std::to_string(i);
        s->store->create_tenant("t" + n, policy);
        commerce::of(*s->store).bind("t" + n, core::Json("cus_T" + n));
      }
      s->store->create_tenant("slow", policy);
      commerce::of(*s->store).bind("slow", core::Json("cus_S"));
      s->served = std::make_unique<ServedApp>(std::move(app), brindlecoast::bench::patient_options(),
                                              std::filesystem::path(), 16);
      s->port = s->served->port();
      return s;
    }();
    return service;
  }
  static void stop() {
    Service* s = get();
    if (s == nullptr) return;
    s->served.reset();
    s->provider.reset();
    brindlecoast::bench::drop_postgres_schema(s->base_url, s->schema);
    std::filesystem::remove_all(s->folder);
  }
};

std::string signature(const std::string& body) {
  const std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  return "stripe-signature: t=" + t + ",v1=" + core::hex_lower(core::hmac_sha256(kSecret, t + "." + body)) + "\r\n";
}

std::string event(const std::string& id, const std::string& x) {
  return R"({"id":")" + id + R"(","type":"customer.subscription.updated","data":{"object":{"id":"sub_)" + x +
         R"(","customer":"cus_)" + customer_of(x) + R"("}}})";
}

// One signed delivery; its status (0 when the connection broke).
int deliver(KeepAliveConnection& connection, const std::string& body) {
  return connection.exchange("POST", "/billing/webhook", "", body, signature(body)).first;
}

void report(benchmark::State& state, std::vector<double>& mine) {
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::sort(mine.begin(), mine.end());
  if (!mine.empty()) {
    state.counters["ms_p50"] = benchmark::Counter(mine[mine.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["ms_p99"] =
        benchmark::Counter(mine[std::min(mine.size() - 1, mine.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A run's own prefix for the ids a client makes, so that repeated runs
// never meet each other's rows.
std::string own_prefix(const benchmark::State& state) {
  return "c" + std::to_string(state.thread_index()) + "x" + core::hex_lower(core::random_bytes(4)) + "x";
}

void Webhook(benchmark::State& state) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  // A subscription of the client's own (shared_object:0): deliveries of one
  // tenant meet at its row; or the tenant's one subscription for all its
  // clients (shared_object:1), whose reconciliations overtake each other and
  // fetch again, the last time under the tenant's lock.
  const std::string tenant = "T" + std::to_string(state.thread_index() % kTenants);
  const std::string x = state.range(0) == 1 ? tenant + "x" : tenant + "x" + std::to_string(state.thread_index());
  const std::string own = "evt_" + own_prefix(state);
  KeepAliveConnection connection(service->port);
  std::vector<double> mine;
  int n = 0;
  for (auto _ : state) {
    const std::string body = event(own + std::to_string(n++), x);
    const auto start = std::chrono::steady_clock::now();
    const int status = deliver(connection, body);
    mine.push_back(since(start));
    if (status != 200) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
  }
  report(state, mine);
}

// One read of the provider's current subscription through a client of its
// own: its TLS handshake, one GET; the authorities loaded once and shared
// (shared_trust:1) or read by each client (shared_trust:0).
void Fetch(benchmark::State& state) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  static commerce::ProviderTrust trust;
  commerce::ProviderOptions options{service->provider->base(), service->provider->ca_file(), {}};
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (state.range(0) == 1) options.tls = trust.get(options.ca_file);
    benchmark::DoNotOptimize(commerce::stripe_fetch("sk_test_bench", "subscriptions", "sub_T0", nullptr, options));
    mine.push_back(since(start));
  }
  report(state, mine);
}

void FetchShared(benchmark::State& state) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  static const std::shared_ptr<brindlecoast::net::BlockingClient> shared =
      commerce::shared_provider_client(service->provider->ca_file());
  commerce::ProviderOptions options;
  options.base = service->provider->base();
  options.client = shared;
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(commerce::stripe_fetch("sk_test_bench", "subscriptions", "sub_T0", nullptr, options));
    mine.push_back(since(start));
  }
  report(state, mine);
}

// Each thread's events, queued before the timing starts (in batches that the
// store writes in parallel, outside the measured loop).
void OutboxDeliver(benchmark::State& state) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  commerce::Commerce& outbox = commerce::of(*service->store);
  const std::string tenant = "t" + std::to_string(state.thread_index() % kTenants);
  const std::string own = own_prefix(state);
  commerce::ProviderClient client(commerce::ProviderOptions{service->provider->base(), service->provider->ca_file(), {}});
  brindlecoast::net::Headers headers;
  headers.add("authorization", "Bearer sk_test_bench");
  const commerce::Commerce::UsageSender send = [&](const core::Json&, const std::string& key) {
    brindlecoast::net::Headers sent = headers;
    sent.add("idempotency-key", key);
    client.post_form("/v1/billing/meter_events", {{"identifier", key}, {"payload[value]", "1"}}, sent);
  };
  std::vector<double> mine;
  int queued = 0;
  int n = 0;
  for (auto _ : state) {
    if (n == queued) {
      state.PauseTiming();
      for (int i = 0; i < 200; ++i) {
        outbox.enqueue_usage(tenant, own + std::to_string(queued++), core::Json::object({{"value", 1}}));
      }
      state.ResumeTiming();
    }
    const std::string id = own + std::to_string(n++);
    const auto start = std::chrono::steady_clock::now();
    const core::JsonObject result = outbox.deliver_usage(id, send);
    mine.push_back(since(start));
    if (result.at("duplicate").as_bool()) {
      state.SkipWithError("a fresh event answered as a duplicate");
      break;
    }
  }
  report(state, mine);
}

void OutboxEnqueue(benchmark::State& state) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  commerce::Commerce& outbox = commerce::of(*service->store);
  const std::string tenant = "t" + std::to_string(state.thread_index() % kTenants);
  const std::string own = own_prefix(state);
  std::vector<double> mine;
  int n = 0;
  for (auto _ : state) {
    const std::string id = own + std::to_string(n++);
    const auto start = std::chrono::steady_clock::now();
    outbox.enqueue_usage(tenant, id, core::Json::object({{"tokens", n}, {"model", "m"}}));
    mine.push_back(since(start));
  }
  report(state, mine);
}

void AdmissionWhileWaiting(benchmark::State& state) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  const int waiting = static_cast<int>(state.range(0));
  // Each waiting client delivers events of a subscription of its own, one
  // after another, so that `waiting` reconciliations wait on the provider
  // throughout. (Of one subscription they would overtake each other and
  // fetch again, the last time under the tenant's lock.)
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  const std::string own = own_prefix(state);
  for (int i = 0; i < waiting; ++i) {
    clients.emplace_back([&, i] {
      KeepAliveConnection connection(service->port);
      for (int n = 0; !done; ++n) {
        const std::string body = event("evt_" + own + std::to_string(i) + "x" + std::to_string(n), "S" + std::to_string(i));
        if (deliver(connection, body) != 200) ++failures;
      }
    });
  }
  // The deliveries reach the provider before the timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(waiting > 0 ? 300 : 0));
  std::vector<double> latencies;
  for (auto _ : state) {
    const std::string request = core::uuid4();
    const auto start = std::chrono::steady_clock::now();
    service->store->admit("slow", request, "openai", "m", 100, 10);
    service->store->finish(request, "slow", 200);
    latencies.push_back(since(start) * 1000.0);
  }
  done = true;
  for (std::thread& t : clients) t.join();
  if (failures > 0) state.SkipWithError((std::to_string(failures.load()) + " deliveries failed").c_str());
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["us_p50"] = latencies[latencies.size() / 2];
  state.counters["us_p99"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

void register_all() {
  benchmark::RegisterBenchmark("Commerce/webhook", Webhook)
      ->ArgName("shared_object")
      ->Arg(0)
      ->Arg(1)
      ->Threads(8)
      ->Threads(64)
      ->UseRealTime()
      ->MinTime(3.0);
  benchmark::RegisterBenchmark("Commerce/fetch", Fetch)
      ->ArgName("shared_trust")
      ->Arg(0)
      ->Arg(1)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("Commerce/fetch_shared", FetchShared)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("Commerce/outbox/deliver", OutboxDeliver)
      ->Threads(8)
      ->Threads(64)
      ->UseRealTime()
      ->MinTime(3.0);
  benchmark::RegisterBenchmark("Commerce/outbox/enqueue", OutboxEnqueue)->Threads(8)->UseRealTime()->MinTime(3.0);
  benchmark::RegisterBenchmark("Commerce/admission/waiting", AdmissionWhileWaiting)
      ->Arg(0)
      ->Arg(10)
      ->UseRealTime()
      ->MinTime(5.0);
}

const bool registered = (register_all(), true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Service::stop();
  return 0;
}
