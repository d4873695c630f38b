// bench-deps: pelmora_engine pelmora_engine_hooks pelmora_codec
// Savings of cold history over whole conversations: the Claude Code and
// Codex conversations of bench/agent_bodies.hpp grown to 1 MB (a prompt every
// 8 steps), each request through a serving engine with cold history on under
// "lossy_code" and an in-memory store that keeps every original. Per run:
// the client's and the forwarded tokens of every request summed, the
// excerpts made, the longest excerpt (characters after its marker line), the
// excerpts that cost as many tokens as their original or more (none
// expected), and the messages whose forwarded bytes changed more than once
// over the conversation; each conversation also without the pass.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "agent_bodies.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace {

using brindlecoast::core::Json;
namespace engine = brindlecoast::service::engine;

class KeepAll final : public engine::DurableStore {
 public:
  std::pair<Json, bool> compression(std::string_view, std::string_view, const std::function<Json()>& compute,
                                    std::optional<std::int64_t>) override {
    return {compute(), false};
  }
  std::vector<std::string> store_elisions(std::string_view, const engine::Elisions& table,
                                          std::optional<std::int64_t>) override {
    std::vector<std::string> out;
    for (const auto& [handle, text] : table) {
      rows_[handle] = text;
      out.push_back(handle);
    }
    return out;
  }
  engine::Elisions read_elisions(std::string_view, const std::vector<std::string>& handles) override {
    engine::Elisions out;
    for (const std::string& h : handles) {
      if (const auto it = rows_.find(h); it != rows_.end()) out.emplace_back(h, it->second);
    }
    return out;
  }

 private:
  std::map<std::string, std::string> rows_;
};

std::int64_t tokens_of(const Json& body) {
  return static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(brindlecoast::core::dumps(body)));
}

void BM_ColdHistorySavings(benchmark::State& state, agent_bodies::Client client, bool cold) {
  const std::string_view history = client == agent_bodies::Client::codex ? "input" : "messages";
  for (auto _ : state) {
    brindlecoast::core::ManualClock clock(1'700'000'000.0, 1000);
    engine::Engine eng(engine::DEFAULT_CACHE_BYTES, 3600, clock);
    brindlecoast::service::engine_hooks::install(eng);
    KeepAll store;
    engine::ApplyOptions options;
    options.fidelity = std::string(engine::LOSSY_CODE);
    options.cold_history = cold;
    options.budget_ms = 1000;
    options.elision = engine::DurablePair{&store, "bench"};
    agent_bodies::Conversation conversation(client, 1'000'000);
    Json body;
    double at = 0;
    std::int64_t client_tokens = 0, forwarded_tokens = 0, excerpts = 0, longest = 0, costlier = 0, turns = 0;
    std::map<std::size_t, std::pair<std::string, int>> seen;  // message -> last bytes, changes
    while (conversation.next(body, at)) {
      ++turns;
      clock.advance(1000 + at - clock.monotonic());
      const engine::ApplyResult result = eng.apply(body, "bench-conversation", options);
      const Json& sent = result.body ? *result.body : body;
      client_tokens += tokens_of(body);
      forwarded_tokens += tokens_of(sent);
      for (const Json& record : result.changes) {
        if (record.at("encoding").as_string() != "cold_history_v1" || record.find("carried")) continue;
        ++excerpts;
        if (record.at("after_tokens").as_int() >= record.at("before_tokens").as_int()) ++costlier;
      }
      const auto& items = sent.at(history).as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string bytes = brindlecoast::core::dumps(items[i]);
        const std::size_t marker = bytes.find("pelmora:cold-history h=");
        if (marker != std::string::npos) {
          const std::size_t start = bytes.find("output]\\n", marker);
          const std::size_t end = bytes.find('"', start == std::string::npos ? marker : start);
          if (start != std::string::npos && end != std::string::npos) {
            longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(end - start - 9));
          }
        }
        auto& [last, changes] = seen[i];
        if (!last.empty() && last != bytes) ++changes;
        last = bytes;
      }
    }
    std::int64_t unstable = 0;
    for (const auto& [index, entry] : seen) unstable += entry.second > 1 ? 1 : 0;
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["client_tokens"] = static_cast<double>(client_tokens);
    state.counters["forwarded_tokens"] = static_cast<double>(forwarded_tokens);
    state.counters["forwarded_share"] = static_cast<double>(forwarded_tokens) / static_cast<double>(client_tokens);
    state.counters["excerpts"] = static_cast<double>(excerpts);
    state.counters["longest_excerpt_wire_chars"] = static_cast<double>(longest);
    state.counters["excerpts_not_cheaper"] = static_cast<double>(costlier);
    state.counters["messages_changed_twice"] = static_cast<double>(unstable);
  }
}

}  // namespace

// Each conversation with the pass and without it, the rest alike.
BENCHMARK_CAPTURE(BM_ColdHistorySavings, claude_code, agent_bodies::Client::claude_code, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ColdHistorySavings, claude_code_without, agent_bodies::Client::claude_code, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ColdHistorySavings, codex, agent_bodies::Client::codex, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ColdHistorySavings, codex_without, agent_bodies::Client::codex, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
