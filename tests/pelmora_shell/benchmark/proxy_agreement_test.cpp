// The savings replay predicts what the proxy does: one long session of each
// client the benchmark reads (Claude Code, Codex), sent request by request
// through the optimizing proxy in front of a fake provider (the launcher's
// own headers or path settings, the supervisor's policy for a run session,
// the proxy's clock set to each request's time) and replayed from its
// recorded form. Both compact at the same requests, and the saving priced
// from the bodies the provider received is the replay's within a point.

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

// A run session as its client sends it: a system prompt and tool schemas
// the transcript does not keep, and a history that grows by a tool call and
// its output per request, with a new prompt from the human every twelfth
// request after a pause now and then long enough to count as a break.
struct Session {
  Json body;  // the request body without its conversation
  std::vector<bench::Recorded> requests;
  std::int64_t overhead = 0;  // provider tokens of what lies outside the conversation
};

// The conversation items of each shape: the human's prompt, the agent's
// tool call and the tool's output.
struct Shape {
  const char* name;
  const char* agent;  // the replay's: "claude" or "codex"
  const char* field;  // the body member of the conversation
  const char* model;
  double write;  // the cache write weight the transcript records
  Json (*prompt)(const std::string& text);
  Json (*call)(int turn);
  Json (*result)(int turn, std::string output);
};

Json claude_prompt(const std::string& text) { return Json::object({{"role", "user"}, {"content", text}}); }
Json claude_call(int i) {
  const std::string id = "toolu_" + std::to_string(i);
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "text"}, {"text", "Looking at step " + std::to_string(i) + "."}}),
                                Json::object({{"type", "tool_use"},
                                              {"id", id},
                                              {"name", i % 3 ? "Read" : "Bash"},
                                              {"input", Json::object({{"file_path", "src/billing/module_" + std::to_string(i) + ".py"}})}})})}});
}
Json claude_result(int i, std::string output) {
  return Json::object({{"role", "user"},
                       {"content", Json::array({Json::object({{"type", "tool_result"},
                                                              {"tool_use_id", "toolu_" + std::to_string(i)},
                                                              {"content", std::move(output)}})})}});
}

Json codex_prompt(const std::string& text) {
  return Json::object({{"type", "message"},
                       {"role", "user"},
                       {"content", Json::array({Json::object({{"type", "input_text"}, {"text", text}})})}});
}
Json codex_call(int i) {
  const Json arguments = Json::object(
      {{"command", Json::array({"bash", "-lc", "sed -n 1,400p src/billing/module_" + std::to_string(i) + ".py"})}});
  return Json::object({{"type", "function_call"},
                       {"name", "shell"},
                       {"arguments", core::dumps(arguments)},
                       {"call_id", "call_" + std::to_string(i)}});
}
Json codex_result(int i, std::string output) {
  return Json::object(
      {{"type", "function_call_output"}, {"call_id", "call_" + std::to_string(i)}, {"output", std::move(output)}});
}

const Shape kClaude{"Claude Code", "claude", "messages", "claude-sonnet-4-6", bench::WRITE_5M,
                    claude_prompt,  claude_call, claude_result};
const Shape kCodex{"Codex", "codex", "input", "gpt-5-codex", 1.0, codex_prompt, codex_call, codex_result};

Session session_of(const Shape& shape, int count) {
  std::mt19937 random(83);
  Session s;
  const bool claude = shape.agent == std::string_view("claude");
  JsonArray system;
  for (int i = 0; i < 3; ++i) {
    system.push_back(Json::object({{"type", "text"}, {"text", output(random, 9000, -1 - i)}}));
  }
  JsonArray tools;
  for (const char* name : {"Bash", "Read", "Edit", "Write", "Grep", "Glob", "TodoWrite", "WebFetch"}) {
    const Json schema = Json::object(
        {{"type", "object"},
         {"properties", Json::object({{"command", Json::object({{"type", "string"}})},
                                      {"file_path", Json::object({{"type", "string"}})}})}});
    if (claude) {
      tools.push_back(Json::object({{"name", name}, {"description", output(random, 1500, 0)}, {"input_schema", schema}}));
    } else {
      tools.push_back(Json::object(
          {{"type", "function"}, {"name", name}, {"description", output(random, 1500, 0)}, {"parameters", schema}}));
    }
  }
  std::int64_t outside = 0;
  if (claude) {
    outside = static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(core::dumps(Json(system))));
    s.body = Json::object({{"model", shape.model}, {"max_tokens", 32000}, {"system", Json(std::move(system))}});
  } else {
    std::string instructions;
    for (const Json& part : system) instructions += part.at("text").as_string();
    outside = static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(core::dumps(Json(instructions))));
    s.body = Json::object({{"model", shape.model}, {"instructions", instructions}, {"store", false}});
  }
  outside += static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(core::dumps(Json(tools))));
  s.body["tools"] = Json(std::move(tools));
  s.overhead = outside;

  bench::Messages history = {shared(shape.prompt("Fix the rounding of refunds in billing."))};
  bench::Sizer sizer;
  double t = 1'767'000'000.0;
  // Pauses before the human's prompts: short, a break, long, cold.
  const double pauses[] = {40, 420, 95, 1500, 30, 700};
  for (int i = 0; i < count; ++i) {
    const bool prompt = i > 0 && i % 12 == 0;
    if (prompt) {
      history.push_back(shared(shape.prompt("Now check part " + std::to_string(i / 12) + " of the refund path.")));
      t += pauses[(i / 12) % std::size(pauses)];
    } else {
      t += 8 + static_cast<double>(random() % 30);
    }
    bench::Recorded r;
    r.agent = shape.agent;
    r.field = shape.field;
    r.items = history;
    r.model = shape.model;
    r.t = t;
    r.total = s.overhead + sizer.sum(history);
    r.read = i == 0 ? 0 : r.total * 9 / 10;
    r.write = shape.write;
    s.requests.push_back(std::move(r));
    history.push_back(shared(shape.call(i)));
    history.push_back(shared(shape.result(i, output(random, 4000 + random() % 6000, i))));
  }
  return s;
}

// How a run session's client reaches the proxy: the route with the path
// settings the launcher gives it, and the headers it sends, on a machine
// with no switches.
struct Route {
  std::string target;
  std::string headers;
};

std::string header_lines(const std::string& lines) {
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

Route route_of(const Shape& shape) {
  test_support::ScratchDir home("pelmora-agreement-home-");
  if (shape.agent == std::string_view("claude")) {
    return {"/v1/messages", "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n" +
                                header_lines(pelmora_shell::launch::pelmora_headers("claude", home.path(), {}))};
  }
  const std::string settings = pelmora_shell::launch::codex_settings(home.path(), {});
  return {"/d/" + settings + "/v1/responses",
          "authorization: Bearer sk-test\r\ncontent-type: application/json\r\n"
          "session_id: 5b0c3f0e-83aa-4d6f-9a1e-0c8f3e7a2b10\r\n"};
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

class ReplayAgreesWithTheProxy : public ::testing::TestWithParam<const Shape*> {};

TEST_P(ReplayAgreesWithTheProxy, ARunSessionCompactsAtTheSameRequestsAndSavesAlike) {
  const Shape& shape = *GetParam();
  const Session s = session_of(shape, 170);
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
  proxy.app->context().store().update_policy(
      "local", core::strict_loads(R"({"compaction_enabled":true,"sessions_enabled":true,"code_elision_enabled":true,)"
                                  R"("cache_mode_default":true,"requests_per_minute":100000,)"
                                  R"("tokens_per_minute":2000000000,"max_inflight":32})"));
  const Route route = route_of(shape);
  ASSERT_NE((route.target + route.headers).find("soft="), std::string::npos) << route.target << route.headers;

  std::vector<bench::Messages> client;
  std::vector<bench::Messages> forwarded;
  for (const bench::Recorded& r : s.requests) {
    clock->set_wall(*r.t);
    JsonArray items;
    for (const bench::Message& m : r.items) items.push_back(*m);
    Json body = s.body;
    body[shape.field] = Json(std::move(items));
    const proxy_test::Reply reply = proxy.call("POST", route.target, route.headers, core::dumps(body));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json sent = core::loads(proxy.fake.requests().back().body);
    bench::Messages list;
    for (const Json& m : sent.at(shape.field).as_array()) list.push_back(shared(m));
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
  RecordProperty("proxy_saving", std::to_string(proxy_saving));
  RecordProperty("replay_saving", std::to_string(replay_saving));
  RecordProperty("compactions", std::to_string(proxy_heads.size()));
  EXPECT_NEAR(replay_saving, proxy_saving, 0.01) << shape.name << ": proxy " << proxy_saving << ", replay " << replay_saving;
  EXPECT_GT(proxy_saving, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Clients, ReplayAgreesWithTheProxy, ::testing::Values(&kClaude, &kCodex),
                         [](const ::testing::TestParamInfo<const Shape*>& info) {
                           return std::string(info.param->agent);
                         });

}  // namespace
