// Cold history over whole conversations through the proxy: the benchmarks'
// generated Claude Code and Codex conversations (bench/agent_bodies.hpp, a
// prompt every 8 steps, results of 1.5 to 60 KB, 20 s between requests and
// 400 s before a prompt, on the proxy's clock) with durable state, lossy
// code fidelity and the expansion loop, in front of a fake provider that
// bills every request against its prompt cache and reports it, so the
// proxy learns its freeze boundary from the reports. Three runs of each:
// cache mode with cold history asked for, cache mode without it, and cold
// history asked for outside cache mode.
//
// What must hold: every excerpt is at most 2,160 characters and costs fewer
// tokens than the output it stands for; no message's bytes change twice
// within the originals' lifetime (ELISION_TTL); in cache mode the run
// priced as the provider bills it costs no more with the pass than without;
// outside cache mode the pass never runs. The per-turn lines and a summary
// go to standard output, and to the file PELMORA_COLD_HISTORY_TABLE names,
// for bench/README.md.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_bodies.hpp"
#include "agent_replay.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/engine/durable_store.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "priced_run.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using agent_replay::history_items;
using agent_replay::outputs;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
namespace codec = brindlecoast::standalone::codec;
namespace economics = brindlecoast::service::cache_economics;
using Client = agent_bodies::Client;

constexpr std::string_view kMarker = "[pelmora:cold-history h=";
constexpr std::size_t kLongestExcerpt = 2160;  // characters, marker line included
constexpr std::size_t kBytes = 600'000;

enum class Mode { cache_with, cache_without, outside_with };

const char* name(Mode mode) {
  switch (mode) {
    case Mode::cache_with:
      return "cache mode, cold history";
    case Mode::cache_without:
      return "cache mode, without";
    case Mode::outside_with:
      return "outside cache mode, cold history asked";
  }
  return "";
}

struct Request {
  std::string body;
  double at = 0;  // seconds into the conversation
};

std::vector<Request> conversation(Client client) {
  std::vector<Request> out;
  agent_bodies::Conversation generated(client, kBytes);
  Json body;
  double at = 0;
  while (generated.next(body, at)) {
    body["stream"] = Json(false);
    out.push_back(Request{dumps(body), at});
  }
  return out;
}

// The bodies the provider received, one per request.
std::vector<std::string> through_proxy(Client client, const std::vector<Request>& requests, Mode mode) {
  auto clock = std::make_shared<brindlecoast::core::ManualClock>(1'700'000'000.0);
  Proxy proxy(
      [](config::Config& c) {
        c.optimize = true;
        c.durable_state_enabled = true;
        c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'c'), true);
        c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
      },
      {}, clock);
  agent_replay::bill_prompt_cache(proxy.fake);
  proxy.app->services().store->update_policy(
      "local", policy({{"cold_history_enabled", true}, {"sessions_enabled", true}}));
  const bool codex = client == Client::codex;
  std::string headers = std::string(codex ? "authorization: Bearer sk-test\r\n" : "anthropic-version: 2023-06-01\r\n") +
                        "content-type: application/json\r\nx-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\n";
  if (mode != Mode::cache_without) headers += "x-pelmora-cold-history: 1\r\n";
  if (mode != Mode::outside_with) headers += "x-pelmora-mode-cache: 1\r\n";
  double before = 0;
  for (const Request& request : requests) {
    clock->advance(request.at - before);
    before = request.at;
    const Reply reply = proxy.call("POST", codex ? "/v1/responses" : "/v1/messages", headers, request.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The next request's freeze boundary is learned from this one's report.
    EXPECT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  }
  std::vector<std::string> out;
  for (const test_support::RecordedRequest& request : proxy.fake.requests()) out.push_back(request.body);
  return out;
}

struct Measured {
  brindlecoast::bench::PricedRun client_cost, forwarded_cost;
  std::int64_t client_tokens = 0, forwarded_tokens = 0;
  std::set<std::string> excerpts;  // distinct wire texts
  std::size_t longest = 0;         // characters of the longest excerpt
  std::size_t too_long = 0, not_cheaper = 0;
  std::size_t changed_twice = 0;  // messages whose bytes changed twice within ELISION_TTL
  std::size_t short_reads = 0;    // turns whose cache read covered fewer messages than the turn before sent
  std::string per_turn;
};

Measured measure(const std::vector<Request>& requests, const std::vector<std::string>& forwarded,
            const economics::CacheEconomics& prices, Mode mode) {
  Measured out;
  test_support::PromptCache cache;
  std::map<std::size_t, std::pair<std::string, double>> last;  // message -> bytes sent, when they last changed
  std::size_t sent_before = 0;
  for (std::size_t t = 0; t < requests.size() && t < forwarded.size(); ++t) {
    const Json client = loads(requests[t].body);
    const Json sent = loads(forwarded[t]);
    const auto client_tokens = static_cast<std::int64_t>(codec::tokens(requests[t].body));
    const auto sent_tokens = static_cast<std::int64_t>(codec::tokens(forwarded[t]));
    out.client_tokens += client_tokens;
    out.forwarded_tokens += sent_tokens;
    out.client_cost.add(client, test_support::PromptCache::history_of(client), prices);
    out.forwarded_cost.add(sent, test_support::PromptCache::history_of(sent), prices);
    const std::size_t read = cache.bill(sent).messages;
    if (read < sent_before) ++out.short_reads;
    // Excerpts, against the outputs they stand for.
    const std::vector<std::string> originals = outputs(client);
    const std::vector<std::string> texts = outputs(sent);
    std::size_t excerpts = 0;
    for (std::size_t i = 0; i < texts.size() && i < originals.size(); ++i) {
      if (!texts[i].starts_with(kMarker)) continue;
      ++excerpts;
      if (!out.excerpts.insert(texts[i]).second) continue;
      const std::size_t length = brindlecoast::core::text::length(texts[i]);
      out.longest = std::max(out.longest, length);
      if (length > kLongestExcerpt) ++out.too_long;
      if (!codec::fewer_tokens(texts[i], originals[i])) ++out.not_cheaper;
    }
    // Each message's bytes, against what went out for it before.
    const auto& items = *history_items(sent);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string bytes = dumps(items[i]);
      const auto it = last.find(i);
      if (it == last.end()) {
        last.emplace(i, std::make_pair(std::move(bytes), -1e18));
        continue;
      }
      if (it->second.first == bytes) continue;
      ++changed;
      if (requests[t].at - it->second.second < brindlecoast::service::engine::ELISION_TTL) ++out.changed_twice;
      it->second = {std::move(bytes), requests[t].at};
    }
    sent_before = items.size();
    out.per_turn += std::string(name(mode)) + '\t' + std::to_string(t + 1) + '\t' +
                    std::to_string(static_cast<std::int64_t>(requests[t].at)) + '\t' + std::to_string(client_tokens) +
                    '\t' + std::to_string(sent_tokens) + '\t' + std::to_string(excerpts) + '\t' +
                    std::to_string(changed) + '\t' + std::to_string(read) + '\n';
  }
  return out;
}

TEST(ColdHistorySavings, GeneratedConversationsInAndOutsideCacheMode) {
  const Json price_table = brindlecoast::core::strict_loads(R"({"input":3})");
  const economics::CacheEconomics prices(&price_table.as_object());
  std::ostringstream summary, turns;
  summary << "| client | run | turns | client tokens | forwarded tokens | excerpts (distinct) | longest (characters)"
             " | excerpts not cheaper | messages changed twice within the TTL | short cache reads"
             " | priced client USD | priced forwarded USD |\n"
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Client client : {Client::claude_code, Client::codex}) {
    const std::vector<Request> requests = conversation(client);
    std::map<Mode, Measured> runs;
    turns << agent_bodies::name(client) << "\nrun\tturn\tat_s\tclient_tokens\tforwarded_tokens\texcerpts\t"
          << "messages_changed\tmessages_read\n";
    for (const Mode mode : {Mode::cache_with, Mode::cache_without, Mode::outside_with}) {
      SCOPED_TRACE(std::string(agent_bodies::name(client)) + ", " + name(mode));
      const std::vector<std::string> forwarded = through_proxy(client, requests, mode);
      ASSERT_EQ(forwarded.size(), requests.size());
      const Measured& run = runs[mode] = measure(requests, forwarded, prices, mode);
      EXPECT_EQ(run.too_long, 0U);
      EXPECT_EQ(run.not_cheaper, 0U);
      EXPECT_EQ(run.changed_twice, 0U);
      if (mode != Mode::cache_with) {
        EXPECT_TRUE(run.excerpts.empty()) << "cold history ran where it may not";
      }
      turns << run.per_turn;
      summary << "| " << agent_bodies::name(client) << " | " << name(mode) << " | " << requests.size() << " | "
              << run.client_tokens << " | " << run.forwarded_tokens << " | " << run.excerpts.size() << " | "
              << (run.excerpts.empty() ? std::string("–") : std::to_string(run.longest)) << " | " << run.not_cheaper
              << " | " << run.changed_twice << " | " << run.short_reads << " | " << run.client_cost.usd() << " | "
              << run.forwarded_cost.usd() << " |\n";
    }
    EXPECT_LE(economics::_ceil_micro(runs[Mode::cache_with].forwarded_cost.cost),
              economics::_ceil_micro(runs[Mode::cache_without].forwarded_cost.cost))
        << agent_bodies::name(client) << ": cold history made the priced run dearer";
  }
  std::cout << summary.str() << '\n' << turns.str();
  if (const char* path = std::getenv("PELMORA_COLD_HISTORY_TABLE")) std::ofstream(path) << summary.str() << '\n' << turns.str();
}

}  // namespace
