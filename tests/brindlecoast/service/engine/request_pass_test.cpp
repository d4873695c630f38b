// Engine::apply: the contract, replay and sticky decisions, the per-text
// transform under the deadline, and what each kind of failure leaves behind.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

// The caller's options stay as they are apart from the budget, which is replaced. With sixty
// seconds to spend, the deadline should not be what decides a test that is about something else.
ApplyOptions generous(ApplyOptions options = {}) {
  options.budget_ms = 60'000;
  return options;
}

// Starts from default options, so settings such as blocked kinds or tuning are not carried in. A
// budget of 0 makes the deadline pass at once, which the deadline tests below rely on.
ApplyOptions with_fidelity(std::string fidelity, double budget_ms = 60'000) {
  ApplyOptions options;
  options.fidelity = std::move(fidelity);
  options.budget_ms = budget_ms;
  return options;
}

// Built on the first call and shared by the tests from then on. Sharing the key carries nothing
// from one test to the next, because each test makes its own Engine and the memory belongs to the
// engine.
const std::string& scope_key() {
  static const std::string key = Engine::scope("tenant", "anthropic", "claude-x", {});
  return key;
}

// A JSON text that the optimizer is expected to pack under a "json_" kind. logs() is its
// plain-text counterpart, whose packed form has to decode to the exact characters.
const std::string& records() {
  static const std::string text = records_text(48);
  return text;
}

const std::string& logs() {
  static const std::string text = log_text(120);
  return text;
}

// Keeps the order in which the object holds its members, so a test can check the position of a
// name as well as its presence.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.as_object()) names.push_back(name);
  return names;
}

// A packed text decodes back to the text it stands for: exactly, or as the
// same JSON value for the "json_" kinds.
void expect_restores(const std::string& packed, const std::string& original, const std::string& kind) {
  // Two steps: the packed text must first parse as strict JSON, and the parsed envelope is then
  // decoded.
  const Json restored = standalone::codec::decode(core::strict_loads(packed), 8'000'000);
  // A "json_" kind promises the value and not the spelling, so the original is parsed before the
  // comparison. Comparing characters would fail on mere differences of whitespace.
  if (kind.starts_with("json_")) {
    EXPECT_EQ(restored, core::strict_loads(original)) << kind;
  } else {
    // A fatal assertion leaves this helper only, and the calling test goes on. It must come first
    // because as_string() below needs a string.
    ASSERT_TRUE(restored.is_string()) << kind;
    EXPECT_EQ(restored.as_string(), original) << kind;
  }
}

// The body is a bare string, which is no request at all, so getting the contract error shows that
// the contract is checked before the body is looked at. The names are near misses: wrong case, the
// empty string, and a hyphen where the accepted name has an underscore.
TEST(EngineApply, UnknownContractsAreRefusedBeforeAnythingElse) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  for (const char* fidelity : {"Verbatim", "", "VALUE_PRESERVING", "lossy", "byte-exact"}) {
    ApplyOptions options;
    options.fidelity = fidelity;
    try {
      engine.apply(Json("not a body"), scope_key(), options);
      // Non-fatal, so the loop still tries the remaining names after one is wrongly accepted.
      ADD_FAILURE() << "accepted " << fidelity;
    } catch (const storage::Denied& denied) {
      EXPECT_EQ(denied.code(), "invalid_fidelity_contract");
      EXPECT_EQ(denied.status(), 400);
    }
  }
  // A refusal must leave no trace: the optimizer was not asked and no sent form was stored for a
  // later turn to replay.
  EXPECT_EQ(counting.calls(), 0);
  EXPECT_EQ(engine.cache_stats().sent.entries, 0U);
}

TEST(EngineApply, FirstTurnChangesTheOutputLaterTurnsSendTheSameBytesFromMemory) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  const Json body = messages_body({records(), "short note"});
  // Compared at the end to show that the three calls left the caller's body alone, since the
  // changed request comes back as a separate body.
  const Json original = body;

  const ApplyResult first = engine.apply(body, scope_key(), generous());
  ASSERT_TRUE(first.body);
  ASSERT_EQ(first.changes.size(), 1U);
  const Json& record = first.changes[0];
  // The comparison covers the order of the members too, so adding, dropping or moving a field in a
  // change record fails here.
  EXPECT_EQ(member_names(record),
            (std::vector<std::string>{"encoding", "before_tokens", "after_tokens", "fidelity", "optimizer_version"}));
  const std::string kind = record.at("encoding").as_string();
  EXPECT_EQ(record.at("fidelity").as_string(), fidelity_label(kind));
  EXPECT_EQ(record.at("optimizer_version").as_string(), "pelmora.router.v13");
  EXPECT_LT(record.at("after_tokens").as_int(), record.at("before_tokens").as_int());
  EXPECT_EQ(first.hits, 0);
  const std::vector<std::string> sent = tool_texts(*first.body);
  ASSERT_EQ(sent.size(), 2U);
  expect_restores(sent[0], records(), kind);
  // The short text went through the same pass but gained nothing, so it is sent as it was and has
  // no change record. That is why two outputs give one change.
  EXPECT_EQ(sent[1], "short note");

  // Taken after the first turn, so the check after the loop proves that the two later turns asked
  // the optimizer nothing.
  const int calls = counting.calls();
  for (int turn = 2; turn <= 3; ++turn) {
    const ApplyResult later = engine.apply(body, scope_key(), generous());
    ASSERT_TRUE(later.body);
    EXPECT_EQ(core::dumps(*later.body), core::dumps(*first.body)) << "turn " << turn;
    // The replayed form spares the provider what it spared on the first
    // turn, and says it was chosen then.
    EXPECT_EQ(later.changes, carried(first.changes)) << "turn " << turn;
    EXPECT_EQ(later.carried_at, std::vector<std::size_t>{2}) << "turn " << turn;
    // Every message of the body was settled by replay.
    EXPECT_EQ(later.hits, static_cast<std::int64_t>(body.at("messages").size()));
  }
  EXPECT_EQ(counting.calls(), calls);
  EXPECT_TRUE(body.identical(original));
}

// Each shape gets a new engine, so its second turn can only replay what its own first turn sent.
// Both outputs are large enough to be packed, hence two changes per shape.
TEST(EngineApply, EveryProviderShapeIsTransformedAndReplayed) {
  struct Case {
    const char* shape;
    Json body;
  };
  const std::vector<Case> cases = {
      {"messages", messages_body({records(), logs()})},
      {"responses", responses_body({records(), logs()})},
      {"chat", chat_body({records(), logs()})},
  };
  for (const Case& c : cases) {
    Engine engine;
    const ApplyResult first = engine.apply(c.body, scope_key(), generous());
    ASSERT_TRUE(first.body) << c.shape;
    EXPECT_EQ(first.changes.size(), 2U) << c.shape;
    const ApplyResult second = engine.apply(c.body, scope_key(), generous());
    EXPECT_EQ(core::dumps(*second.body), core::dumps(*first.body)) << c.shape;
    EXPECT_EQ(second.changes, carried(first.changes)) << c.shape;
  }
}

TEST(EngineApply, VerbatimContractAndExactHistoryAsksReturnTheCallersBody) {
  Engine engine;
  const Json body = messages_body({records()});
  // Puts a compressed form into memory first. Without it, the empty results below would not show
  // that the engine passes over a form it could have replayed.
  ASSERT_FALSE(engine.apply(body, scope_key(), generous()).changes.empty());

  const ApplyResult verbatim = engine.apply(body, scope_key(), with_fidelity("verbatim"));
  // A result without a body means that the caller's own body is the one to send. Zero hits show
  // that memory was not used to reach that answer, although the same text had just been sent
  // compressed.
  EXPECT_FALSE(verbatim.body);
  EXPECT_TRUE(verbatim.changes.empty());
  EXPECT_EQ(verbatim.hits, 0);

  // Asking for earlier evidence exactly reverts what went out compressed,
  // under every contract.
  const Json exact = messages_body({records()}, "show me that output verbatim");
  for (const char* fidelity : {"value_preserving", "byte_exact", "lossy_code"}) {
    const ApplyResult result = engine.apply(exact, scope_key(), with_fidelity(fidelity));
    EXPECT_FALSE(result.body) << fidelity;
    EXPECT_TRUE(result.changes.empty()) << fidelity;
    EXPECT_EQ(result.hits, 0) << fidelity;
  }
}

TEST(EngineApply, ExactEvidenceTurnReplaysWhatWasSentAndAddsNothing) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  const Json first_body = messages_body({records(), logs()});
  const ApplyResult first = engine.apply(first_body, scope_key(), generous());
  ASSERT_EQ(first.changes.size(), 2U);
  // The count before the second request, in which no text may reach the optimizer.
  const int calls = counting.calls();

  // Same history, breakpoint moved onto the first tool result, a new
  // output and a latest ask that needs exact evidence.
  Json body = messages_body({records(), logs(), records_text(30)}, "compute the checksum of the logs");
  JsonArray& messages = body["messages"].as_array();
  // The three outputs sit at 2, 4 and 6 with the ask at 7. Erasing positions 5 and 6 drops the
  // third output and the message before it, so the ask moves to 5 and follows the output at 4
  // directly.
  messages.erase(messages.begin() + 5, messages.begin() + 7);  // keep two outputs, then the ask
  // The marker was not on this block when it was first sent. Replay has to recognise the message
  // despite it, or the form already sent would change.
  messages[2]["content"].as_array()[0].as_object().set("cache_control", Json::object({{"type", "ephemeral"}}));
  const Json original = body;

  const ApplyResult result = engine.apply(body, scope_key(), generous());
  ASSERT_TRUE(result.body);
  // No new change, only the two replayed forms' savings.
  EXPECT_EQ(result.changes, carried(first.changes));
  EXPECT_EQ(result.carried_at, (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(result.hits, 5);  // every message before the ask
  EXPECT_EQ(counting.calls(), calls);
  const JsonArray& sent = result.body->at("messages").as_array();
  const JsonArray& earlier = first.body->at("messages").as_array();
  // This message carries no marker, so the whole of it must equal what went out on the first turn.
  EXPECT_EQ(sent[4], earlier[4]);
  const Json& block = sent[2].at("content").at(0);
  // The marker is put on the replayed block, as its last member, while the packed content under it
  // stays the one sent before.
  EXPECT_EQ(member_names(block).back(), "cache_control");
  EXPECT_EQ(block.at("content"), earlier[2].at("content").at(0).at("content"));
  // The ask itself is new and passes through as the caller wrote it.
  EXPECT_EQ(sent[5], body.at("messages").at(5));
  EXPECT_TRUE(body.identical(original));
}

// An ask for rows must keep records in a form that still reads as rows. The first request stores a
// packed form of the same text without that restriction, so the second would show it if the engine
// reused the decision regardless of the ask.
TEST(EngineApply, RecordsAskWithholdsTheReshapingEncodings) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  const Json plain = messages_body({records()});
  ASSERT_EQ(engine.apply(plain, scope_key(), generous()).changes.size(), 1U);
  const int calls = counting.calls();

  ApplyOptions options = generous();
  // This kind is also one of those the engine withholds for such an ask, which makes the order and
  // the repeat in the final list visible.
  options.blocked = {"json_table"};
  const Json rows = messages_body({"first", records()}, "list the rows of failed jobs");
  const ApplyResult result = engine.apply(rows, scope_key(), options);
  const std::string sent = core::dumps(sent_body(result, rows));
  EXPECT_EQ(sent.find("pelmora.rows."), std::string::npos);
  // Of the two extra calls one is for "first", a text not seen before, and one is for the records,
  // whose earlier decision does not count here.
  EXPECT_EQ(sent.find("pelmora.structured."), std::string::npos);
  // Decided afresh: the earlier decision was made without the extension.
  EXPECT_EQ(counting.calls(), calls + 2);
  // The caller's blocked kinds come first and the engine's own follow. Duplicates are not removed,
  // so "json_table" appears twice.
  const std::vector<std::string> expected = {"json_table", "json_compact_rows_v1", "json_table", "json_dictionary",
                                             "json_sparse_v1"};
  EXPECT_EQ(counting.last_options().disabled, expected);
}

// The hook returns prepared answers, so the engine's own check is tested and not the optimizer's
// care. An answer must have a suitable kind and also decode to the very text it replaces.
TEST(EngineApply, ByteExactSendsOnlyKindsThatDecodeToTheExactText) {
  const std::string text = logs();
  router::Options exact;
  exact.fidelity = "byte_exact";
  exact.budget_ms = 60'000;
  const router::Result own = router::optimize(text, exact);
  ASSERT_TRUE(own.kind);
  // One line count away from logs(): a well-formed envelope of an acceptable kind that decodes
  // without error, but to a different text. Only a comparison with the original can tell it apart.
  const router::Result other = router::optimize(log_text(121), exact);
  ASSERT_TRUE(other.kind);
  const router::Result rows = router::optimize(records(), router::Options{.budget_ms = 60'000});
  ASSERT_TRUE(rows.kind && rows.kind->starts_with("json_"));

  struct Case {
    const char* name;
    router::Result answer;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"exact text envelope", own, true},
      {"envelope of another text", {other.packed, other.kind, {}}, false},
      {"json kind", {rows.packed, rows.kind, {}}, false},
  };
  for (const Case& c : cases) {
    Engine engine;
    // Ignores the text and the options, so the answer reaches the engine even where it breaks the
    // contract that was asked for.
    engine.optimizer = [&](std::string_view, const router::Options&) { return c.answer; };
    const Json body = messages_body({text});
    const ApplyResult result = engine.apply(body, scope_key(), with_fidelity("byte_exact"));
    EXPECT_EQ(result.changes.size(), c.changed ? 1U : 0U) << c.name;
    EXPECT_EQ(tool_texts(sent_body(result, body))[0] != text, c.changed) << c.name;
  }

  // Under value_preserving the "json_" kind goes out.
  Engine engine;
  engine.optimizer = [&](std::string_view, const router::Options&) {
    return router::Result{rows.packed, rows.kind, {}};
  };
  EXPECT_EQ(engine.apply(messages_body({text}), scope_key(), generous()).changes.size(), 1U);
}

// The first output is packed properly and the second answer cannot be parsed. The whole per-text
// result is dropped, including the good first change, and nothing is stored as sent, so no
// half-finished turn can be replayed.
TEST(EngineApply, APackedTextThatIsNotJsonAbandonsThePerTextWork) {
  Engine engine;
  engine.optimizer = [](std::string_view text, const router::Options&) {
    if (text == "second") return router::Result{"{not json", "numbered_text_v1", {}};
    return router::optimize(text, router::Options{.budget_ms = 60'000});
  };
  const Json body = messages_body({records(), "second"});
  const ApplyResult result = engine.apply(body, scope_key(), with_fidelity("byte_exact"));
  EXPECT_FALSE(result.body);
  EXPECT_TRUE(result.changes.empty());
  EXPECT_EQ(result.hits, 0);
  EXPECT_EQ(engine.cache_stats().sent.entries, 0U);
}

// A deferral says that the optimizer did not finish, not that the text cannot shrink. The
// conversation keeps sending the text unchanged so that its bytes stay stable, but the result is
// not stored as a decision about the text.
TEST(EngineApply, DeferralsGoOutUnchangedStayStickyAndNeverEnterTheDecisionCache) {
  for (const char* reason : {"serialization_expansion", "soft_deadline_exceeded", "hard_deadline_exceeded",
                             "worker_busy", "worker_failed"}) {
    Engine engine;
    // Captured by reference, so flipping it later changes what the installed hook does without
    // replacing the hook.
    bool defer = true;
    CountingOptimizer counting([&](std::string_view text, const router::Options& options) {
      if (defer) return kept(text, reason);
      return router::optimize(text, options);
    });
    engine.optimizer = counting.hook();
    const ApplyResult deferred = engine.apply(messages_body({records()}), scope_key(), generous());
    EXPECT_TRUE(deferred.changes.empty()) << reason;
    // No entry at all, since the deferred text is the only one in the request.
    EXPECT_EQ(engine.cache_stats().results.entries, 0U) << reason;
    EXPECT_EQ(counting.calls(), 1) << reason;

    // The same text in another message: the sticky decision sends it
    // unchanged again, without asking the optimizer.
    defer = false;
    const Json moved = messages_body({"first", records()});
    const ApplyResult again = engine.apply(moved, scope_key(), generous());
    EXPECT_EQ(tool_texts(sent_body(again, moved))[1], records()) << reason;
    EXPECT_EQ(counting.calls(), 2) << reason;  // "first" only

    // Another sticky scope over the same decision key asks again: nothing
    // of the deferral was kept.
    const ApplyResult other = engine.apply(moved, scope_key(), with_fidelity("lossy_code"));
    EXPECT_EQ(other.changes.size(), 1U) << reason;
    // The third call is for the records alone. "first" was decided in the previous request, and
    // that decision is served from memory under this contract too.
    EXPECT_EQ(counting.calls(), 3) << reason;
  }
}

// The kind of exception decides: core::InvalidValue is absorbed and the request goes out
// unchanged, while std::logic_error passes through apply. Three caches are checked after the
// absorbed failure, since an entry in any of them would make a passing failure last.
TEST(EngineApply, AHookThatFailsLeavesEveryTextUnchangedAndNothingCached) {
  Engine engine;
  engine.optimizer = [](std::string_view, const router::Options&) -> router::Result {
    throw core::InvalidValue("optimizer failed");
  };
  const Json body = messages_body({records(), logs()});
  const ApplyResult result = engine.apply(body, scope_key(), generous());
  EXPECT_FALSE(result.body);
  EXPECT_TRUE(result.changes.empty());
  EXPECT_EQ(result.hits, 0);
  EXPECT_EQ(engine.cache_stats().results.entries, 0U);
  EXPECT_EQ(engine.cache_stats().decisions.entries, 0U);
  EXPECT_EQ(engine.cache_stats().sent.entries, 0U);

  // A failure of another kind reaches the caller.
  engine.optimizer = [](std::string_view, const router::Options&) -> router::Result {
    throw std::logic_error("broken hook");
  };
  EXPECT_THROW(engine.apply(body, scope_key(), generous()), std::logic_error);
}

TEST(EngineApply, ATextWithALoneSurrogateEndsThePerTextWorkButNotTheRequest) {
  Engine engine;
  // The escaped bytes are a surrogate half written as if it were a character, which valid UTF-8
  // does not allow. The good records beside it are left unchanged as well.
  Json body = messages_body({records(), "bad \xED\xA0\x80 text"});
  const ApplyResult result = engine.apply(body, scope_key(), generous());
  EXPECT_FALSE(result.body);
  EXPECT_TRUE(result.changes.empty());
  // The keys of replay still hash it: a later turn is served normally.
  EXPECT_NO_THROW(engine.apply(body, scope_key(), generous()));
}

// With no time at all the optimizer is not called, yet the text is still recorded as sent
// unchanged. The generous request afterwards shows this: the logs are new and get packed, while
// the records stay as they were, so there is one call and one change.
TEST(EngineApply, ZeroBudgetRecordsEveryNewTextAsUnchanged) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  const ApplyResult starved = engine.apply(messages_body({records()}), scope_key(), with_fidelity("value_preserving", 0));
  EXPECT_TRUE(starved.changes.empty());
  EXPECT_EQ(counting.calls(), 0);

  const Json later = messages_body({logs(), records()});
  const ApplyResult result = engine.apply(later, scope_key(), generous());
  const std::vector<std::string> sent = tool_texts(sent_body(result, later));
  EXPECT_NE(sent[0], logs());
  EXPECT_EQ(sent[1], records());
  EXPECT_EQ(result.changes.size(), 1U);
  EXPECT_EQ(counting.calls(), 1);
}

// Time is checked before memory: the decision for this text exists, but a request whose budget is
// gone does not use it.
TEST(EngineApply, APassedDeadlineSendsTheTextUnchangedEvenWithADecisionInMemory) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  ASSERT_EQ(engine.apply(messages_body({records()}), scope_key(), generous()).changes.size(), 1U);

  // "lossy_code" without an elision store asks the optimizer for the same
  // decision under another sticky scope.
  const ApplyResult late = engine.apply(messages_body({records()}), scope_key(), with_fidelity("lossy_code", 0));
  EXPECT_TRUE(late.changes.empty());

  // A second engine is needed because the late request has made "unchanged" the sticky decision
  // for this text under "lossy_code" in the first one. Here the same contract meets the stored
  // decision with time to spare.
  Engine fresh;
  fresh.optimizer = counting.hook();
  ASSERT_EQ(fresh.apply(messages_body({records()}), scope_key(), generous()).changes.size(), 1U);
  // The hook is shared by both engines, so the count includes the calls of the first and has to be
  // compared as a difference.
  const int calls = counting.calls();
  const ApplyResult served = fresh.apply(messages_body({records()}), scope_key(), with_fidelity("lossy_code"));
  EXPECT_EQ(served.changes.size(), 1U);
  EXPECT_EQ(served.hits, 1);  // the per-text cache
  EXPECT_EQ(counting.calls(), calls);
  EXPECT_EQ(served.changes[0].at("fidelity").as_string(), "json_value_preserving");
}

TEST(EngineApply, DecisionsFromMemoryReportTheRecordsOfTheirFirstTurn) {
  Engine engine;
  const ApplyResult first = engine.apply(messages_body({records(), logs()}), scope_key(), generous());
  ASSERT_EQ(first.changes.size(), 2U);
  // Sticky decisions, then per-text cache hits under another sticky scope.
  const ApplyResult sticky = engine.apply(messages_body({"x", records(), logs()}), scope_key(), generous());
  const ApplyResult cached = engine.apply(messages_body({"y", records(), logs()}), scope_key(), with_fidelity("lossy_code"));
  for (const ApplyResult* later : {&sticky, &cached}) {
    ASSERT_EQ(later->changes.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
      // Cuts each record before its "fidelity" member, which leaves the encoding and the two token
      // counts. The cut works because those three come first in a record.
      EXPECT_EQ(core::dumps(later->changes[i]).substr(0, core::dumps(later->changes[i]).find(",\"fidelity\"")),
                core::dumps(first.changes[i]).substr(0, core::dumps(first.changes[i]).find(",\"fidelity\"")));
    }
  }
  // The size before packing is counted on the original text, not on the message around it.
  EXPECT_EQ(first.changes[0].at("before_tokens"), Json(static_cast<std::int64_t>(standalone::codec::tokens(records()))));
}

// The limit is inclusive: a text of exactly max_text_bytes bytes is offered to the optimizer, and
// one byte less of limit keeps it out.
TEST(EngineApply, TextsLongerThanTheByteLimitAreNotOptimized) {
  const std::int64_t size = static_cast<std::int64_t>(records().size());
  for (const std::int64_t limit : {size, size - 1}) {
    Engine engine;
    CountingOptimizer counting;
    engine.optimizer = counting.hook();
    ApplyOptions options = generous();
    options.max_text_bytes = limit;
    const ApplyResult result = engine.apply(messages_body({records()}), scope_key(), options);
    EXPECT_EQ(counting.calls(), limit == size ? 1 : 0) << limit;
    // When the optimizer runs, the request's limit is handed on to it. Without a call the counter
    // still holds default options, hence the default maximum.
    EXPECT_EQ(counting.last_options().max_bytes, limit == size ? limit : router::DEFAULT_MAX_BYTES);
    EXPECT_EQ(result.changes.size(), limit == size ? 1U : 0U) << limit;
  }
}

// The second copy is answered from the decision just made for the first, which counts as one hit.
// Both copies still get a change record, since each saves tokens in the body, and both are sent in
// the same form.
TEST(EngineApply, ARepeatedOutputIsDecidedOnceInTheRequest) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  const Json body = messages_body({records(), records()});
  const ApplyResult result = engine.apply(body, scope_key(), generous());
  EXPECT_EQ(counting.calls(), 1);
  EXPECT_EQ(result.changes.size(), 2U);
  EXPECT_EQ(result.hits, 1);
  const std::vector<std::string> sent = tool_texts(*result.body);
  EXPECT_EQ(sent[0], sent[1]);
}

// Each case starts with a new engine that has decided the records once, then changes one setting.
// An extra call means that the setting belongs to the decision key; no extra call means that the
// stored decision still answers.
TEST(EngineApply, EverySettingOfTheDecisionKeyAsksTheOptimizerAgain) {
  const Json base = messages_body({records()});
  const Json moved = messages_body({"first", records()});
  const Json values_asked = messages_body({"first", records()}, "what happened to job 1003 in eu-west-1b?");
  // Guards the "protected values" case: if the ask named nothing found in the records, that case
  // would differ from the first one in nothing that matters.
  ASSERT_FALSE(optimizer::compact::referenced_values(values_asked).empty());

  JsonObject tuning = service::tuning::conservative();
  tuning.set("gain_threshold", Json(0.85));
  struct Case {
    const char* name;
    Json body;
    ApplyOptions options;
    std::string scope;
    bool asks;
  };
  // The first case shows that this contract alone costs no new call, so the extra call in
  // "protected values", which uses it too, must come from the values.
  ApplyOptions lossy = with_fidelity("lossy_code");
  ApplyOptions blocked = generous();
  blocked.blocked = {"numbered_text_v1"};
  ApplyOptions tuned = generous();
  tuned.tuning = Json(tuning);
  const std::vector<Case> cases = {
      {"same decision key under another sticky scope", moved, lossy, scope_key(), false},
      {"another contract", moved, with_fidelity("byte_exact"), scope_key(), true},
      {"protected values", values_asked, lossy, scope_key(), true},
      {"blocked kinds", moved, blocked, scope_key(), true},
      {"a tuning gate", moved, tuned, scope_key(), true},
      {"the conversation", moved, generous(), Engine::scope("other", "anthropic", "claude-x", {}), true},
  };
  for (const Case& c : cases) {
    Engine engine;
    CountingOptimizer counting;
    engine.optimizer = counting.hook();
    engine.apply(base, scope_key(), generous());
    const int calls = counting.calls();
    engine.apply(c.body, c.scope, c.options);
    // "first" is new to each engine and always costs one call. A case that asks again therefore
    // gives 2, and a case answered from memory gives 1.
    EXPECT_EQ(counting.calls() - calls, (c.asks ? 1 : 0) + 1) << c.name;  // + "first"
  }
}

// An empty object leads to the same decisions as no tuning, but it is kept apart where whole sent
// messages are remembered. The second request is thus rebuilt from the decisions for its two
// outputs, and comes out with the same bytes.
TEST(EngineApply, AnEmptyTuningDiffersFromNullOnlyInTheSentForms) {
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  const Json body = messages_body({records(), logs()});
  const ApplyResult first = engine.apply(body, scope_key(), generous());
  const int calls = counting.calls();
  ApplyOptions empty = generous();
  empty.tuning = Json(JsonObject());
  empty.tables = Json(JsonObject());
  const ApplyResult second = engine.apply(body, scope_key(), empty);
  EXPECT_EQ(core::dumps(*second.body), core::dumps(*first.body));
  EXPECT_EQ(counting.calls(), calls);
  EXPECT_EQ(second.hits, 2);  // both outputs' sticky decisions; no message replayed
  EXPECT_EQ(second.changes.size(), 2U);
  // A value of the wrong kind is refused.
  ApplyOptions wrong = generous();
  wrong.tuning = Json::array({1});
  EXPECT_THROW(engine.apply(messages_body({"new"}), scope_key(), wrong), core::WrongType);
}

// The later bound is 5, so the outputs at 2 and 4 stay although 2 already satisfies start_index.
// The one at 6 is past both bounds and is packed.
TEST(EngineApply, NoPassChangesMessagesBeforeTheLaterOfStartAndFreeze) {
  Engine engine;
  ApplyOptions options = generous();
  options.start_index = 2;
  options.freeze_before = 5;
  const Json body = messages_body({records(), records_text(50), logs()});  // outputs at 2, 4 and 6
  const ApplyResult result = engine.apply(body, scope_key(), options);
  const std::vector<std::string> sent = tool_texts(*result.body);
  EXPECT_EQ(sent[0], records());
  EXPECT_EQ(sent[1], records_text(50));
  EXPECT_NE(sent[2], logs());
  EXPECT_EQ(result.changes.size(), 1U);
}

// The hook pays no attention to the disabled kinds it is given, so the engine has to compare the
// returned kind with the blocked list itself.
TEST(EngineApply, ABlockedKindFromTheOptimizerIsNeverSent) {
  Engine engine;
  engine.optimizer = [](std::string_view, const router::Options&) {
    return router::Result{R"({"x":1})", "json_custom_v1", {}};
  };
  ApplyOptions options = generous();
  options.blocked = {"json_custom_v1"};
  const Json body = messages_body({records()});
  const ApplyResult result = engine.apply(body, scope_key(), options);
  EXPECT_TRUE(result.changes.empty());
  EXPECT_EQ(tool_texts(sent_body(result, body))[0], records());
}

TEST(EngineApply, AHitCountHoldsOnlyTheRequestsOwnHits) {
  Engine engine;
  // Warm the per-text cache for the inner request's text.
  ASSERT_EQ(engine.apply(messages_body({logs()}), scope_key(), generous()).changes.size(), 1U);
  // A value no request can report, so the check below also fails if the nested request never ran.
  std::int64_t inner_hits = -1;
  bool nested = false;
  // The nested apply calls this same hook for "x". The flag is set before that call, so the inner
  // pass goes straight to the router and does not recurse without end.
  engine.optimizer = [&](std::string_view text, const router::Options& options) {
    if (!nested) {
      // Another request finishes while this one is in its per-text work,
      // with one hit of the per-text cache.
      nested = true;
      inner_hits = engine.apply(messages_body({"x", logs()}), scope_key(), with_fidelity("lossy_code")).hits;
    }
    return router::optimize(text, options);
  };
  const ApplyResult outer = engine.apply(messages_body({records()}), scope_key(), generous());
  EXPECT_EQ(inner_hits, 1);
  // Its own: the three messages it shares with the first request, replayed.
  EXPECT_EQ(outer.hits, 3);
}

}  // namespace
}  // namespace brindlecoast::service::engine
