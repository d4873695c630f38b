// Planning's optimizing branch through Application::prepare, on a local
// application whose store (an SQLite file) keeps durable state.

#include "brindlecoast/standalone/server/optimizing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/service/output_shaping.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::strict_loads;
namespace net = brindlecoast::net;
namespace config = brindlecoast::service::config;
namespace core = brindlecoast::core;
namespace storage = brindlecoast::service::storage;
namespace shaping = brindlecoast::service::output_shaping;
using namespace brindlecoast::standalone::server;

// What prepare gave, or the refusal it raised.
struct Outcome {
  std::optional<Plan> plan;
  std::string refusal;
  int status = 0;
};

class Optimizing : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(OptimizingServices services = {}, const std::function<void(config::Config&)>& adjust = {}) {
    config::Config c;
    c.optimize = true;
    c.optimizer_workers = 0;
    c.optimizer_warmup_ms = 0;
    c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
    c.durable_state_enabled = true;
    c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
    c.database_url = "sqlite:///" + (folder / "local.sqlite").string();
    if (adjust) adjust(c);
    app = create_app(c);
    if (services.compact || services.references) app->set_optimizing_branch(optimizing_branch(std::move(services)));
  }

  // The local tenant under `policy` (the rest the defaults), in the store
  // too: the durable state reads it there.
  storage::TenantRecord tenant(const std::string& policy = "{}") {
    app->context().store().update_policy("local", strict_loads(policy));
    return app->context().store().tenant("local");
  }

  Outcome prepare(Json body, const net::Headers& headers, const storage::TenantRecord& t,
                  JsonObject* session = nullptr, std::string path = "/v1/messages", RequestFacts* facts = nullptr) {
    net::EventLoop loop(2);
    Outcome out;
    loop.run(attempt(out, std::move(body), headers, t, session, std::move(path), facts));
    return out;
  }

  // The clients' requests at once, as the proxy meets them: tasks of one
  // event loop whose optimizing work runs on its worker threads.
  std::vector<Outcome> prepare_together(const Json& body, const net::Headers& headers,
                                        const storage::TenantRecord& t, std::vector<JsonObject>& sessions) {
    net::EventLoop loop(sessions.size());
    std::vector<Outcome> outs(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      loop.spawn(attempt(outs[i], body, headers, t, &sessions[i], "/v1/messages"));
    }
    loop.run([]() -> net::Task<void> { co_return; }());
    return outs;
  }

  net::Task<void> attempt(Outcome& out, Json body, net::Headers headers, storage::TenantRecord t,
                          JsonObject* session, std::string path, RequestFacts* facts = nullptr) {
    try {
      Plan planned = co_await app->prepare(std::move(body), path, headers, t, session, std::nullopt, facts);
      out.plan = std::move(planned);
    } catch (const storage::Denied& refused) {
      out.refusal = refused.code();
      out.status = refused.status();
    }
  }

  test_support::ScratchDir folder;
  std::unique_ptr<Application> app;
};

// An Anthropic conversation whose tool result is a JSON table of `rows`
// records, after `before` plain turns.
Json table_body(int rows = 400, int before = 0, const std::string& ask = "which workers are idle?") {
  JsonArray records;
  for (int i = 0; i < rows; ++i) {
    records.push_back(Json::object({{"id", i},
                                    {"name", "worker-" + std::to_string(i)},
                                    {"status", i % 3 ? "active" : "idle"},
                                    {"region", "eu-west-1"},
                                    {"load", i % 7}}));
  }
  JsonArray messages;
  for (int i = 0; i < before; ++i) {
    messages.push_back(Json::object({{"role", "user"}, {"content", "earlier question " + std::to_string(i)}}));
    messages.push_back(Json::object({{"role", "assistant"}, {"content", "earlier answer " + std::to_string(i)}}));
  }
  messages.push_back(Json::object({{"role", "user"}, {"content", ask}}));
  messages.push_back(Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"},
                                              {"input", Json::object({{"command", "workers --json"}})}})})}}));
  messages.push_back(Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", "t1"},
                                              {"content", brindlecoast::core::dumps(Json(std::move(records)))}})})}}));
  return Json::object({{"model", "claude-x"}, {"max_tokens", 64}, {"system", "You help."},
                       {"messages", Json(std::move(messages))}});
}

// A conversation that reads one file twice: the first read is stale.
Json rereading_body() {
  JsonArray messages{Json::object({{"role", "user"}, {"content", "tidy the parser"}})};
  for (int round = 0; round < 2; ++round) {
    const std::string id = "r" + std::to_string(round);
    messages.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                                {"input", Json::object({{"file_path", "src/a.py"}})}})})}}));
    std::string text = "contents of src/a.py in round " + std::to_string(round) + "\n";
    for (int line = 0; line < 40; ++line) {
      text += "    value_" + std::to_string(line) + " = compute(" + std::to_string(line * 7 + round) + ")\n";
    }
    messages.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}}));
  }
  messages.push_back(Json::object({{"role", "user"}, {"content", "go on"}}));
  return Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
}

std::vector<std::string> encodings(const JsonArray& changes) {
  std::vector<std::string> out;
  for (const Json& record : changes) out.push_back(record.at("encoding").as_string());
  return out;
}

TEST_F(Optimizing, OptimizeAdoptsTheEnginesBodyAndShadowOnlyCountsIt) {
  const storage::TenantRecord t = tenant();
  const Json body = table_body();
  const Outcome optimized = prepare(body, {}, t);
  ASSERT_TRUE(optimized.plan) << optimized.refusal;
  EXPECT_FALSE(optimized.plan->body.identical(body));
  ASSERT_FALSE(optimized.plan->changes.empty());
  EXPECT_GT(optimized.plan->elapsed, 0.0);
  EXPECT_EQ(app->context().stats().transformed_blocks, static_cast<std::int64_t>(optimized.plan->changes.size()));
  EXPECT_GT(app->context().stats().local_input_tokens, app->context().stats().local_output_tokens);

  const std::int64_t blocks = app->context().stats().transformed_blocks;
  const double seconds = app->context().stats().optimizer_seconds;
  // Another conversation (a session name enters the scope): nothing of
  // the first one's sent forms is replayed into it.
  const Outcome shadow = prepare(body, {{"x-pelmora-mode", "shadow"}, {"x-pelmora-session", "other"}}, t);
  ASSERT_TRUE(shadow.plan);
  EXPECT_TRUE(shadow.plan->body.identical(body));
  EXPECT_TRUE(shadow.plan->changes.empty());
  EXPECT_GT(shadow.plan->elapsed, 0.0);
  EXPECT_GT(app->context().stats().transformed_blocks, blocks);
  EXPECT_GT(app->context().stats().optimizer_seconds, seconds);
  // A repeat of the first turn is answered from the engine's memory.
  const Outcome repeat = prepare(body, {}, t);
  ASSERT_TRUE(repeat.plan);
  EXPECT_TRUE(repeat.plan->body.identical(optimized.plan->body));
  EXPECT_GT(app->context().stats().compression_cache_hits, 0);

  // The compaction-only profile runs no engine, but its time still counts.
  const Outcome profile = prepare(body, {{"x-pelmora-profile", " Compaction "}}, t);
  ASSERT_TRUE(profile.plan);
  EXPECT_TRUE(profile.plan->body.identical(body));
  EXPECT_TRUE(profile.plan->changes.empty());
  EXPECT_GT(profile.plan->elapsed, 0.0);

  // A fidelity the engine does not know is refused, after planning began.
  const Outcome unknown = prepare(body, {{"x-pelmora-fidelity", "lossless"}}, t);
  EXPECT_EQ(unknown.refusal, "invalid_fidelity_contract");
  EXPECT_EQ(unknown.status, 400);
}

TEST_F(Optimizing, VerbatimFidelityForwardsTheEvidenceUnchanged) {
  const storage::TenantRecord t = tenant();
  const Json body = table_body();
  for (const char* fidelity : {"verbatim", "byte_exact"}) {
    const Outcome out = prepare(body, {{"x-pelmora-fidelity", fidelity}}, t);
    ASSERT_TRUE(out.plan) << out.refusal;
    EXPECT_EQ(out.plan->body.at("messages"), body.at("messages")) << fidelity;
  }
}

TEST_F(Optimizing, CacheModeFreezesWhatTheProviderStillCaches) {
  const storage::TenantRecord t = tenant();
  // The table sits after 30 plain turns; a learned count covering them and
  // the table freezes it.
  const Json body = table_body(400, 30);
  JsonObject session;
  const Outcome cold = prepare(body, {{"x-pelmora-mode-cache", "1"}}, t, &session);
  ASSERT_TRUE(cold.plan);
  EXPECT_EQ(session.at("cache_frozen_messages"), Json(0));
  EXPECT_FALSE(cold.plan->changes.empty());

  JsonObject without;
  ASSERT_TRUE(prepare(body, {}, t, &without).plan);
  EXPECT_EQ(without.find("cache_frozen_messages"), nullptr);

  // Another conversation whose provider reported a warm cache covering it
  // (its scope found without running the engine).
  const net::Headers named = {{"x-pelmora-session", "warm"}, {"x-pelmora-mode", "passthrough"}};
  const Outcome passed = prepare(body, named, t);
  ASSERT_TRUE(passed.plan);
  brindlecoast::service::durable::of(app->context().store()).observe_cache("local", passed.plan->scope, 1'000'000, 1'000'000);
  JsonObject warm;
  const Outcome frozen = prepare(body, {{"x-pelmora-mode-cache", "1"}, {"x-pelmora-session", "warm"}}, t, &warm);
  ASSERT_TRUE(frozen.plan);
  EXPECT_EQ(warm.at("cache_frozen_messages"), Json(static_cast<std::int64_t>(body.at("messages").size())));
  EXPECT_TRUE(frozen.plan->body.identical(body));
  EXPECT_TRUE(frozen.plan->changes.empty());
}

TEST_F(Optimizing, DurableSessionsCountTurnsAndRefuseStaleOnes) {
  const storage::TenantRecord t = tenant(R"({"sessions_enabled":true})");
  Json turn = table_body();
  {
    JsonObject session;
    const Outcome bad = prepare(turn, {{"x-pelmora-session", "s1"}, {"x-pelmora-session-revision", "01x"}}, t, &session);
    EXPECT_EQ(bad.refusal, "invalid_session_revision");
    EXPECT_EQ(bad.status, 400);
  }
  JsonObject first;
  ASSERT_TRUE(prepare(turn, {{"x-pelmora-session", "s1"}}, t, &first).plan);
  EXPECT_EQ(first.at("state"), Json("new"));
  EXPECT_EQ(first.at("revision"), Json(1));

  JsonArray& messages = turn.as_object()["messages"].as_array();
  messages.push_back(Json::object({{"role", "assistant"}, {"content", "three are idle"}}));
  messages.push_back(Json::object({{"role", "user"}, {"content", "and now?"}}));
  JsonObject second;
  const Outcome continued =
      prepare(turn, {{"x-pelmora-session", "s1"}, {"x-pelmora-session-revision", "1"}}, t, &second);
  ASSERT_TRUE(continued.plan) << continued.refusal;
  EXPECT_EQ(second.at("state"), Json("continued"));
  EXPECT_EQ(second.at("revision"), Json(2));
  EXPECT_GT(second.at("reused_messages").as_int(), 0);

  messages.push_back(Json::object({{"role", "assistant"}, {"content", "still three"}}));
  messages.push_back(Json::object({{"role", "user"}, {"content", "thanks"}}));
  const Outcome stale = prepare(turn, {{"x-pelmora-session", "s1"}, {"x-pelmora-session-revision", "1"}}, t);
  EXPECT_EQ(stale.refusal, "session_revision_conflict");
  EXPECT_EQ(stale.status, 409);

  // A representation switch resets the stored history.
  JsonObject third;
  const Outcome reset = prepare(
      turn, {{"x-pelmora-session", "s1"}, {"x-pelmora-session-revision", "2"}, {"x-pelmora-defer-tools", "1"}}, t, &third);
  ASSERT_TRUE(reset.plan) << reset.refusal;
  EXPECT_EQ(third.at("state"), Json("policy_reset"));

  // Shadow mode never uses the session.
  JsonObject shadow;
  ASSERT_TRUE(prepare(turn, {{"x-pelmora-session", "s1"}, {"x-pelmora-mode", "shadow"}}, t, &shadow).plan);
  EXPECT_EQ(shadow.find("state"), nullptr);
}

// A session record over the store's limit is not kept: the request goes
// out as it entered the optimizing branch, neither optimized nor shaped.
TEST_F(Optimizing, AStorageBypassForwardsTheBodyAsItEnteredTheBranch) {
  const storage::TenantRecord t = tenant(R"({"sessions_enabled":true})");
  const net::Headers asked = {{"x-pelmora-session", "s1"}, {"x-pelmora-output-shaping", "3"}};
  JsonObject kept;
  const Outcome stored = prepare(table_body(), asked, t, &kept);
  ASSERT_TRUE(stored.plan) << stored.refusal;
  EXPECT_EQ(kept.at("state"), Json("new"));
  EXPECT_NE(kept.find("output_shaping"), nullptr);
  EXPECT_FALSE(stored.plan->body.identical(table_body()));

  brindlecoast::service::durable::of(app->context().store()).session_limit = 100;
  JsonObject bypassed;
  const Outcome out = prepare(table_body(300, 1), asked, t, &bypassed);
  ASSERT_TRUE(out.plan) << out.refusal;
  EXPECT_EQ(bypassed.at("state"), Json("storage_bypass"));
  EXPECT_EQ(bypassed.at("storage_reason"), Json("session_size_exceeded"));
  EXPECT_EQ(bypassed.find("output_shaping"), nullptr);
  EXPECT_TRUE(out.plan->body.identical(table_body(300, 1)));
  EXPECT_TRUE(out.plan->changes.empty());
}

TEST_F(Optimizing, TheExpansionToolIsAdvertisedForBodiesWithHandles) {
  const storage::TenantRecord t = tenant(R"({"read_lifecycle_enabled":true,"sessions_enabled":true})");
  const net::Headers loop = {
      {"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"}, {"x-pelmora-mode-cache", "1"}};
  app->set_expand_loop([](ExpandRequest&) -> net::Task<std::optional<net::Response>> { co_return std::nullopt; });
  JsonObject session;
  RequestFacts facts;
  const Outcome out = prepare(rereading_body(), loop, t, &session, "/v1/messages", &facts);
  ASSERT_TRUE(out.plan) << out.refusal;
  const Json* tools = out.plan->body.find("tools");
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->at(0).at("name"), Json("pelmora_expand_code"));
  EXPECT_TRUE(facts.expand_loop);
  EXPECT_EQ(facts.expand_protocol, brindlecoast::service::dialect::Provider::anthropic);
  ASSERT_TRUE(facts.expand_original);
  EXPECT_TRUE(facts.expand_original->identical(rereading_body()));
  // The tool is a cost of the request it joins.
  EXPECT_EQ(encodings(out.plan->changes), (std::vector<std::string>{"stale_read_v1", "request_additions_v1"}));
  EXPECT_EQ(out.plan->changes.back().at("added"), Json::array({"expansion_tool"}));
  // The stale read's original is recoverable under the handle in its marker.
  const std::string marked = out.plan->body.at("messages").at(2).at("content").at(0).at("content").as_string();
  const std::size_t at = marked.find("h=");
  ASSERT_NE(at, std::string::npos);
  const std::string handle = marked.substr(at + 2, 12);
  EXPECT_EQ(brindlecoast::service::durable::of(app->context().store()).read_elisions("local", {handle}).size(), 1u);

  // Without the loop, or in shadow mode, no tool.
  JsonObject plain;
  RequestFacts plain_facts;
  const Outcome no_loop = prepare(rereading_body(), {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-mode-cache", "1"}},
                                  t, &plain, "/v1/messages", &plain_facts);
  ASSERT_TRUE(no_loop.plan);
  EXPECT_EQ(no_loop.plan->body.find("tools"), nullptr);
  EXPECT_FALSE(plain_facts.expand_loop);
  net::Headers shadow = loop;
  shadow.add("x-pelmora-mode", "shadow");
  JsonObject measured;
  RequestFacts measured_facts;
  const Outcome shadowed = prepare(rereading_body(), shadow, t, &measured, "/v1/messages", &measured_facts);
  ASSERT_TRUE(shadowed.plan);
  EXPECT_EQ(shadowed.plan->body.find("tools"), nullptr);
  EXPECT_FALSE(measured_facts.expand_loop);

  // A process without the expansion loop offers no tool.
  app->set_expand_loop({});
  JsonObject unserved;
  RequestFacts unserved_facts;
  const Outcome without = prepare(rereading_body(), loop, t, &unserved, "/v1/messages", &unserved_facts);
  ASSERT_TRUE(without.plan) << without.refusal;
  EXPECT_EQ(without.plan->body.find("tools"), nullptr);
  EXPECT_FALSE(unserved_facts.expand_loop);
}

// The tools open the prefix a provider caches, so a conversation that asks
// for the loop is offered the tool from its first request on, with the same
// definition on every request, handles or not: its tool list never changes.
// The loop runs for every request that carries it.
TEST_F(Optimizing, TheExpansionToolIsOfferedFromAConversationsFirstRequest) {
  const storage::TenantRecord t = tenant(R"({"read_lifecycle_enabled":true,"sessions_enabled":true})");
  app->set_expand_loop([](ExpandRequest&) -> net::Task<std::optional<net::Response>> { co_return std::nullopt; });
  const net::Headers loop = {
      {"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"}, {"x-pelmora-mode-cache", "1"}};
  const Json path = Json::object({{"file_path", Json::object({{"type", "string"}})}});
  const Json read_tool =
      Json::object({{"name", "Read"},
                    {"description", "Reads a file."},
                    {"input_schema", Json::object({{"type", "object"}, {"properties", path}})}});
  const auto with_tools = [&read_tool](Json body) {
    body["tools"] = Json::array({read_tool});
    return body;
  };
  const Json plain = with_tools(Json::object(
      {{"model", "claude-x"}, {"messages", Json::array({Json::object({{"role", "user"}, {"content", "hello"}})})}}));

  JsonObject first;
  RequestFacts first_facts;
  const Outcome unmarked = prepare(plain, loop, t, &first, "/v1/messages", &first_facts);
  ASSERT_TRUE(unmarked.plan) << unmarked.refusal;
  const Json* offered = unmarked.plan->body.find("tools");
  ASSERT_NE(offered, nullptr);
  ASSERT_EQ(offered->size(), 2u);
  EXPECT_EQ(offered->at(0).at("name"), Json("Read"));
  EXPECT_EQ(offered->at(1).at("name"), Json("pelmora_expand_code"));
  EXPECT_TRUE(first_facts.expand_loop);
  EXPECT_EQ(first_facts.expand_protocol, brindlecoast::service::dialect::Provider::anthropic);
  // Nothing was removed: the tool is all the request's change, and it saves
  // less than nothing.
  EXPECT_EQ(encodings(unmarked.plan->changes), (std::vector<std::string>{"request_additions_v1"}));
  EXPECT_LT(storage::saved_tokens(Json(unmarked.plan->changes), std::nullopt), 0);

  // The request that brings the first handle goes out with the same tools.
  RequestFacts marked_facts;
  JsonObject second;
  const Outcome marked = prepare(with_tools(rereading_body()), loop, t, &second, "/v1/messages", &marked_facts);
  ASSERT_TRUE(marked.plan) << marked.refusal;
  const Json* kept = marked.plan->body.find("tools");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(brindlecoast::core::dumps(*kept), brindlecoast::core::dumps(*offered));
  EXPECT_TRUE(marked_facts.expand_loop);

  // A request that does not ask for the loop is offered nothing, handles or not.
  const Outcome asked_not =
      prepare(with_tools(rereading_body()), {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-mode-cache", "1"}}, t);
  ASSERT_TRUE(asked_not.plan) << asked_not.refusal;
  EXPECT_EQ(brindlecoast::core::dumps(asked_not.plan->body.at("tools")), brindlecoast::core::dumps(plain.at("tools")));
}

// What the proxy and the session's launcher put in a request (the
// expansion tool, the recovery server's tools the client lists, the
// verbosity instruction) is a cost of that request: where nothing is
// removed the saved figure is 0 or below, on every route; where something
// is removed it is what was removed less what was added.
TEST_F(Optimizing, WhatTheProxyAndTheLauncherAddIsCountedAgainstTheSaving) {
  start({}, [](config::Config& c) { c.mcp_enabled = true; });
  const storage::TenantRecord t = tenant(
      R"({"read_lifecycle_enabled":true,"sessions_enabled":true,"output_shaping_level":2})");
  app->set_expand_loop([](ExpandRequest&) -> net::Task<std::optional<net::Response>> { co_return std::nullopt; });
  const auto tool = [](const std::string& name) {
    return Json::object({{"type", "function"},
                         {"name", name},
                         {"description", "Does " + name + " for the model, with some words of description."},
                         {"parameters", Json::object({{"type", "object"}, {"properties", Json::object()}})}});
  };
  // The first request of Codex's conversation `key`, its developer message
  // listing the deferred tool namespaces `namespaces`.
  const auto codex_body = [&tool](const std::string& key, const std::vector<std::string>& namespaces) {
    std::string listed = "<tools>\nDeferred tool namespaces:";
    for (const std::string& line : namespaces) listed += "\n" + line;
    listed += "\n</tools>";
    return Json::object(
        {{"model", "gpt-x"},
         {"prompt_cache_key", key},
         {"instructions", "You are a coding agent."},
         {"tools", Json::array({tool("exec_command"), tool("list_mcp_resources"), tool("list_mcp_resource_templates"),
                                tool("read_mcp_resource")})},
         {"input", Json::array({Json::object({{"role", "developer"},
                                              {"content", Json::array({Json::object(
                                                              {{"type", "input_text"}, {"text", listed}})})}}),
                                Json::object({{"role", "user"}, {"content", "what is 2+2?"}})})}});
  };
  // A marker of a handle set aside earlier in the conversation: this
  // request removes nothing, and the expansion tool joins it.
  const std::string marker = "[pelmora:tool h=0123456789abcdef lines 3-40 of 40 hidden]";
  const net::Headers mcp = {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-recovery-mcp", "1"}};
  const net::Headers loop = {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"}};
  struct Case {
    const char* name;
    std::string path;
    net::Headers headers;
    Json body;
    // The tools the proxy adds to the client's own.
    std::vector<std::string> added;
  };
  const std::vector<Case> cases = {
      {"messages, the recovery server's tool before any handle",
       "/v1/messages",
       mcp,
       Json::object({{"model", "claude-x"},
                     {"system", "You are a coding agent."},
                     {"tools", Json::array({Json::object({{"name", "Read"}, {"input_schema", Json::object()}}),
                                            Json::object({{"name", "mcp__pelmora_recovery__expand_code"},
                                                          {"description", "Return exact original text."},
                                                          {"input_schema", Json::object()}})})},
                     {"messages", Json::array({Json::object({{"role", "user"}, {"content", "what is 2+2?"}})})}}),
       {}},
      {"responses, the MCP resource tools Codex lists beside the recovery server alone",
       "/v1/responses",
       mcp,
       codex_body("alone", {"- goals: Tools in the goals namespace.", "- mcp__pelmora_recovery"}),
       {}},
      {"responses, the resource tools beside another MCP server",
       "/v1/responses",
       mcp,
       codex_body("beside", {"- mcp__pelmora_recovery", "- mcp__github: Tools of GitHub."}),
       {}},
      {"responses, the resource tools where the request names no server",
       "/v1/responses",
       mcp,
       codex_body("unnamed", {}),
       {}},
      {"chat completions, the expansion tool at a handle sent before",
       "/v1/chat/completions",
       loop,
       Json::object(
           {{"model", "gpt-x"},
            {"tools", Json::array({Json::object(
                          {{"type", "function"},
                           {"function", Json::object({{"name", "bash"},
                                                      {"parameters", Json::object({{"type", "object"}})}})}})})},
            {"messages",
             Json::array({Json::object({{"role", "system"}, {"content", "You are a coding agent."}}),
                          Json::object({{"role", "user"}, {"content", "what did the log say?"}}),
                          Json::object({{"role", "assistant"}, {"content", "It said this: " + marker}}),
                          Json::object({{"role", "user"}, {"content", "and then?"}})})}}),
       {"pelmora_expand_code"}},
  };
  const auto names = [](const Json& body) {
    std::set<std::string> out;
    for (const Json& entry : body.at("tools").as_array()) {
      const Json* name = entry.find("name");
      if (!name) name = &entry.at("function").at("name");
      out.insert(name->as_string());
    }
    return out;
  };
  for (const Case& c : cases) {
    JsonObject session;
    RequestFacts facts;
    const Outcome out = prepare(c.body, c.headers, t, &session, c.path, &facts);
    ASSERT_TRUE(out.plan) << c.name << ": " << out.refusal;
    // The client's own tools go out as it sent them, in its order, before
    // what the proxy adds.
    const JsonArray& sent = out.plan->body.at("tools").as_array();
    const JsonArray& own = c.body.at("tools").as_array();
    ASSERT_EQ(sent.size(), own.size() + c.added.size()) << c.name;
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_TRUE(sent[i].identical(own[i])) << c.name << ": tool " << i;
    std::set<std::string> added = names(out.plan->body);
    for (const std::string& name : names(c.body)) added.erase(name);
    EXPECT_EQ(added, std::set<std::string>(c.added.begin(), c.added.end())) << c.name;
    // Nothing was removed and the instruction (with what else was kept)
    // was added: no saving.
    const std::int64_t saved = storage::saved_tokens(Json(out.plan->changes), std::nullopt);
    EXPECT_LT(saved, 0) << c.name << ": " << core::dumps(Json(out.plan->changes));
  }

  // The tools the recovery server brought are a cost of every request of
  // the conversation, with a handle or without.
  Json marked = codex_body("marked", {"- mcp__pelmora_recovery"});
  marked["input"].as_array().push_back(Json::object({{"role", "assistant"}, {"content", "It said: " + marker}}));
  std::int64_t resource_tokens = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    resource_tokens += static_cast<std::int64_t>(
        brindlecoast::standalone::codec::tokens(core::dumps(marked.at("tools").at(i))));
  }
  for (const Json& body : {codex_body("unmarked", {"- mcp__pelmora_recovery"}), marked}) {
    JsonObject marked_session;
    const Outcome sent = prepare(body, mcp, t, &marked_session, "/v1/responses");
    ASSERT_TRUE(sent.plan) << sent.refusal;
    EXPECT_TRUE(sent.plan->body.at("tools").identical(body.at("tools")));
    const Json& additions = sent.plan->changes.back();
    EXPECT_EQ(additions.at("added"), Json::array({"recovery_tools", "output_shaping"}));
    EXPECT_GT(additions.at("after_tokens").as_int(), resource_tokens);
  }

  // Stale reads removed, the expansion tool and the instruction added.
  JsonObject session;
  RequestFacts facts;
  const Outcome out = prepare(rereading_body(), {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"},
                                                 {"x-pelmora-mode-cache", "1"}},
                              t, &session, "/v1/messages", &facts);
  ASSERT_TRUE(out.plan) << out.refusal;
  ASSERT_TRUE(facts.expand_loop);
  std::int64_t removed = 0;
  std::int64_t added = 0;
  for (const Json& record : out.plan->changes) {
    const std::int64_t change = record.at("before_tokens").as_int() - record.at("after_tokens").as_int();
    (record.at("encoding") == Json("request_additions_v1") ? added : removed) += change;
  }
  EXPECT_GT(removed, 0);
  const Json& system = out.plan->body.at("system");
  const std::string instruction = system.is_string() ? system.as_string() : system.as_array().back().at("text").as_string();
  EXPECT_NE(instruction.find(shaping::OPEN), std::string::npos) << core::dumps(system);
  // The instruction as the system member grew by it on the wire (the
  // conversation had none).
  const auto system_tokens = [](const Json& body) {
    const Json* system = body.find("system");
    return system ? static_cast<std::int64_t>(
                        brindlecoast::standalone::codec::tokens("\"system\":" + core::dumps(*system)))
                  : std::int64_t{0};
  };
  const std::int64_t expected_added =
      static_cast<std::int64_t>(
          brindlecoast::standalone::codec::tokens(core::dumps(out.plan->body.at("tools").as_array().back()))) +
      system_tokens(out.plan->body) - system_tokens(rereading_body());
  EXPECT_EQ(-added, expected_added);
  EXPECT_EQ(storage::saved_tokens(Json(out.plan->changes), std::nullopt), removed - expected_added);
}

// A Codex conversation's continuations carry only their newest items, and
// none of them can tell what came before: every request of it goes out
// with the tools the client sent and the expansion tool after them, the
// first one, those that bring or follow a handle, and the continuation of
// a conversation this proxy never met (it restarted).
TEST_F(Optimizing, ACodexConversationsToolListIsTheSameOnEveryRequest) {
  start({}, [](config::Config& c) { c.mcp_enabled = true; });
  const storage::TenantRecord t = tenant(R"({"read_lifecycle_enabled":true,"sessions_enabled":true})");
  app->set_expand_loop([](ExpandRequest&) -> net::Task<std::optional<net::Response>> { co_return std::nullopt; });
  const Json tools = Json::array({Json::object({{"type", "function"}, {"name", "exec_command"}}),
                                  Json::object({{"type", "function"}, {"name", "list_mcp_resources"}}),
                                  Json::object({{"type", "function"}, {"name", "read_mcp_resource"}})});
  // A request of conversation `key`, continuing `previous` when one is
  // named, with `items`.
  const auto request = [&tools](const std::string& key, const std::string& previous, JsonArray items) {
    Json body = Json::object({{"model", "gpt-x"}, {"prompt_cache_key", key}, {"tools", tools},
                              {"input", Json(std::move(items))}});
    if (!previous.empty()) body["previous_response_id"] = previous;
    return body;
  };
  const auto user = [](const std::string& text) { return Json::object({{"role", "user"}, {"content", text}}); };
  const Json developer = Json::object(
      {{"role", "developer"}, {"content", "<tools>\nDeferred tool namespaces:\n- mcp__pelmora_recovery\n</tools>"}});
  const std::string marker = "[pelmora:tool h=0123456789abcdef lines 3-40 of 40 hidden]";
  const net::Headers headers = {
      {"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-recovery-mcp", "1"}, {"x-pelmora-expand-loop", "1"}};
  const auto sent = [&](const Json& body) {
    RequestFacts facts;
    JsonObject session;
    const Outcome out = prepare(body, headers, t, &session, "/v1/responses", &facts);
    EXPECT_TRUE(out.plan) << out.refusal;
    if (!out.plan) return std::string();
    EXPECT_TRUE(facts.expand_loop);
    return core::dumps(out.plan->body.at("tools"));
  };
  const std::string first = sent(request("c1", "", {developer, user("2+2?")}));
  const JsonArray offered = core::loads(first).as_array();
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(offered.back().at("name"), Json("pelmora_expand_code"));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(offered[i].identical(tools.at(i))) << i;
  struct Step {
    const char* what;
    Json body;
  };
  const std::vector<Step> steps = {
      {"a continuation, which names no server", request("c1", "r1", {user("and 3+3?")})},
      {"the continuation that brings the first handle",
       request("c1", "r2", {Json::object({{"role", "assistant"}, {"content", "It said: " + marker}}), user("more")})},
      {"a later continuation without a handle of its own", request("c1", "r3", {user("thanks")})},
      {"a continuation of a conversation not met", request("c2", "r9", {user("and then?")})},
      {"another conversation's first request", request("c3", "", {developer, user("2+2?")})},
  };
  for (const Step& step : steps) EXPECT_EQ(sent(step.body), first) << step.what;
}

// A request that offers no tools is no agent's turn but a side request (a
// title, a summary): the tool would be all it cost there, so it is offered
// only when the request holds handles to recover.
TEST_F(Optimizing, ARequestWithoutToolsIsOfferedTheExpansionToolOnlyForItsHandles) {
  const storage::TenantRecord t = tenant(R"({"read_lifecycle_enabled":true,"sessions_enabled":true})");
  app->set_expand_loop([](ExpandRequest&) -> net::Task<std::optional<net::Response>> { co_return std::nullopt; });
  const net::Headers loop = {
      {"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"}, {"x-pelmora-mode-cache", "1"}};
  const auto title = [](const std::string& text, const Json& tools) {
    Json body = Json::object({{"model", "claude-x"},
                              {"max_tokens", 32},
                              {"system", "Write a title for the conversation."},
                              {"messages", Json::array({Json::object({{"role", "user"}, {"content", text}})})}});
    if (!tools.is_null()) body["tools"] = tools;
    return body;
  };
  struct Case {
    const char* name;
    Json body;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"no tools member", title("fix the parser", Json()), false},
      {"an empty tool list", title("fix the parser", Json::array()), false},
      {"a handle in the text", title("see [pelmora:stale-read h=0123456789ab] for the old read", Json()), true},
  };
  for (const Case& c : cases) {
    JsonObject session;
    RequestFacts facts;
    const Outcome out = prepare(c.body, loop, t, &session, "/v1/messages", &facts);
    ASSERT_TRUE(out.plan) << c.name << ": " << out.refusal;
    const Json* tools = out.plan->body.find("tools");
    const bool has_tool = tools != nullptr && tools->is_array() && !tools->as_array().empty() &&
                          tools->as_array().back().at("name") == Json("pelmora_expand_code");
    EXPECT_EQ(has_tool, c.offered) << c.name;
    EXPECT_EQ(facts.expand_loop, c.offered) << c.name;
    if (!c.offered) {
      EXPECT_TRUE(out.plan->body.identical(c.body)) << c.name << ": " << brindlecoast::core::dumps(out.plan->body);
    }
  }
}

// Stale reads rewrite an earlier turn's read, which the provider may still
// cache: they run in cache mode with a learned boundary or on the durable
// session road, and are otherwise held back with a record that says why and
// claims nothing.
TEST_F(Optimizing, StaleReadsAreHeldWhereEarlierMessagesCannotBeKept) {
  struct Case {
    std::string name;
    std::string policy;
    net::Headers headers;
    bool durable;
    std::string held;  // empty: the stale read runs
  };
  const net::Headers lossy = {{"x-pelmora-fidelity", "lossy_code"}};
  const net::Headers cached = {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-mode-cache", "1"}};
  const net::Headers session = {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-session", "s1"}};
  const std::vector<Case> cases = {
      {"cache mode off", R"({"read_lifecycle_enabled":true,"sessions_enabled":true})", lossy, true, "cache_mode_off"},
      {"cache mode without sessions", R"({"read_lifecycle_enabled":true})", cached, true, "cache_not_learned"},
      {"cache mode by the policy", R"({"read_lifecycle_enabled":true,"sessions_enabled":true,"cache_mode_default":true})",
       lossy, true, ""},
      {"cache mode with sessions", R"({"read_lifecycle_enabled":true,"sessions_enabled":true})", cached, true, ""},
      {"the session road", R"({"read_lifecycle_enabled":true,"sessions_enabled":true})", session, true, ""},
      {"durable state off", R"({"read_lifecycle_enabled":true,"sessions_enabled":true})", cached, false,
       "durable_state_off"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    start({}, [&](config::Config& config) {
      config.database_url = "sqlite:///" + (folder / ("case" + std::to_string(i) + ".sqlite")).string();
      config.durable_state_enabled = c.durable;
      if (!c.durable) config.encryption_key = "";
    });
    const storage::TenantRecord t = tenant(c.policy);
    const Json body = rereading_body();
    const Outcome out = prepare(body, c.headers, t);
    ASSERT_TRUE(out.plan) << out.refusal;
    const Json& first_read = out.plan->body.at("messages").at(2);
    if (c.held.empty()) {
      EXPECT_NE(brindlecoast::core::dumps(first_read).find("pelmora:stale-read"), std::string::npos);
      EXPECT_EQ(encodings(out.plan->changes), (std::vector<std::string>{"stale_read_v1"}));
      continue;
    }
    EXPECT_TRUE(first_read.identical(body.at("messages").at(2)));
    ASSERT_EQ(out.plan->changes.size(), 1u);
    const Json& record = out.plan->changes.at(0);
    EXPECT_EQ(record.at("encoding"), Json("stale_read_v1"));
    EXPECT_EQ(record.at("held"), Json(c.held));
    EXPECT_EQ(record.at("texts"), Json(1));
    EXPECT_EQ(record.at("before_tokens"), Json(0));
    EXPECT_EQ(record.at("after_tokens"), Json(0));
    EXPECT_EQ(app->context().stats().transformed_blocks, 0);
  }

  // A conversation with nothing a stale read would replace gets no record.
  start({}, [&](config::Config& config) {
    config.database_url = "sqlite:///" + (folder / "quiet.sqlite").string();
  });
  const storage::TenantRecord t = tenant(R"({"read_lifecycle_enabled":true})");
  const Outcome quiet = prepare(table_body(), lossy, t);
  ASSERT_TRUE(quiet.plan) << quiet.refusal;
  for (const Json& record : quiet.plan->changes) EXPECT_EQ(record.find("held"), nullptr);
}

TEST_F(Optimizing, OutputShapingAndItsControlArm) {
  const storage::TenantRecord t = tenant();
  JsonObject session;
  const Outcome shaped = prepare(table_body(), {{"x-pelmora-output-shaping", "3"}}, t, &session);
  ASSERT_TRUE(shaped.plan);
  EXPECT_EQ(brindlecoast::core::dumps(session.at("output_shaping")), R"({"verbosity":true,"effort":false})");
  // Its instruction is a cost of the request, in a record of its own.
  const std::vector<std::string> shaped_records = encodings(shaped.plan->changes);
  ASSERT_GE(shaped_records.size(), 2u);
  EXPECT_EQ(shaped_records[shaped_records.size() - 2], "output_shaping_v1:3");
  EXPECT_EQ(shaped.plan->changes.back().at("added"), Json::array({"output_shaping"}));
  // What the system member grew by on the wire: the block and its
  // separator, escaped.
  const auto system_tokens = [](const Json& body) {
    return static_cast<std::int64_t>(
        brindlecoast::standalone::codec::tokens("\"system\":" + core::dumps(body.at("system"))));
  };
  EXPECT_EQ(shaped.plan->changes.back().at("after_tokens"),
            Json(system_tokens(shaped.plan->body) - system_tokens(table_body())));
  EXPECT_GT(shaped.plan->changes.back().at("after_tokens").as_int(),
            static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(shaping::steering_block(3))));
  EXPECT_NE(shaped.plan->body.at("system").as_string().find(shaping::OPEN), std::string::npos);

  JsonObject ignored;
  const Outcome six = prepare(table_body(), {{"x-pelmora-output-shaping", "6"}}, t, &ignored);
  ASSERT_TRUE(six.plan);
  EXPECT_EQ(ignored.find("output_shaping"), nullptr);
  EXPECT_EQ(six.plan->body.at("system"), Json("You help."));

  // A conversation in the control arm is recorded and left unshaped.
  const storage::TenantRecord held = tenant(R"({"output_shaping_level":2,"output_shaping_holdout":0.5})");
  std::string ask;
  for (int i = 0; ask.empty(); ++i) {
    const std::string candidate = "question " + std::to_string(i);
    if (shaping::control_arm(brindlecoast::core::sha256_hex(candidate).substr(0, 32), 0.5)) ask = candidate;
  }
  JsonObject control;
  const Outcome arm = prepare(table_body(400, 0, ask), {}, held, &control);
  ASSERT_TRUE(arm.plan);
  EXPECT_EQ(encodings(arm.plan->changes).back(), "output_shaping_control");
  EXPECT_EQ(arm.plan->body.at("system"), Json("You help."));
  EXPECT_EQ(control.find("output_shaping"), nullptr);
}

// A Responses conversation that continues stored responses (Codex on its
// WebSocket: a warm-up with its instructions, then requests of the newest
// items only) gets the verbosity instruction with its first request alone,
// so that the conversation the provider holds carries it once, as a client
// that sends it whole again does. Every request of a conversation that
// names itself lands in the conversation's one arm, with or without words
// of the person's in it.
TEST_F(Optimizing, OutputShapingGoesOnceIntoAResponsesConversationAndKeepsItsArm) {
  const auto developer = Json::object(
      {{"type", "message"},
       {"role", "developer"},
       {"content", Json::array({Json::object({{"type", "input_text"}, {"text", "You are a coding agent."}})})}});
  const auto user = [](const std::string& text) {
    return Json::object({{"type", "message"},
                         {"role", "user"},
                         {"content", Json::array({Json::object({{"type", "input_text"}, {"text", text}})})}});
  };
  const auto request = [](const std::string& key, const std::string& previous, JsonArray items) {
    Json body = Json::object({{"model", "gpt-x"}, {"input", Json(std::move(items))}, {"prompt_cache_key", key}});
    if (!previous.empty()) body["previous_response_id"] = previous;
    return body;
  };
  const storage::TenantRecord t = tenant(R"({"output_shaping_level":2})");
  const auto planned = [&](const storage::TenantRecord& tenant, const Json& body) {
    Outcome out = prepare(body, {}, tenant, nullptr, "/v1/responses");
    EXPECT_TRUE(out.plan) << out.refusal;
    return out.plan ? std::move(*out.plan) : Plan{};
  };
  // The shaping record of a request's changes: its arm and what it applied.
  const auto shaping_of = [](const JsonArray& changes) {
    for (const std::string& encoding : encodings(changes)) {
      if (encoding.starts_with("output_shaping")) return encoding;
    }
    return std::string();
  };
  const Json first = request("c1", "", {developer});
  const auto started = planned(t, first);
  ASSERT_EQ(started.body.at("input").size(), 2u);
  EXPECT_NE(core::dumps(started.body.at("input").at(0)).find(shaping::OPEN), std::string::npos);
  EXPECT_EQ(shaping_of(started.changes), "output_shaping_v1:2");
  // The continuations go out as the client sent them.
  for (const Json& continued :
       {request("c1", "resp_1", {user("Fix the parser")}),
        request("c1", "resp_2",
                {Json::object({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "done"}})})}) {
    const auto plan = planned(t, continued);
    EXPECT_TRUE(plan.body.identical(continued)) << core::dumps(plan.body);
    EXPECT_TRUE(plan.changes.empty()) << core::dumps(Json(plan.changes));
  }
  // A request that starts the conversation again whole is shaped as its
  // first one was.
  const auto again = planned(t, request("c1", "", {developer, user("Fix the parser")}));
  EXPECT_TRUE(again.body.at("input").at(0).identical(started.body.at("input").at(0)));

  // With half the conversations held out: the request with the person's
  // words and the one without land in the same arm.
  const storage::TenantRecord held = tenant(R"({"output_shaping_level":2,"output_shaping_holdout":0.5})");
  std::set<std::string> arms;
  for (int i = 0; i < 8; ++i) {
    const std::string key = "conversation " + std::to_string(i);
    const std::string warm = shaping_of(planned(held, request(key, "", {developer})).changes);
    const std::string worded =
        shaping_of(planned(held, request(key, "", {developer, user("question " + std::to_string(i))})).changes);
    EXPECT_EQ(warm, worded) << key;
    arms.insert(warm);
  }
  EXPECT_EQ(arms.size(), 2u) << "eight conversations, all in one arm";
}

TEST_F(Optimizing, ThePrefixTraceComparesTurns) {
  const storage::TenantRecord t = tenant();
  test_support::ScopedEnv traced("PELMORA_PREFIX_TRACE", (folder / "prefix.log").string());
  const Json u1 = Json::object({{"role", "user"}, {"content", "first question"}});
  Json body = Json::object({{"model", "claude-x"}, {"messages", Json::array({u1})}});
  ASSERT_TRUE(prepare(body, {}, t).plan);
  body.as_object()["messages"].as_array().push_back(Json::object({{"role", "assistant"}, {"content", "a1"}}));
  body.as_object()["messages"].as_array().push_back(Json::object({{"role", "user"}, {"content", "u2"}}));
  ASSERT_TRUE(prepare(body, {}, t).plan);
  const std::string text = test_support::read_file(folder / "prefix.log");
  const std::size_t newline = text.find('\n');
  const Json first = strict_loads(text.substr(0, newline));
  const Json second = strict_loads(text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1));
  std::vector<std::string> keys;
  for (const auto& member : first.as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "scope", "model", "messages", "ttl"}));
  EXPECT_EQ(brindlecoast::core::dumps(Json::array({second.at("cold"), second.at("prev_messages"),
                                                   second.at("client_changed_at"), second.at("client_head_changed")})),
            R"(["no_cache",1,1,false])");
}

TEST_F(Optimizing, AnUnwritableTraceLeavesRequestsAlone) {
  const storage::TenantRecord t = tenant();
  for (const std::string& path : {folder.path().string(), (folder / "missing" / "prefix.log").string(),
                                  std::string("/proc/version")}) {
    test_support::ScopedEnv traced("PELMORA_PREFIX_TRACE", path);
    const Outcome out = prepare(table_body(), {}, t);
    ASSERT_TRUE(out.plan) << path << out.refusal;
    EXPECT_NE(out.plan->body.at("messages").at(2).at("content").at(0).at("content"),
              table_body().at("messages").at(2).at("content").at(0).at("content"));
  }
}

TEST_F(Optimizing, CompactionReachesItsServiceAndCarriesOnWithoutOriginals) {
  struct Seen {
    int calls = 0;
    std::optional<optimizing::CompactionLimits> limits;
    std::vector<std::string> kept;
    const core::RefusalCode* refuse = nullptr;  // a refusal the store raises through keep
  };
  auto seen = std::make_shared<Seen>();
  OptimizingServices services;
  services.compact = [seen](const Json& body, std::string_view, const optimizing::CompactionLimits& limits,
                            const OptimizingServices::Keep& keep) {
    ++seen->calls;
    seen->limits = limits;
    if (seen->refuse != nullptr) throw storage::Denied(*seen->refuse);
    seen->kept = keep({{"0123456789abcdef01234567", "the older turns"}});
    Json out = body;
    out.as_object()["messages"].as_array().front() = Json::object({{"role", "user"}, {"content", "[compacted]"}});
    JsonObject record{{"encoding", "compaction_v1"}, {"before_tokens", 100}, {"after_tokens", 10},
                      {"fidelity", "summary_recoverable"}};
    return std::pair<Json, JsonArray>(std::move(out), JsonArray{Json(std::move(record))});
  };
  start(services);
  const net::Headers asked = {{"x-pelmora-fidelity", "lossy_code"},
                              {"x-pelmora-expand-loop", "1"},
                              {"x-pelmora-compaction", "soft=100000,hard=200000,keep=5000,cold=0"}};
  const storage::TenantRecord t = tenant(R"({"compaction_enabled":true})");
  const Outcome out = prepare(table_body(), asked, t);
  ASSERT_TRUE(out.plan) << out.refusal;
  ASSERT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->limits->soft, 100000);
  EXPECT_EQ(seen->limits->hard, 200000);
  EXPECT_EQ(seen->limits->keep_recent, 5000);
  EXPECT_FALSE(seen->limits->cold_gap);
  EXPECT_FALSE(seen->limits->cold_floor);
  EXPECT_EQ(seen->limits->client_window, 200000);
  EXPECT_EQ(seen->kept, (std::vector<std::string>{"0123456789abcdef01234567"}));
  ASSERT_FALSE(out.plan->changes.empty());
  EXPECT_EQ(encodings(out.plan->changes).front(), "compaction_v1");
  EXPECT_EQ(out.plan->body.at("messages").at(0).at("content"), Json("[compacted]"));

  // The gate: no compaction header, a Chat shape, no way to fetch handles.
  ASSERT_TRUE(prepare(table_body(), {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"}}, t).plan);
  ASSERT_TRUE(prepare(table_body(), asked, t, nullptr, "/v1/chat/completions").plan);
  ASSERT_TRUE(prepare(table_body(), {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-compaction", "on"}}, t).plan);
  EXPECT_EQ(seen->calls, 1);

  // A passthrough tenant whose conversation is still compacted, and whose
  // policy enables none of the durable passes: the originals are refused,
  // and the request goes on uncompacted instead of failing.
  const storage::TenantRecord lapsed = tenant(R"({"mode":"passthrough"})");
  const Outcome scoped = prepare(table_body(), {}, lapsed);
  ASSERT_TRUE(scoped.plan);
  {
    brindlecoast::service::compaction::Entry entry;
    entry.covered = 3;
    entry.seen = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    app->context().engine().compactor._put(scoped.plan->scope, entry);
  }
  const Outcome carried = prepare(table_body(), {{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"},
                                                 {"x-pelmora-compaction", "on"}},
                                  lapsed);
  ASSERT_TRUE(carried.plan) << carried.refusal;
  EXPECT_EQ(seen->calls, 2);
  EXPECT_EQ(seen->limits->hard, 217100);  // capped at the client's window
  EXPECT_EQ(seen->limits->soft, 217100);
  // Uncompacted; the request asked for the expansion loop, so it is offered
  // the tool as every request of the conversation is.
  EXPECT_TRUE(carried.plan->body.at("messages").identical(table_body().at("messages")));
  EXPECT_TRUE(carried.plan->changes.empty());

  // Only that refusal, and only for a carried conversation, is passed over.
  struct Refusal {
    const core::RefusalCode& refusal;
    bool carried;
  };
  for (const Refusal& r :
       {Refusal{brindlecoast::service::durable::refusals::code_elision_disabled, false}, Refusal{brindlecoast::service::durable::refusals::shared_cache_disabled, true}}) {
    const std::string_view code = r.refusal.code();
    seen->refuse = &r.refusal;
    const Outcome refused = r.carried ? prepare(table_body(), {{"x-pelmora-fidelity", "lossy_code"},
                                                               {"x-pelmora-expand-loop", "1"},
                                                               {"x-pelmora-compaction", "on"}},
                                                lapsed)
                                      : prepare(table_body(), asked, t);
    EXPECT_FALSE(refused.plan) << code;
    EXPECT_EQ(refused.refusal, code);
    EXPECT_EQ(refused.status, 403);
  }
}

TEST_F(Optimizing, ReferencesRunInTheSessionOverTheNewTurns) {
  struct Seen {
    int calls = 0;
    std::size_t start_index = 0;
    double budget = 0;
  };
  auto seen = std::make_shared<Seen>();
  OptimizingServices services;
  services.references = [seen](const Json& body, const std::vector<std::string>&, std::size_t start_index,
                               double budget_ms) {
    ++seen->calls;
    seen->start_index = start_index;
    seen->budget = budget_ms;
    JsonObject record{{"encoding", "context_reference_v1"}, {"before_tokens", 5}, {"after_tokens", 1},
                      {"fidelity", "context_exact"}};
    return std::pair<Json, JsonArray>(body, JsonArray{Json(std::move(record))});
  };
  start(services);
  const storage::TenantRecord t = tenant(R"({"sessions_enabled":true,"context_reference_models":["claude-x"]})");
  const net::Headers asked = {{"x-pelmora-session", "refs"},
                              {"x-pelmora-fidelity", "lossy_code"},
                              {"x-pelmora-context-references", "1"}};
  JsonObject session;
  const Outcome out = prepare(table_body(), asked, t, &session);
  ASSERT_TRUE(out.plan) << out.refusal;
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->start_index, 0u);
  EXPECT_GT(seen->budget, 0.0);
  EXPECT_EQ(encodings(out.plan->changes).back(), "context_reference_v1");

  // Without the header: no references, and another version digest.
  JsonObject other;
  const Outcome off = prepare(table_body(), {{"x-pelmora-session", "refs"}, {"x-pelmora-fidelity", "lossy_code"},
                                             {"x-pelmora-session-revision", "1"}},
                              t, &other);
  ASSERT_TRUE(off.plan) << off.refusal;
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(other.at("state"), Json("policy_reset"));
}

TEST_F(Optimizing, ConcurrentClientsOfOneSessionGetIncreasingRevisions) {
  const storage::TenantRecord t = tenant(R"({"sessions_enabled":true})");
  // Eight clients race on one scope, each sending the first turn with the
  // revision it knows (none): one stores revision 1, the others repeat the
  // identical turn or conflict; then each sends a longer turn with revision
  // 1: exactly one continues, the others conflict.
  std::vector<JsonObject> facts(8);
  Json turn = table_body(40);
  const std::vector<Outcome> firsts = prepare_together(turn, {{"x-pelmora-session", "shared"}}, t, facts);
  int stored = 0;
  for (int i = 0; i < 8; ++i) {
    if (firsts[i].plan && facts[i].at("state") == Json("new")) ++stored;
  }
  EXPECT_GE(stored, 1);
  turn.as_object()["messages"].as_array().push_back(Json::object({{"role", "assistant"}, {"content", "ok"}}));
  turn.as_object()["messages"].as_array().push_back(Json::object({{"role", "user"}, {"content", "more"}}));
  std::vector<JsonObject> later(8);
  const std::vector<Outcome> seconds =
      prepare_together(turn, {{"x-pelmora-session", "shared"}, {"x-pelmora-session-revision", "1"}}, t, later);
  int continued = 0;
  for (int i = 0; i < 8; ++i) {
    if (seconds[i].plan) {
      // The winner moved to 2; a later identical repeat of that turn is
      // answered from the stored one at 2 as well.
      EXPECT_EQ(later[i].at("revision"), Json(2));
      ++continued;
    } else {
      EXPECT_EQ(seconds[i].refusal, "session_revision_conflict");
    }
  }
  EXPECT_GE(continued, 1);
  const auto revision = app->context().store().tx(
      [](brindlecoast::service::sql::Connection& c) { return c.execute("SELECT revision FROM pelmora_sessions").rows; });
  ASSERT_EQ(revision.size(), 1u);
  EXPECT_EQ(revision[0]["revision"].as_int(), 2);
}

}  // namespace
