/*
 * Checks the rules that turn a request's headers, body, policy and mode into decisions about
 * optimizing it. Tests that share a setup run it through tables, print the row index or input on a
 * mismatch, and vary one condition at a time around a case that passes. Fidelity is the state that
 * links the rules: one call creates it, a second completes it, and the rewrite, session, reference
 * and advertisement rules then read it. Other tests pin down token counts, digests and change
 * records, taking expected values from the same codec and digest helpers, so no tokenizer result
 * is written in by hand.
 */
#include "brindlecoast/standalone/server/optimizing_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "brindlecoast/standalone/server/app.hpp"

namespace brindlecoast::standalone::server::optimizing {
namespace {

using core::strict_loads;
namespace dialect = service::dialect;

// Runs the overrides through the service's own policy builder, so the rules see a policy in its
// real form. With the default "{}" no override is given, and later tests rely on this leaving
// sessions and cold history off.
JsonObject policy(const char* overrides = "{}") {
  JsonObject p = service::config::policy(strict_loads(overrides));
  return p;
}

TEST(OptimizingRules, FidelitySinksAndRecovery) {
  const Json anthropic = strict_loads(R"({"model":"m","messages":[]})");
  // Here "tools" is an object and not an array, so an extra tool cannot be appended. One row below
  // uses this body to show recovery becoming unavailable.
  const Json no_tool_place = strict_loads(R"({"model":"m","tools":{"x":1},"messages":[]})");
  struct Case {
    net::Headers headers;
    const char* policy;
    const char* mode;
    bool lapse;
    bool durable;
    bool mcp;
    std::string path;
    std::string provider;
    // Borrowed pointer to one of the two bodies above; both are locals that outlive the table.
    const Json* body;
    // Expected.
    std::string fidelity;
    bool elision;
    bool compaction_sink;
    bool compaction_only;
    std::string recovery_provider;
    bool recovery_available;
    bool offload;
  };
  // Rows count from zero. Rows 2 and 3 differ only in the mcp flag, which alone switches
  // offloading on. Row 9 shows that the profile header is trimmed and matched without regard to
  // case, while row 11 shows that fidelity is not: "Lossy_Code" is kept as written but earns no
  // sink. In row 12 the single byte e9 comes back as the two-byte UTF-8 form c3 a9.
  const std::vector<Case> cases = {
      {{}, "{}", "optimize", false, true, false, "/v1/messages", "anthropic", &anthropic, "value_preserving", false,
       false, false, "anthropic", true, false},
      // Lossy code with an elision switch and durable state: both sinks;
      // offloading needs tool recovery and a way to fetch handles.
      {{{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-tool-recovery", "1"}, {"x-pelmora-expand-loop", "1"}},
       R"({"code_elision_enabled":true})", "optimize", false, true, false, "/v1/messages", "anthropic", &anthropic,
       "lossy_code", true, true, false, "anthropic", true, true},
      {{{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-tool-recovery", "1"}, {"x-pelmora-recovery-mcp", "1"}},
       R"({"code_elision_enabled":true})", "optimize", false, true, false, "/v1/messages", "anthropic", &anthropic,
       "lossy_code", true, true, false, "anthropic", true, false},
      {{{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-tool-recovery", "1"}, {"x-pelmora-recovery-mcp", "1"}},
       R"({"code_elision_enabled":true})", "optimize", false, true, true, "/v1/messages", "anthropic", &anthropic,
       "lossy_code", true, true, false, "anthropic", true, true},
      // Without durable state: no sink at all.
      {{{"x-pelmora-fidelity", "lossy_code"}}, R"({"code_elision_enabled":true,"compaction_enabled":true})",
       "optimize", false, false, false, "/v1/messages", "anthropic", &anthropic, "lossy_code", false, false, false,
       "anthropic", true, false},
      // Compaction alone gives a compaction sink but no elision sink, so no
      // offloading; so does a carried-over conversation.
      {{{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-tool-recovery", "1"}, {"x-pelmora-expand-loop", "1"}},
       R"({"compaction_enabled":true})", "optimize", false, true, false, "/v1/messages", "anthropic", &anthropic,
       "lossy_code", false, true, false, "anthropic", true, false},
      {{{"x-pelmora-fidelity", "lossy_code"}}, "{}", "optimize", true, true, false, "/v1/messages", "anthropic",
       &anthropic, "lossy_code", false, true, true, "anthropic", true, false},
      // The expand loop on a body with no place for the tool withdraws both.
      {{{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"}}, R"({"code_elision_enabled":true})",
       "optimize", false, true, false, "/v1/messages", "anthropic", &no_tool_place, "lossy_code", false, false, false,
       "anthropic", false, false},
      // The loop serves no Gemini request: the header leaves its passes on.
      {{{"x-pelmora-fidelity", "lossy_code"}, {"x-pelmora-expand-loop", "1"}}, R"({"code_elision_enabled":true})",
       "optimize", false, true, false, "/v1beta/models/m:streamGenerateContent", "gemini", &anthropic, "lossy_code",
       true, true, false, "gemini", false, false},
      // A Responses path (trailing slash too) takes the "codex" shape.
      {{{"x-pelmora-profile", " COMPACTION\t"}}, "{}", "optimize", false, true, false, "/v1/responses/", "openai",
       &anthropic, "value_preserving", false, false, true, "codex", true, false},
      {{{"x-pelmora-profile", "compaction"}}, "{}", "shadow", false, true, false, "/v1/chat/completions", "gemini",
       &anthropic, "value_preserving", false, false, false, "gemini", false, false},
      {{{"x-pelmora-fidelity", "Lossy_Code"}}, R"({"code_elision_enabled":true})", "optimize", false, true, false,
       "/v1/messages", "anthropic", &anthropic, "Lossy_Code", false, false, false, "anthropic", true, false},
      {{{"x-pelmora-fidelity", "\xe9"}}, "{}", "optimize", false, true, false, "/v1/messages", "anthropic", &anthropic,
       "\xc3\xa9", false, false, false, "anthropic", true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const JsonObject p = policy(c.policy);
    // The order matters: the first call builds the Fidelity and the second changes it in place.
    // Rows 7 and 8 give this call identical arguments yet expect different sinks, so the
    // withdrawal must happen in settle_recovery, which alone sees the body, path and provider.
    Fidelity f = settle_fidelity(c.headers, p, c.mode, c.lapse, c.durable);
    settle_recovery(f, *c.body, c.path, dialect::parse(c.provider).value(), c.headers, p, c.lapse, c.durable, c.mcp);
    EXPECT_EQ(f.fidelity, c.fidelity) << i;
    EXPECT_EQ(f.elision, c.elision) << i;
    EXPECT_EQ(f.compaction_sink, c.compaction_sink) << i;
    EXPECT_EQ(f.compaction_only, c.compaction_only) << i;
    // The settled provider can differ from the one passed in: row 9 goes in as "openai" and comes
    // out as "codex" because of its path.
    EXPECT_EQ(dialect::name(f.recovery_provider), c.recovery_provider) << i;
    EXPECT_EQ(f.recovery_available, c.recovery_available) << i;
    EXPECT_EQ(f.offload_tools, c.offload) << i;
  }
}

TEST(OptimizingRules, RewritesRunOnlyWhenAllowed) {
  // Permits all three rewrites for model "m". The rows then take away one condition at a time to
  // show which rewrites depend on it.
  const JsonObject all = policy(
      R"({"tool_schema_compaction_enabled":true,"deferred_tool_models":["m"],"instruction_dictionary_models":["m"]})");
  const net::Headers both = {{"x-pelmora-defer-tools", "1"}, {"x-pelmora-instruction-dictionary", "1"}};
  Fidelity plain;
  plain.fidelity = "value_preserving";
  Fidelity verbatim = plain;
  verbatim.fidelity = "verbatim";
  Fidelity exact = plain;
  exact.fidelity = "byte_exact";
  Fidelity only = plain;
  only.compaction_only = true;
  // An account header added to the same request turns off deferral and the dictionary but leaves
  // tool schema compaction running.
  net::Headers signed_in = both;
  signed_in.add("chatgpt-account-id", "acct");
  struct Case {
    net::Headers headers;
    JsonObject policy;
    const char* mode;
    Fidelity fidelity;
    // Rewrites are blocked by their encoding name, the same string that a change record carries
    // under "encoding".
    Blocked blocked;
    bool schemas, deferral, dictionary;
  };
  // The opt-in headers must be exactly "1": row 6 sends "true" and " 1", and neither counts. Row 7
  // keeps both headers but drops the model lists, so a header without the matching policy entry is
  // not enough. Schema compaction needs no header, which is why it stays on in both rows.
  const std::vector<Case> cases = {
      {both, all, "optimize", plain, {}, true, true, true},
      {both, all, "shadow", plain, {}, false, false, false},
      {both, all, "optimize", only, {}, false, false, false},
      {both, all, "optimize", verbatim, {}, false, false, false},
      {both, all, "optimize", exact, {}, false, false, false},
      {signed_in, all, "optimize", plain, {}, true, false, false},
      {{{"x-pelmora-defer-tools", "true"}, {"x-pelmora-instruction-dictionary", " 1"}}, all, "optimize", plain, {}, true,
       false, false},
      {both, policy(R"({"tool_schema_compaction_enabled":true})"), "optimize", plain, {}, true, false, false},
      {both, all, "optimize", plain,
       {"tool_schema_annotations_v1", "provider_native_discovery_v1", "instruction_dictionary_v1"}, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Rewrites r = rewrites(c.headers, c.policy, c.mode, c.fidelity, c.blocked);
    EXPECT_EQ(r.tool_schemas, c.schemas) << i;
    EXPECT_EQ(r.deferral, c.deferral) << i;
    EXPECT_EQ(r.dictionary, c.dictionary) << i;
  }

  // Changes come in the order tool schemas, deferral, dictionary.
  JsonArray tools;
  // Each schema carries a title equal to the tool's name and a "$comment", annotations that give
  // the schema rewrite something to remove.
  for (int i = 0; i < 6; ++i) {
    tools.push_back(Json::object({{"name", "tool" + std::to_string(i)},
                                  {"description", "does thing " + std::to_string(i)},
                                  {"input_schema", Json::object({{"type", "object"},
                                                                 {"title", "tool" + std::to_string(i)},
                                                                 {"$comment", "generated by the tool compiler"}})}}));
  }
  Json body = Json::object({{"model", "m"}, {"tools", Json(tools)}, {"messages", Json::array()}});
  // The flags are given in the order tool schemas, deferral, dictionary. The body is edited in
  // place, and the returned array holds one record for each rewrite that changed it.
  const JsonArray changes = apply_rewrites(body, Rewrites{true, true, false}, dialect::Provider::anthropic, all);
  // ASSERT stops the test here on a wrong count, since the next lines index both records.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].at("encoding"), Json("tool_schema_annotations_v1"));
  EXPECT_EQ(changes[1].at("encoding"), Json("provider_native_discovery_v1"));
  // A null result from find means the key is gone, so the edit reached the caller's body and not
  // just a copy.
  EXPECT_EQ(body.at("tools").at(0).at("input_schema").find("$comment"), nullptr);
}

TEST(OptimizingRules, FreezeDeclaresThePrefixBlocks) {
  // Holds "generationConfig" and "contents" as well, which the expected sum below leaves out;
  // counting either would make the totals differ.
  const Json gemini = strict_loads(
      R"({"systemInstruction":{"parts":[{"text":"be brief"}]},"tools":[{"functionDeclarations":[]}],)"
      R"("toolConfig":{"mode":"AUTO"},"generationConfig":{"x":1},"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
  std::int64_t expected = 0;
  for (const char* key : {"systemInstruction", "tools", "toolConfig"}) {
    // Each block is serialized and counted separately before adding. Counting one joined string
    // could give another total, because tokens may merge across the boundaries.
    expected += static_cast<std::int64_t>(codec::tokens(core::dumps(gemini.at(key))));
  }
  EXPECT_EQ(prefix_tokens(gemini), expected);
  // An empty string and an empty array add nothing, not even the tokens of their quotes or
  // brackets. The remaining block is counted in serialized form, quotes included.
  EXPECT_EQ(prefix_tokens(strict_loads(R"({"system":"","tools":[],"instructions":"x"})")),
            static_cast<std::int64_t>(codec::tokens("\"x\"")));

  // Messages of known size: "input" wins over "messages".
  JsonArray messages;
  for (int i = 0; i < 10; ++i) messages.push_back(Json(std::string(400, 'a' + i)));
  // Measured on the first message only. The others repeat different letters and may cost slightly
  // more or less, hence the range accepted for the middle case below.
  const std::int64_t each = static_cast<std::int64_t>(codec::tokens(core::dumps(messages[0])));
  // The "messages" array is empty, so a result above zero can only come from "input".
  const Json body = Json::object({{"messages", Json::array()}, {"input", Json(messages)}});
  EXPECT_EQ(freeze_before(body, 0), 0u);
  // The target is ten times the cost of all ten messages, so the result must stop at the message
  // count.
  EXPECT_EQ(freeze_before(body, each * 10 * 10), 10u);
  const std::size_t some = freeze_before(body, each * 4);
  EXPECT_GE(some, 3u);
  EXPECT_LE(some, 4u);
  // A "messages" value that is not an array freezes nothing and raises no error.
  EXPECT_EQ(freeze_before(strict_loads(R"({"messages":"x"})"), 1000), 0u);
  // With the prefix declared, the target stays inside the messages.
  Json prefixed = body;
  // The system text has 4000 characters, as many as the ten messages together. The target of ten
  // messages' tokens must now leave at least one message unfrozen.
  prefixed.as_object().set("system", Json(std::string(4000, 's')));
  EXPECT_LT(freeze_before(prefixed, each * 10), 10u);
}

TEST(OptimizingRules, SessionSwitches) {
  struct Revision {
    std::optional<std::string> value;
    std::optional<std::int64_t> expected;  // nothing with a value: refused
  };
  // Accepts one to ten ASCII digits, leading zeros included. "00000000001" is refused for its
  // eleven characters although its value is 1, and 9999999999 shows why the result needs 64 bits.
  const std::vector<Revision> revisions = {
      {std::nullopt, std::nullopt}, {"1", 1}, {"0000000001", 1}, {"9999999999", 9999999999},
      {"00000000001", std::nullopt}, {"", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1.0", std::nullopt}, {"01x", std::nullopt}, {"\xb2", std::nullopt},
  };
  for (const Revision& r : revisions) {
    net::Headers headers;
    // A missing header and an empty one are different cases: the first yields no revision, the
    // second is refused.
    if (r.value) headers.add("x-pelmora-session-revision", *r.value);
    if (!r.value || r.expected) {
      EXPECT_EQ(session_revision(headers), r.expected) << r.value.value_or("(absent)");
      continue;
    }
    try {
      session_revision(headers);
      // Reached only when nothing was thrown. Without it, a bad value that was quietly accepted
      // would pass the test.
      ADD_FAILURE() << *r.value;
    } catch (const service::storage::Denied& refusal) {
      EXPECT_EQ(refusal.code(), "invalid_session_revision");
      EXPECT_EQ(refusal.status(), 400);
    }
  }

  const JsonObject on = policy(R"({"sessions_enabled":true})");
  // Any non-empty session value counts, even "0", so this header is not an on/off flag. The lines
  // below remove one condition each.
  EXPECT_TRUE(use_session({{"x-pelmora-session", "0"}}, on, "optimize", true));
  EXPECT_FALSE(use_session({{"x-pelmora-session", ""}}, on, "optimize", true));
  EXPECT_FALSE(use_session({{"x-pelmora-session", "s"}}, on, "shadow", true));
  EXPECT_FALSE(use_session({{"x-pelmora-session", "s"}}, on, "optimize", false));
  EXPECT_FALSE(use_session({{"x-pelmora-session", "s"}}, policy(), "optimize", true));

  // The version digest covers exactly the sixteen switches.
  Fidelity f;
  f.fidelity = "lossy_code";
  f.offload_tools = true;
  const JsonObject p = policy(R"({"protected_tools":["Bash"],"deferred_tool_models":["m"]})");
  // Given out of order on purpose: the digest below expects the names sorted, so the order in
  // which kinds are blocked cannot change the version.
  const Blocked blocked = {"z_kind", "a_kind"};
  const std::string version = session_version(blocked, p, f, {{"x-pelmora-cold-history", "1"}}, false);
  // The position of each value is part of the digest, so adding, dropping or moving one changes
  // every session version. The optimizer version comes from the constant, which keeps this check
  // valid when that constant changes.
  const std::string manual = core::sha256_hex(core::dumps(Json::array(
      {Json(service::engine::OPTIMIZER_VERSION), Json::array({"a_kind", "z_kind"}), Json::array({"Bash"}), "lossy_code",
       true, false, false, Json::array({"m"}), Json(), Json::array(), Json(), false, "1", Json::array(), false,
       "pelmora.context_refs.v1"})));
  EXPECT_EQ(version, manual);
  EXPECT_NE(session_version(blocked, p, f, {{"x-pelmora-cold-history", "1"}, {"x-pelmora-defer-tools", "1"}}, false),
            version);
  EXPECT_NE(session_version(blocked, p, f, {{"x-pelmora-cold-history", "1"}}, true), version);
  // The mode header is not among the digested values, so sending it must leave the version as it
  // was.
  EXPECT_EQ(session_version(blocked, p, f, {{"x-pelmora-cold-history", "1"}, {"x-pelmora-mode", "optimize"}}, false),
            version);
}

TEST(OptimizingRules, ColdHistoryAndReferences) {
  const JsonObject cold = policy(R"({"cold_history_enabled":true})");
  // Cold history needs both headers as well as the policy switch and the final argument. Each
  // refusal below lacks one of these or adds an account header.
  const net::Headers loop = {{"x-pelmora-expand-loop", "1"}, {"x-pelmora-cold-history", "1"}};
  EXPECT_TRUE(cold_history(loop, cold, true));
  EXPECT_FALSE(cold_history(loop, cold, false));
  EXPECT_FALSE(cold_history({{"x-pelmora-cold-history", "1"}}, cold, true));
  EXPECT_FALSE(cold_history(loop, policy(), true));
  net::Headers signed_in = loop;
  signed_in.add("chatgpt-account-id", "a");
  EXPECT_FALSE(cold_history(signed_in, cold, true));

  Fidelity lossy;
  lossy.fidelity = "lossy_code";
  const JsonObject listed = policy(R"({"context_reference_models":["m"]})");
  const net::Headers asked = {{"x-pelmora-context-references", "1"}};
  const Json body = strict_loads(R"({"model":"m","messages":[{"role":"user","content":"summarise the logs"}]})");
  // The one accepted combination; the refusals that follow change a single input each.
  EXPECT_TRUE(references_enabled(true, lossy, asked, body, listed, true));
  EXPECT_FALSE(references_enabled(true, lossy, asked, body, listed, false));  // not in this build
  EXPECT_FALSE(references_enabled(false, lossy, asked, body, listed, true));
  EXPECT_FALSE(references_enabled(true, Fidelity{}, asked, body, listed, true));
  EXPECT_FALSE(references_enabled(true, lossy, {}, body, listed, true));
  EXPECT_FALSE(references_enabled(true, lossy, asked, strict_loads(R"({"model":"n","messages":[]})"), listed, true));
  EXPECT_FALSE(references_enabled(true, lossy, {{"x-pelmora-context-references", "1"}, {"chatgpt-account-id", "a"}},
                                  body, listed, true));
  const Json exact = strict_loads(R"({"model":"m","messages":[{"role":"user","content":"show the exact output verbatim"}]})");
  // The expected value comes from the codec's own check, so this asserts that the two agree
  // without fixing which wordings count as a request for verbatim output.
  EXPECT_EQ(references_enabled(true, lossy, asked, exact, listed, true), !codec::requires_verbatim(exact));

  // The budget is in milliseconds and the time spent in seconds: 5000 - 5200 would be -200, which
  // is held at zero, while 5000 - 1500 leaves 3500.
  EXPECT_EQ(remaining_budget_ms(5000, 5.2), 0.0);
  EXPECT_DOUBLE_EQ(remaining_budget_ms(5000, 1.5), 3500.0);
}

TEST(OptimizingRules, AdvertisementAndShaping) {
  Fidelity sink;
  sink.compaction_sink = true;
  const net::Headers loop = {{"x-pelmora-expand-loop", "1"}};
  // A compaction sink alone is enough here, with no elision sink. Optimize mode and a header of
  // exactly "1" are also required.
  EXPECT_TRUE(inject_expand(sink, "optimize", loop));
  EXPECT_FALSE(inject_expand(sink, "shadow", loop));
  EXPECT_FALSE(inject_expand(Fidelity{}, "optimize", loop));
  EXPECT_FALSE(inject_expand(sink, "optimize", {{"x-pelmora-expand-loop", "yes"}}));

  const JsonObject two = policy(R"({"output_shaping_level":2})");
  struct Level {
    const char* header;  // null: absent
    std::int64_t expected;
  };
  // A header of plain digits worth 0 to 5 wins, however many leading zeros it has. Anything else
  // falls back to the policy's level 2: "6" is not clamped to 5, and " 3" is not trimmed.
  const Level levels[] = {{nullptr, 2}, {"0", 0}, {"5", 5}, {"05", 5}, {"6", 2}, {"-1", 2}, {"high", 2}, {" 3", 2},
                          {"3 ", 2},    {"", 2},  {"0000000000000000000000000000004", 4}};
  for (const Level& l : levels) {
    net::Headers headers;
    if (l.header) headers.add("x-pelmora-output-shaping", l.header);
    EXPECT_EQ(shaping_level(headers, two), l.expected) << (l.header ? l.header : "(absent)");
  }
  net::Headers huge;
  // Far too large for any integer type; it must fall back like "6" and neither wrap around nor
  // throw.
  huge.add("x-pelmora-output-shaping", std::string(5000, '9'));
  EXPECT_EQ(shaping_level(huge, two), 2);

  EXPECT_EQ(shaping_record(3, {true, false}).at("encoding"), Json("output_shaping_v1:3"));
  // With the first flag false the record reports level 0 even though 3 was passed in, and the
  // second flag adds "+effort".
  EXPECT_EQ(shaping_record(3, {false, true}).at("encoding"), Json("output_shaping_v1:0+effort"));
  // Comparing the whole serialized record also fixes the order of its fields and its zero token
  // counts.
  EXPECT_EQ(core::dumps(shaping_record(2, {true, true})),
            R"({"encoding":"output_shaping_v1:2+effort","before_tokens":0,"after_tokens":0,"fidelity":"value_preserving","optimizer_version":)" +
                core::dumps(Json(service::engine::OPTIMIZER_VERSION)) + "}");
  EXPECT_EQ(shaping_control_record().at("encoding"), Json("output_shaping_control"));

  Stats stats;
  // The control record counts as a transformed block but adds no tokens, giving 2 blocks with
  // totals of 100 and 40.
  count_changes(stats, JsonArray{Json::object({{"before_tokens", 100}, {"after_tokens", 40}}), shaping_control_record()});
  EXPECT_EQ(stats.transformed_blocks, 2);
  EXPECT_EQ(stats.local_input_tokens, 100);
  EXPECT_EQ(stats.local_output_tokens, 40);
}

}  // namespace
}  // namespace brindlecoast::standalone::server::optimizing
