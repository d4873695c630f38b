// bench-deps: pelmora_engine pelmora_engine_hooks pelmora_runtime
// Engine::apply on request bodies built from real tool outputs
// (bench/data/tool_outputs/) in the Anthropic Messages, OpenAI Chat and
// Responses shapes, 20 KB to 2 MB:
//   - cold: a fresh engine, every text goes through the router within the
//     request's budget (100 ms);
//   - warm: the engine has seen the body, so every message is replayed;
//   - sticky: the same outputs under new call identifiers, so every text is
//     answered by its sticky decision.
// Each reports the median and the 99th percentile of single calls (p50_ms,
// p99_ms). ResidentWhenFull fills every cache and reports resident memory
// over the caches' declared bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"

namespace engine = brindlecoast::service::engine;
namespace router = brindlecoast::service::optimizer::router;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;

namespace {

void start_runtime() {
  // The local static makes start() run once, however many benchmarks call this function.
  static const bool started = [] {
    brindlecoast::service::optimizer::runtime::Runtime::start();
    return true;
  }();
  (void)started;
}

std::string read_sample(const std::string& name) {
  return bench_support::read_sample(bench_support::data_dir("tool_outputs") / name);
}

// Tool outputs of varied sizes, drawn in turn from the samples, each one
// distinct (a first line names the call), until `total` bytes.
std::vector<std::string> outputs(std::size_t total) {
  static const char* const kTexts[] = {"build_log.txt", "test_log.txt", "grep_n.txt", "prose_pydoc.txt"};
  static const std::size_t kSizes[] = {3000, 12000, 24000, 6000, 40000};
  std::vector<std::string> texts;
  for (const char* name : kTexts) texts.push_back(read_sample(name));
  const Json records = brindlecoast::core::strict_loads(read_sample("api_reply.json"));
  std::vector<std::size_t> offsets(texts.size() + 1, 0);
  std::vector<std::string> out;
  std::size_t made = 0;
  for (std::size_t i = 0; made < total; ++i) {
    // The last output shrinks to what is still wanted plus 200 bytes, which leaves room for the
    // cut at a line end. The loop condition keeps made below total, so the unsigned subtraction
    // cannot wrap.
    const std::size_t size = std::min(kSizes[i % 5], total - made + 200);
    // There are five sources and five sizes, so they advance together: build_log.txt is asked for
    // 3000 bytes each time and the JSON records for 40,000, unless the end of the total cuts the
    // size down.
    const std::size_t source = i % (texts.size() + 1);
    std::string text = "$ step " + std::to_string(i) + "\n";
    if (source == texts.size()) {
      // Whole records of the JSON reply, indented as an API answers.
      JsonArray chosen;
      const JsonArray& all = records.as_array();
      std::size_t bytes = 0;
      while (bytes < size) {
        // The offset runs on across outputs and wraps at the end of the reply, so successive JSON
        // outputs begin with different records. The reply must hold at least one.
        const Json& record = all[offsets[source]++ % all.size()];
        // Sizes are counted in compact form, so the indented text comes out larger than the size
        // asked for.
        bytes += brindlecoast::core::dumps(record).size();
        chosen.push_back(record);
      }
      // Assigned, not appended: the step line is dropped so that the whole output is one JSON
      // array.
      text = brindlecoast::core::dumps(Json(std::move(chosen)), brindlecoast::core::DumpOptions{.indent = 2});
    } else {
      const std::string& all = texts[source];
      std::size_t start = offsets[source] % all.size();
      std::size_t end = std::min(all.size(), start + size);
      // Moves the end back to just after the last newline, so that slices consist of whole lines
      // and the next one starts at a line start.
      end = all.rfind('\n', end - 1) + 1;
      // No newline lies within the slice, so it takes the rest of the sample. Without this the
      // slice would be empty and the offset would not advance.
      if (end <= start) end = all.size();
      text += all.substr(start, end - start);
      // May equal the sample's size, in which case the modulo starts the next slice at the
      // beginning. A slice that reaches the sample's end can be shorter than asked for.
      offsets[source] = end;
    }
    made += text.size();
    out.push_back(std::move(text));
  }
  return out;
}

// Shapes other than "responses" and "chat" get the Anthropic form. There the input is a JSON
// object, while both OpenAI forms carry the arguments as a string of JSON text.
Json call(const std::string& shape, const std::string& id) {
  if (shape == "responses") {
    return Json::object({{"type", "function_call"},
                         {"call_id", Json(id)},
                         {"name", "shell"},
                         {"arguments", R"({"command":"make test"})"}});
  }
  if (shape == "chat") {
    return Json::object(
        {{"role", "assistant"},
         {"content", Json()},
         {"tool_calls",
          Json::array({Json::object({{"id", Json(id)},
                                     {"type", "function"},
                                     {"function", Json::object({{"name", "shell"}, {"arguments", "{}"}})}})})}});
  }
  return Json::object({{"role", "assistant"},
                       {"content", Json::array({Json::object({{"type", "tool_use"},
                                                              {"id", Json(id)},
                                                              {"name", "bash"},
                                                              {"input", Json::object({{"command", "make test"}})}})})}});
}

// The identifier must be the one given to call(), since it is what ties the result to its call in
// all three shapes.
Json result(const std::string& shape, const std::string& id, const std::string& text) {
  if (shape == "responses") {
    return Json::object({{"type", "function_call_output"}, {"call_id", Json(id)}, {"output", Json(text)}});
  }
  if (shape == "chat") return Json::object({{"role", "tool"}, {"tool_call_id", Json(id)}, {"content", Json(text)}});
  return Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(text)}})})}});
}

// A conversation of one call and result per output; `tag` goes into the
// call identifiers.
Json body(const std::string& shape, const std::vector<std::string>& texts, const std::string& tag = "") {
  JsonArray items;
  items.push_back(Json::object({{"role", "user"}, {"content", "the tests fail after the refactor; find out why"}}));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The tag "r3_" and i = 2 give "call_r3_2". The underscore that callers put at the end of a
    // tag keeps "r1_12" and "r11_2" apart.
    const std::string id = "call_" + tag + std::to_string(i);
    items.push_back(call(shape, id));
    items.push_back(result(shape, id, texts[i]));
  }
  items.push_back(Json::object({{"role", "user"}, {"content", "what is the root cause?"}}));
  // The Responses API takes its items under "input"; the other two shapes use "messages".
  const char* member = shape == "responses" ? "input" : "messages";
  return Json::object({{"model", "model-x"}, {member, Json(std::move(items))}});
}

class Latencies {
 public:
  void add(double seconds) { samples_.push_back(seconds * 1000.0); }
  void report(benchmark::State& state) {
    std::sort(samples_.begin(), samples_.end());
    // Rounds to the nearest rank. With 60 samples p99 reads index 58, the second slowest; with 15
    // it reads index 14, the slowest. At least one sample must have been added, as the size is
    // unsigned and 0 - 1 would wrap.
    const auto at = [&](double q) { return samples_[static_cast<std::size_t>(q * (samples_.size() - 1) + 0.5)]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The size is that of the serialized request, measured after the loop; the changes are those of
// the single call passed in.
void report_body(benchmark::State& state, const Json& request, const engine::ApplyResult& applied) {
  state.counters["body_kb"] = static_cast<double>(brindlecoast::core::dumps(request).size()) / 1024.0;
  state.counters["changes"] = static_cast<double>(applied.changes.size());
}

void BM_ApplyCold(benchmark::State& state, const char* shape) {
  start_runtime();
  const Json request = body(shape, outputs(static_cast<std::size_t>(state.range(0))));
  Latencies latencies;
  engine::ApplyResult last;
  for (auto _ : state) {
    // A new engine for each iteration, so nothing is remembered from the last one. Building it,
    // installing the hooks and destroying it lie outside the measured interval.
    engine::Engine fresh;
    brindlecoast::service::engine_hooks::install(fresh);
    const auto start = std::chrono::steady_clock::now();
    last = fresh.apply(request, "conversation");
    const double elapsed = seconds_since(start);
    // The benchmarks are registered with UseManualTime, so the reported time comes from this call,
    // which each iteration has to make.
    state.SetIterationTime(elapsed);
    latencies.add(elapsed);
  }
  latencies.report(state);
  report_body(state, request, last);
}

void BM_ApplyWarm(benchmark::State& state, const char* shape) {
  start_runtime();
  const Json request = body(shape, outputs(static_cast<std::size_t>(state.range(0))));
  engine::Engine warm;
  brindlecoast::service::engine_hooks::install(warm);
  engine::ApplyOptions generous;
  // A minute for the untimed first call, so that the usual budget does not cut it short and leave
  // texts for the timed calls to work on.
  generous.budget_ms = 60'000;
  warm.apply(request, "conversation", generous);
  Latencies latencies;
  engine::ApplyResult last;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Same body and same conversation name as the first call, but with the default options, as in
    // the cold benchmark.
    last = warm.apply(request, "conversation");
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed);
  }
  latencies.report(state);
  report_body(state, request, last);
  // Taken from the last call only, not summed over the iterations.
  state.counters["hits"] = static_cast<double>(last.hits);
}

void BM_ApplySticky(benchmark::State& state, const char* shape) {
  start_runtime();
  const std::vector<std::string> texts = outputs(static_cast<std::size_t>(state.range(0)));
  engine::Engine warm;
  brindlecoast::service::engine_hooks::install(warm);
  engine::ApplyOptions generous;
  generous.budget_ms = 60'000;
  // Sent with an empty tag, so its identifiers, "call_0" and so on, differ from those of the timed
  // requests, which begin with "call_r".
  warm.apply(body(shape, texts), "conversation", generous);
  Latencies latencies;
  engine::ApplyResult last;
  // Restarts along with the new engine at each run of the benchmark, so one engine does not see
  // the same identifiers twice.
  std::size_t n = 0;
  for (auto _ : state) {
    // New call identifiers: no tool message is replayed, every text is
    // answered by its sticky decision.
    const Json request = body(shape, texts, "r" + std::to_string(n++) + "_");
    const auto start = std::chrono::steady_clock::now();
    last = warm.apply(request, "conversation");
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed);
  }
  latencies.report(state);
  // Rebuilt without a tag, so body_kb is slightly below the size of the requests that were timed.
  report_body(state, body(shape, texts), last);
  state.counters["hits"] = static_cast<double>(last.hits);
}

// The variadic part is pasted after each registration, so a chain such as
// ->Arg(...)->Iterations(...) applies to all three shapes. The last line has no semicolon; the use
// of the macro supplies it.
#define ENGINE_SHAPES(bench, ...)                                                         \
  BENCHMARK_CAPTURE(bench, messages, "messages")->UseManualTime()->Unit(benchmark::kMillisecond)__VA_ARGS__; \
  BENCHMARK_CAPTURE(bench, chat, "chat")->UseManualTime()->Unit(benchmark::kMillisecond)__VA_ARGS__;         \
  BENCHMARK_CAPTURE(bench, responses, "responses")->UseManualTime()->Unit(benchmark::kMillisecond)__VA_ARGS__

ENGINE_SHAPES(BM_ApplyCold, ->Arg(20 << 10)->Arg(200 << 10)->Iterations(60));
// Only 15 iterations for the 2 MB body, so its p99 is the slowest call.
ENGINE_SHAPES(BM_ApplyCold, ->Arg(2 << 20)->Iterations(15));
ENGINE_SHAPES(BM_ApplyWarm, ->Arg(20 << 10)->Arg(200 << 10)->Arg(2 << 20)->Iterations(200));
ENGINE_SHAPES(BM_ApplySticky, ->Arg(200 << 10)->Arg(2 << 20)->Iterations(100));

// ---- Resident memory of full caches -------------------------------------------

std::int64_t resident_bytes() {
  // The first two fields are the total and the resident size in pages, counted here as 4096 bytes
  // each. Both stay 0 if the file cannot be read.
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// Fills every cache past its budget with a cheap stand-in optimizer (the
// caches' overhead is measured, not the router) and reports resident growth
// over the sum of the declared sizes held.
void BM_ResidentWhenFull(benchmark::State& state) {
  start_runtime();
  const std::int64_t budget = state.range(0);
  for (auto _ : state) {
    // Read before the engine exists, so that the engine's own structures count as growth too.
    const std::int64_t before = resident_bytes();
    engine::Engine full(budget);
    // Texts under 400 bytes come back unchanged and without a format name; longer ones are cut to
    // a third, so 900 bytes become 300.
    full.optimizer = [](std::string_view text, const router::Options&) {
      if (text.size() < 400) return router::Result{std::string(text), std::nullopt, {}};
      // A third of the text, standing in for an envelope.
      return router::Result{std::string(text.substr(0, text.size() / 3)), "text_concat_v1", {}};
    };
    std::uint64_t seed = 7;
    const auto next = [&](std::uint64_t n) {
      // A small generator with a fixed seed, so that each run asks for the same sizes. The
      // multiplication is meant to wrap, and the upper bits are used because the low ones vary
      // poorly.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return (seed >> 33) % n;
    };
    std::string filler;
    while (filler.size() < 8192) filler += "2024-03-01 10:00:00 INFO worker 7 finished batch in 12 ms; queue depth 3\n";
    const bool tiny = state.range(1) != 0;
    const auto sent_filling = [&full] {
      const engine::CacheFigures sent = full.cache_stats().sent;
      // Filling stops at 95 percent of the cache's limit. Multiplying before dividing keeps the
      // integer division from losing the fraction.
      return sent.bytes < sent.max_bytes * 95 / 100;
    };
    // The bound on rounds ends the loop even if the cache does not get to that mark.
    for (int round = 0; sent_filling() && round < 100'000; ++round) {
      if (tiny) {
        // The smallest entries there are: short messages that go out as
        // received, each charged 96 bytes.
        JsonArray items;
        for (int i = 0; i < 200; ++i) {
          // Numbered across rounds, so no text repeats: round 3, i = 5 gives "m605".
          items.push_back(Json::object({{"role", "user"}, {"content", Json("m" + std::to_string(round * 200 + i))}}));
        }
        full.apply(Json::object({{"messages", Json(std::move(items))}}), "conversation", engine::ApplyOptions{});
        continue;
      }
      std::vector<std::string> texts;
      for (int i = 0; i < 12; ++i) {
        const std::size_t size = 64 + next(6000);
        // The round and index at the front make each text new, so it cannot be answered from an
        // entry cached earlier.
        texts.push_back("#" + std::to_string(round) + "." + std::to_string(i) + " " + filler.substr(0, size));
      }
      full.apply(body(round % 3 == 0 ? "messages" : round % 3 == 1 ? "chat" : "responses", texts,
                      std::to_string(round) + "_"),
                 "conversation", engine::ApplyOptions{});
    }
    const engine::CacheStats caches = full.cache_stats();
    const std::int64_t declared = caches.results.bytes + caches.decisions.bytes + caches.sent.bytes +
                                  caches.responses.bytes + caches.recovered.bytes;
    // Measured while the engine is still alive and holds its entries.
    const std::int64_t grown = resident_bytes() - before;
    state.counters["declared_mb"] = static_cast<double>(declared) / 1e6;
    state.counters["resident_mb"] = static_cast<double>(grown) / 1e6;
    // Resident bytes per declared byte: 6 MB of growth over 4 MB declared gives 1.5.
    state.counters["ratio"] = static_cast<double>(grown) / static_cast<double>(declared);
    state.counters["sent_full"] = static_cast<double>(caches.sent.bytes) / static_cast<double>(caches.sent.max_bytes);
    state.counters["cache_full"] =
        static_cast<double>(caches.results.bytes) / static_cast<double>(caches.results.max_bytes);
    state.counters["decisions_full"] =
        static_cast<double>(caches.decisions.bytes) / static_cast<double>(caches.decisions.max_bytes);
  }
}
// Second argument: 0 for conversations with tool outputs, 1 for short
// messages only.
BENCHMARK(BM_ResidentWhenFull)->Args({4'000'000, 0})->Args({4'000'000, 1})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
