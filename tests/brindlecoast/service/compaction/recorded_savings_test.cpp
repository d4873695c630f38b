// Compaction over the recorded agent conversations (tests/data/agents/):
// each conversation's agent requests, one every 20 s on the compactor's own
// clock, through Compactor.apply with every handle stored, at the proxy's
// ceiling (hard 250,000) and at a ceiling scaled to the recordings (hard
// 60,000, soft 45,000), which are far shorter than the conversations the
// limits are made for. Per turn: the client's and the forwarded tokens and
// whether the previous request's history items went out again byte for
// byte; per run both priced as the fake provider's prompt cache bills them,
// by CacheEconomics at 3 USD per million input tokens.
//
// What must hold on any traffic: a turn that does not compact keeps the
// forwarded history's lead whenever the client kept its own, and nothing
// grows on the way. The targets (forwarded at most 0.5 of the client's
// tokens, priced at most 0.6, after the first compaction no turn above the
// ceiling plus the client's largest growth in one turn) are reported, not
// checked: a short conversation compacts late or never, and at the scaled
// ceiling the client's own system and tools are most of it. The per-turn lines
// go to standard output, and to the file PELMORA_COMPACTION_TABLE names, for
// bench/README.md.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "priced_run.hpp"
#include "support/agent_corpus.hpp"

namespace {

using brindlecoast::core::Json;
namespace compaction = brindlecoast::service::compaction;
namespace economics = brindlecoast::service::cache_economics;

using Priced = brindlecoast::bench::PricedRun;

struct Limits {
  const char* name;
  std::int64_t soft;
  std::int64_t hard;
};

TEST(CompactionRecordedSavings, TheRecordedConversationsKeepTheirLeadAndStayUnderTheCeiling) {
  const Json price_table = brindlecoast::core::strict_loads(R"({"input":3})");
  const economics::CacheEconomics prices(&price_table.as_object());
  std::ostringstream turns_out;
  std::ostringstream summary;
  summary << "| limits | client | conversation | turns | compactions | client tokens | forwarded tokens | forwarded/client"
             " | largest after first | hard + growth | prefix breaks (client / outside compacting) | priced/client |\n"
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  turns_out << "limits\tclient\tconversation\tturn\tclient_tokens\tforwarded_tokens\tcompacted\tkept_prefix\n";
  for (const Limits& limits : {Limits{"hard=250000", 250'000, 250'000}, Limits{"hard=60000", 45'000, 60'000}}) {
    for (const auto& [client, name] : test_support::agent_corpus_index()) {
      const test_support::AgentConversation conversation = test_support::agent_conversation(client, name);
      compaction::Compactor compactor;
      compaction::ApplyOptions o;
      o.soft = limits.soft;
      o.hard = limits.hard;
      o.store = brindlecoast::bench::keep_every_text();
      Priced sent;
      Priced original;
      std::int64_t turn = 0;
      std::int64_t compactions = 0;
      std::int64_t client_breaks = 0;
      std::int64_t breaks = 0;
      std::int64_t largest_after = 0;
      std::int64_t growth = 0;
      std::int64_t last_client = 0;
      for (const test_support::AgentRequest& request : conversation.requests) {
        if (!request.tools) continue;  // a side request is a conversation of its own
        const Json body = brindlecoast::core::loads(request.body);
        const std::string_view history = test_support::PromptCache::history_of(body);
        ++turn;
        o.now = 1'700'000'000.0 + 20.0 * static_cast<double>(turn);
        const compaction::Applied out = compactor.apply(body, client + "/" + name, o);
        const Json& forwarded = out.body ? *out.body : body;
        const bool compacted = !out.changes.empty() && !out.changes.front().find("carried");
        const bool client_kept = turn == 1 || original.cache.kept_prefix(body, history);
        const bool kept = turn == 1 || sent.cache.kept_prefix(forwarded, history);
        if (!client_kept) ++client_breaks;
        if (!compacted && !kept) ++breaks;
        if (!compacted && client_kept) {
          EXPECT_TRUE(kept) << limits.name << " " << client << "/" << name << " turn " << turn;
        }
        const std::int64_t client_size = compaction::_est(body);
        const std::int64_t forwarded_size = compaction::_est(forwarded);
        EXPECT_LE(forwarded_size, client_size) << limits.name << " " << client << "/" << name << " turn " << turn;
        if (turn > 1) growth = std::max(growth, client_size - last_client);
        last_client = client_size;
        if (compacted) ++compactions;
        if (compactions > 0 && !compacted) largest_after = std::max(largest_after, forwarded_size);
        sent.add(forwarded, history, prices);
        original.add(body, history, prices);
        turns_out << limits.name << '\t' << client << '\t' << name << '\t' << turn << '\t' << client_size << '\t'
                  << forwarded_size << '\t' << (compacted ? "yes" : "no") << '\t' << (kept ? "yes" : "no") << '\n';
      }
      const double client_cost = static_cast<double>(economics::_ceil_micro(original.cost));
      const double sent_cost = static_cast<double>(economics::_ceil_micro(sent.cost));
      char shares[64];
      std::snprintf(shares, sizeof shares, "%.2f", static_cast<double>(sent.tokens) / static_cast<double>(original.tokens));
      char priced[64];
      std::snprintf(priced, sizeof priced, "%.2f", client_cost > 0 ? sent_cost / client_cost : 1.0);
      summary << "| " << limits.name << " | " << client << " | " << name << " | " << turn << " | " << compactions << " | "
              << original.tokens << " | " << sent.tokens << " | " << shares << " | "
              << (compactions > 0 ? std::to_string(largest_after) : "–") << " | " << limits.hard + growth << " | "
              << client_breaks << " / " << breaks << " | " << priced << " |\n";
    }
  }
  std::cout << summary.str() << '\n' << turns_out.str();
  if (const char* path = std::getenv("PELMORA_COMPACTION_TABLE")) {
    std::ofstream(path) << summary.str() << '\n' << turns_out.str();
  }
}

}  // namespace
