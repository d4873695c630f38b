// The counters of degraded requests on the proxy's status route: a store
// failure that a request lives through raises exactly its own counter, and
// the reply is the one it would have been.

#include <map>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonObject;
using test_support::FakeReply;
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
        [&](server::Application& app) { app.services().store->update_policy("local", policy(c.policy)); });
    if (!c.breaks.empty()) proxy.rows(c.breaks);
    proxy.fake.script(cached_reply());
    const Reply reply = proxy.call("POST", "/v1/messages", c.headers, c.body);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(brindlecoast::core::loads(reply.body).at("usage").at("cache_read_input_tokens").as_int(), 1000)
        << c.name;
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }, 5000ms)) << c.name;
    const Json stats = proxy.stats();
    for (const degraded::Description& counter : degraded::kAll) {
      const auto expected = c.counted.find(std::string(counter.name));
      EXPECT_EQ(stats.at(std::string(counter.name)).as_int(), expected == c.counted.end() ? 0 : expected->second)
          << c.name << ": " << counter.name;
    }
  }
}

}  // namespace
