// Request planning's every-request stages, driven through Application::prepare
// without a server.

#include "brindlecoast/standalone/server/planning.hpp"

#include <gtest/gtest.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
namespace net = brindlecoast::net;
namespace config = brindlecoast::service::config;
namespace storage = brindlecoast::service::storage;
namespace compaction = brindlecoast::service::compaction;
using namespace brindlecoast::standalone::server;

config::Config base() {
  config::Config c;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  c.optimize = false;
  return c;
}

storage::TenantRecord tenant(JsonObject policy_overrides = {}, std::string id = "local") {
  JsonObject settings = policy_overrides;
  storage::TenantRecord record;
  record.id = std::move(id);
  record.policy = config::policy(Json(std::move(settings)));
  return record;
}

net::Headers headers(std::initializer_list<net::Headers::Item> items = {}) { return net::Headers(items); }

// What prepare gave, or the refusal it raised.
struct Outcome {
  std::optional<Plan> plan;
  std::string refusal;  // the Denied code
  int status = 0;
};

Outcome prepare(Application& app, Json body, std::string path, const net::Headers& h,
                const storage::TenantRecord& t, JsonObject* session = nullptr) {
  net::EventLoop loop(2);
  Outcome out;
  auto run = [&]() -> net::Task<void> {
    try {
      Plan planned = co_await app.prepare(std::move(body), path, h, t, session);
      // Planning's own text of the body, when it hands one over, is always
      // the planned body's: a stage that rewrote the body dropped it.
      if (planned.wire) EXPECT_EQ(*planned.wire, brindlecoast::core::dumps(planned.body)) << path;
      out.plan = std::move(planned);
    } catch (const storage::Denied& refused) {
      out.refusal = refused.code();
      out.status = refused.status();
    }
  };
  loop.run(run());
  return out;
}

Json chat(std::string model = "m") {
  return Json::object({{"model", std::move(model)}, {"messages", Json::array({Json::object({{"role", "user"}, {"content", "hi"}})})}});
}

// The optimizing branch, recorded instead of run: the mode it was entered
// with, or nothing when planning passed through.
struct Recorder {
  std::optional<std::string> mode;
  bool lapse_carry = false;
};

std::unique_ptr<Application> optimizing_app(Recorder& seen, config::Config c = base()) {
  c.optimize = true;
  auto app = create_app(c);
  app->set_optimizing_branch([&seen](RequestContext, std::shared_ptr<Planning> p) -> net::Task<void> {
    seen.mode = p->mode;
    seen.lapse_carry = p->lapse_carry;
    co_return;
  });
  return app;
}

TEST(Planning, TheModeIsAskedByTheHeaderAndCappedByThePolicy) {
  struct Case {
    std::string policy;
    std::optional<std::string> header;
    std::string mode;  // "passthrough" also when the branch is not entered; or a refusal code
  };
  const std::vector<Case> cases = {
      {"optimize", std::nullopt, "optimize"},   {"optimize", "passthrough", "passthrough"},
      {"optimize", "shadow", "shadow"},         {"optimize", "OPTIMIZE", "optimize"},
      {"shadow", std::nullopt, "shadow"},       {"shadow", "optimize", "shadow"},
      {"shadow", "passthrough", "passthrough"}, {"passthrough", "optimize", "passthrough"},
      {"passthrough", "Shadow", "passthrough"}, {"passthrough", "fast", "invalid_optimization_mode"},
      {"optimize", "", "invalid_optimization_mode"}, {"optimize", " optimize", "invalid_optimization_mode"},
  };
  for (const Case& c : cases) {
    Recorder seen;
    auto app = optimizing_app(seen);
    net::Headers h;
    if (c.header) h.add("X-Pelmora-Mode", *c.header);
    const Outcome out = prepare(*app, chat(), "/v1/chat/completions", h, tenant({{"mode", c.policy}}));
    if (!out.plan) {
      EXPECT_EQ(out.refusal, c.mode) << c.policy << " " << c.header.value_or("-");
      EXPECT_EQ(out.status, 400);
      continue;
    }
    EXPECT_EQ(seen.mode.value_or("passthrough"), c.mode) << c.policy << " " << c.header.value_or("-");
    EXPECT_TRUE(out.plan->changes.empty());
  }
  // Without the optimizing configuration nothing enters the branch.
  Recorder seen;
  auto app = create_app(base());
  EXPECT_TRUE(prepare(*app, chat(), "/v1/chat/completions", headers(), tenant()).plan.has_value());
  EXPECT_FALSE(seen.mode.has_value());
}

TEST(Planning, APassthroughTenantCarriesOnCompactingPastTheClientsWindow) {
  // {"a":"..."}: eight characters plus the text; _est is a fifth of twice that.
  auto body_of_estimate = [](std::size_t characters) {
    return Json::object({{"a", std::string(characters - 8, 'x')}});
  };
  ASSERT_EQ(compaction::_est(body_of_estimate(542750)), 217100);
  ASSERT_EQ(compaction::_est(body_of_estimate(542753)), 217101);
  struct Case {
    std::string name;
    std::string policy;
    std::optional<std::string> mode_header;
    std::string compaction_header;
    std::size_t characters;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"at the limit", "passthrough", std::nullopt, "on", 542750, false},
      {"past the limit", "passthrough", std::nullopt, "on", 542753, true},
      {"no compaction header", "passthrough", std::nullopt, "", 542753, false},
      {"a wider window", "passthrough", std::nullopt, "window=300000", 542753, false},
      {"asked, not imposed", "optimize", "passthrough", "on", 542753, false},
  };
  for (const Case& c : cases) {
    Recorder seen;
    auto app = optimizing_app(seen);
    net::Headers h;
    if (c.mode_header) h.add("x-pelmora-mode", *c.mode_header);
    if (!c.compaction_header.empty()) h.add("x-pelmora-compaction", c.compaction_header);
    const Outcome out = prepare(*app, body_of_estimate(c.characters), "/v1/messages", h, tenant({{"mode", c.policy}}));
    ASSERT_TRUE(out.plan) << c.name;
    EXPECT_EQ(seen.mode.has_value(), c.carries) << c.name;
    if (c.carries) {
      EXPECT_EQ(*seen.mode, "optimize") << c.name;
      EXPECT_TRUE(seen.lapse_carry) << c.name;
    }
  }
  // A conversation with a compacted head carries on whatever its size.
  Recorder seen;
  auto app = optimizing_app(seen);
  const net::Headers h = headers({{"x-pelmora-compaction", "on"}});
  const Outcome first = prepare(*app, chat(), "/v1/messages", h, tenant({{"mode", "passthrough"}}));
  ASSERT_TRUE(first.plan);
  EXPECT_FALSE(seen.mode.has_value());
  app->context().engine().compactor._put(first.plan->scope, compaction::Entry{.covered = 4, .seen = 4e9});  // far ahead: live
  prepare(*app, chat(), "/v1/messages", h, tenant({{"mode", "passthrough"}}));
  EXPECT_EQ(seen.mode, "optimize");
}

TEST(Planning, ProviderMountsAreCheckedBeforeRouting) {
  config::Config c = base();
  c.provider_mounts = Json::object(
      {{"fixed", Json::object({{"base_url", "https://up.example"},
                               {"provider", "anthropic"},
                               {"paths", Json::object({{"/v1/messages", "/v1/messages"}})},
                               {"tenants", Json::array({"a"})},
                               {"model", "M1"}})},
       {"open", Json::object({{"base_url", "https://up.example"},
                              {"provider", "openai"},
                              {"paths", Json::object({{"/v1/messages", "/v1/messages"}})}})}});
  auto app = create_app(c);
  const JsonObject rules{
      {"route_rules", Json::array({Json::object({{"from_model", "M1"}, {"to_model", "M2"}})})}};
  struct Case {
    std::string mount;
    std::string tenant;
    std::optional<std::string> model;
    std::string expected;  // the planned model, or the refusal
    std::string provider;
  };
  const std::vector<Case> cases = {
      {"fixed", "b", "M1", "provider_mount_not_allowed", ""},
      {"fixed", "a", "M0", "provider_mount_model_mismatch", ""},
      {"fixed", "a", std::nullopt, "provider_mount_model_mismatch", ""},
      {"fixed", "a", "M1", "M2", "anthropic"},
      {"open", "b", "M1", "M2", "openai"},
  };
  for (const Case& cs : cases) {
    Json body = chat();
    if (cs.model) {
      body["model"] = *cs.model;
    } else {
      body.as_object().erase("model");
    }
    const Outcome out = prepare(*app, body, "/v1/messages", headers({{"x-pelmora-internal-mount", cs.mount}}),
                                tenant(rules, cs.tenant));
    if (out.plan) {
      EXPECT_EQ(out.plan->model, cs.expected) << cs.mount << cs.tenant;
      EXPECT_EQ(brindlecoast::service::dialect::name(out.plan->provider), cs.provider) << cs.mount << cs.tenant;
      EXPECT_EQ(out.plan->body.at("model"), Json(cs.expected));
    } else {
      EXPECT_EQ(out.refusal, cs.expected) << cs.mount << cs.tenant;
    }
  }
}

TEST(Planning, RoutingDefaultsAndTheModelCheck) {
  auto app = create_app(base());
  const JsonObject rules{{"route_rules", Json::array({Json::object({{"from_model", "m"}, {"to_model", "n"}})})}};
  struct Case {
    std::string path;
    net::Headers headers;
    JsonObject policy;
    Json model;
    std::string expected;  // planned model or refusal
  };
  const std::string codex = "/backend-api/codex/responses";
  const std::vector<Case> cases = {
      {codex, {}, rules, Json("m"), "codex_model_routing_requires_explicit_client_selection"},
      {codex, {{"x-pelmora-model-policy", "pinned"}}, rules, Json("m"), "m"},
      {codex, {{"x-pelmora-model-policy", "Pinned"}}, rules, Json("m"), "codex_model_routing_requires_explicit_client_selection"},
      {codex, {}, {}, Json("m"), "m"},
      {"/v1/chat/completions", {}, rules, Json("m"), "n"},
      {"/v1/chat/completions", {}, {}, Json(std::string(200, 'x')), std::string(200, 'x')},
      {"/v1/chat/completions", {}, {}, Json(std::string(201, 'x')), "invalid_model"},
      {"/v1/chat/completions", {}, {}, Json(5), "invalid_model"},
      {"/v1beta/models/gemini-x:generateContent", {}, {}, Json("other"), "gemini-x"},
  };
  for (const Case& c : cases) {
    Json body = chat();
    body["model"] = c.model;
    const Outcome out = prepare(*app, body, c.path, c.headers, tenant(c.policy));
    if (out.plan) {
      EXPECT_EQ(out.plan->model, c.expected) << c.path;
    } else {
      EXPECT_EQ(out.refusal, c.expected) << c.path;
    }
  }
  // Generation defaults: "allow" applies every profile in order.
  const JsonObject profiles{
      {"generation_profiles",
       Json::array({Json::object({{"model", "m"}, {"reasoning_effort", "low"}, {"quality_report_sha256", std::string(64, 'a')}}),
                    Json::object({{"model", "m"}, {"verbosity", "high"}, {"quality_report_sha256", std::string(64, 'b')}})})}};
  for (const std::string value : {"allow", "yes"}) {
    const Outcome out = prepare(*app, chat(), "/v1/responses", headers({{"x-pelmora-generation-defaults", value}}),
                                tenant(profiles));
    ASSERT_TRUE(out.plan);
    EXPECT_EQ(out.plan->body.find("reasoning") != nullptr, value == "allow");
    EXPECT_EQ(out.plan->body.find("text") != nullptr, value == "allow");
  }
}

// The input estimate's text of the body is what the route sends, unless a
// stage rewrote the body after it.
TEST(Planning, TheEstimatesTextIsHandedOverOnlyForABodyNoStageRewrote) {
  auto app = create_app(base());
  const JsonObject rules{{"route_rules", Json::array({Json::object({{"from_model", "m"}, {"to_model", "n"}})})}};
  const JsonObject profiles{{"generation_profiles",
                             Json::array({Json::object({{"model", "m"},
                                                        {"reasoning_effort", "low"},
                                                        {"quality_report_sha256", std::string(64, 'a')}})})}};
  struct Case {
    const char* label;
    std::string path;
    net::Headers headers;
    JsonObject policy;
    bool handed;
  };
  const std::vector<Case> cases = {
      {"untouched", "/v1/chat/completions", {}, {}, true},
      {"routed", "/v1/chat/completions", {}, rules, false},
      {"routing pinned", "/v1/chat/completions", {{"x-pelmora-model-policy", "pinned"}}, rules, true},
      {"defaults applied", "/v1/responses", {{"x-pelmora-generation-defaults", "allow"}}, profiles, false},
      {"defaults not asked for", "/v1/responses", {}, profiles, true},
  };
  for (const Case& c : cases) {
    const Outcome out = prepare(*app, chat(), c.path, c.headers, tenant(c.policy));
    ASSERT_TRUE(out.plan) << c.label;
    EXPECT_EQ(out.plan->wire.has_value(), c.handed) << c.label;
  }
  // The optimizing branch may rewrite anything: its body is written afresh.
  Recorder seen;
  auto optimizing = optimizing_app(seen);
  const Outcome out = prepare(*optimizing, chat(), "/v1/chat/completions", {}, tenant());
  ASSERT_TRUE(out.plan);
  EXPECT_EQ(seen.mode, "optimize");
  EXPECT_FALSE(out.plan->wire);
}

TEST(Planning, HostedOutputLimitsAreCheckedAndWrittenIn) {
  test_support::ScratchDir folder;
  config::Config c = base();
  c.hosted = true;
  c.auto_migrate = true;
  c.durable_state_enabled = true;
  c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
  c.admin_token = std::string(32, 'a');
  c.public_url = "https://proxy.example";
  c.database_url = "sqlite:///" + (folder / "h.db").string();
  auto app = create_app(c);
  app->context().store().create_tenant("local");
  const JsonObject cap{{"max_output_tokens", 8192}};
  struct Case {
    std::string path;
    Json extra;  // members laid over the body
    std::string expected;  // "ok" or the refusal
    std::string field;     // the member then written, with `value`
    Json value;
  };
  const Json nothing = Json::object();
  const std::vector<Case> cases = {
      {"/v1/messages", nothing, "ok", "max_tokens", Json(8192)},
      {"/v1/messages", Json::object({{"max_tokens", 0}}), "output_limit_exceeded", "", Json()},
      {"/v1/messages", Json::object({{"max_tokens", 8193}}), "output_limit_exceeded", "", Json()},
      {"/v1/messages", Json::object({{"max_tokens", true}}), "output_limit_exceeded", "", Json()},
      {"/v1/messages", Json::object({{"max_tokens", brindlecoast::core::strict_loads("1024.5")}}), "output_limit_exceeded", "", Json()},
      {"/v1/chat/completions", Json::object({{"max_tokens", 500}}), "ok", "max_completion_tokens", Json(500)},
      {"/v1/responses", nothing, "ok", "max_output_tokens", Json(8192)},
      {"/v1beta/models/g:generateContent", Json::object({{"generationConfig", Json::object({{"maxOutputTokens", 100000}})}}),
       "output_limit_exceeded", "", Json()},
      {"/v1beta/models/g:generateContent", Json::object({{"generationConfig", 5}}), "output_limit_exceeded", "", Json()},
      {"/v1beta/models/g:generateContent", nothing, "ok", "generationConfig", Json::object({{"maxOutputTokens", 8192}})},
  };
  for (const Case& cs : cases) {
    Json body = chat();
    for (const auto& [name, value] : cs.extra.as_object()) body[name] = value;
    const Outcome out = prepare(*app, body, cs.path, headers(), tenant(cap));
    if (cs.expected != "ok") {
      EXPECT_EQ(out.refusal, cs.expected) << cs.path << " " << brindlecoast::core::dumps(cs.extra);
      EXPECT_EQ(out.status, 422);
      continue;
    }
    ASSERT_TRUE(out.plan) << cs.path << " " << out.refusal;
    EXPECT_EQ(out.plan->body.at(cs.field), cs.value) << cs.path;
  }
  // Codex is never rewritten, and refused when dollar budgets are set.
  const std::string codex = "/backend-api/codex/responses";
  const Outcome free = prepare(*app, chat(), codex, headers(), tenant(cap));
  ASSERT_TRUE(free.plan);
  EXPECT_EQ(free.plan->body, chat());
  EXPECT_EQ(prepare(*app, chat(), codex, headers(), tenant({{"daily_budget_microusd", 5000000}})).refusal,
            "codex_subscription_is_not_api_dollar_billing");
  // The local proxy takes the policy's cap as the allowance and leaves the
  // body alone.
  auto local = create_app(base());
  Json greedy = chat();
  greedy["max_tokens"] = 1000000;
  const Outcome out = prepare(*local, greedy, "/v1/messages", headers(), tenant({{"max_output_tokens", 100}}));
  ASSERT_TRUE(out.plan);
  EXPECT_EQ(out.plan->body, greedy);
  EXPECT_EQ(out.plan->estimated, brindlecoast::service::engine::request_input_estimate(greedy) + 100);
}

TEST(Planning, TheScopeNamesTheSessionByItsFirst256Characters) {
  auto app = create_app(base());
  auto scope_of = [&](const std::string& session) {
    return prepare(*app, chat(), "/v1/messages", headers({{"x-pelmora-session", session}}), tenant()).plan->scope;
  };
  const std::string head(256, 's');
  EXPECT_EQ(scope_of(head + "one"), scope_of(head + "two"));
  EXPECT_NE(scope_of(std::string(255, 's') + "a"), scope_of(std::string(255, 's') + "b"));
  // One character per header octet: a Latin-1 session is the same text as
  // its UTF-8 spelling would be.
  EXPECT_EQ(prepare(*app, chat(), "/v1/messages", headers({{"x-pelmora-session", "caf\xe9"}}), tenant()).plan->scope,
            brindlecoast::service::engine::Engine::scope(Json("local"), Json("anthropic"), Json("m"), {},
                                                         Json("caf\xc3\xa9")));
}

TEST(Planning, PricesAndTheReservationCoverEveryAttempt) {
  config::Config c = base();
  c.max_retries = 1;
  c.prices = JsonObject{
      {"openai:m", Json::object({{"input", 3}, {"cached_input", 0.3}, {"cache_write", "3.75"}, {"cache_write_1h", 6},
                                 {"output", 15}})},
      {"n", Json::object({{"input", "0.1"}, {"output", 1}})},
      {"openai:e", Json::object()},
      {"e", Json::object({{"input", 1}, {"output", 1}})},
      {"q", Json::object({{"input", 1}})},
      {"r", Json::object({{"input", 1}, {"cached_input", 9}, {"output", 0}})},
  };
  auto app = create_app(c);
  const storage::TenantRecord t = tenant({{"max_output_tokens", 10}});
  auto reserved = [&](const std::string& model) {
    const Outcome out = prepare(*app, chat(model), "/v1/chat/completions", headers(), t);
    const std::int64_t estimate = brindlecoast::service::engine::request_input_estimate(chat(model));
    return std::make_tuple(out.plan->reserved, out.plan->prices, estimate);
  };
  {
    auto [cost, prices, estimate] = reserved("m");
    // Every input token at the dearest input-side rate, the output at its
    // allowance, twice (one retry).
    EXPECT_EQ(cost, 2 * (estimate * 6 + 10 * 15));
    EXPECT_EQ(prices, c.prices.as_object().at("openai:m"));
  }
  {
    auto [cost, prices, estimate] = reserved("n");  // under the bare model name
    EXPECT_EQ(cost, 2 * ((estimate + 9) / 10 + 10));
  }
  {
    auto [cost, prices, estimate] = reserved("e");  // an empty vector is taken, and is none
    EXPECT_FALSE(cost.has_value());
    EXPECT_FALSE(prices.has_value());
  }
  {
    auto [cost, prices, estimate] = reserved("q");  // no output rate: no reservation, prices kept
    EXPECT_FALSE(cost.has_value());
    EXPECT_TRUE(prices.has_value());
  }
  {
    auto [cost, prices, estimate] = reserved("r");  // cached input dearer than input
    EXPECT_EQ(cost, 2 * estimate * 9);
  }
  EXPECT_FALSE(std::get<0>(reserved("unpriced")).has_value());
}

TEST(Planning, SwitchHeaderValuesAreReadLikeTheirOwnGrammar) {
  using Parts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(compaction_parts("hard=400000,window=300000,foo=1"),
            (Parts{{"hard", 400000}, {"window", 300000}, {"foo", 1}}));
  EXPECT_EQ(compaction_parts(" soft = 5, soft= 100 ,soft=1e5,soft=-1,SOFT=7,min=,on"),
            (Parts{{"soft ", 5}, {"soft", 100}, {"SOFT", 7}}));  // "soft " is no key of ours
  EXPECT_EQ(compaction_parts("keep=99999999999999999999999"), (Parts{{"keep", INT64_MAX}}));
  EXPECT_EQ(compaction_parts("keep=9223372036854775806,min=9223372036854775807,soft=9223372036854775808"),
            (Parts{{"keep", INT64_MAX - 1}, {"min", INT64_MAX}, {"soft", INT64_MAX}}));
  EXPECT_EQ(compaction_parts("keep=000000000000000000000000009223372036854775806,min=000"),
            (Parts{{"keep", INT64_MAX - 1}, {"min", 0}}));
  EXPECT_EQ(compaction_parts("keep=\xa0" "12\x85"), (Parts{{"keep", 12}}));  // Latin-1 white space
  EXPECT_EQ(compaction_parts("keep=\xd9\xa3"), Parts{});                        // only ASCII digits
  struct Window {
    std::string path;
    net::Headers headers;
    std::int64_t window;
  };
  const std::vector<Window> windows = {
      {"/v1/messages", {}, 200000},
      {"/v1/messages", {{"anthropic-beta", "x,context-1m-2025,y"}}, 1000000},
      {"/v1/responses//", {{"anthropic-beta", "context-1m"}}, 258400},
      {"/v1/messages", {{"x-pelmora-compaction", "window=5,window=300000"}}, 300000},
      {"/v1/messages", {{"x-pelmora-compaction", "window=3e5"}}, 200000},
  };
  for (const Window& w : windows) EXPECT_EQ(_client_window(w.path, w.headers), w.window) << w.path;

  const std::vector<std::pair<Json, bool>> truth = {
      {Json(), false},       {Json(false), false}, {Json(0), false},       {Json(""), false},
      {Json::array(), false}, {Json::object(), false}, {Json(1), true},   {Json("0"), true},
      {brindlecoast::core::strict_loads("0.0"), true}, {Json::array({Json()}), true},
  };
  for (const auto& [value, expected] : truth) EXPECT_EQ(truthy(&value), expected) << brindlecoast::core::dumps(value);
  EXPECT_FALSE(truthy(nullptr));
}

}  // namespace
