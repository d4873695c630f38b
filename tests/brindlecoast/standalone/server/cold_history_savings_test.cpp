// Cold history over whole conversations through the proxy: the benchmarks'
// generated Claude Code and Codex conversations (bench/agent_bodies.hpp, a
// prompt every 8 steps, results of 1.5 to 60 KB, 20 s between requests and
// 400 s before a prompt, on the proxy's clock) with durable state, lossy
// code fidelity and the expansion loop, in front of a fake provider that
// bills every request against its prompt cache and reports it, so the
// proxy learns its freeze boundary from the reports. The runs of each: in
// cache mode with cold history asked for and without it, once against a
// cache that never forgets and once against one whose entries last five
// minutes after their last use, as a provider's do (the pause before a
// prompt then finds it empty); and cold history asked for outside cache
// mode. Each run is priced as its provider bills it, the client's requests
// sent direct as well.
//
// What must hold: every excerpt is at most 2,160 characters and costs fewer
// tokens than the output it stands for; no message's bytes change twice
// within the originals' lifetime (ELISION_TTL); against the cache that
// never forgets, the cache read never stops short of what was sent the turn
// before and the priced run costs no more with the pass than without (see
// below for the cache that forgets); outside cache mode the pass never runs.
// The
// per-turn lines and a summary go to standard output, and to the file
// PELMORA_COLD_HISTORY_TABLE names, for bench/README.md.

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
constexpr double kCacheLifetime = 300;  // seconds after an entry's last use

struct Setting {
  const char* name;
  bool cache_mode;
  bool cold_history;
  double lifetime;  // of the provider's cache entries; 0: they never expire
};

const Setting kSettings[] = {
    {"cache mode, cold history", true, true, 0},
    {"cache mode, without", true, false, 0},
    {"cache mode, cold history, cache of 5 min", true, true, kCacheLifetime},
    {"cache mode, without, cache of 5 min", true, false, kCacheLifetime},
    {"outside cache mode, cold history asked", false, true, 0},
};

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
std::vector<std::string> through_proxy(Client client, const std::vector<Request>& requests, const Setting& setting) {
  auto clock = std::make_shared<brindlecoast::core::ManualClock>(1'700'000'000.0);
  Proxy proxy(
      [](config::Config& c) {
        c.optimize = true;
        c.durable_state_enabled = true;
        c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'c'), true);
        c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
      },
      {}, clock);
  agent_replay::bill_prompt_cache(proxy.fake, clock, setting.lifetime);
  proxy.app->context().store().update_policy(
      "local", policy({{"cold_history_enabled", true}, {"sessions_enabled", true}}));
  const bool codex = client == Client::codex;
  std::string headers = std::string(codex ? "authorization: Bearer sk-test\r\n" : "anthropic-version: 2023-06-01\r\n") +
                        "content-type: application/json\r\nx-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\n";
  if (setting.cold_history) headers += "x-pelmora-cold-history: 1\r\n";
  if (setting.cache_mode) headers += "x-pelmora-mode-cache: 1\r\n";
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
  // Turns whose cache read covered fewer messages than the turn before
  // sent: for the client's requests sent direct, and for the proxy's where
  // the client's did not.
  std::size_t client_short_reads = 0, short_reads = 0;
  std::string per_turn;
};

Measured measure(const std::vector<Request>& requests, const std::vector<std::string>& forwarded,
                 const economics::CacheEconomics& prices, const Setting& setting) {
  Measured out;
  agent_replay::ExpiringPromptCache client_cache(setting.lifetime), cache(setting.lifetime);
  std::map<std::size_t, std::pair<std::string, double>> last;  // message -> bytes sent, when they last changed
  std::size_t client_before = 0, sent_before = 0;
  for (std::size_t t = 0; t < requests.size() && t < forwarded.size(); ++t) {
    const Json client = loads(requests[t].body);
    const Json sent = loads(forwarded[t]);
    const auto client_tokens = static_cast<std::int64_t>(codec::tokens(requests[t].body));
    const auto sent_tokens = static_cast<std::int64_t>(codec::tokens(forwarded[t]));
    out.client_tokens += client_tokens;
    out.forwarded_tokens += sent_tokens;
    const test_support::CacheBill client_bill = client_cache.bill(client, requests[t].at);
    const test_support::CacheBill bill = cache.bill(sent, requests[t].at);
    out.client_cost.price(client_bill, prices);
    out.forwarded_cost.price(bill, prices);
    const bool client_short = client_bill.messages < client_before;
    if (client_short) ++out.client_short_reads;
    if (!client_short && bill.messages < sent_before) ++out.short_reads;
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
    client_before = history_items(client)->size();
    sent_before = items.size();
    out.per_turn += std::string(setting.name) + '\t' + std::to_string(t + 1) + '\t' +
                    std::to_string(static_cast<std::int64_t>(requests[t].at)) + '\t' + std::to_string(client_tokens) +
                    '\t' + std::to_string(sent_tokens) + '\t' + std::to_string(excerpts) + '\t' +
                    std::to_string(changed) + '\t' + std::to_string(client_bill.messages) + '\t' +
                    std::to_string(bill.messages) + '\n';
  }
  return out;
}

TEST(ColdHistorySavings, GeneratedConversationsInAndOutsideCacheMode) {
  const Json price_table = brindlecoast::core::strict_loads(R"({"input":3})");
  const economics::CacheEconomics prices(&price_table.as_object());
  std::ostringstream summary, turns;
  summary << "| client | run | turns | client tokens | forwarded tokens | excerpts (distinct) | longest (characters)"
             " | excerpts not cheaper | messages changed twice within the TTL | short cache reads (client / ours)"
             " | priced client USD | priced forwarded USD |\n"
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Client client : {Client::claude_code, Client::codex}) {
    const std::vector<Request> requests = conversation(client);
    std::vector<Measured> runs;
    turns << agent_bodies::name(client) << "\nrun\tturn\tat_s\tclient_tokens\tforwarded_tokens\texcerpts\t"
          << "messages_changed\tclient_messages_read\tmessages_read\n";
    for (const Setting& setting : kSettings) {
      SCOPED_TRACE(std::string(agent_bodies::name(client)) + ", " + setting.name);
      const std::vector<std::string> forwarded = through_proxy(client, requests, setting);
      ASSERT_EQ(forwarded.size(), requests.size());
      const Measured& run = runs.emplace_back(measure(requests, forwarded, prices, setting));
      EXPECT_EQ(run.too_long, 0U);
      EXPECT_EQ(run.not_cheaper, 0U);
      EXPECT_EQ(run.changed_twice, 0U);
      if (setting.lifetime == 0) EXPECT_EQ(run.short_reads, 0U);
      if (!setting.cache_mode || !setting.cold_history) {
        EXPECT_TRUE(run.excerpts.empty()) << "cold history ran where it may not";
      }
      turns << run.per_turn;
      summary << "| " << agent_bodies::name(client) << " | " << setting.name << " | " << requests.size() << " | "
              << run.client_tokens << " | " << run.forwarded_tokens << " | " << run.excerpts.size() << " | "
              << (run.excerpts.empty() ? std::string("–") : std::to_string(run.longest)) << " | " << run.not_cheaper
              << " | " << run.changed_twice << " | " << run.client_short_reads << " / " << run.short_reads << " | "
              << run.client_cost.usd() << " | " << run.forwarded_cost.usd() << " |\n";
    }
    // Cache mode with the pass against the same without it. Against the
    // cache that forgets this is reported, not checked: the freeze is
    // learned from what the turn before read, so on the turn after a miss
    // it is 0 although the provider has just written the whole prefix, and
    // an excerpt made there writes it all again.
    EXPECT_LE(economics::_ceil_micro(runs[0].forwarded_cost.cost), economics::_ceil_micro(runs[1].forwarded_cost.cost))
        << agent_bodies::name(client) << ": the pass made the priced run dearer";
  }
  std::cout << summary.str() << '\n' << turns.str();
  if (const char* path = std::getenv("PELMORA_COLD_HISTORY_TABLE")) std::ofstream(path) << summary.str() << '\n' << turns.str();
}

}  // namespace
