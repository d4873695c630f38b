// bench-deps: pelmora_engine pelmora_engine_hooks pelmora_runtime pelmora_codec
// What offloading tool outputs saves over whole conversations: the Claude
// Code and Codex conversations of bench/agent_bodies.hpp grown to 1 MB, one
// request every 20 s and 400 s before each new prompt, each request through
// Engine::apply twice, with offloading and without (the same engine hooks,
// lossy_code, an elision store in memory whose rows live ELISION_TTL on the
// conversation's clock). Ten requests after the first marker went out, the
// clock jumps past ELISION_TTL, so that every stored original has expired
// and the engine must store it again under the same wire. Tokens by the
// codec's counter. Per run:
//   - body_tokens_off / body_tokens_on: the forwarded bodies, summed;
//   - large_outputs, large_tokens_off / large_tokens_on: every tool output
//     of 1,000 tokens or more without offloading, and the same outputs with it
//     (summed over the requests that carry them; large_distinct counts each
//     text once, with distinct_tokens_off / distinct_tokens_on);
//   - grown_bodies: requests whose body with offloading has more tokens than
//     without (target 0);
//   - prefix_breaks: requests whose forwarded messages do not start with the
//     previous request's forwarded messages byte for byte (target 0),
//     counted over every run of 20 consecutive turns and across the jump;
//   - markers, markers_before_jump: the markers on the last request and on
//     the last one before the jump; unreadable_turns: requests sent with a
//     marker whose original the store no longer holds (target 0);
//   - stored_rows: originals stored, a row stored again counted again.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent_bodies.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace {

namespace engine = brindlecoast::service::engine;
namespace core = brindlecoast::core;
using core::Json;

constexpr std::size_t kLargeOutput = 1000;

std::size_t tokens(std::string_view text) { return brindlecoast::standalone::codec::tokens(text); }

// Elisions in memory, each row living its TTL on the conversation's clock.
class ExpiringStore : public engine::DurableStore {
 public:
  explicit ExpiringStore(const double& now) : now_(now) {}

  std::pair<Json, bool> compression(std::string_view, std::string_view, const std::function<Json()>& compute,
                                    std::optional<std::int64_t>) override {
    return {compute(), false};
  }

  std::vector<std::string> store_elisions(std::string_view, const engine::Elisions& table,
                                          std::optional<std::int64_t> ttl) override {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& [handle, text] : table) {
      rows_[handle] = {text, now_ + static_cast<double>(ttl.value_or(engine::ELISION_TTL))};
      out.push_back(handle);
    }
    stored_ += table.size();
    return out;
  }

  engine::Elisions read_elisions(std::string_view, const std::vector<std::string>& handles) override {
    std::lock_guard guard(lock_);
    engine::Elisions out;
    for (const std::string& handle : handles) {
      const auto found = rows_.find(handle);
      if (found != rows_.end() && found->second.second > now_) out.emplace_back(handle, found->second.first);
    }
    return out;
  }

  std::size_t stored() const { return stored_; }

 private:
  const double& now_;
  std::mutex lock_;
  std::map<std::string, std::pair<std::string, double>> rows_;
  std::size_t stored_ = 0;
};

// The texts of a history in order: tool outputs and message texts, every
// string under "content", "output" or "text".
void texts_of(const Json& value, std::vector<const std::string*>& out, bool inside = false) {
  if (value.is_string()) {
    if (inside) out.push_back(&value.as_string());
  } else if (value.is_array()) {
    for (const Json& element : value.as_array()) texts_of(element, out, inside);
  } else if (value.is_object()) {
    for (const auto& [key, element] : value.as_object()) {
      texts_of(element, out, key == "content" || key == "output" || key == "text");
    }
  }
}

// The handles of the markers in a history.
std::vector<std::string> handles_in(const Json& history) {
  static const std::string kMark = "[pelmora:tool h=";
  std::vector<const std::string*> texts;
  texts_of(history, texts);
  std::vector<std::string> out;
  for (const std::string* text : texts) {
    for (std::size_t at = text->find(kMark); at != std::string::npos; at = text->find(kMark, at + 1)) {
      out.push_back(text->substr(at + kMark.size(), 24));
    }
  }
  return out;
}

void BM_ConversationOffload(benchmark::State& state, agent_bodies::Client client) {
  static const bool started = [] {
    brindlecoast::service::optimizer::runtime::Runtime::start();
    return true;
  }();
  (void)started;
  const std::string history = client == agent_bodies::Client::codex ? "input" : "messages";
  for (auto _ : state) {
    double now = 0;
    ExpiringStore store(now);
    // The engines' lifetimes run on the conversation's clock.
    struct ConversationClock final : brindlecoast::core::Clock {
      explicit ConversationClock(const double& at) : at_(at) {}
      double wall() const noexcept override { return brindlecoast::core::system_clock().wall(); }
      double monotonic() const noexcept override { return at_; }
      const double& at_;
    } clock{now};
    engine::Engine with(engine::DEFAULT_CACHE_BYTES, engine::DEFAULT_CACHE_TTL, clock);
    engine::Engine without(engine::DEFAULT_CACHE_BYTES, engine::DEFAULT_CACHE_TTL, clock);
    brindlecoast::service::engine_hooks::install(with);
    brindlecoast::service::engine_hooks::install(without);
    engine::ApplyOptions on;
    on.fidelity = std::string(engine::LOSSY_CODE);
    on.budget_ms = 60'000;
    on.offload_tools = true;
    on.elision = engine::DurablePair{&store, "t"};
    engine::ApplyOptions off = on;
    off.offload_tools = false;
    const std::string scope = engine::Engine::scope("t", "anthropic", "m", {});

    agent_bodies::Conversation conversation(client, 1'000'000);
    std::vector<std::string> previous;
    std::set<std::string> distinct;
    std::size_t turns = 0, grown = 0, breaks = 0, large = 0, markers = 0, markers_before_jump = 0, unreadable = 0;
    std::size_t first_marker = 0;
    double body_off = 0, body_on = 0, large_off = 0, large_on = 0, distinct_off = 0, distinct_on = 0;
    double shift = 0;
    Json body;
    double at = 0;
    while (conversation.next(body, at)) {
      ++turns;
      if (first_marker != 0 && turns == first_marker + 10) {
        shift = static_cast<double>(engine::ELISION_TTL) + 60;
        markers_before_jump = markers;
      }
      now = at + shift;
      const engine::ApplyResult a = without.apply(body, scope, off);
      const engine::ApplyResult b = with.apply(body, scope, on);
      const Json& sent_off = a.body ? *a.body : body;
      const Json& sent_on = b.body ? *b.body : body;
      const std::size_t t_off = tokens(core::dumps(sent_off));
      const std::size_t t_on = tokens(core::dumps(sent_on));
      body_off += static_cast<double>(t_off);
      body_on += static_cast<double>(t_on);
      if (t_on > t_off) ++grown;

      std::vector<const std::string*> texts_off, texts_on;
      texts_of(sent_off.at(history), texts_off);
      texts_of(sent_on.at(history), texts_on);
      if (texts_off.size() == texts_on.size()) {
        for (std::size_t i = 0; i < texts_off.size(); ++i) {
          const std::size_t before = tokens(*texts_off[i]);
          if (before < kLargeOutput) continue;
          const std::size_t after = tokens(*texts_on[i]);
          ++large;
          large_off += static_cast<double>(before);
          large_on += static_cast<double>(after);
          if (distinct.insert(*texts_off[i]).second) {
            distinct_off += static_cast<double>(before);
            distinct_on += static_cast<double>(after);
          }
        }
      } else {
        state.SkipWithError("the histories with and without offloading differ in shape");
        return;
      }

      std::vector<std::string> now_sent;
      for (const Json& item : sent_on.at(history).as_array()) now_sent.push_back(core::dumps(item));
      bool kept = now_sent.size() >= previous.size();
      for (std::size_t i = 0; kept && i < previous.size(); ++i) kept = now_sent[i] == previous[i];
      if (!kept) ++breaks;
      previous = std::move(now_sent);
      const std::vector<std::string> handles = handles_in(sent_on.at(history));
      if (store.read_elisions("t", handles).size() != handles.size()) ++unreadable;
      markers = handles.size();
      if (first_marker == 0 && markers > 0) first_marker = turns;
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["body_tokens_off"] = body_off;
    state.counters["body_tokens_on"] = body_on;
    state.counters["body_share"] = body_on / body_off;
    state.counters["large_outputs"] = static_cast<double>(large);
    state.counters["large_tokens_off"] = large_off;
    state.counters["large_tokens_on"] = large_on;
    state.counters["large_distinct"] = static_cast<double>(distinct.size());
    state.counters["distinct_tokens_off"] = distinct_off;
    state.counters["distinct_tokens_on"] = distinct_on;
    state.counters["grown_bodies"] = static_cast<double>(grown);
    state.counters["prefix_breaks"] = static_cast<double>(breaks);
    state.counters["markers"] = static_cast<double>(markers);
    state.counters["markers_before_jump"] = static_cast<double>(markers_before_jump);
    state.counters["unreadable_turns"] = static_cast<double>(unreadable);
    state.counters["stored_rows"] = static_cast<double>(store.stored());
  }
}

BENCHMARK_CAPTURE(BM_ConversationOffload, claude_code, agent_bodies::Client::claude_code)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationOffload, codex, agent_bodies::Client::codex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
