// bench-deps: pelmora_server pelmora_net
// The provider route against a local upstream on loopback, in pass-through
// mode with the store in an SQLite file: the latency it adds to a request
// (1 KB and 100 KB bodies), the time to the first streamed byte, throughput
// at 64 and 512 concurrent connections, and the memory a 1 GB streamed reply
// costs. Every figure is also taken calling the upstream directly.
// RouteOwnCpu: the route's own processor time per request, in process and
// without sockets (see there).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/server.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "served_app.hpp"

namespace {

using bench_support::percentile;

using namespace brindlecoast;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJsonReply =
    R"({"id":"msg","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":3}})";

// An SSE body of `total` bytes in `chunk`-byte pieces, ending with the
// provider's terminal event.
class Events : public net::BodyProducer {
 public:
  Events(std::size_t total, std::size_t chunk) : left_(total), chunk_(chunk) {}
  net::Task<std::optional<std::string>> next() override {
    if (done_) co_return std::nullopt;
    if (left_ == 0) {
      done_ = true;
      co_return std::string("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    }
    const std::size_t size = std::min(left_, chunk_);
    left_ -= size;
    std::string piece = "data: ";
    piece.append(size > 8 ? size - 8 : 0, 'x');
    piece += "\n\n";
    co_return piece;
  }

 private:
  std::size_t left_;
  std::size_t chunk_;
  bool done_ = false;
};

// A provider on loopback: reads the body, answers JSON, or an event stream
// of the size the path names (/stream/<bytes>).
class Upstream {
 public:
  Upstream() : server_(handle, bench::patient_options()) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  static net::Task<net::Response> handle(net::Request& request) {
    co_await request.read_body();
    const std::string marker = "/stream/";
    const std::size_t at = request.path.find(marker);
    if (at == std::string::npos) co_return net::Response::text(200, std::string(kJsonReply), "application/json");
    net::Response reply;
    reply.headers.add("content-type", "text/event-stream");
    reply.stream = std::make_shared<Events>(std::stoull(request.path.substr(at + marker.size())), 64 * 1024);
    co_return reply;
  }

  bench::LoopbackServer server_;
};

// The proxy in front of `upstream`, its store a fresh SQLite file.
class Proxy {
 public:
  Proxy(const Upstream& upstream, std::int64_t max_inflight) {
    auto folder = std::filesystem::temp_directory_path() /
                  ("pelmora-route-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(folder);
    service::config::Config config;
    const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port());
    config.openai_url = url;
    config.anthropic_url = url;
    config.optimize = false;
    config.optimizer_workers = 0;
    config.optimizer_warmup_ms = 0;
    config.max_inflight = max_inflight;
    config.database_url = "sqlite:///" + (folder / "local.sqlite").string();
    auto made = standalone::server::create_app(config);
    served_ = std::make_unique<bench::ServedApp>(std::move(made), bench::patient_options(), folder);
  }
  std::uint16_t port() const { return served_->port(); }

 private:
  static inline std::atomic<int> counter_{0};
  std::unique_ptr<bench::ServedApp> served_;
};

// One kept-alive client connection with a small HTTP/1.1 reply reader.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(bench::connect_loopback(port)), ok_(fd_ >= 0) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ok_ = false;
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads one reply; `first_byte` is when the first body byte arrived.
  // Gives the body's size; the body itself is dropped.
  std::size_t read(Clock::time_point* first_byte = nullptr) {
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = buffer_.substr(0, header_end);
    buffer_.erase(0, header_end + 4);
    std::size_t body = 0;
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return body;
        }
        const std::size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
        buffer_.erase(0, line + 2);
        if (size == 0) {
          while (buffer_.size() < 2 && fill()) {
          }
          buffer_.erase(0, 2);
          return body;
        }
        if (first_byte && body == 0) *first_byte = Clock::now();
        skip(size + 2);
        body += size;
      }
    }
    const std::size_t at = head.find("content-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    if (first_byte) {
      while (buffer_.empty() && length != 0 && fill()) {
      }
      *first_byte = Clock::now();
    }
    skip(length);
    return length;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ok_ = false;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Drops `size` bytes as they come, never holding more than one read.
  void skip(std::size_t size) {
    while (size > 0) {
      if (buffer_.empty() && !fill()) return;
      const std::size_t take = std::min(size, buffer_.size());
      buffer_.erase(0, take);
      size -= take;
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

std::string messages_request(std::size_t body_bytes, const std::string& path = "/v1/messages") {
  // Prose-like content: the input estimate tokenizes it, and a run of one
  // letter would make a single giant word.
  static const std::string kWords = "the quick brown fox jumps over the lazy dog while the proxy counts tokens; ";
  std::string body = R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":")";
  const std::size_t target = body_bytes > body.size() + 4 ? body_bytes - 4 : body.size();
  while (body.size() < target) body += kWords.substr(0, std::min(kWords.size(), target - body.size()));
  body += "\"}]}";
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nanthropic-version: 2023-06-01\r\n" +
         "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}


double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sequential requests on one connection: latencies in microseconds. A pause
// between requests stands for the model's own time: an agent's next request
// comes seconds later, when the previous one has long been settled (on a
// kept-alive connection the proxy reads the next request once it has).
std::vector<double> latencies(std::uint16_t port, const std::string& request, int count, bool first_byte,
                              std::chrono::microseconds pause = std::chrono::microseconds(2000)) {
  Connection connection(port);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count && connection.ok(); ++i) {
    if (i != 0) std::this_thread::sleep_for(pause);
    const auto sent = Clock::now();
    connection.send(request);
    Clock::time_point first = sent;
    connection.read(first_byte ? &first : nullptr);
    out.push_back(micros((first_byte ? first : Clock::now()) - sent));
  }
  return out;
}

// Added latency of the proxy over calling the upstream directly, by body
// size (a whole JSON reply).
void BM_AddedLatency(benchmark::State& state) {
  Upstream upstream;
  Proxy proxy(upstream, 64);
  const std::string request = messages_request(static_cast<std::size_t>(state.range(0)));
  latencies(proxy.port(), request, 200, false);  // warm: connections, pages, tenant row
  latencies(upstream.port(), request, 200, false);
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    // Interleaved rounds, so load changes on the machine hit both alike.
    for (int round = 0; round < 10; ++round) {
      auto d = latencies(upstream.port(), request, 100, false);
      auto p = latencies(proxy.port(), request, 100, false);
      direct.insert(direct.end(), d.begin(), d.end());
      proxied.insert(proxied.end(), p.begin(), p.end());
    }
  }
  bench_support::added_latency(state, direct, proxied);
  state.counters["direct_p99_us"] = percentile(direct, 0.99);
  state.counters["proxy_p99_us"] = percentile(proxied, 0.99);
}
BENCHMARK(BM_AddedLatency)->Arg(1024)->Arg(100 * 1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time to the first byte of a streamed reply (16 KB of events).
void BM_StreamFirstByte(benchmark::State& state) {
  Upstream upstream;
  Proxy proxy(upstream, 64);
  const std::string request = messages_request(1024, "/stream/16384/v1/messages");
  latencies(proxy.port(), request, 200, true);
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      auto d = latencies(upstream.port(), request, 100, true);
      auto p = latencies(proxy.port(), request, 100, true);
      direct.insert(direct.end(), d.begin(), d.end());
      proxied.insert(proxied.end(), p.begin(), p.end());
    }
  }
  bench_support::added_latency(state, direct, proxied);
}
BENCHMARK(BM_StreamFirstByte)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Load {
  double per_second = 0;
  double p99_us = 0;
  std::int64_t failed = 0;
};

// `connections` clients, each sending 1 KB requests one after another for
// `seconds`.
Load load(std::uint16_t port, int connections, double seconds) {
  const std::string request = messages_request(1024);
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(connections));
  std::atomic<std::int64_t> failed{0};
  std::atomic<bool> go{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Connection connection(port);
      while (!go) std::this_thread::yield();
      while (Clock::now() < end && connection.ok()) {
        const auto sent = Clock::now();
        connection.send(request);
        if (connection.read() == 0) {
          ++failed;
          break;
        }
        samples[static_cast<std::size_t>(c)].push_back(micros(Clock::now() - sent));
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return {static_cast<double>(all.size()) / elapsed, percentile(all, 0.99), failed.load()};
}

// Throughput at `connections` concurrent clients; a fresh store per point.
void BM_Throughput(benchmark::State& state) {
  raise_descriptor_limit();
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Upstream upstream;
    const Load direct = load(upstream.port(), connections, 3.0);
    Proxy proxy(upstream, connections);
    const Load proxied = load(proxy.port(), connections, 3.0);
    state.counters["direct_per_s"] = direct.per_second;
    state.counters["direct_p99_ms"] = direct.p99_us / 1000;
    state.counters["proxy_per_s"] = proxied.per_second;
    state.counters["proxy_p99_ms"] = proxied.p99_us / 1000;
    state.counters["ratio"] = proxied.per_second / direct.per_second;
    state.counters["failed"] = static_cast<double>(proxied.failed);
  }
}
BENCHMARK(BM_Throughput)->Arg(64)->Arg(512)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A 1 GB event stream through the proxy: the most resident memory grows
// while it flows (the upstream makes and the client drops its pieces as
// they go, so the growth is the proxy's).
void BM_GigabyteStreamMemory(benchmark::State& state) {
  for (auto _ : state) {
    Upstream upstream;
    Proxy proxy(upstream, 8);
    latencies(proxy.port(), messages_request(1024), 50, false);
    const std::int64_t before = resident_bytes();
    std::atomic<bool> done{false};
    std::int64_t peak = before;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Connection connection(proxy.port());
    connection.send(messages_request(1024, "/stream/1073741824/v1/messages"));
    const auto start = Clock::now();
    const std::size_t got = connection.read();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    state.counters["relayed_mb"] = static_cast<double>(got) / 1e6;
    state.counters["mb_per_s"] = static_cast<double>(got) / 1e6 / seconds;
    state.counters["added_mb"] = static_cast<double>(peak - before) / 1e6;
  }
}
BENCHMARK(BM_GigabyteStreamMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Where a request's time goes ----------------------------------------------
// The pieces of the proxy's own work on one request, each measured alone.

// One hop to a worker thread and back to the loop (the route makes two
// before the upstream is called: pre-check and admission; the settlement
// one more).
void BM_LoopHop(benchmark::State& state) {
  net::EventLoop loop;
  constexpr int kHops = 2000;
  auto hops = []() -> net::Task<void> {
    for (int i = 0; i < kHops; ++i) co_await net::run_blocking([] {});
  };
  for (auto _ : state) loop.run(hops());
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_LoopHop)->UseRealTime()->Unit(benchmark::kMillisecond);

// The store's part of one request on an SQLite file, as the local proxy
// makes it: pre-check, admission, the attempt and the settlement, requests
// one after another (the last minute's rows grow as they go, as under load).
void BM_StoreRequest(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("pelmora-route-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    service::storage::Store store("sqlite:///" + (folder / "local.sqlite").string(), "", true, "",
                                  brindlecoast::service::storage_modules());
    store.ensure_tenant("local", core::Json::object({{"requests_per_minute", 100000},
                                                     {"tokens_per_minute", 2000000000},
                                                     {"max_inflight", 64}}));
    const core::Json usage = core::Json::object({{"input", 12}, {"cached_input", 0}, {"cache_write", 0}, {"output", 3}});
    std::vector<double> pre, admit, attempt, finish;
    int n = 0;
    for (auto _ : state) {
      const std::string id = "request-" + std::to_string(n++);
      auto t0 = Clock::now();
      store.preflight("local");
      auto t1 = Clock::now();
      store.admit("local", id, "anthropic", "claude-x", 400, std::nullopt);
      auto t2 = Clock::now();
      store.attempt(id, "local", 200, usage, std::nullopt, true);
      auto t3 = Clock::now();
      store.finish(id, "local", 200);
      auto t4 = Clock::now();
      pre.push_back(micros(t1 - t0));
      admit.push_back(micros(t2 - t1));
      attempt.push_back(micros(t3 - t2));
      finish.push_back(micros(t4 - t3));
    }
    state.counters["preflight_p50_us"] = percentile(pre, 0.5);
    state.counters["admit_p50_us"] = percentile(admit, 0.5);
    state.counters["attempt_p50_us"] = percentile(attempt, 0.5);
    state.counters["finish_p50_us"] = percentile(finish, 0.5);
    state.counters["rows"] = n;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StoreRequest)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreRequest)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The body work of a parsed request: the strict parse, the input estimate
// and dumps of the planned body.
void BM_BodyWork(benchmark::State& state) {
  const std::string request = messages_request(static_cast<std::size_t>(state.range(0)));
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  std::vector<double> parse, estimate, write;
  for (auto _ : state) {
    auto t0 = Clock::now();
    core::Json parsed = core::strict_loads_bytes(body);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(service::engine::request_input_estimate(parsed));
    auto t2 = Clock::now();
    std::string text = core::dumps(parsed);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(text);
    parse.push_back(micros(t1 - t0));
    estimate.push_back(micros(t2 - t1));
    write.push_back(micros(t3 - t2));
  }
  state.counters["parse_p50_us"] = percentile(parse, 0.5);
  state.counters["estimate_p50_us"] = percentile(estimate, 0.5);
  state.counters["dumps_p50_us"] = percentile(write, 0.5);
}
BENCHMARK(BM_BodyWork)->Arg(1024)->Arg(100 * 1024)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An upstream that answers every request at once with a whole JSON reply.
class ImmediateUpstream : public net::Transport {
 public:
  class Reply : public net::ClientResponse {
   public:
    net::Task<std::optional<std::string>> next() override {
      if (done_) co_return std::nullopt;
      done_ = true;
      co_return std::string(kJsonReply);
    }
    void close() noexcept override { done_ = true; }

   private:
    bool done_ = false;
  };
  net::Task<std::unique_ptr<net::ClientResponse>> send(net::ClientRequest) override {
    auto reply = std::make_unique<Reply>();
    reply->status = 200;
    reply->headers.add("content-type", "application/json");
    co_return reply;
  }
};

double process_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The provider route's own processor time per request: the application's
// handler called in process on its event loop, the upstream client's network
// replaced by an immediate reply, requests one after another and each reply
// read to its end. cpu_us_per_request is the whole process's processor time
// over the measured requests divided by their number (authorization, the
// store's SQLite work, planning, forwarding, the thread hops and the
// settlement; no sockets, no client). Arguments: the body's bytes, and 0 for
// pass-through or 1 for the optimizing branch under the compaction-only
// profile (every planning stage, no engine).
void BM_RouteOwnCpu(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("pelmora-route-own-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const bool optimizing = state.range(1) != 0;
  {
    service::config::Config config;
    config.anthropic_url = "http://upstream.invalid";
    config.optimize = optimizing;
    config.optimizer_workers = 0;
    config.optimizer_warmup_ms = 0;
    config.database_url = "sqlite:///" + (folder / "local.sqlite").string();
    auto app = standalone::server::create_app(config, std::make_shared<ImmediateUpstream>());
    const std::string request_text = messages_request(static_cast<std::size_t>(state.range(0)));
    const std::string body = request_text.substr(request_text.find("\r\n\r\n") + 4);
    net::Headers headers{{"host", "127.0.0.1"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    if (optimizing) headers.add("x-pelmora-profile", "compaction");
    net::EventLoop loop(4);
    std::vector<double> wall;
    double cpu = 0;
    std::int64_t statuses = 0;
    auto run = [&]() -> net::Task<void> {
      co_await app->startup();
      const net::Handler handler = app->handler();
      auto once = [&]() -> net::Task<void> {
        net::Request request;
        request.method = "POST";
        request.target = request.raw_path = request.path = "/v1/messages";
        request.headers = headers;
        request.body = net::body_of(body);
        net::Response reply = co_await handler(request);
        statuses += reply.status;
        if (reply.stream) {
          while (co_await reply.stream->next()) {
          }
          co_await reply.stream->finish(true);
        }
      };
      for (int i = 0; i < 50; ++i) co_await once();  // warm: pages, tenant row, caches
      statuses = 0;
      const double start = process_cpu_us();
      for (auto _ : state) {
        const auto t0 = Clock::now();
        co_await once();
        wall.push_back(micros(Clock::now() - t0));
      }
      cpu = process_cpu_us() - start;
      co_await app->shutdown();
    };
    loop.run(run());
    const auto requests = static_cast<double>(state.iterations());
    if (statuses != 200 * state.iterations()) state.SkipWithError("a request was not answered 200");
    state.counters["cpu_us_per_request"] = cpu / requests;
    state.counters["wall_p50_us"] = percentile(wall, 0.5);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RouteOwnCpu)
    ->Args({1024, 0})
    ->Args({100 * 1024, 0})
    ->Args({1024, 1})
    ->Args({100 * 1024, 1})
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
