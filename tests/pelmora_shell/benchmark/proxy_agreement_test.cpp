// The savings replay predicts what the proxy does: one long Claude Code
// session, sent request by request through the optimizing proxy in front of
// a fake provider (the launcher's own headers, the supervisor's policy for
// a run session, the proxy's clock set to each request's time) and replayed
// from its recorded form. Both compact at the same requests, and the saving
// priced from the bodies the provider received is the replay's within a
// point.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "pelmora_shell/benchmark/cost.hpp"
#include "pelmora_shell/benchmark/profiles.hpp"
#include "pelmora_shell/benchmark/replay.hpp"
#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/pricing.hpp"
#include "proxy_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using core::Json;
using core::JsonArray;

const char* const kLines[] = {
    "    def settle(self, invoice, amount):\n",
    "        ledger = self._ledgers[invoice.account_id]\n",
    "2026-03-07T10:00:01Z INFO billing worker=7 settled invoice=\"in_1742\" in 12 ms\n",
    "  const totals = await fetch(`${base}/api/invoices?page=${page}`);\n",
    "\t\tif err != nil { return fmt.Errorf(\"read %s: %w\", path, err) }\n",
    "FAILED tests/test_billing.py::test_refund_rounding - AssertionError: 10.005 != 10.01\n",
    "    return Decimal(amount).quantize(Decimal(\"0.01\"), rounding=ROUND_HALF_EVEN)\n",
};

std::string output(std::mt19937& random, std::size_t bytes, int turn) {
  std::string text = "# turn " + std::to_string(turn) + "\n";
  while (text.size() < bytes) {
    text += kLines[random() % std::size(kLines)];
    if (random() % 9 == 0) text += "line " + std::to_string(random() % 100000) + " of src/billing/module_" + std::to_string(turn) + ".py\n";
  }
  return text;
}

bench::Message shared(Json value) { return std::make_shared<const Json>(std::move(value)); }

// A run session as Claude Code sends it: a system prompt and tool schemas
// the transcript does not keep, and a history that grows by a tool call and
// its output per request, with a new prompt from the human every twelfth
// request after a pause now and then long enough to count as a break.
struct Session {
  Json system;
  Json tools;
  std::vector<bench::Recorded> requests;
  std::int64_t overhead = 0;  // provider tokens of the system prompt and tools
};

Session claude_session(int count) {
  std::mt19937 random(83);
  Session s;
  JsonArray system;
  for (int i = 0; i < 3; ++i) {
    system.push_back(Json::object({{"type", "text"}, {"text", output(random, 9000, -1 - i)}}));
  }
  s.system = Json(std::move(system));
  JsonArray tools;
  for (const char* name : {"Bash", "Read", "Edit", "Write", "Grep", "Glob", "TodoWrite", "WebFetch"}) {
    tools.push_back(Json::object(
        {{"name", name},
         {"description", output(random, 1500, 0)},
         {"input_schema", Json::object({{"type", "object"},
                                        {"properties", Json::object({{"command", Json::object({{"type", "string"}})},
                                                                     {"file_path", Json::object({{"type", "string"}})}})}})}}));
  }
  s.tools = Json(std::move(tools));
  s.overhead = static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(core::dumps(s.system)) +
                                         brindlecoast::standalone::codec::tokens(core::dumps(s.tools)));

  bench::Messages history = {shared(Json::object({{"role", "user"}, {"content", "Fix the rounding of refunds in billing."}}))};
  bench::Sizer sizer;
  double t = 1'767'000'000.0;
  // Pauses before the human's prompts: short, a break, long, cold.
  const double pauses[] = {40, 420, 95, 1500, 30, 700};
  for (int i = 0; i < count; ++i) {
    const bool prompt = i > 0 && i % 12 == 0;
    if (prompt) {
      history.push_back(shared(Json::object(
          {{"role", "user"}, {"content", "Now check part " + std::to_string(i / 12) + " of the refund path."}})));
      t += pauses[(i / 12) % std::size(pauses)];
    } else {
      t += 8 + static_cast<double>(random() % 30);
    }
    bench::Recorded r;
    r.agent = "claude";
    r.field = "messages";
    r.items = history;
    r.model = "claude-sonnet-4-6";
    r.t = t;
    r.total = s.overhead + sizer.sum(history);
    r.read = i == 0 ? 0 : r.total * 9 / 10;
    r.write = bench::WRITE_5M;
    s.requests.push_back(std::move(r));
    const std::string id = "toolu_" + std::to_string(i);
    history.push_back(shared(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "text"}, {"text", "Looking at step " + std::to_string(i) + "."}}),
                                  Json::object({{"type", "tool_use"},
                                                {"id", id},
                                                {"name", i % 3 ? "Read" : "Bash"},
                                                {"input", Json::object({{"file_path", "src/billing/module_" + std::to_string(i) + ".py"}})}})})}})));
    history.push_back(shared(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"},
                                                {"tool_use_id", id},
                                                {"content", output(random, 4000 + random() % 6000, i)}})})}})));
  }
  return s;
}

// The launcher's headers for a Claude Code run session on a machine with no
// switches, as header lines.
std::string launcher_headers() {
  test_support::ScratchDir home("pelmora-agreement-home-");
  std::string lines = pelmora_shell::launch::pelmora_headers("claude", home.path(), {});
  std::string out;
  std::size_t start = 0;
  while (start <= lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    if (end > start) out += lines.substr(start, end - start) + "\r\n";
    start = end + 1;
  }
  return out;
}

// The requests whose list starts a new compacted head: it carries the
// compaction marker and is not the list sent before with messages appended.
std::vector<std::size_t> heads_built(const std::vector<bench::Messages>& sent) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const bool marked = std::any_of(sent[i].begin(), sent[i].end(), [](const bench::Message& m) {
      return core::dumps(*m).find(brindlecoast::service::compaction::MARK) != std::string::npos;
    });
    const bool rebuilt = i == 0 || bench::first_change(sent[i - 1], sent[i]) < sent[i - 1].size();
    if (marked && rebuilt) out.push_back(i);
  }
  return out;
}

// The weighted input of the lists sent, priced as the replay prices an arm.
double weighted(const std::vector<bench::Messages>& sent, const Session& s) {
  bench::Sizer sizer;
  double total = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bench::RequestTerms terms;
    terms.overhead = s.overhead;
    terms.cold = bench::is_cold(s.requests[i]);
    terms.write = s.requests[i].write;
    std::vector<std::int64_t> sizes;
    for (const bench::Message& m : sent[i]) sizes.push_back(sizer.size(m));
    const bench::Cost cost = bench::cache_cost(sent[i], sizes, i ? &sent[i - 1] : nullptr, terms);
    total += static_cast<double>(cost.read) * bench::READ + static_cast<double>(cost.written) * terms.write;
  }
  return total;
}

double number(const bench::Counters& c, const std::string& name) {
  return std::visit([](auto v) { return static_cast<double>(v); }, c.get(name));
}

TEST(ReplayAgreesWithTheProxy, AClaudeCodeRunSessionCompactsAtTheSameRequestsAndSavesAlike) {
  const Session s = claude_session(170);
  auto clock = std::make_shared<core::ManualClock>(s.requests.front().t.value());
  proxy_test::Proxy proxy(
      [](brindlecoast::service::config::Config& c) {
        c.optimize = true;
        c.durable_state_enabled = true;
        c.mcp_enabled = true;
        c.encryption_key = core::base64url_encode(std::string(32, 'k'), true);
        c.optimizer_budget_ms = 5000;
      },
      {}, clock);
  // What the supervisor's local policy turns on for a run session.
  proxy.app->services().store->update_policy(
      "local", core::strict_loads(R"({"compaction_enabled":true,"sessions_enabled":true,"code_elision_enabled":true,)"
                                  R"("cache_mode_default":true,"requests_per_minute":100000,)"
                                  R"("tokens_per_minute":2000000000,"max_inflight":32})"));
  const std::string headers =
      "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n" + launcher_headers();
  ASSERT_NE(headers.find("x-pelmora-compaction: "), std::string::npos) << headers;

  std::vector<bench::Messages> client;
  std::vector<bench::Messages> forwarded;
  for (const bench::Recorded& r : s.requests) {
    clock->set_wall(*r.t);
    JsonArray messages;
    for (const bench::Message& m : r.items) messages.push_back(*m);
    const Json body = Json::object({{"model", *r.model},
                                    {"max_tokens", 32000},
                                    {"system", s.system},
                                    {"tools", s.tools},
                                    {"messages", Json(std::move(messages))}});
    const proxy_test::Reply reply = proxy.call("POST", "/v1/messages", headers, core::dumps(body));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json sent = core::loads(proxy.fake.requests().back().body);
    bench::Messages list;
    for (const Json& m : sent.at("messages").as_array()) list.push_back(shared(m));
    forwarded.push_back(std::move(list));
    client.push_back(r.items);
  }
  const std::vector<std::size_t> proxy_heads = heads_built(forwarded);
  ASSERT_GE(proxy_heads.size(), 2u) << "the session is long enough for the proxy to compact more than once";
  const double proxy_saving = 1 - weighted(forwarded, s) / weighted(client, s);

  bench::Replay replay(brindlecoast::service::tuning::resolve(), brindlecoast::service::patterns::resolve(), true, 250,
                       false, false, bench::shipped_profiles());
  const auto [counters, encodings] = replay.session(s.requests);
  EXPECT_EQ(replay.stats().compacted_at, proxy_heads);
  EXPECT_EQ(number(counters, "full_compactions"), static_cast<double>(proxy_heads.size()));
  const double replay_saving = 1 - number(counters, "full_weighted") / number(counters, "without_weighted");
  EXPECT_NEAR(replay_saving, proxy_saving, 0.01) << "proxy " << proxy_saving << ", replay " << replay_saving;
  EXPECT_GT(proxy_saving, 0.05);
}

}  // namespace
