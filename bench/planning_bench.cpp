// bench-deps: pelmora_server pelmora_warmup
// Request planning on coding agents' bodies (Anthropic Messages of Claude
// Code, OpenAI Responses of Codex, OpenAI Chat of opencode), 20 KB to 2 MB:
//   - Own: Application::prepare in "optimize" mode under the compaction-only
//     profile, which runs every planning stage (the input estimate, model
//     policy, scope, the optimizing branch's decisions, the recovery probe,
//     output shaping at level 2, the statistics) but calls no engine,
//     compactor or store: planning's own time. p50_ms and ms_per_100kb.
//   - OwnTraced: the same with the prefix trace on (two fingerprints and a
//     line per request).
//   - Stall: the longest gap the event loop shows while one full "optimize"
//     request (the engine included) is planned: a ticker on the loop wakes
//     every 50 microseconds and records how late it ran (per request the
//     largest lateness over the call; stall_ms the worst request,
//     stall_p50_ms the median request).
//     busy_ms / busy_p50_ms: the same for the loop thread's own processor
//     time between two ticks, the part of the lateness that the loop's work
//     caused (on a loaded machine most lateness is other threads' turn).
//   - LoopIdle: the same ticker on a loop with nothing else to do for
//     100 ms, the machine's own lateness to read Stall against.
//   - BodyPieces: the route's own work on a 2 MB body, piece by piece.
//   - WarmUp: the optimizer warm-up on the proxy application's engine (its
//     pass hooks, in-process optimizer): first_s is the process's first
//     run (first-use work included), seconds_p50 the median of the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <ctime>
#include <vector>

#include "agent_bodies.hpp"
#include "bench_support.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/warmup.hpp"
#include "brindlecoast/standalone/server/app.hpp"

namespace {

using bench_support::percentile;

namespace config = brindlecoast::service::config;
namespace server = brindlecoast::standalone::server;
namespace net = brindlecoast::net;
using brindlecoast::core::Json;
using Clock = std::chrono::steady_clock;

const std::size_t kSizes[] = {20'000, 100'000, 500'000, 2'000'000};
const agent_bodies::Client kClients[] = {agent_bodies::Client::claude_code, agent_bodies::Client::codex,
                                         agent_bodies::Client::opencode};

const char* path_of(agent_bodies::Client client) {
  switch (client) {
    case agent_bodies::Client::claude_code:
      return "/v1/messages";
    case agent_bodies::Client::codex:
      return "/v1/responses";
    case agent_bodies::Client::opencode:
      return "/v1/chat/completions";
  }
  return "/";
}

// The folder of the benchmarks' stores, removed when the program ends.
const std::filesystem::path& scratch_folder() {
  struct Scratch {
    std::filesystem::path path;
    Scratch() : path(std::filesystem::temp_directory_path() / ("pelmora-planning-bench-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Scratch scratch;
  return scratch.path;
}

std::unique_ptr<server::Application> make_app() {
  config::Config c;
  c.optimize = true;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  c.database_url = "sqlite:///" + (scratch_folder() / "bench.sqlite").string();
  return server::create_app(c);
}


// The loop thread's own processor time, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A ticker on the running loop, waking every 50 microseconds until `done`.
// `late` gets the largest lateness, in milliseconds; `busy` the largest
// processor time the loop thread spent between two ticks: lateness that the
// loop's own work caused, without the time the system gave other threads
// (on a loaded machine the larger part of `late`).
net::Task<void> ticker(const bool& done, double& late, double& busy) {
  constexpr auto kTick = std::chrono::microseconds(50);
  while (!done) {
    const auto asked = Clock::now();
    const double cpu = thread_cpu_ms();
    co_await net::sleep_for(kTick);
    late = std::max(late, std::chrono::duration<double, std::milli>(Clock::now() - asked - kTick).count());
    busy = std::max(busy, thread_cpu_ms() - cpu);
  }
}

void own_time(benchmark::State& state, bool traced) {
  const auto client = kClients[state.range(0)];
  const std::size_t bytes = kSizes[state.range(1)];
  const std::string trace_file = (std::filesystem::temp_directory_path() / "pelmora-planning-bench.log").string();
  if (traced) {
    ::setenv("PELMORA_PREFIX_TRACE", trace_file.c_str(), 1);
  } else {
    ::unsetenv("PELMORA_PREFIX_TRACE");
  }
  auto app = make_app();
  const brindlecoast::service::storage::TenantRecord tenant = app->context().store().tenant("local");
  const Json body = agent_bodies::body(client, bytes);
  const std::size_t size = brindlecoast::core::dumps(body).size();
  const net::Headers headers = {{"x-pelmora-profile", "compaction"}, {"x-pelmora-output-shaping", "2"}};
  std::vector<double> samples;
  net::EventLoop loop(4);
  auto run = [&]() -> net::Task<void> {
    for (auto _ : state) {
      Json copy = body;  // prepare takes its own body
      const auto start = Clock::now();
      server::Plan plan = co_await app->prepare(std::move(copy), path_of(client), headers, tenant);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      benchmark::DoNotOptimize(plan);
    }
  };
  loop.run(run());
  ::unsetenv("PELMORA_PREFIX_TRACE");
  std::filesystem::remove(trace_file);
  const double p50 = percentile(samples, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["ms_per_100kb"] = p50 / (static_cast<double>(size) / 100'000.0);
  state.counters["body_kb"] = static_cast<double>(size) / 1000.0;
  state.SetLabel(agent_bodies::name(client));
}

void BM_PlanningOwn(benchmark::State& state) { own_time(state, false); }
void BM_PlanningOwnTraced(benchmark::State& state) { own_time(state, true); }

void BM_PlanningStall(benchmark::State& state) {
  const auto client = kClients[state.range(0)];
  const std::size_t bytes = kSizes[state.range(1)];
  auto app = make_app();
  const brindlecoast::service::storage::TenantRecord tenant = app->context().store().tenant("local");
  std::vector<double> stalls;
  std::vector<double> busies;
  net::EventLoop loop(4);
  std::size_t variant = 0;
  auto run = [&]() -> net::Task<void> {
    for (auto _ : state) {
      // A new conversation each time, so the engine works rather than
      // replays.
      Json copy = agent_bodies::body(client, bytes, ++variant);
      bool done = false;
      double late = 0;
      double busy = 0;
      net::EventLoop* self = co_await net::current_loop();
      self->spawn(ticker(done, late, busy));
      server::Plan plan = co_await app->prepare(std::move(copy), path_of(client), {}, tenant);
      done = true;
      co_await net::sleep_for(std::chrono::milliseconds(1));
      benchmark::DoNotOptimize(plan);
      stalls.push_back(late);
      busies.push_back(busy);
    }
  };
  loop.run(run());
  state.counters["stall_ms"] = percentile(stalls, 1.0);
  state.counters["stall_p50_ms"] = percentile(stalls, 0.5);
  state.counters["busy_ms"] = percentile(busies, 1.0);
  state.counters["busy_p50_ms"] = percentile(busies, 0.5);
  state.SetLabel(agent_bodies::name(client));
}

// A client's body arriving in reads of 64 KB, as the server hands it over.
class ChunkedBody : public net::BodyStream {
 public:
  explicit ChunkedBody(std::string text) : text_(std::move(text)) {}
  net::Task<std::optional<std::string>> next() override {
    if (at_ >= text_.size()) {
      done_ = true;
      co_return std::nullopt;
    }
    // Each read completes through the loop, as a socket's read does.
    co_await net::sleep_for(std::chrono::microseconds(0));
    std::string chunk = text_.substr(at_, 65536);
    at_ += chunk.size();
    co_return chunk;
  }
  bool finished() const noexcept override { return done_; }

 private:
  std::string text_;
  std::size_t at_ = 0;
  bool done_ = false;
};

// The whole route for one "optimize" request (body read in 64 KB chunks,
// parse, planning with the engine, dumps, admission, the attempt, the
// settlement) with the ticker on the same loop; the upstream is a closed
// port, so the attempt fails at once and the reply is a 502.
void BM_RouteStall(benchmark::State& state) {
  const auto client = kClients[state.range(0)];
  const std::size_t bytes = kSizes[state.range(1)];
  config::Config c;
  c.optimize = true;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  c.database_url = "sqlite:///" + (scratch_folder() / "route-stall.sqlite").string();
  c.anthropic_url = "http://127.0.0.1:9";
  c.openai_url = "http://127.0.0.1:9";
  auto app = server::create_app(c);
  std::vector<double> stalls;
  std::vector<double> busies;
  net::EventLoop loop(4);
  std::size_t variant = 0;
  int status = 0;
  auto run = [&]() -> net::Task<void> {
    co_await app->startup();
    for (auto _ : state) {
      net::Request request;
      request.method = "POST";
      request.path = request.raw_path = request.target = path_of(client);
      request.headers = {{"content-type", "application/json"}, {"x-api-key", "k"}, {"authorization", "Bearer k"}};
      request.body = std::make_shared<ChunkedBody>(brindlecoast::core::dumps(agent_bodies::body(client, bytes, ++variant)));
      bool done = false;
      double late = 0;
      double busy = 0;
      net::EventLoop* self = co_await net::current_loop();
      self->spawn(ticker(done, late, busy));
      net::Response reply = co_await app->proxy(request);
      status = reply.status;
      done = true;
      co_await net::sleep_for(std::chrono::milliseconds(1));
      stalls.push_back(late);
      busies.push_back(busy);
    }
    co_await app->shutdown();
  };
  loop.run(run());
  state.counters["status"] = status;
  state.counters["stall_ms"] = percentile(stalls, 1.0);
  state.counters["stall_p50_ms"] = percentile(stalls, 0.5);
  state.counters["busy_ms"] = percentile(busies, 1.0);
  state.counters["busy_p50_ms"] = percentile(busies, 0.5);
  state.SetLabel(agent_bodies::name(client));
}

void BM_LoopIdle(benchmark::State& state) {
  std::vector<double> stalls;
  std::vector<double> busies;
  net::EventLoop loop(4);
  auto run = [&]() -> net::Task<void> {
    for (auto _ : state) {
      bool done = false;
      double late = 0;
      double busy = 0;
      net::EventLoop* self = co_await net::current_loop();
      self->spawn(ticker(done, late, busy));
      co_await net::sleep_for(std::chrono::milliseconds(100));
      done = true;
      co_await net::sleep_for(std::chrono::milliseconds(1));
      stalls.push_back(late);
      busies.push_back(busy);
    }
  };
  loop.run(run());
  state.counters["stall_ms"] = percentile(stalls, 1.0);
  state.counters["stall_p50_ms"] = percentile(stalls, 0.5);
  state.counters["busy_ms"] = percentile(busies, 1.0);
  state.counters["busy_p50_ms"] = percentile(busies, 0.5);
}

void BM_WarmUp(benchmark::State& state) {
  auto app = make_app();
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(brindlecoast::service::warmup::warm(&app->context().engine(), {}, 2000));
  state.counters["first_s"] = samples.front();
  state.counters["seconds_p50"] = percentile(samples, 0.5);
}

// The route's own work on one body of about 2 MB, each piece alone (p50,
// ms): joining the read chunks, copying the bytes for an attempt that may be
// retried, releasing the received text and the parsed body, and the
// expansion fall-back's copy of the original and its dumps.
void BM_BodyPieces(benchmark::State& state) {
  const auto client = kClients[state.range(0)];
  const Json body = agent_bodies::body(client, 2'000'000);
  const std::string text = brindlecoast::core::dumps(body);
  std::vector<double> join, copy_text, free_text, parse, free_body, copy_body, dumps;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  for (auto _ : state) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += 65536) chunks.push_back(text.substr(at, 65536));
    auto t0 = Clock::now();
    std::string content;
    content.reserve(text.size());
    for (const std::string& chunk : chunks) content += chunk;
    auto t1 = Clock::now();
    std::string copy = content;
    auto t2 = Clock::now();
    { std::string gone = std::move(copy); }
    auto t3 = Clock::now();
    Json parsed = brindlecoast::core::strict_loads_bytes(content);
    auto t4 = Clock::now();
    Json original = parsed;
    auto t5 = Clock::now();
    std::string written = brindlecoast::core::dumps(original);
    auto t6 = Clock::now();
    { Json gone = std::move(parsed); }
    auto t7 = Clock::now();
    benchmark::DoNotOptimize(written);
    join.push_back(ms(t0, t1));
    copy_text.push_back(ms(t1, t2));
    free_text.push_back(ms(t2, t3));
    parse.push_back(ms(t3, t4));
    copy_body.push_back(ms(t4, t5));
    dumps.push_back(ms(t5, t6));
    free_body.push_back(ms(t6, t7));
  }
  state.counters["join_ms"] = percentile(join, 0.5);
  state.counters["copy_text_ms"] = percentile(copy_text, 0.5);
  state.counters["free_text_ms"] = percentile(free_text, 0.5);
  state.counters["parse_ms"] = percentile(parse, 0.5);
  state.counters["copy_body_ms"] = percentile(copy_body, 0.5);
  state.counters["dumps_ms"] = percentile(dumps, 0.5);
  state.counters["free_body_ms"] = percentile(free_body, 0.5);
  state.counters["body_kb"] = static_cast<double>(text.size()) / 1000.0;
  state.SetLabel(agent_bodies::name(client));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int client = 0; client < 3; ++client) {
    for (int size = 0; size < 4; ++size) b->Args({client, size});
  }
}

}  // namespace

BENCHMARK(BM_PlanningOwn)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_PlanningOwnTraced)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_PlanningStall)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RouteStall)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoopIdle)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WarmUp)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BodyPieces)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(20);
