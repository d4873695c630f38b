// bench-deps: pelmora_server pelmora_net
// The WebSocket relay against an echoing upstream on loopback, in
// pass-through mode with the store in an SQLite file: the latency it adds to
// a 1 KB text message in each direction and to a response start, the memory
// an idle session costs, and 512 sessions exchanging messages at once. Every
// figure is also taken talking to the upstream directly.

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench_support.hpp"
#include "brindlecoast/net/server.hpp"
#include "brindlecoast/net/websocket_client.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "served_app.hpp"

namespace {

using bench_support::percentile;

using namespace brindlecoast;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The upstream's clock readings for the last message it echoed.
std::atomic<std::int64_t> g_received{0};
std::atomic<std::int64_t> g_sent{0};

// The terminal event the upstream answers a response start with.
const std::string kCompleted =
    R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[],)"
    R"("usage":{"input_tokens":12,"output_tokens":3}}})";

// A provider on loopback whose WebSocket sessions echo every message, but
// answer a response start with its terminal event.
class Upstream {
 public:
  Upstream() : server_(echo) {}
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/v1/responses"; }

 private:
  static net::Task<net::Response> echo(net::Request& request) {
    if (!request.is_websocket()) co_return net::Response::text(404, "");
    std::shared_ptr<net::WebSocket> ws = request.websocket;
    co_await ws->accept();
    while (std::optional<net::WebSocketMessage> message = co_await ws->receive()) {
      g_received.store(now_ns());
      g_sent.store(now_ns());
      if (message->text && message->data.find(R"("type":"response.create")") != std::string::npos) {
        net::WebSocketMessage completed{true, kCompleted};
        co_await ws->send(std::move(completed));
        continue;
      }
      co_await ws->send(std::move(*message));
    }
    co_return net::Response::websocket_refusal();
  }

  bench::LoopbackServer server_;
};

// The proxy in front of `upstream`, its store a fresh SQLite file.
class Proxy {
 public:
  explicit Proxy(const Upstream& upstream) {
    auto folder = std::filesystem::temp_directory_path() / ("pelmora-relay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    service::config::Config config;
    std::string url = upstream.url();
    url = "http://" + url.substr(5, url.find('/', 5) - 5);
    config.openai_url = url;
    config.optimize = false;
    config.optimizer_workers = 0;
    config.optimizer_warmup_ms = 0;
    config.max_inflight = 2048;
    config.database_url = "sqlite:///" + (folder / "local.sqlite").string();
    auto made = standalone::server::create_app(config);
    served_ = std::make_unique<bench::ServedApp>(std::move(made), net::ServerOptions{}, folder);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(served_->port()) + "/v1/responses"; }

 private:
  std::unique_ptr<bench::ServedApp> served_;
};

net::Task<std::unique_ptr<net::UpstreamWebSocket>> open(std::string url) {
  net::WebSocketClientOptions options;
  options.headers.add("x-pelmora-mode", "passthrough");
  options.max_message = 16 * 1024 * 1024;
  co_return co_await net::connect_websocket(url, std::move(options));
}

// A 1 KB JSON event of the kind an agent sends besides response starts.
std::string kilobyte_event() {
  std::string text = R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":")";
  while (text.size() < 1024 - 4) text += "word ";
  text.resize(1024 - 4);
  return text + "\"}}";
}


struct Directions {
  std::vector<double> up;    // agent send to upstream receive, microseconds
  std::vector<double> down;  // upstream send to agent receive
  std::vector<double> round;
};

// `count` messages one after another on one session to `url`.
Directions exchange(net::EventLoop& loop, const std::string& url, int count) {
  Directions out;
  const std::string text = kilobyte_event();
  loop.run([&]() -> net::Task<void> {
    std::unique_ptr<net::UpstreamWebSocket> ws = co_await open(url);
    for (int i = 0; i < count; ++i) {
      const std::int64_t t0 = now_ns();
      net::WebSocketMessage message{true, text};
      co_await ws->send(std::move(message));
      co_await ws->receive();
      const std::int64_t t3 = now_ns();
      out.up.push_back(static_cast<double>(g_received.load() - t0) / 1000.0);
      out.down.push_back(static_cast<double>(t3 - g_sent.load()) / 1000.0);
      out.round.push_back(static_cast<double>(t3 - t0) / 1000.0);
    }
    co_await ws->close(1000);
  }());
  return out;
}

// Added latency per 1 KB text message and direction.
void BM_RelayAddedLatency(benchmark::State& state) {
  Upstream upstream;
  Proxy proxy(upstream);
  net::EventLoop loop(1);
  exchange(loop, proxy.url(), 200);  // warm
  Directions direct, proxied;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      Directions d = exchange(loop, upstream.url(), 200);
      Directions p = exchange(loop, proxy.url(), 200);
      for (auto [from, to] : {std::pair{&d, &direct}, std::pair{&p, &proxied}}) {
        to->up.insert(to->up.end(), from->up.begin(), from->up.end());
        to->down.insert(to->down.end(), from->down.begin(), from->down.end());
        to->round.insert(to->round.end(), from->round.begin(), from->round.end());
      }
    }
  }
  state.counters["up_added_p50_us"] = percentile(proxied.up, 0.5) - percentile(direct.up, 0.5);
  state.counters["down_added_p50_us"] = percentile(proxied.down, 0.5) - percentile(direct.down, 0.5);
  state.counters["up_added_p99_us"] = percentile(proxied.up, 0.99) - percentile(direct.up, 0.99);
  state.counters["down_added_p99_us"] = percentile(proxied.down, 0.99) - percentile(direct.down, 0.99);
  state.counters["direct_rtt_p50_us"] = percentile(direct.round, 0.5);
  state.counters["proxy_rtt_p50_us"] = percentile(proxied.round, 0.5);
}
BENCHMARK(BM_RelayAddedLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// `count` response starts one after another on one session to `url`, each
// waited for until its terminal event: microseconds per response.
std::vector<double> responses(net::EventLoop& loop, const std::string& url, int count) {
  std::vector<double> out;
  const std::string create = R"({"type":"response.create","model":"m","input":"hi"})";
  loop.run([&]() -> net::Task<void> {
    std::unique_ptr<net::UpstreamWebSocket> ws = co_await open(url);
    for (int i = 0; i < count; ++i) {
      const std::int64_t t0 = now_ns();
      net::WebSocketMessage message{true, create};
      co_await ws->send(std::move(message));
      co_await ws->receive();
      out.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
    }
    co_await ws->close(1000);
  }());
  return out;
}

// What a response start costs through the relay (authorization, the
// tenant's pre-check, planning, admission, and the settlement before the
// terminal event reaches the agent) over the same exchange directly.
void BM_RelayResponseStart(benchmark::State& state) {
  Upstream upstream;
  Proxy proxy(upstream);
  net::EventLoop loop(1);
  responses(loop, proxy.url(), 50);  // warm
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      std::vector<double> d = responses(loop, upstream.url(), 50);
      std::vector<double> p = responses(loop, proxy.url(), 50);
      direct.insert(direct.end(), d.begin(), d.end());
      proxied.insert(proxied.end(), p.begin(), p.end());
    }
  }
  bench_support::added_latency(state, direct, proxied);
}
BENCHMARK(BM_RelayResponseStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::int64_t resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The memory of an idle session: 512 sessions held open directly, then 512
// more through the proxy (the client and upstream ends of those are the
// same as the direct ones'); the difference per session is the proxy's.
void BM_RelayIdleSessionMemory(benchmark::State& state) {
  raise_descriptor_limit();
  constexpr int kSessions = 512;
  Upstream upstream;
  Proxy proxy(upstream);
  net::EventLoop loop(1);
  exchange(loop, proxy.url(), 10);
  double per_session_kb = 0;
  for (auto _ : state) {
    loop.run([&]() -> net::Task<void> {
      std::vector<std::unique_ptr<net::UpstreamWebSocket>> direct, proxied;
      const std::int64_t start = resident_kb();
      for (int i = 0; i < kSessions; ++i) direct.push_back(co_await open(upstream.url()));
      const std::int64_t with_direct = resident_kb();
      for (int i = 0; i < kSessions; ++i) proxied.push_back(co_await open(proxy.url()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::int64_t with_proxied = resident_kb();
      per_session_kb = static_cast<double>((with_proxied - with_direct) - (with_direct - start)) / kSessions;
      for (auto& ws : proxied) co_await ws->close(1000);
      for (auto& ws : direct) co_await ws->close(1000);
    }());
  }
  state.counters["proxy_kb_per_idle_session"] = per_session_kb;
}
BENCHMARK(BM_RelayIdleSessionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 512 sessions open at once, each sending 20 messages one after another.
void BM_Relay512Sessions(benchmark::State& state) {
  raise_descriptor_limit();
  constexpr int kSessions = 512;
  constexpr int kMessages = 20;
  Upstream upstream;
  Proxy proxy(upstream);
  net::EventLoop loop(4);
  const std::string text = kilobyte_event();
  for (auto _ : state) {
    for (const bool through_proxy : {false, true}) {
      std::vector<double> rtts;
      std::atomic<int> opened = 0;
      std::atomic<int> failed = 0;
      std::mutex lock;
      const std::string url = through_proxy ? proxy.url() : upstream.url();
      const auto started = Clock::now();
      loop.run([&]() -> net::Task<void> {
        net::Executor executor = co_await net::current_executor();
        for (int s = 0; s < kSessions; ++s) {
          boost::asio::co_spawn(
              executor,
              [&]() -> net::Task<void> {
                try {
                  std::unique_ptr<net::UpstreamWebSocket> ws = co_await open(url);
                  ++opened;
                  while (opened.load() + failed.load() < kSessions) co_await net::sleep_for(std::chrono::milliseconds(1));
                  std::vector<double> mine;
                  for (int i = 0; i < kMessages; ++i) {
                    const auto t0 = Clock::now();
                    net::WebSocketMessage message{true, text};
                    co_await ws->send(std::move(message));
                    co_await ws->receive();
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                  }
                  co_await ws->close(1000);
                  std::lock_guard guard(lock);
                  rtts.insert(rtts.end(), mine.begin(), mine.end());
                } catch (const std::exception&) {
                  ++failed;
                }
              },
              boost::asio::detached);
        }
        co_return;
      }());
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const std::string prefix = through_proxy ? "proxy_" : "direct_";
      state.counters[prefix + "rtt_p50_us"] = percentile(rtts, 0.5);
      state.counters[prefix + "rtt_p99_us"] = percentile(rtts, 0.99);
      state.counters[prefix + "messages_per_s"] = static_cast<double>(rtts.size()) / seconds;
      state.counters[prefix + "failed"] = failed.load();
    }
  }
}
BENCHMARK(BM_Relay512Sessions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
