// bench-deps: pelmora_shell_issuer pelmora_shell_orgs pelmora_shell_webauth pelmora_store pelmora_storage_modules pelmora_net pelmora_core
// The account service's web session: read_session of a valid cookie (one
// HMAC-SHA-256, one base64url decoding, one JSON parse), and GET
// /auth/session signed in, served by the account service's application on
// the kit over an SQLite file and over PostgreSQL, from 64 keep-alive
// connections at once. Counters of the load: req_per_s, ms_p50, ms_p99.
//
// Google sign-in: JSON posts of valid RS256 tokens to /auth/google, from one
// client on an SQLite file and eight on PostgreSQL, for subjects already
// bound and for first sign-ins (each a new tenant); key_fetches counts the
// key-set fetches of the whole run (the set is cached for an hour).
//
// Device links: POST /device/poll of pending links from 64 keep-alive
// connections at once, each polling a link of its own as a waiting desktop
// does (one locked primary-key read per poll).
//
// Meters: POST /meter of full batches (48 desktop windows each, under the
// 16,384-byte limit) from keep-alive clients, each event stored and charged
// to its account's plan; events_per_s over the whole run. GET /account over
// 20,000 stored meters of about 2,000 or 16,000 characters each; mb_growth is
// the process's peak resident memory during the views less its memory before.
//
// Organisations: GET /orgs/{org} of an organisation with 500 members, 100
// service accounts and 20,000 stored meters, alternated with GET /account of
// a person with the same meters (org_ms_p50 against account_ms_p50, and
// bound_ms = 1.2 x account_ms_p50 + 20; the console's organisation reads are
// one statement each, whatever the number of members). GET /orgs signed in
// from 64 keep-alive connections, and POST
// /orgs/{org}/invite without a mail sender from 8 clients, each invitation to
// an address of its own.
//
// The payment webhook: signed top-ups of distinct payments from 8 senders,
// signed renewal charges of distinct payments on one subscription per
// sender, and one delivery repeated (req_per_s, ms_p50, ms_p99).
//
// The billing sweep's reconciliation: one pass over 1,000 watched
// subscriptions, the provider answering each call after 5 ms, with GET
// /health asked meanwhile (pass_s; health_ms_p50, _p99, _max).
//
// Buying: GET /checkout/preview, POST /checkout (a top-up, an upgrade) and
// POST /checkout/confirm on PostgreSQL for an account with 10,000 payments,
// the provider answering at once (ms_p50, ms_p99); and 200 previews at once
// while another connection holds the account's plan row locked, with GET
// /health asked meanwhile (health_ms_p50, health_ms_max, previews_s).
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/server.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"
#include "pelmora_shell/orgs.hpp"
#include "pelmora_shell/plans.hpp"
#include "pelmora_shell/webauth.hpp"
#include "store_database.hpp"

namespace {

namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
namespace webauth = pelmora_shell::webauth;

const std::string kSecret = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

void BM_ReadSession(benchmark::State& state) {
  const std::string token = webauth::issue_session("g-000000000001", "someone@example.com", kSecret,
                                                   webauth::SESSION_TTL, std::nullopt, 3);
  for (auto _ : state) {
    auto claims = webauth::read_session(token, kSecret);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_ReadSession);

// The application (or any handler) serving on a loop of its own.
class Running {
 public:
  explicit Running(issuer::App& app) : Running(app.handler()) {}
  explicit Running(net::Handler handler) {
    net::ServerOptions options;
    options.port = 0;
    options.handle_signals = false;
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = listening->get_future();
    options.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
    server_ = std::make_unique<net::Server>(loop_, std::move(handler), options);
    thread_ = std::thread([this] { server_->run(); });
    port_ = bound.get();
  }
  ~Running() {
    server_->request_stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Where a task runs beside the requests, as the service's own loops do.
  net::Executor executor() { return loop_.executor(); }

 private:
  net::EventLoop loop_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive exchange; false when the answer was not the signed-in one.
bool exchange(int fd, const std::string& request, std::string& buffer, std::string_view expected = "") {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[4096];
  while (true) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = buffer.find("content-length: ");
      if (at != std::string::npos && at < end) {
        const std::size_t length = std::stoul(buffer.substr(at + 16));
        if (buffer.size() >= end + 4 + length) {
          if (!expected.empty()) return buffer.find(expected, end + 4) != std::string::npos;
          return buffer.compare(end + 4, std::string::npos, R"({"signed_in":true,"email":"someone@example.com"})") ==
                 0;
        }
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Keep-alive clients, a thread and a connection each, sending their requests
// in turn: the latencies, the wall time and the answers that were not the
// one expected.
struct Load {
  std::vector<double> latencies;
  double seconds = 0;
  std::size_t requests = 0;
  std::atomic<int> failures{0};

  void run(std::uint16_t port, const std::vector<std::vector<std::string>>& per_client, std::string_view expected = "") {
    std::vector<std::vector<double>> per(per_client.size());
    std::vector<std::thread> clients;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < per_client.size(); ++c) {
      clients.emplace_back([&, c] {
        const int fd = connect_to(port);
        std::string buffer;
        per[c].reserve(per_client[c].size());
        for (const std::string& request : per_client[c]) {
          const auto t0 = std::chrono::steady_clock::now();
          if (!exchange(fd, request, buffer, expected)) ++failures;
          per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (auto& p : per) {
      latencies.insert(latencies.end(), p.begin(), p.end());
      requests += p.size();
    }
  }

  void report(benchmark::State& state, const char* failed) {
    if (failures.load() != 0) state.SkipWithError(failed);
    std::sort(latencies.begin(), latencies.end());
    state.counters["req_per_s"] = static_cast<double>(requests) / seconds;
    state.counters["ms_p50"] = latencies[latencies.size() / 2];
    state.counters["ms_p99"] = latencies[latencies.size() * 99 / 100];
  }
};

// The database of one run with the session secret set, or null when the
// benchmark has been skipped for want of a PostgreSQL server.
std::unique_ptr<store_bench::Database> open_database(benchmark::State& state, bool postgres) {
  auto database = store_bench::Database::open(postgres, "pelmora-accounts-bench-");
  if (!database) {
    state.SkipWithError("no PostgreSQL server (PELMORA_BENCH_POSTGRES_URL)");
    return nullptr;
  }
  ::setenv("PELMORA_SESSION_SECRET", kSecret.c_str(), 1);
  return database;
}

// The tenant store on it, its schema made.
std::shared_ptr<storage::Store> open_store(const store_bench::Database& database) {
  return std::make_shared<storage::Store>(database.url(), "", true, "", brindlecoast::service::storage_modules());
}

// The payment provider's API keys.
pelmora_shell::billing::Config provider_keys() {
  pelmora_shell::billing::Config razorpay;
  razorpay.key_id = "rzp_k";
  razorpay.key_secret = "ks";
  return razorpay;
}

// The wall clock in whole seconds.
double wall_seconds() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void BM_AuthSessionSignedIn(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto database = open_database(state, postgres);
  if (!database) return;
  Load load;
  {
    auto store = open_store(*database);
    store->create_tenant("g-000000000001");
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    Running running(*app);
    const std::string request = "GET /auth/session HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(running.port()) +
                                "\r\ncookie: pelmora_session=" +
                                webauth::issue_session("g-000000000001", "someone@example.com", kSecret) + "\r\n\r\n";
    constexpr int kConnections = 64;
    constexpr int kPerConnection = 100;
    const std::vector<std::vector<std::string>> per_client(kConnections,
                                                           std::vector<std::string>(kPerConnection, request));
    for (auto _ : state) load.run(running.port(), per_client);
  }
  load.report(state, "answers that were not the signed-in session");
}
BENCHMARK(BM_AuthSessionSignedIn)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DevicePollPending(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto database = open_database(state, postgres);
  if (!database) return;
  ::setenv("PELMORA_TRUSTED_PROXIES", "127.0.0.1", 1);
  Load load;
  {
    auto store = open_store(*database);
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    ::unsetenv("PELMORA_TRUSTED_PROXIES");
    Running running(*app);
    constexpr int kConnections = 64;
    constexpr int kPerConnection = 200;
    std::vector<std::vector<std::string>> per_client;
    std::string buffer;
    for (int c = 0; c < kConnections; ++c) {
      // Each desktop asks from an address of its own, as a trusted proxy
      // reports it, so the per-address start limit does not stop the set-up.
      const int fd = connect_to(running.port());
      const std::string start = "POST /device/start HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                                "x-real-ip: 10.0.0." + std::to_string(c) + "\r\ncontent-length: 2\r\n\r\n{}";
      if (!exchange(fd, start, buffer, "device_code")) {
        state.SkipWithError(("the start failed: " + buffer).c_str());
        return;
      }
      ::close(fd);
      const std::string record = buffer.substr(buffer.find("\r\n\r\n") + 4);
      const std::string code = brindlecoast::core::strict_loads(record).at("device_code").as_string();
      const std::string body = R"({"device_code":")" + code + R"("})";
      per_client.emplace_back(kPerConnection, "POST /device/poll HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
                                              "application/json\r\ncontent-length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    for (auto _ : state) load.run(running.port(), per_client, R"({"status":"pending"})");
  }
  load.report(state, "polls that were not answered pending");
}
BENCHMARK(BM_DevicePollPending)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// An RS256 key of Google's kind: its key-set entry and tokens signed with it.
class GoogleKey {
 public:
  GoogleKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  brindlecoast::core::Json jwk() const {
    using brindlecoast::core::Json;
    return Json::object({{"kty", "RSA"}, {"kid", "bk1"}, {"alg", "RS256"}, {"use", "sig"},
                         {"n", number(OSSL_PKEY_PARAM_RSA_N)}, {"e", number(OSSL_PKEY_PARAM_RSA_E)}});
  }

  std::string token(const std::string& subject) const {
    using brindlecoast::core::Json;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string signing =
        brindlecoast::core::base64url_encode(brindlecoast::core::dumps(
            Json::object({{"alg", "RS256"}, {"kid", "bk1"}, {"typ", "JWT"}}))) +
        "." +
        brindlecoast::core::base64url_encode(brindlecoast::core::dumps(
            Json::object({{"iss", "https://accounts.google.com"}, {"aud", "cid"}, {"exp", now + 3600},
                          {"email", subject + "@example.com"}, {"email_verified", true}, {"sub", subject}})));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signing.data()),
                       signing.size()) != 1)
      std::abort();
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) != 1)
      std::abort();
    signature.resize(length);
    return signing + "." + brindlecoast::core::base64url_encode(signature);
  }

 private:
  std::string number(const char* name) const {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &value) != 1) std::abort();
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return brindlecoast::core::base64url_encode(bytes);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string sign_in_request(std::uint16_t port, const std::string& credential) {
  const std::string body = R"({"credential":")" + credential + R"("})";
  return "POST /auth/google HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// state.range(0): 1 on PostgreSQL with eight clients, 0 on an SQLite file
// with one; state.range(1): 1 for first sign-ins, 0 for bound subjects.
void BM_GoogleSignIn(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const bool first = state.range(1) == 1;
  auto database = open_database(state, postgres);
  if (!database) return;
  ::setenv("PELMORA_GOOGLE_CLIENT_ID", "cid", 1);
  const int clients = postgres ? 8 : 1;
  constexpr int kPerClient = 250;
  const GoogleKey key;
  const brindlecoast::core::Json keys = brindlecoast::core::Json::object({{"keys", brindlecoast::core::Json::array({key.jwk()})}});
  std::atomic<int> fetches{0};
  Load load;
  {
    auto store = open_store(*database);
    issuer::AppOptions options;
    options.google_fetcher = [&](const std::string&) {
      ++fetches;
      return keys;
    };
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{}, std::move(options));
    Running running(*app);
    int round = 0;
    // Tokens are made before the clock starts: signing is the client's work.
    const auto tokens_of = [&](int r) {
      std::vector<std::vector<std::string>> out(clients);
      for (int c = 0; c < clients; ++c) {
        for (int i = 0; i < kPerClient; ++i) {
          const std::string subject = first ? "r" + std::to_string(r) + "c" + std::to_string(c) + "i" + std::to_string(i)
                                            : "bound" + std::to_string(c) + "i" + std::to_string(i);
          out[c].push_back(sign_in_request(running.port(), key.token(subject)));
        }
      }
      return out;
    };
    if (!first) {
      // Bind every subject once before measuring.
      const auto warm = tokens_of(0);
      const int fd = connect_to(running.port());
      std::string buffer;
      for (const auto& per : warm)
        for (const auto& request : per)
          if (!exchange(fd, request, buffer, "\"tenant\"")) ++load.failures;
      ::close(fd);
    }
    for (auto _ : state) {
      state.PauseTiming();
      const auto batch = tokens_of(++round);
      state.ResumeTiming();
      load.run(running.port(), batch, "\"tenant\"");
    }
  }
  ::unsetenv("PELMORA_GOOGLE_CLIENT_ID");
  load.report(state, "sign-ins that did not answer a tenant");
  state.counters["key_fetches"] = fetches.load();
}
BENCHMARK(BM_GoogleSignIn)
    ->ArgNames({"postgres", "first"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Meters ------------------------------------------------------------------

std::string tenant_of(int n) {
  const std::string digits = std::to_string(n + 1);
  return "g-" + std::string(12 - digits.size(), '0') + digits;
}

// One desktop window as the supervisor posts it, about 290 characters (its
// "window" member left out, so that 48 of them fit a batch).
std::string window_payload(int start, int n) {
  const std::string i = std::to_string(n);
  return R"({"window_start":)" + std::to_string(start) + R"(,"requests":)" + std::to_string(1 + n % 7) +
         R"(,"input_tokens":)" + std::to_string(40000 + n) + R"(,"cached_tokens":30000,"output_tokens":900,)" +
         R"("saved_tokens":)" + std::to_string(5000 + n % 100) + R"(,"transformed":2,"models":{"claude-opus-4-6":)" +
         R"({"requests":3,"saved_tokens":4000,"saved_cached_tokens":900}},"use_cases":{"coding":{"requests":3,)" +
         R"("saved_tokens":4000}}})";
}

// A full batch of one account's windows, with ids of its own.
std::string meter_batch(const std::string& tenant, int round, int client, int batch) {
  std::string body = R"({"events":[)";
  for (int e = 0; e < 48; ++e) {
    const int n = (round * 1000 + batch) * 48 + e;
    if (e != 0) body += ",";
    body += R"({"id":")" + tenant + ".";
    body += std::to_string(round) + "." + std::to_string(client) + "." + std::to_string(n) + R"(","payload":)" +
            window_payload(600 * (n % 5000), n) + "}";
  }
  body += "]}";
  return body;
}

// state.range(0): 1 on PostgreSQL; range(1): accounts; range(2): clients,
// client c posting for account c % accounts.
void BM_MeterPost(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const int accounts = static_cast<int>(state.range(1));
  const int clients = static_cast<int>(state.range(2));
  constexpr int kBatchesPerClient = 25;
  auto database = open_database(state, postgres);
  if (!database) return;
  Load load;
  {
    auto store = open_store(*database);
    std::vector<std::string> keys;
    for (int a = 0; a < accounts; ++a) {
      store->create_tenant(tenant_of(a));
      keys.push_back(store->create_key(tenant_of(a), "desktop", brindlecoast::core::Json::array({"usage"})).key);
    }
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    Running running(*app);
    int round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      ++round;
      std::vector<std::vector<std::string>> per_client(clients);
      for (int c = 0; c < clients; ++c) {
        const int a = c % accounts;
        for (int b = 0; b < kBatchesPerClient; ++b) {
          const std::string body = meter_batch(tenant_of(a), round, c, b);
          if (body.size() > 16384) std::abort();
          per_client[c].push_back("POST /meter HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                                  "x-pelmora-key: " + keys[a] + "\r\ncontent-length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
        }
      }
      state.ResumeTiming();
      load.run(running.port(), per_client, R"("state":"pending"}]})");
    }
  }
  load.report(state, "posts that were not answered with their events pending");
  state.counters["events_per_s"] = state.counters["req_per_s"] * 48;
}
BENCHMARK(BM_MeterPost)
    ->ArgNames({"postgres", "accounts", "clients"})
    ->Args({1, 8, 8})
    ->Args({1, 1, 8})
    ->Args({0, 1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A stored meter of about `size` characters: a desktop window whose model
// and use-case breakdowns grow with it.
std::string stored_meter(int n, std::size_t size, const std::string& sender) {
  using brindlecoast::core::Json;
  brindlecoast::core::JsonObject models;
  brindlecoast::core::JsonObject cases;
  brindlecoast::core::JsonObject payload;
  payload.set("_key", Json(sender));
  payload.set("cached_tokens", Json(30000 + n % 1000));
  payload.set("control_output_tokens", Json(n % 3 == 0 ? 2400 : 0));
  payload.set("control_requests", Json(n % 3 == 0 ? 2 : 0));
  payload.set("input_tokens", Json(40000 + n));
  const std::string base = brindlecoast::core::dumps(Json(payload));
  std::size_t length = base.size() + 300;
  const char* const names[] = {"claude-opus-4-6", "claude-sonnet-4-6-20251001", "gpt-5.4", "gpt-5.4-mini",
                               "codex-auto-review", "claude-haiku-4-5", "gpt-5.3-codex", "claude-fable-5-1"};
  for (int m = 0; length < size; ++m) {
    if (m % 2 == 0) {
      const std::string name = std::string(names[(m / 2) % 8]) + (m < 16 ? "" : "-v" + std::to_string(m));
      models.set(name, Json::object({{"cached_tokens", 100}, {"input_tokens", 4000 + m}, {"output_tokens", 300},
                                     {"requests", 1 + (n + m) % 5}, {"saved_cached_tokens", 90},
                                     {"saved_tokens", 800 + m}}));
      length += name.size() + 130;
    } else {
      const std::string name = "use-case-" + std::to_string(m);
      cases.set(name, Json::object({{"requests", 1 + m % 3}, {"saved_tokens", 100 + m}}));
      length += name.size() + 40;
    }
  }
  payload.set("models", Json(std::move(models)));
  payload.set("output_tokens", Json(900));
  payload.set("requests", Json(1 + n % 7));
  payload.set("saved_tokens", Json(5000 + n % 100));
  payload.set("shaped_output_tokens", Json(n % 3 == 0 ? 1200 : 0));
  payload.set("shaped_requests", Json(n % 3 == 0 ? 2 : 0));
  payload.set("transformed", Json(2));
  payload.set("use_cases", Json(std::move(cases)));
  payload.set("window", Json("10m"));
  payload.set("window_start", Json(600 * n));
  return brindlecoast::core::dumps(Json(std::move(payload)));
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// state.range(0): 1 on PostgreSQL; range(1): characters per stored meter.
void BM_AccountView(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const auto size = static_cast<std::size_t>(state.range(1));
  auto database = open_database(state, postgres);
  if (!database) return;
  const std::string tenant = tenant_of(0);
  std::vector<double> latencies;
  long growth_kib = 0;
  std::size_t stored_chars = 0;
  {
    auto store = open_store(*database);
    store->create_tenant(tenant);
    const std::string sender = brindlecoast::core::sha256_hex("k").substr(0, 16);
    for (int page = 0; page < 20; ++page) {
      store->tx(tenant, [&](brindlecoast::service::sql::Connection& c) {
        for (int i = page * 1000; i < (page + 1) * 1000; ++i) {
          const std::string payload = stored_meter(i, size, sender);
          stored_chars += payload.size();
          c.execute("INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) VALUES "
                    "(:id, :tenant, :payload, 'pending', 0, :created)",
                    {{"id", tenant + ".600." + std::to_string(i)},
                     {"tenant", tenant},
                     {"payload", payload},
                     {"created", 1.7e9 + i}});
        }
      });
    }
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    Running running(*app);
    const std::string request = "GET /account HTTP/1.1\r\nhost: 127.0.0.1\r\ncookie: pelmora_session=" +
                                webauth::issue_session(tenant, "someone@example.com", kSecret) + "\r\n\r\n";
    const int fd = connect_to(running.port());
    std::string buffer;
    // One view first: the connections and the price stamp are warm.
    if (!exchange(fd, request, buffer, R"("output_savings":{"kind":"measured")")) {
      state.SkipWithError(("the view failed: " + buffer.substr(0, 300)).c_str());
      return;
    }
    buffer = std::string();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!exchange(fd, request, buffer, R"("output_savings":{"kind":"measured")")) state.SkipWithError("view failed");
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    growth_kib = status_kib("VmHWM:") - before;
    ::close(fd);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["ms_p50"] = latencies[latencies.size() / 2];
  state.counters["mb_growth"] = static_cast<double>(growth_kib) / 1024;
  state.counters["chars_per_meter"] = static_cast<double>(stored_chars) / 20000;
}
BENCHMARK(BM_AccountView)
    ->ArgNames({"postgres", "chars"})
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Args({0, 16000})
    ->Args({1, 16000})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Organisations --------------------------------------------------------------

// The median of a sample.
double median_of(std::vector<double> sample) {
  std::sort(sample.begin(), sample.end());
  return sample[sample.size() / 2];
}

std::string get_request(const std::string& path, const std::string& cookie) {
  return "GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncookie: pelmora_session=" + cookie + "\r\n\r\n";
}

std::string post_request(const std::string& path, const std::string& cookie, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncookie: pelmora_session=" +
         cookie + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// state.range(0): 1 on PostgreSQL.
void BM_OrgConsole(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto database = open_database(state, postgres);
  if (!database) return;
  const std::string person = tenant_of(0);
  std::vector<double> account_ms;
  std::vector<double> org_ms;
  {
    auto store = open_store(*database);
    store->create_tenant(person);
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    pelmora_shell::orgs::Orgs orgs(store);
    const brindlecoast::core::Json name("Bench Org");
    const std::string org = orgs.create(person, "someone@example.com", &name).at("id").as_string();
    std::vector<std::string> senders;
    for (int a = 0; a < 100; ++a) {
      const brindlecoast::core::Json bot("bot " + std::to_string(a));
      senders.push_back(
          orgs.create_service_account(org, person, &bot).at("service_account").as_object().at("id").as_string());
    }
    store->tx(org, [&](brindlecoast::service::sql::Connection& c) {
      for (int m = 1; m < 500; ++m) {
        c.execute("INSERT INTO pelmora_org_members (id, org, tenant, email, role, status, created) VALUES "
                  "(:id, :org, :tenant, :email, 'member', 'active', :created)",
                  {{"id", "m" + std::to_string(m)}, {"org", org}, {"tenant", tenant_of(m)},
                   {"email", "member" + std::to_string(m) + "@example.com"}, {"created", 1.7e9 + m}});
      }
    });
    // The same 20,000 meters on both accounts; the organisation's come from
    // its service accounts in turn.
    const std::string own = brindlecoast::core::sha256_hex("k").substr(0, 16);
    for (const std::string& tenant : {person, org}) {
      for (int page = 0; page < 20; ++page) {
        store->tx(tenant, [&](brindlecoast::service::sql::Connection& c) {
          for (int i = page * 1000; i < (page + 1) * 1000; ++i) {
            c.execute("INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) VALUES "
                      "(:id, :tenant, :payload, 'pending', 0, :created)",
                      {{"id", tenant + ".600." + std::to_string(i)},
                       {"tenant", tenant},
                       {"payload", stored_meter(i, 2000, tenant == org ? senders[i % 100] : own)},
                       {"created", 1.7e9 + i}});
          }
        });
      }
    }
    Running running(*app);
    const std::string cookie = webauth::issue_session(person, "someone@example.com", kSecret);
    const std::string account = get_request("/account", cookie);
    const std::string console = get_request("/orgs/" + org, cookie);
    const int fd = connect_to(running.port());
    std::string buffer;
    if (!exchange(fd, account, buffer, R"("output_savings")") ||
        !exchange(fd, console, buffer, R"("name":"bot )")) {
      state.SkipWithError(("the views failed: " + buffer.substr(0, 300)).c_str());
      return;
    }
    for (auto _ : state) {
      // Alternated, so that both see the same machine.
      for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        if (!exchange(fd, account, buffer, R"("output_savings")")) state.SkipWithError("account view failed");
        account_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        t0 = std::chrono::steady_clock::now();
        if (!exchange(fd, console, buffer, R"("service_accounts")")) state.SkipWithError("console failed");
        org_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    }
    ::close(fd);
  }
  const double account_p50 = median_of(account_ms);
  const double org_p50 = median_of(org_ms);
  state.counters["account_ms_p50"] = account_p50;
  state.counters["org_ms_p50"] = org_p50;
  state.counters["bound_ms"] = 1.2 * account_p50 + 20;
  state.counters["within_bound"] = org_p50 <= 1.2 * account_p50 + 20 ? 1 : 0;
}
BENCHMARK(BM_OrgConsole)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// GET /orgs of a person in three organisations with an open invitation, from
// 64 keep-alive connections; state.range(0): 1 on PostgreSQL.
void BM_OrgList(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto database = open_database(state, postgres);
  if (!database) return;
  Load load;
  {
    auto store = open_store(*database);
    const std::string person = tenant_of(0);
    store->create_tenant(person);
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    pelmora_shell::orgs::Orgs orgs(store);
    for (int o = 0; o < 3; ++o) {
      const brindlecoast::core::Json name("Org " + std::to_string(o));
      orgs.create(person, "someone@example.com", &name);
    }
    const brindlecoast::core::Json other("Elsewhere");
    const std::string elsewhere = orgs.create(tenant_of(1), "else@example.com", &other).at("id").as_string();
    orgs.invite(elsewhere, tenant_of(1), "someone@example.com", "member");
    Running running(*app);
    const std::string request =
        get_request("/orgs", webauth::issue_session(person, "someone@example.com", kSecret));
    const std::vector<std::vector<std::string>> per_client(64, std::vector<std::string>(100, request));
    for (auto _ : state) load.run(running.port(), per_client, R"("name":"Elsewhere")");
  }
  load.report(state, "lists without the invitation");
}
BENCHMARK(BM_OrgList)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// POST /orgs/{org}/invite without a mail sender from 8 clients, each
// invitation to an address of its own; state.range(0): 1 on PostgreSQL.
void BM_OrgInvite(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto database = open_database(state, postgres);
  if (!database) return;
  ::unsetenv("PELMORA_RESEND_API_KEY");
  Load load;
  {
    auto store = open_store(*database);
    const std::string person = tenant_of(0);
    store->create_tenant(person);
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    pelmora_shell::orgs::Orgs orgs(store);
    const brindlecoast::core::Json name("Invites");
    const std::string org = orgs.create(person, "someone@example.com", &name).at("id").as_string();
    Running running(*app);
    const std::string cookie = webauth::issue_session(person, "someone@example.com", kSecret);
    int round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      ++round;
      std::vector<std::vector<std::string>> per_client(8);
      for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 100; ++i) {
          const std::string body = R"({"email":"r)" + std::to_string(round) + "c" + std::to_string(c) + "i" +
                                   std::to_string(i) + R"(@example.com"})";
          per_client[c].push_back(post_request("/orgs/" + org + "/invite", cookie, body));
        }
      }
      state.ResumeTiming();
      load.run(running.port(), per_client, R"("emailed":false)");
    }
  }
  load.report(state, "invitations that were not answered unmailed");
}
BENCHMARK(BM_OrgInvite)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The payment webhook from 8 senders, state.range(1) saying what each sends:
// 0, signed "payment_link.paid" top-ups of distinct payments (each a grant
// of credit with its payment row, audit rows and claim in one transaction);
// 1, one delivery repeated (the replay guard's read and the "billing.event"
// row); 2, "subscription.charged" of distinct payments on the sender's own
// subscription (the checkout lookup, the price from the subscription's last
// payment, the plan row, then the grant extending the plan). The provider
// is never asked, as a correctly priced charge owes it nothing.
void BM_RazorpayWebhook(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const bool repeated = state.range(1) == 1;
  const bool renewals = state.range(1) == 2;
  constexpr int kClients = 8;
  constexpr int kPerClient = 50;
  auto database = open_database(state, postgres);
  if (!database) return;
  Load load;
  {
    auto store = open_store(*database);
    for (int c = 0; c < kClients; ++c) store->create_tenant("buyer-" + std::to_string(c));
    pelmora_shell::billing::Config razorpay;
    razorpay.webhook_secret = "wh";
    auto app = issuer::create_app(store, razorpay);
    Running running(*app);
    const std::string pro_cents = std::to_string(pelmora_shell::plans::price("pro", "USD"));
    int round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      ++round;
      std::vector<std::vector<std::string>> per_client(kClients);
      for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kPerClient; ++i) {
          const std::string payment =
              repeated ? "pay_once" : "pay_" + std::to_string(round) + "_" + std::to_string(c) + "_" + std::to_string(i);
          const std::string buyer = "buyer-" + std::to_string(c);
          const std::string body =
              renewals
                  ? R"({"event":"subscription.charged","created_at":1766000000,"payload":{"subscription":{"entity":)"
                    R"({"id":"sub_)" + std::to_string(c) + R"(","current_start":1766000000,"current_end":1768600000,)"
                    R"("notes":{"pelmora_tenant":")" + buyer + R"(","pelmora_product":"pro"}}},)"
                    R"("payment":{"entity":{"id":")" + payment + R"(","amount":)" + pro_cents +
                    R"(,"currency":"USD"}}}})"
                  : R"({"event":"payment_link.paid","created_at":1766000000,"payload":{"payment_link":{"entity":)"
                    R"({"id":"pl_1","notes":{"pelmora_tenant":")" + buyer + R"(","pelmora_product":"payg"}}},)"
                    R"("payment":{"entity":{"id":")" + payment + R"(","amount":500,"currency":"USD"}}}})";
          const std::string signature =
              brindlecoast::core::hex_lower(brindlecoast::core::hmac_sha256("wh", body));
          per_client[c].push_back("POST /billing/razorpay HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
                                  "application/json\r\nx-razorpay-signature: " + signature +
                                  "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
      }
      state.ResumeTiming();
      load.run(running.port(), per_client, R"("applied":true)");
    }
  }
  load.report(state, "deliveries that were not recorded");
}
BENCHMARK(BM_RazorpayWebhook)
    ->ArgNames({"postgres", "kind"})
    ->Args({1, 0})
    ->Args({1, 2})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace


namespace {

// ---- The reconciliation pass ------------------------------------------------------

// One reconciliation pass over 1,000 watched subscriptions (each an active
// plan on a subscription of its own) against a provider answering every
// call after 5 ms, on the loop that serves the application, while one
// keep-alive client asks GET /health in turn: pass_s is the pass, and
// health_ms_p50, health_ms_p99 and health_ms_max the health answers that
// were made meanwhile. state.range(0): 1 on PostgreSQL.
void BM_ReconcilePass(benchmark::State& state) {
  namespace core = brindlecoast::core;
  const bool postgres = state.range(0) == 1;
  constexpr int kSubscriptions = 1000;
  constexpr auto kAnswer = std::chrono::milliseconds(5);
  auto database = open_database(state, postgres);
  if (!database) return;
  std::vector<double> pass_seconds;
  std::vector<double> health_ms;
  std::atomic<int> provider_calls{0};
  {
    // The provider: an active subscription for GET /v1/subscriptions/<id>,
    // no invoices for GET /v1/invoices.
    Running provider([&](net::Request& request) -> net::Task<net::Response> {
      ++provider_calls;
      co_await net::sleep_for(std::chrono::duration_cast<net::Duration>(kAnswer));
      const std::string prefix = "/v1/subscriptions/";
      if (request.path.starts_with(prefix)) {
        co_return net::Response::json(
            200, core::Json::object({{"id", request.path.substr(prefix.size())}, {"entity", "subscription"},
                                     {"status", "active"}}));
      }
      co_return net::Response::json(
          200, core::Json::object({{"entity", "collection"}, {"count", 0}, {"items", core::Json::array({})}}));
    });
    ::setenv("PELMORA_RAZORPAY_API", ("http://127.0.0.1:" + std::to_string(provider.port()) + "/v1").c_str(), 1);
    auto store = open_store(*database);
    auto app = issuer::create_app(store, provider_keys());
    const double now = wall_seconds();
    for (int i = 0; i < kSubscriptions; ++i) {
      pelmora_shell::plans::GrantArgs args;
      args.subscription = "sub_" + std::to_string(i);
      args.period_end = now + 20 * 86400.0;
      app->plans().grant(tenant_of(i), "pro", "pay_" + std::to_string(i), args);
    }
    Running running(*app);
    const std::string health = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
      provider_calls = 0;
      std::promise<double> ended;
      auto seconds = ended.get_future();
      issuer::PaymentEvents* events = &app->payment_events();
      const auto began = std::chrono::steady_clock::now();
      net::spawn(
          running.executor(),
          [events, &ended, began]() -> net::Task<void> {
            co_await events->reconcile();
            ended.set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
          },
          [&ended](std::exception_ptr failure) { ended.set_exception(failure); });
      const int fd = connect_to(running.port());
      std::string buffer;
      while (seconds.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!exchange(fd, health, buffer, R"("status":"ok")")) state.SkipWithError("health failed");
        health_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(fd);
      pass_seconds.push_back(seconds.get());
      if (provider_calls.load() < 2 * kSubscriptions) state.SkipWithError("the pass did not ask about every subscription");
    }
    ::unsetenv("PELMORA_RAZORPAY_API");
  }
  std::sort(health_ms.begin(), health_ms.end());
  state.counters["pass_s"] = median_of(pass_seconds);
  state.counters["health_ms_p50"] = health_ms[health_ms.size() / 2];
  state.counters["health_ms_p99"] = health_ms[health_ms.size() * 99 / 100];
  state.counters["health_ms_max"] = health_ms.back();
  state.counters["health_asked"] = static_cast<double>(health_ms.size());
}
BENCHMARK(BM_ReconcilePass)->ArgName("postgres")->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

namespace {

// ---- Buying through the console ------------------------------------------------------

// A provider that answers at once: orders, plans and subscriptions made with
// fresh ids.
net::Handler instant_provider(std::atomic<int>& made) {
  return [&made](net::Request& request) -> net::Task<net::Response> {
    namespace core = brindlecoast::core;
    const std::string id = std::to_string(++made);
    if (request.path == "/v1/orders") {
      co_return net::Response::json(200, core::Json::object({{"id", "order_" + id}, {"amount", 500}}));
    }
    if (request.path == "/v1/plans") co_return net::Response::json(200, core::Json::object({{"id", "plan_" + id}}));
    co_return net::Response::json(200, core::Json::object({{"id", "sub_" + id}, {"status", "created"}}));
  };
}

// The account bought: a live plus plan on sub_plus (paid for ten years, so
// that the clock below never ends it) and 10,000 payments, the newest the
// plan's last charge.
constexpr int kPayments = 10000;
void seed_buyer(storage::Store& store, issuer::App& app, double now) {
  store.create_tenant("buyer");
  pelmora_shell::plans::GrantArgs args;
  args.subscription = "sub_plus";
  args.period_end = now + 3650 * 86400.0;
  args.now = now;
  app.plans().grant("buyer", "plus", "pay_first", args);
  auto c = store.engine().connect();
  c->execute(
      "INSERT INTO pelmora_payments (payment, tenant, product, subscription, invoice, amount, currency, refunded, "
      "period_end, created) SELECT 'pay_' || g, 'buyer', CASE WHEN g % 3 = 0 THEN 'payg' ELSE 'plus' END, "
      "CASE WHEN g % 3 = 0 THEN NULL ELSE 'sub_plus' END, NULL, 500, 'USD', 0, :end, :now - 86400 + g * 0.001 "
      "FROM generate_series(1, :n) AS g",
      {{"end", now + 3650 * 86400.0}, {"now", now}, {"n", kPayments - 1}});
}

// One keep-alive client asking `requests` in turn; each answer must hold
// `expected`. The latencies in milliseconds.
std::vector<double> one_by_one(std::uint16_t port, const std::vector<std::string>& requests, std::string_view expected,
                               benchmark::State& state) {
  std::vector<double> latencies;
  latencies.reserve(requests.size());
  const int fd = connect_to(port);
  std::string buffer;
  for (const std::string& request : requests) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!exchange(fd, request, buffer, expected)) {
      state.SkipWithError(("unexpected answer: " + buffer.substr(0, 400)).c_str());
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  return latencies;
}

// A clock on which two days pass between any two readings (from `start`).
class LeapingClock final : public brindlecoast::core::Clock {
 public:
  explicit LeapingClock(double start) : start_(start) {}
  double wall() const noexcept override { return start_ + 2 * 86400.0 * static_cast<double>(readings_++); }
  double monotonic() const noexcept override { return wall(); }

 private:
  const double start_;
  mutable std::atomic<std::int64_t> readings_{0};
};

// The preview (an upgrade's quote with its proration), the checkout of a
// top-up and of an upgrade, and the confirmation of a plan's checkout, each
// asked 300 times in turn on PostgreSQL by one keep-alive client, for an
// account with 10,000 payments, the provider answering at once. The
// application's clock moves two days at every reading, so that the daily
// checkout limit never refuses the upgrades. state.range(0): 0 preview, 1
// top-up checkout, 2 upgrade checkout, 3 confirmation.
void BM_CheckoutRoutes(benchmark::State& state) {
  namespace core = brindlecoast::core;
  const int kind = static_cast<int>(state.range(0));
  constexpr int kRequests = 300;
  auto database = open_database(state, true);
  if (!database) return;
  std::vector<double> latencies;
  std::atomic<int> made{0};
  {
    Running provider(instant_provider(made));
    ::setenv("PELMORA_RAZORPAY_API", ("http://127.0.0.1:" + std::to_string(provider.port()) + "/v1").c_str(), 1);
    auto store = open_store(*database);
    const double now = wall_seconds();
    issuer::AppOptions options;
    options.clock = std::make_shared<const LeapingClock>(now);
    auto app = issuer::create_app(store, provider_keys(), options);
    seed_buyer(*store, *app, now);
    const std::string cookie = webauth::issue_session("buyer", "buyer@example.com", kSecret);
    std::vector<std::string> requests;
    for (int i = 0; i < kRequests + 10; ++i) {
      if (kind == 0) {
        requests.push_back("GET /checkout/preview?product=max&currency=usd HTTP/1.1\r\nhost: 127.0.0.1\r\ncookie: "
                           "pelmora_session=" + cookie + "\r\n\r\n");
      } else if (kind == 1 || kind == 2) {
        requests.push_back(post_request("/checkout", cookie, kind == 1 ? R"({"product":"payg"})" : R"({"product":"max"})"));
      } else {
        const std::string subscription = "sub_c" + std::to_string(i);
        app->plans().start_checkout(subscription, "buyer", "max", "USD", "upgrade", {.replaces = "sub_plus", .now = now});
        const std::string payment = "pay_c" + std::to_string(i);
        const std::string signature = core::hex_lower(core::hmac_sha256("ks", payment + "|" + subscription));
        requests.push_back(post_request("/checkout/confirm", cookie,
                                        R"({"razorpay_payment_id":")" + payment + R"(","razorpay_subscription_id":")" +
                                            subscription + R"(","razorpay_signature":")" + signature + R"("})"));
      }
    }
    const char* expected[] = {R"("intent":"upgrade")", R"("intent":"topup")", R"("intent":"upgrade")",
                              R"({"confirmed":true,"intent":"upgrade"})"};
    Running running(*app);
    // The first ten warm the connections and the provider plan's cache.
    one_by_one(running.port(), std::vector<std::string>(requests.begin(), requests.begin() + 10), expected[kind], state);
    for (auto _ : state) {
      latencies = one_by_one(running.port(), std::vector<std::string>(requests.begin() + 10, requests.end()),
                             expected[kind], state);
    }
    ::unsetenv("PELMORA_RAZORPAY_API");
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["ms_p50"] = latencies[latencies.size() / 2];
  state.counters["ms_p99"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_CheckoutRoutes)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 200 previews at once, each on a connection of its own, while another
// database connection holds the account's plan row locked (SELECT ... FOR
// UPDATE in an open transaction), and one keep-alive client asks GET
// /health in turn meanwhile: health_ms_p50 and health_ms_max of those
// answers, and previews_s, the time until every preview was answered.
void BM_PreviewsWhileTheRowIsLocked(benchmark::State& state) {
  constexpr int kPreviews = 200;
  auto database = open_database(state, true);
  if (!database) return;
  std::vector<double> health_ms;
  std::vector<double> previews_s;
  {
    auto store = open_store(*database);
    auto app = issuer::create_app(store, provider_keys());
    const double now = wall_seconds();
    seed_buyer(*store, *app, now);
    const std::string preview = "GET /checkout/preview?product=max HTTP/1.1\r\nhost: 127.0.0.1\r\ncookie: "
                                "pelmora_session=" + webauth::issue_session("buyer", "buyer@example.com", kSecret) +
                                "\r\n\r\n";
    const std::string health = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    Running running(*app);
    auto locker = brindlecoast::service::sql::open_postgres(database->url());
    locker->execute_script("BEGIN; SELECT * FROM pelmora_plans WHERE tenant = 'buyer' FOR UPDATE");
    for (auto _ : state) {
      std::atomic<int> answered{0};
      std::atomic<int> failed{0};
      const auto began = std::chrono::steady_clock::now();
      std::vector<std::thread> clients;
      for (int i = 0; i < kPreviews; ++i) {
        clients.emplace_back([&] {
          const int fd = connect_to(running.port());
          std::string buffer;
          if (!exchange(fd, preview, buffer, R"("intent":"upgrade")")) ++failed;
          ::close(fd);
          ++answered;
        });
      }
      const int fd = connect_to(running.port());
      std::string buffer;
      while (answered.load() < kPreviews) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!exchange(fd, health, buffer, R"("status":"ok")")) state.SkipWithError("health failed");
        health_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      ::close(fd);
      for (auto& t : clients) t.join();
      previews_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      if (failed.load() != 0) state.SkipWithError("a preview failed");
    }
    locker->execute_script("ROLLBACK");
  }
  std::sort(health_ms.begin(), health_ms.end());
  state.counters["health_ms_p50"] = health_ms[health_ms.size() / 2];
  state.counters["health_ms_max"] = health_ms.back();
  state.counters["health_asked"] = static_cast<double>(health_ms.size());
  state.counters["previews_s"] = median_of(previews_s);
}
BENCHMARK(BM_PreviewsWhileTheRowIsLocked)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
