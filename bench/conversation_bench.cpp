// bench-deps: pelmora_compaction pelmora_cache_economics pelmora_server pelmora_net
// Savings of compaction over whole conversations: Claude Code and Codex
// conversations (bench/agent_bodies.hpp) grown to 2 MB, one request every
// 20 s and 400 s before each new prompt, each run through Compactor.apply on
// the conversation's own clock with a hard ceiling of 250,000. Per run: the
// client's and the forwarded input tokens, the largest forwarded request
// after the first compaction, the turns whose last messages did not go out
// again byte for byte outside a compacting turn, and both runs priced as a
// provider's prompt cache bills them (the fake provider's cache rule,
// support/fake_provider/prompt_cache.hpp; input 3 USD per million tokens)
// by CacheEconomics. Both conversations also go through the proxy, streamed
// and not (durable state on SQLite, its clock the conversation's,
// x-pelmora-compaction: hard=250000), to an upstream on loopback that keeps
// what arrives, priced the same way.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "agent_bodies.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "priced_run.hpp"
#include "served_app.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace compaction = brindlecoast::service::compaction;
namespace economics = brindlecoast::service::cache_economics;
namespace decimal = brindlecoast::service::usage::decimal;

// The ceiling for the direct run and the base of its hard_plus_growth counter. The same figure
// stands as a literal in o.soft and as text in the proxy run's x-pelmora-compaction header, so a
// new ceiling has to be set in all three places for the two runs to stay comparable.
constexpr std::int64_t kHard = 250'000;

using Run = brindlecoast::bench::PricedRun;

// Feeds each request of one growing conversation to a single Compactor under one key, so what it
// remembers from earlier turns takes part in later ones. The client's body goes into original and
// the body that would be forwarded into sent, and the counters compare the two totals.
void BM_ConversationSavings(benchmark::State& state, agent_bodies::Client client) {
  const std::string_view history = client == agent_bodies::Client::codex ? "input" : "messages";
  const Json price_table = brindlecoast::core::strict_loads(R"({"input":3})");
  // The constructor is handed a pointer into price_table, which is declared first and therefore
  // outlives prices.
  const economics::CacheEconomics prices(&price_table.as_object());
  for (auto _ : state) {
    Run sent;
    Run original;
    compaction::Compactor compactor;
    compaction::ApplyOptions o;
    o.soft = 250'000;
    o.hard = kHard;
    o.store = brindlecoast::bench::keep_every_text();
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
      // An absent out.body means the request goes out as the client wrote it. The reference avoids
      // copying a large body and is valid only within this turn.
      const Json& forwarded = out.body ? *out.body : body;
      // A first change with a "carried" entry is not counted as a new compaction. The empty test
      // has to come first, because front() on an empty list is undefined.
      const bool compacted = !out.changes.empty() && !out.changes.front().find("carried");
      // Asked before sent.add is given this request, so the comparison is with earlier turns only.
      // Turn 1 has nothing before it, and a compacting turn is expected to change the prefix.
      if (!compacted && turns > 1 && !sent.cache.kept_prefix(forwarded, history)) ++breaks;
      const std::int64_t client_size = compaction::_est(body);
      // The largest step between two client requests. last_client starts at 0, so the first
      // request counts in full: sizes of 10,000, 14,000 and 19,000 give 10,000. A request that
      // shrinks gives a negative step, which max ignores.
      growth = std::max(growth, client_size - last_client);
      last_client = client_size;
      if (compacted) ++compactions;
      sent.add(forwarded, history, prices);
      original.add(body, history, prices);
      // Leaves out the turns before the first compaction and the compacting turns themselves.
      if (compactions > 0 && !compacted) largest_after = std::max(largest_after, compaction::_est(forwarded));
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["compactions"] = static_cast<double>(compactions);
    state.counters["client_tokens"] = static_cast<double>(original.tokens);
    state.counters["forwarded_tokens"] = static_cast<double>(sent.tokens);
    state.counters["forwarded_share"] = static_cast<double>(sent.tokens) / static_cast<double>(original.tokens);
    state.counters["largest_after_first"] = static_cast<double>(largest_after);
    // A yardstick for largest_after_first: the ceiling plus the largest single step. With a growth
    // of 12,000 it is 262,000.
    state.counters["hard_plus_growth"] = static_cast<double>(kHard + growth);
    state.counters["prefix_breaks"] = static_cast<double>(breaks);
    // Both costs are in millionths of a dollar, hence the division by 1e6 below: 2,500,000 is
    // reported as 2.5. In priced_share the unit cancels out.
    const double client_cost = static_cast<double>(economics::_ceil_micro(original.cost));
    const double sent_cost = static_cast<double>(economics::_ceil_micro(sent.cost));
    state.counters["client_usd"] = client_cost / 1e6;
    state.counters["forwarded_usd"] = sent_cost / 1e6;
    state.counters["priced_share"] = sent_cost / client_cost;
  }
}

// Posts the same kind of conversation over HTTP and measures what reaches the upstream. The
// compactor's list of changes is out of reach here, so compactions are recognised from the
// arriving bodies alone.
void BM_ConversationSavingsThroughTheProxy(benchmark::State& state, agent_bodies::Client client, bool stream) {
  const bool codex = client == agent_bodies::Client::codex;
  const std::string history = codex ? "input" : "messages";
  const std::string path = codex ? "/v1/responses" : "/v1/messages";
  namespace fs = std::filesystem;
  const Json price_table = brindlecoast::core::strict_loads(R"({"input":3})");
  const economics::CacheEconomics prices(&price_table.as_object());
  for (auto _ : state) {
    // Declared before served, so it is destroyed after it and the app never outlives the upstream
    // it forwards to.
    brindlecoast::bench::KeepingUpstream upstream;
    // The process id keeps two bench processes running at once out of each other's database.
    const fs::path folder = fs::temp_directory_path() / ("pelmora-conversation-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    brindlecoast::service::config::Config config;
    config.anthropic_url = "http://127.0.0.1:" + std::to_string(upstream.port());
    // Both providers point at the one upstream, so either client's requests are captured in the
    // same place.
    config.openai_url = config.anthropic_url;
    config.optimizer_workers = 0;
    config.optimizer_warmup_ms = 0;
    config.durable_state_enabled = true;
    config.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
    config.database_url = "sqlite:///" + (folder / "local.sqlite").string();
    // The bench keeps its own pointer to the clock it gives the app, so the loop can move the
    // app's time forward.
    auto clock = std::make_shared<brindlecoast::core::ManualClock>(1'700'000'000.0);
    auto made = brindlecoast::standalone::server::create_app(config, nullptr, clock);
    // Has to happen before made is moved into served, which leaves it null. The limits are set far
    // above what the conversation needs, so that throttling does not distort the run.
    made->context().store().update_policy(
        "local", Json::object({{"requests_per_minute", 100000000}, {"tokens_per_minute", 2000000000},
                               {"max_inflight", 64}, {"compaction_enabled", true}}));
    brindlecoast::bench::ServedApp served(std::move(made), brindlecoast::bench::patient_options(), folder);
    const std::string headers = std::string(codex ? "authorization: Bearer sk-bench\r\n" : "anthropic-version: 2023-06-01\r\n") +
                                "content-type: application/json\r\n"
                                "x-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\n"
                                "x-pelmora-compaction: hard=250000\r\n";
    Run sent;
    Run original;
    std::int64_t turns = 0;
    std::int64_t failed = 0;
    std::int64_t breaks = 0;
    std::int64_t compactions = 0;
    std::int64_t largest_after = 0;
    std::string last_opening;
    agent_bodies::Conversation conversation(client, 2'000'000);
    Json body;
    double at = 0;
    double before = 0;
    while (conversation.next(body, at)) {
      ++turns;
      // advance takes a step while at is a running total: going from 400 to 420 advances by 20. It
      // comes before the post, so the app handles the request at the conversation's time.
      clock->advance(at - before);
      before = at;
      body.as_object().set("stream", stream);
      // A failed turn does not stop the run, and its body still counts for the client. The shares
      // are therefore only meaningful when the failed counter is 0.
      if (brindlecoast::bench::post_to(served.port(), path, headers, brindlecoast::core::dumps(body)) != 200) ++failed;
      original.add(body, history, prices);
      // Whatever arrived is measured body by body; a turn that forwarded nothing adds nothing to
      // sent.
      for (const std::string& arrived : upstream.take()) {
        const Json forwarded = brindlecoast::core::loads(arrived);
        // A compacting turn sends a new head: the item holding the summary
        // (the first in a Messages body; a Responses body may lead with the
        // client's own developer item) changes.
        std::string opening;
        for (const Json& item : forwarded.at(history).as_array()) {
          // Searching the serialised item finds the mark at any depth, whatever the item's shape.
          std::string text = brindlecoast::core::dumps(item);
          if (text.find(compaction::MARK) == std::string::npos) continue;
          opening = std::move(text);
          break;
        }
        // Openings of none, A, A, B over four bodies count two compactions, at the first A and at
        // B.
        const bool compacted = !opening.empty() && opening != last_opening;
        last_opening = opening;
        if (compacted) ++compactions;
        if (turns > 1 && !compacted && !sent.cache.kept_prefix(forwarded, history)) ++breaks;
        if (compactions > 0 && !compacted) largest_after = std::max(largest_after, compaction::_est(forwarded));
        sent.add(forwarded, history, prices);
      }
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["compactions"] = static_cast<double>(compactions);
    state.counters["largest_after_first"] = static_cast<double>(largest_after);
    state.counters["client_tokens"] = static_cast<double>(original.tokens);
    state.counters["forwarded_tokens"] = static_cast<double>(sent.tokens);
    state.counters["forwarded_share"] = static_cast<double>(sent.tokens) / static_cast<double>(original.tokens);
    state.counters["prefix_breaks"] = static_cast<double>(breaks);
    const double client_cost = static_cast<double>(economics::_ceil_micro(original.cost));
    const double sent_cost = static_cast<double>(economics::_ceil_micro(sent.cost));
    state.counters["priced_share"] = sent_cost / client_cost;
  }
}
// One iteration is a whole conversation. The counters are assigned, not summed, so with more
// iterations only the last would show. The final argument switches streaming.
BENCHMARK_CAPTURE(BM_ConversationSavingsThroughTheProxy, claude_code, agent_bodies::Client::claude_code, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationSavingsThroughTheProxy, claude_code_stream, agent_bodies::Client::claude_code, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationSavingsThroughTheProxy, codex, agent_bodies::Client::codex, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationSavingsThroughTheProxy, codex_stream, agent_bodies::Client::codex, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_CAPTURE(BM_ConversationSavings, claude_code, agent_bodies::Client::claude_code)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationSavings, codex, agent_bodies::Client::codex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
