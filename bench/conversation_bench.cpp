// bench-deps: pelmora_compaction pelmora_cache_economics
// Savings of compaction over whole conversations: Claude Code and Codex
// conversations (bench/agent_bodies.hpp) grown to 2 MB, one request every
// 20 s and 400 s before each new prompt, each run through Compactor.apply on
// the conversation's own clock with a hard ceiling of 250,000. Per run: the
// client's and the forwarded input tokens, the largest forwarded request
// after the first compaction, the turns whose last messages did not go out
// again byte for byte outside a compacting turn, and both runs priced as a
// provider's prompt cache bills them (a read of the system, tools and
// leading messages byte-equal to the previous request's, a write of the
// rest; input 3 USD per million tokens) by CacheEconomics.
#include <benchmark/benchmark.h>

#include <string>

#include "agent_bodies.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace compaction = brindlecoast::service::compaction;
namespace economics = brindlecoast::service::cache_economics;
namespace decimal = brindlecoast::service::usage::decimal;

constexpr std::int64_t kHard = 250'000;

// A provider's prompt cache over successive requests of one conversation.
class PromptCache {
 public:
  // Tokens read from the cache and written to it by `body`.
  std::pair<std::int64_t, std::int64_t> bill(const Json& body, std::string_view history) {
    std::string beside;
    std::vector<std::string> messages;
    for (const auto& [key, value] : body.as_object()) {
      if (key == history) {
        for (const Json& item : value.as_array()) messages.push_back(brindlecoast::core::dumps(item));
      } else if (key == "system" || key == "tools" || key == "instructions") {
        beside += brindlecoast::core::dumps(value);
      }
    }
    std::size_t same = 0;
    if (beside == beside_) {
      while (same < messages.size() && same < messages_.size() && messages[same] == messages_[same]) ++same;
    }
    std::int64_t read = 0;
    std::int64_t written = 0;
    // Provider tokens, as four bytes of wire text each.
    const auto tokens = [](const std::string& text) { return static_cast<std::int64_t>(text.size() / 4); };
    if (beside == beside_ && !messages_.empty()) {
      read += tokens(beside);
    } else {
      written += tokens(beside);
    }
    for (std::size_t i = 0; i < messages.size(); ++i) (i < same ? read : written) += tokens(messages[i]);
    beside_ = std::move(beside);
    messages_ = std::move(messages);
    return {read, written};
  }
  // The previous request's messages went out again byte for byte.
  bool kept_prefix(const Json& body, std::string_view history) const {
    const JsonArray& items = body.at(history).as_array();
    if (items.size() < messages_.size()) return false;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      if (brindlecoast::core::dumps(items[i]) != messages_[i]) return false;
    }
    return true;
  }

 private:
  std::string beside_;
  std::vector<std::string> messages_;
};

struct Run {
  std::int64_t tokens = 0;
  decimal::Decimal cost;
  PromptCache cache;

  void add(const Json& body, std::string_view history, const economics::CacheEconomics& prices) {
    tokens += compaction::_est(body);
    const auto [read, written] = cache.bill(body, history);
    cost = decimal::add(cost, decimal::multiply(*prices.read_rate(), decimal::of_int(read)));
    cost = decimal::add(cost, decimal::multiply(*prices.write_rate(), decimal::of_int(written)));
  }
};

void BM_ConversationSavings(benchmark::State& state, agent_bodies::Client client) {
  const std::string_view history = client == agent_bodies::Client::codex ? "input" : "messages";
  const Json price_table = brindlecoast::core::strict_loads(R"({"input":3})");
  const economics::CacheEconomics prices(&price_table.as_object());
  for (auto _ : state) {
    Run sent;
    Run original;
    compaction::Compactor compactor;
    compaction::ApplyOptions o;
    o.soft = 250'000;
    o.hard = kHard;
    o.store = [](const compaction::Table& table) {
      std::vector<std::string> kept;
      for (const auto& row : table) kept.push_back(row.first);
      return kept;
    };
    std::int64_t turns = 0;
    std::int64_t compactions = 0;
    std::int64_t breaks = 0;
    std::int64_t largest_after = 0;
    std::int64_t growth = 0;
    std::int64_t last_client = 0;
    agent_bodies::Conversation conversation(client, 2'000'000);
    Json body;
    double at = 0;
    while (conversation.next(body, at)) {
      ++turns;
      o.now = at;
      const compaction::Applied out = compactor.apply(body, "conversation", o);
      const Json& forwarded = out.body ? *out.body : body;
      const bool compacted = !out.changes.empty() && !out.changes.front().find("carried");
      if (!compacted && turns > 1 && !sent.cache.kept_prefix(forwarded, history)) ++breaks;
      const std::int64_t client_size = compaction::_est(body);
      growth = std::max(growth, client_size - last_client);
      last_client = client_size;
      if (compacted) ++compactions;
      sent.add(forwarded, history, prices);
      original.add(body, history, prices);
      if (compactions > 0 && !compacted) largest_after = std::max(largest_after, compaction::_est(forwarded));
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["compactions"] = static_cast<double>(compactions);
    state.counters["client_tokens"] = static_cast<double>(original.tokens);
    state.counters["forwarded_tokens"] = static_cast<double>(sent.tokens);
    state.counters["forwarded_share"] = static_cast<double>(sent.tokens) / static_cast<double>(original.tokens);
    state.counters["largest_after_first"] = static_cast<double>(largest_after);
    state.counters["hard_plus_growth"] = static_cast<double>(kHard + growth);
    state.counters["prefix_breaks"] = static_cast<double>(breaks);
    const double client_cost = static_cast<double>(economics::_ceil_micro(original.cost));
    const double sent_cost = static_cast<double>(economics::_ceil_micro(sent.cost));
    state.counters["client_usd"] = client_cost / 1e6;
    state.counters["forwarded_usd"] = sent_cost / 1e6;
    state.counters["priced_share"] = sent_cost / client_cost;
  }
}

BENCHMARK_CAPTURE(BM_ConversationSavings, claude_code, agent_bodies::Client::claude_code)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationSavings, codex, agent_bodies::Client::codex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
