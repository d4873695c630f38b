// The counters of degraded requests on the proxy's status route: a store
// failure that a request lives through raises exactly its own counter, and
// the reply is the one it would have been.

#include <map>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "brindlecoast/standalone/server/optimizing.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonObject;
using test_support::FakeReply;
using test_support::RecordedRequest;
namespace degraded = brindlecoast::service::degraded;

// A complete Anthropic reply that read 1000 of its 1212 input tokens from
// the provider's prompt cache.
FakeReply cached_reply() {
  return FakeReply::json(200, brindlecoast::core::loads(
                                  R"({"id":"m","type":"message","role":"assistant","model":"claude-x",)"
                                  R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                                  R"("usage":{"input_tokens":12,"cache_read_input_tokens":1000,)"
                                  R"("cache_creation_input_tokens":200,"output_tokens":4}})"));
}

TEST(DegradedRequests, EachFailureARequestLivesThroughRaisesItsCounter) {
  struct Case {
    std::string name;
    JsonObject policy;
    std::string headers;
    std::string body;
    std::string breaks;  // SQL that makes the store fail where the case says
    std::map<std::string, std::int64_t> counted;
  };
  const std::string messages = R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  const std::string anthropic = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n";
  const std::vector<Case> cases = {
      {"the row cannot be finished after the reply",
       {},
       anthropic,
       messages,
       "CREATE TRIGGER refuse_finish BEFORE UPDATE ON requests BEGIN SELECT RAISE(ABORT, 'refused'); END",
       {{"settlement_failures", 1}}},
      {"the prompt-cache usage cannot be recorded",
       {{"sessions_enabled", true}},
       anthropic,
       messages,
       "DROP TABLE pelmora_cache_stats",
       {{"cache_observation_failures", 1}}},
      {"cache mode cannot read what it learned",
       {{"sessions_enabled", true}},
       anthropic + "x-pelmora-mode-cache: 1\r\n",
       messages,
       "DROP TABLE pelmora_cache_stats",
       {{"cache_stats_read_failures", 1}, {"cache_observation_failures", 1}}},
      {"the shared response cache can be neither read nor written",
       {{"response_cache_enabled", true}, {"shared_cache_enabled", true}},
       anthropic + "x-pelmora-cache: allow\r\n",
       R"({"model":"claude-x","max_tokens":8,"temperature":0,"messages":[{"role":"user","content":"hi"}]})",
       "DROP TABLE pelmora_records",
       {{"shared_cache_read_failures", 1}, {"shared_cache_write_failures", 1}}},
      {"nothing fails", {{"sessions_enabled", true}}, anthropic, messages, "", {}},
  };
  for (const Case& c : cases) {
    Proxy proxy(
        [](config::Config& config) {
          config.optimize = true;
          config.durable_state_enabled = true;
          config.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
        },
        [&](server::Application& app) { app.context().store().update_policy("local", policy(c.policy)); });
    if (!c.breaks.empty()) proxy.rows(c.breaks);
    proxy.fake.script(cached_reply());
    const Reply reply = proxy.call("POST", "/v1/messages", c.headers, c.body);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(brindlecoast::core::loads(reply.body).at("usage").at("cache_read_input_tokens").as_int(), 1000)
        << c.name;
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); })) << c.name;
    const Json stats = proxy.stats();
    for (const degraded::Description& counter : degraded::kAll) {
      const auto expected = c.counted.find(std::string(counter.name));
      EXPECT_EQ(stats.at(std::string(counter.name)).as_int(), expected == c.counted.end() ? 0 : expected->second)
          << c.name << ": " << counter.name;
    }
  }
}

// The optimizing proxy with durable state; its metrics route open to
// kAdminKey.
const std::string kAdminKey(32, 'a');
void optimizing_with_durable_state(config::Config& config) {
  config.optimize = true;
  config.durable_state_enabled = true;
  config.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
  config.admin_token = kAdminKey;
}

// Every degraded counter as /stats and /metrics show it: they must agree.
std::map<std::string, std::int64_t> counters_shown(Proxy& proxy) {
  const Json status = brindlecoast::core::loads(proxy.call("GET", "/stats").body).at("stats");
  const Json metrics = proxy.stats();
  std::map<std::string, std::int64_t> shown;
  for (const degraded::Description& counter : degraded::kAll) {
    const std::string name(counter.name);
    EXPECT_EQ(status.at(name), metrics.at(name)) << name;
    shown[name] = status.at(name).as_int();
  }
  return shown;
}

// The expected counters: the named ones as given, every other one 0.
std::map<std::string, std::int64_t> only(const std::map<std::string, std::int64_t>& named) {
  std::map<std::string, std::int64_t> all;
  for (const degraded::Description& counter : degraded::kAll) all[std::string(counter.name)] = 0;
  for (const auto& [name, value] : named) all[name] = value;
  return all;
}

// A reply of the model that calls the proxy's own expansion tool for
// `handle`, and the reply that ends the turn.
Json expansion_call(const std::string& handle) {
  return brindlecoast::core::loads(
      R"({"id":"m1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"tool_use",)"
      R"("id":"call_1","name":")" + std::string(brindlecoast::service::tool_loop::EXPAND_TOOL_NAME) +
      R"(","input":{"handles":[")" + handle + R"("]}}],"stop_reason":"tool_use",)"
      R"("usage":{"input_tokens":40,"cache_read_input_tokens":300,"output_tokens":3}})");
}

Json end_of_turn() {
  return brindlecoast::core::loads(
      R"({"id":"m2","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"done"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":60,"output_tokens":2}})");
}

// The server-side expansion loop of the provider route, with the durable
// state failing after the request went upstream: each failure the loop
// lives through raises its own counter, and the client's reply is the one a
// loop without the failure gives.
TEST(DegradedRequests, TheExpansionLoopLivesThroughDurableStateFailures) {
  struct Case {
    std::string name;
    std::string breaks;  // SQL run when the first round reaches the provider
    std::map<std::string, std::int64_t> counted;
    bool original_sent;  // the second round carries the original
  };
  const std::vector<Case> cases = {
      {"nothing fails", "", {}, true},
      {"the original cannot be read back", "DROP TABLE pelmora_elisions", {{"elision_read_failures", 1}}, false},
      {"the fetched original cannot be marked recovered",
       "DROP TABLE pelmora_recovered_state",
       {{"recovery_mark_failures", 1}},
       true},
      {"the round's prompt-cache usage cannot be recorded",
       "DROP TABLE pelmora_cache_stats",
       {{"cache_observation_failures", 1}},
       true},
  };
  const std::string original = "def kept():\n    return 42\n";
  const std::string handle = brindlecoast::core::sha256_hex(original).substr(0, 24);
  const std::string headers =
      "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
      "x-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\n";
  // The request holds the handle, so it is offered the expansion tool.
  const std::string body =
      R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"read it: pelmora:body h=)" +
      handle + R"("}],)"
               R"("tools":[{"name":"read","description":"reads a file","input_schema":{"type":"object"}}]})";
  std::optional<Reply> unbroken;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(
        optimizing_with_durable_state,
        [&](server::Application& app) {
          app.context().store().update_policy(
              "local", policy({{"code_elision_enabled", true}, {"sessions_enabled", true}}));
          brindlecoast::service::durable::of(app.context().store()).store_elisions("local", {{handle, original}});
        });
    proxy.admin_key = kAdminKey;
    // The provider breaks the store when the first round reaches it, after
    // planning read what it reads and before the loop needs the store.
    Proxy* self = &proxy;
    auto rounds = std::make_shared<int>(0);
    proxy.fake.respond([self, rounds, breaks = c.breaks, handle](const RecordedRequest&) -> std::optional<FakeReply> {
      if ((*rounds)++ == 0) {
        if (!breaks.empty()) self->rows(breaks);
        return FakeReply::json(200, expansion_call(handle));
      }
      return FakeReply::json(200, end_of_turn());
    });
    const Reply reply = proxy.call("POST", "/v1/messages", headers, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.get("x-pelmora-expand-rounds"), "2");
    EXPECT_EQ(reply.body, brindlecoast::core::dumps(end_of_turn()));
    if (!unbroken) {
      unbroken = reply;
    } else {
      EXPECT_EQ(reply.body, unbroken->body);
      EXPECT_EQ(reply.headers.get("content-type"), unbroken->headers.get("content-type"));
    }
    const auto requests = proxy.fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json second = brindlecoast::core::loads(requests[1].body);
    const Json& result = second.at("messages").as_array().back().at("content").as_array().front();
    EXPECT_EQ(result.at("tool_use_id").as_string(), "call_1");
    EXPECT_EQ(result.at("content").as_string() == "# pelmora:body h=" + handle + "\n" + original, c.original_sent)
        << result.at("content").as_string();
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
    EXPECT_EQ(counters_shown(proxy), only(c.counted));
    const auto rows = proxy.rows("SELECT state, status FROM requests");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"].as_int(), 200);
  }
}

// A passthrough tenant whose conversation has outgrown the client's window
// is carried into compaction. When its policy enables none of the durable
// passes, the store refuses the originals compaction would drop: the request
// goes on uncompacted, counted, with the reply it gets either way.
TEST(DegradedRequests, ACarriedConversationWhoseOriginalsAreRefusedGoesOnUncompacted) {
  struct Case {
    std::string name;
    JsonObject policy;
    std::map<std::string, std::int64_t> counted;
    bool compacted;
  };
  const std::vector<Case> cases = {
      {"the store keeps the originals", {{"mode", "passthrough"}, {"code_elision_enabled", true}}, {}, true},
      {"the store refuses them", {{"mode", "passthrough"}}, {{"elision_store_failures", 1}}, false},
  };
  const std::string older(3000, 'o');
  const std::string body = R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":")" + older +
                           R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"and now?"}]})";
  // The client's window just above the reserve: the body is past it.
  const std::string headers =
      "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
      "x-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\nx-pelmora-compaction: window=33100\r\n";
  std::optional<Reply> unbroken;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compaction as far as the store sees it: the older turn's text kept
    // under a handle, and the turn replaced.
    server::OptimizingServices services;
    services.compact = [older](const Json& in, std::string_view, const server::optimizing::CompactionLimits&,
                               const server::OptimizingServices::Keep& keep) {
      keep({{brindlecoast::core::sha256_hex(older).substr(0, 24), older}});
      Json out = in;
      out.as_object()["messages"].as_array().front() = Json::object({{"role", "user"}, {"content", "[compacted]"}});
      JsonObject record{{"encoding", "compaction_v1"}, {"before_tokens", 1000}, {"after_tokens", 10},
                        {"fidelity", "summary_recoverable"}};
      return std::pair<Json, brindlecoast::core::JsonArray>(std::move(out),
                                                            brindlecoast::core::JsonArray{Json(std::move(record))});
    };
    Proxy proxy(
        optimizing_with_durable_state,
        [&](server::Application& app) {
          app.context().store().update_policy("local", policy(c.policy));
          app.set_optimizing_branch(server::optimizing_branch(services));
        });
    proxy.admin_key = kAdminKey;
    const Reply reply = proxy.call("POST", "/v1/messages", headers, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (!unbroken) {
      unbroken = reply;
    } else {
      EXPECT_EQ(reply.body, unbroken->body);
    }
    const auto requests = proxy.fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json sent = brindlecoast::core::loads(requests[0].body);
    EXPECT_EQ(sent.at("messages").at(0).at("content").as_string(), c.compacted ? "[compacted]" : older);
    EXPECT_EQ(sent.at("messages").as_array().size(), 3u);
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
    EXPECT_EQ(counters_shown(proxy), only(c.counted));
  }
}

}  // namespace
