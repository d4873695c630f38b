// Durable session histories, driven with the compression engine as the
// optimizer the way request planning wraps it: the frozen count becomes the
// first position the engine may change, and evidence is not re-inserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/engine_testing.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "durable_testing.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonNumber;
using core::JsonObject;
using engine::testing::log_text;
using engine::testing::messages_body;
using engine::testing::records_text;
using testing::kNow;
using testing::scope_of;

// Options whose time budget no loaded machine runs out of: what the engine
// packs must not depend on how busy the machine running the test is.
engine::ApplyOptions unhurried() {
  engine::ApplyOptions options;
  // The wrapper copies these options, so the 60 second budget holds for each optimizer run made
  // through them, a run repeated after a conflict included.
  options.budget_ms = 60'000;
  return options;
}

// Adapts the engine to the callable that session_apply expects. The engine is held by reference
// and must outlive the returned optimizer, while scope and options are copied. The lambda is
// mutable because each run overwrites start_index in its own copy with the frozen count it is
// handed.
SessionOptimizer through(engine::Engine& engine, const std::string& scope,
                         engine::ApplyOptions options = unhurried()) {
  return [&engine, scope, options](const Json& body, std::size_t frozen) mutable {
    options.start_index = frozen;
    options.insert_recovered = false;
    engine::ApplyResult result = engine.apply(body, scope, options);
    // The hit count is copied and the body moved out first, because changes_from consumes the rest
    // of result. The braced list below is evaluated left to right, so reading result.hits there
    // would come after the move.
    const std::int64_t hits = result.hits;
    std::optional<Json> rewritten = std::move(result.body);
    return SessionRewrite{std::move(rewritten), engine::changes_from(std::move(result), frozen), hits};
  };
}

// `body` with `more` appended to its messages.
Json extended(const Json& body, std::initializer_list<Json> more) {
  // Works on a copy, so base_ and other shared bodies stay as they were and can be sent again as
  // the earlier turn of the same conversation.
  Json out = body;
  for (const Json& message : more) out["messages"].as_array().push_back(message);
  return out;
}

// `body` with one top-level member set.
Json with_member(const Json& body, const char* name, Json value) {
  Json out = body;
  out.as_object().set(name, std::move(value));
  return out;
}

Json user(const std::string& text) { return Json::object({{"role", "user"}, {"content", Json(text)}}); }
Json assistant(const std::string& text) { return Json::object({{"role", "assistant"}, {"content", Json(text)}}); }

// Returns a reference into body, so the body must outlive it. Callers keep the SessionResult in a
// named variable before they take its messages.
const JsonArray& messages_of(const Json& body) { return body.at("messages").as_array(); }

// Parameterised fixture that gives each test a tenant "t", one engine and one default scope. The
// engine lives for the whole test and remembers forms between calls, so a test that needs an
// engine without memory has to build its own.
class SessionsTest : public testing::DurableTest {
 protected:
  void SetUp() override {
    testing::DurableTest::SetUp();
    // Returning from the base SetUp does not stop this override, so db_ is tested before a tenant
    // is created in it.
    if (db_) tenant("t");
  }

  // The engine as the optimizer, recording each frozen count it is given.
  SessionOptimizer recorded() {
    // The count is pushed before the engine runs, so the size of frozen_ is the number of
    // optimizer runs started. Tests rely on this to show that a replay or a refusal never got as
    // far as the engine.
    return [this, inner = through(engine_, scope_)](const Json& body, std::size_t frozen) {
      frozen_.push_back(frozen);
      return inner(body, frozen);
    };
  }
  // An empty scope stands for scope_. Only the stored conversation follows the argument:
  // recorded() binds the engine to scope_ whichever scope is passed here.
  SessionResult apply(const Json& body, const SessionOptions& options = {}, const std::string& scope = "") {
    return durable().session_apply("t", scope.empty() ? scope_ : scope, body, recorded(), options);
  }
  static SessionOptions expecting(Json revision) {
    SessionOptions options;
    options.expected_revision = std::move(revision);
    return options;
  }
  // The stored row of a scope: revision, ciphertext, size, expires.
  std::vector<sql::Value> row(const std::string& scope = "") {
    // A scope without a row gives an empty vector, which lets tests assert that nothing is stored.
    // Indexing that result with at() throws, so callers that read columns need a stored row.
    const std::vector<sql::Row> found =
        rows("SELECT revision, ciphertext, size, expires FROM pelmora_sessions WHERE scope = :s",
             {{"s", scope.empty() ? scope_ : scope}});
    return found.empty() ? std::vector<sql::Value>{} : found.at(0).values();
  }
  // The stored record, opened.
  Json record(const std::string& scope = "") {
    const std::vector<sql::Value> stored = row(scope);
    // The associated data must be built from the same tenant, scope and revision the row was
    // sealed with. Taking the revision from the row itself lets this helper open a record after
    // any number of writes.
    const std::string aad =
        associated_data(SESSION_TAG, {"t", scope.empty() ? scope_ : scope, stored.at(0).as_int()});
    return core::strict_loads(durable()._open(stored.at(1).as_bytes(), aad));
  }
  std::vector<Json> events(const std::string& action) {
    std::vector<Json> out;
    for (const sql::Row& r : rows("SELECT details FROM audit WHERE action = :a ORDER BY created", {{"a", action}})) {
      out.push_back(core::strict_loads(r.at(0).as_text()));
    }
    return out;
  }

  // Holds a log and a records text because the engine packs both. The first request therefore
  // yields change records, and the tests can follow these through replays and later turns.
  const Json base_ = messages_body({log_text(120), records_text(48)});
  engine::Engine engine_;
  std::string scope_ = scope_of("conversation");
  std::vector<std::size_t> frozen_;
};

// Bodies that cannot be matched to a stored conversation skip the session path altogether. They
// are still optimized, with nothing frozen, and no row is written.
TEST_P(SessionsTest, BodiesWithoutAStoredConversationOnlyRunTheOptimizer) {
  // This tenant has no flags set, so the session path would refuse it with sessions_disabled. Its
  // success here shows that the policy is not consulted for such bodies.
  tenant("plain", Json::object());
  SessionOptions unchecked;
  // A ttl of 0 and a revision of "x" are both refused with 400 on the session path. Passing them
  // here proves that the options are not validated when no session is involved.
  unchecked.ttl = 0;
  unchecked.expected_revision = "x";
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"messages as an object", Json::object({{"model", "m"}, {"messages", Json::object({{"a", 1}})}}), "unsupported"},
      {"input as a text", Json::object({{"input", "hello"}}), "unsupported"},
      {"a response id with a message list", with_member(base_, "previous_response_id", "resp_1"), "provider_owned"},
      {"a response id of 1", Json::object({{"previous_response_id", 1}, {"input", Json::array()}}), "provider_owned"},
      {"a response id true", Json::object({{"previous_response_id", true}}), "provider_owned"},
      {"a response id [0]", Json::object({{"previous_response_id", Json::array({0})}}), "provider_owned"},
      // A number with a fraction keeps its lexeme, which is true whatever it spells.
      {"a response id 0.0", Json::object({{"previous_response_id", Json(JsonNumber{"0.0"})}}), "provider_owned"},
  };
  for (const auto& [name, body, state] : cases) {
    SCOPED_TRACE(name);
    frozen_.clear();
    const SessionResult result = durable().session_apply("plain", "s", body, recorded(), unchecked);
    EXPECT_EQ(frozen_, std::vector<std::size_t>{0});
    // The info holds just the state and a zero reuse count. There is no revision member, since
    // nothing was stored that could have one.
    EXPECT_TRUE(Json(result.info).identical(Json::object({{"state", Json(state)}, {"reused_messages", 0}})));
  }
  EXPECT_EQ(count("pelmora_sessions"), 0);

  // A response id that is empty, null, zero or false takes the session path.
  int n = 0;
  // Json(0.0) is a double and counts as empty, whereas the JsonNumber with lexeme "0.0" in the
  // table above counts as a response id. A separate scope per value keeps the state at "new"
  // instead of a replay of the previous round.
  for (const Json& empty : {Json(""), Json(), Json(0), Json(0.0), Json(false), Json::array(), Json::object()}) {
    const Json body = with_member(base_, "previous_response_id", empty);
    const SessionResult result = apply(body, {}, scope_of("empty " + std::to_string(n++)));
    EXPECT_EQ(result.info.at("state"), Json("new")) << core::dumps(empty);
  }
}

TEST_P(SessionsTest, ANewConversationIsStoredThenReplayedThenContinued) {
  const SessionResult first = apply(base_);
  const JsonArray& sent = messages_of(first.body);
  // prefix_sha256 is the digest of the serialised messages as forwarded, not as the client sent
  // them, so it changes whenever the bytes that go to the provider change.
  EXPECT_TRUE(Json(first.info).identical(Json::object({{"state", "new"},
                                                       {"revision", 1},
                                                       {"reused_messages", 0},
                                                       {"prefix_sha256", Json(digest(core::dumps(Json(sent))))}})));
  EXPECT_FALSE(first.changes.empty()) << "the engine packs the log and the records";
  EXPECT_NE(core::dumps(first.body), core::dumps(base_));

  const std::vector<sql::Value> stored = row();
  EXPECT_EQ(stored.at(0).as_int(), 1);
  // The size column counts the serialised record before sealing, and the sealed bytes are 28
  // longer. A record that serialises to 1000 bytes is stored as 1028 with size 1000.
  EXPECT_EQ(static_cast<std::int64_t>(stored.at(1).as_bytes().size()), stored.at(2).as_int() + 28);
  // No ttl was given, so the default of 3600 seconds is added to the test clock.
  EXPECT_EQ(stored.at(3).as_double(), kNow + 3600);
  const Json saved = record();
  JsonArray hashes;
  // One hash per incoming message, taken before any rewriting. Later requests are recognised by
  // what the client sends, while the emitted list keeps what was forwarded in its place.
  for (const Json& message : messages_of(base_)) hashes.emplace_back(digest(core::dumps(message)));
  EXPECT_EQ(core::dumps(saved.at("input_hashes")), core::dumps(Json(hashes)));
  EXPECT_EQ(core::dumps(saved.at("emitted")), core::dumps(Json(sent)));
  EXPECT_EQ(saved.at("version"), Json("pelmora.lossless.v1"));
  // The records of the packed texts stay with the list that sent them.
  EXPECT_EQ(core::dumps(saved.at("changes")), core::dumps(Json(first.changes)));
  EXPECT_EQ(static_cast<std::int64_t>(core::dumps(saved).size()), stored.at(2).as_int());

  // The same request again, later, and with streaming switched on.
  clock_.set_wall(kNow + 100);
  Json streaming = base_;
  streaming["stream"] = true;
  // Switching on streaming does not count as a change of context, so both bodies replay revision
  // 1. Another model, system prompt or tool list would reset the conversation instead.
  for (const Json& again : {base_, streaming}) {
    const SessionResult replay = apply(again);
    EXPECT_EQ(replay.info.at("state"), Json("replayed"));
    EXPECT_EQ(replay.info.at("revision"), Json(1));
    EXPECT_EQ(replay.info.at("reused_messages"), Json(sent.size()));
    EXPECT_EQ(replay.info.at("prefix_sha256"), first.info.at("prefix_sha256"));
    EXPECT_EQ(core::dumps(replay.body.at("messages")), core::dumps(first.body.at("messages")));
    // The stored forms spare the provider the same tokens again.
    EXPECT_EQ(replay.changes, engine::testing::carried(first.changes));
    EXPECT_EQ(replay.hits, 0);
  }
  // Still the single entry from the first call: neither replay ran the optimizer.
  EXPECT_EQ(frozen_, std::vector<std::size_t>{0});
  EXPECT_EQ(row(), stored) << "a replay writes nothing, not even the expiry";

  const Json longer = extended(base_, {assistant("the job 1000 failed"), user(log_text(60))});
  const SessionResult continued = apply(longer);
  // The emitted messages of revision 1 become the frozen prefix, so the engine may only touch the
  // two appended ones.
  EXPECT_EQ(frozen_.back(), sent.size());
  EXPECT_EQ(continued.info.at("state"), Json("continued"));
  EXPECT_EQ(continued.info.at("revision"), Json(2));
  EXPECT_EQ(continued.info.at("reused_messages"), Json(sent.size()));
  const JsonArray& forwarded = messages_of(continued.body);
  ASSERT_EQ(forwarded.size(), sent.size() + 2);
  // The forwarded prefix must match the earlier one byte for byte. A difference in any of these
  // messages would change the text the provider has already seen.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(core::dumps(forwarded[i]), core::dumps(sent[i])) << i;
  EXPECT_EQ(continued.info.at("prefix_sha256"), Json(digest(core::dumps(Json(forwarded)))));
  // Unlike a replay, a continuation writes the row and counts the lifetime from now: the clock
  // stands at kNow + 100, so the expiry moves to kNow + 3700.
  EXPECT_EQ(row().at(3).as_double(), kNow + 100 + 3600);
  EXPECT_TRUE(events("session.representation_changed").empty());
  // The new tail changes nothing (a user message is no tool output); the
  // stored prefix's savings count once, although the engine replayed its own
  // remembered forms of those messages too.
  EXPECT_EQ(continued.changes, engine::testing::carried(first.changes));

  // After a restart the engine remembers nothing: the prefix's savings come
  // from the stored record alone.
  engine::Engine restarted;
  const Json longest = extended(longer, {assistant("and now"), user("summarise")});
  const SessionResult later = durable().session_apply("t", scope_, longest, through(restarted, scope_));
  EXPECT_EQ(later.info.at("state"), Json("continued"));
  EXPECT_EQ(later.changes, engine::testing::carried(first.changes));
  // The record keeps the changes in their original form, and the carried form is made for the
  // result only. Two continuations later the stored list still equals that of the first call.
  EXPECT_EQ(core::dumps(record().at("changes")), core::dumps(Json(first.changes)));
}

// Each case stores base_ and then sends a request that no longer fits the record. The reset reuses
// nothing, hands the optimizer a frozen count of 0 and overwrites the row at the next revision.
TEST_P(SessionsTest, EveryKindOfResetAgainstAStoredRecord) {
  // The members besides the conversation, in another order.
  const Json reordered = Json::object(
      {{"max_tokens", base_.at("max_tokens")}, {"model", base_.at("model")}, {"messages", base_.at("messages")}});
  Json edited = base_;
  edited["messages"].as_array()[0] = user("look at the other jobs");
  Json fewer = base_;
  fewer["messages"].as_array().pop_back();
  const auto changed = [&](const char* member, Json value) { return with_member(base_, member, std::move(value)); };
  SessionOptions v2;
  v2.version = "v2";
  // Copied from v2 on purpose: this case also differs in version and model, and the expected state
  // shows that the forced reset takes precedence over both.
  SessionOptions forced = v2;
  forced.force_reset = true;
  struct Case {
    std::string name;
    Json body;
    SessionOptions options;
    std::string state;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"an earlier message edited", edited, {}, "edited_reset", {}},
      {"fewer messages", fewer, {}, "edited_reset", {}},
      {"another model", changed("model", "claude-y"), {}, "context_reset", {}},
      {"a system prompt", changed("system", "be brief"), {}, "context_reset", {}},
      {"tools", changed("tools", Json::array({Json::object({{"name", "t"}})})), {}, "context_reset", {}},
      {"members reordered", reordered, {}, "context_reset", {}},
      {"another version", base_, v2, "policy_reset", "policy_version"},
      {"forced, with another version and context", changed("model", "claude-y"), forced, "fidelity_reset",
       "forced_reset"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scope = scope_of("case " + std::to_string(n++));
    // Clearing the audit table lets the event count below speak for this case alone.
    exec("DELETE FROM audit");
    apply(base_, {}, scope);
    const SessionResult result = apply(c.body, c.options, scope);
    EXPECT_EQ(result.info.at("state"), Json(c.state));
    // A reset does not start the numbering over: the row goes from 1 to 2, so a client that tracks
    // revisions can still compare against it.
    EXPECT_EQ(result.info.at("revision"), Json(2));
    EXPECT_EQ(result.info.at("reused_messages"), Json(0));
    EXPECT_EQ(frozen_.back(), 0u);
    const std::vector<Json> changes = events("session.representation_changed");
    // Resets caused by the client's own edit or context are not audited. Only a version change and
    // a forced reset leave an event with a reason.
    if (!c.reason) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].identical(Json::object({{"scope", Json(scope)},
                                                   {"prior_version", "pelmora.lossless.v1"},
                                                   {"next_version", "v2"},
                                                   {"reason", Json(*c.reason)},
                                                   {"provider_cache_rebuild_possible", true},
                                                   {"billed_cost_known", false}})));
  }

  exec("DELETE FROM audit");
  SessionOptions force_only;
  force_only.force_reset = true;
  // With nothing stored there is no earlier representation to replace, so a forced reset is
  // reported as an ordinary new conversation and not audited.
  EXPECT_EQ(apply(base_, force_only, scope_of("fresh")).info.at("state"), Json("new"));
  EXPECT_TRUE(events("session.representation_changed").empty());
}

// An expected revision must equal the stored one, with one exception: a request identical to the
// stored one may also name the revision just before it. This lets a client that lost the answer
// send the same request again.
TEST_P(SessionsTest, TheRevisionCompareAndSwap) {
  const Json second = extended(base_, {assistant("one"), user("two")});
  const Json third = extended(second, {assistant("three"), user("four")});
  apply(base_);
  apply(second);  // revision 2
  struct Case {
    Json body;
    Json expected;
    std::string outcome;  // a state, or "409"
  };
  // The cases share one scope and depend on their order. With second stored at revision 2,
  // expecting 1 replays second but refuses third, and expecting 0 is too old even for second. Near
  // the end third is written as revision 3, after which repeating it with 2 is a retry and
  // replays.
  const std::vector<Case> cases = {
      {second, 1, "replayed"},  // a retry of the request that produced revision 2
      {third, 1, "409"},
      {second, 0, "409"},
      {third, 3, "409"},
      {third, 2147483647, "409"},
      {second, 2, "replayed"},
      {third, 2, "continued"},  // revision 3
      {third, 2, "replayed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.expected) + " -> " + c.outcome);
    const auto before = snapshot();
    const std::size_t calls = frozen_.size();
    if (c.outcome == "409") {
      EXPECT_DENIED(apply(c.body, expecting(c.expected)), "session_revision_conflict", 409);
      EXPECT_EQ(snapshot(), before);
      // The conflict is found before the optimizer is called, so a refused request costs no engine
      // run.
      EXPECT_EQ(frozen_.size(), calls);
    } else {
      EXPECT_EQ(apply(c.body, expecting(c.expected)).info.at("state"), Json(c.outcome));
    }
  }
  EXPECT_EQ(row().at(0).as_int(), 3);

  // With nothing stored, only 0 or none passes.
  EXPECT_DENIED(apply(base_, expecting(1), scope_of("empty")), "session_revision_conflict", 409);
  // The refusal just above left nothing behind, so the same scope still accepts 0 and begins at
  // revision 1.
  EXPECT_EQ(apply(base_, expecting(0), scope_of("empty")).info.at("revision"), Json(1));
  EXPECT_EQ(apply(base_, {}, scope_of("none")).info.at("revision"), Json(1));
}

// Invalid options, a missing key and tenant policy are all decided before any work is done. Each
// refusal must leave the snapshot unchanged and the optimizer uncalled.
TEST_P(SessionsTest, RefusalsComeFirstAndLeaveNoTrace) {
  apply(base_);
  tenant("plain", Json::object());
  tenant("off");
  admin().update_policy("off", testing::all_flags(), false);
  // A second store opened without a storage key, used to reach the 503 and to see which check
  // comes before it.
  std::unique_ptr<storage::Store> keyless = open_store(false);
  const auto with_ttl = [](Json ttl) {
    SessionOptions options;
    options.ttl = std::move(ttl);
    return options;
  };
  const Json later = extended(base_, {user("more")});
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string code;
    int status;
  };
  std::vector<Case> cases;
  // Only whole numbers from 0 to 2147483647 are accepted as a revision. The value 2147483648 is
  // malformed and gives 400, while 2147483647 is well formed and merely conflicts with 409.
  // Booleans, text and numbers written as 1.0 are refused, not converted.
  for (const Json& bad : {Json(-1), Json(2147483648LL), Json(true), Json(JsonNumber{"1.0"}), Json(1.0), Json("1")}) {
    cases.push_back({"revision " + core::dumps(bad), [&, bad] { apply(later, expecting(bad)); },
                     "invalid_session_revision", 400});
  }
  // The accepted range is 1 to 86400 whole seconds, so 0 and 86401 are its nearest misses. An
  // explicit null is refused too: the default applies only when ttl is left alone.
  for (const Json& bad : {Json(0), Json(86401), Json(true), Json("60"), Json(JsonNumber{"60.5"}), Json()}) {
    cases.push_back({"ttl " + core::dumps(bad), [&, bad] { apply(later, with_ttl(bad)); }, "invalid_session_ttl", 400});
  }
  // Both the ttl and the key are wrong here, and the answer is the 400 for the ttl. The option is
  // therefore validated before the key is looked for.
  cases.push_back({"ttl before the key",
                   [&] { durable::of(*keyless).session_apply("t", scope_, later, recorded(), with_ttl(0)); },
                   "invalid_session_ttl", 400});
  cases.push_back({"no storage key", [&] { durable::of(*keyless).session_apply("t", scope_, later, recorded()); },
                   "encrypted_storage_not_configured", 503});
  cases.push_back({"disabled tenant", [&] { durable().session_apply("off", scope_, later, recorded()); },
                   "tenant_inactive", 403});
  cases.push_back({"sessions off", [&] { durable().session_apply("plain", scope_, later, recorded()); },
                   "sessions_disabled", 403});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    EXPECT_DENIED(c.call(), c.code, c.status);
    EXPECT_EQ(snapshot(), before);
  }
  // The one recorded run is the apply that set up the row at the start of the test.
  EXPECT_EQ(frozen_.size(), 1u) << "no refused call reached the optimizer";
  EXPECT_THROW(apply(base_, {}, std::string(65, 's')), core::InvalidValue);

  // The bounds pass.
  EXPECT_EQ(apply(later, with_ttl(1)).info.at("state"), Json("continued"));
  EXPECT_EQ(row().at(3).as_double(), kNow + 1);
  // The row expires at kNow + 1, but the clock has not moved, so it can still be continued. This
  // write makes revision 3.
  EXPECT_EQ(apply(extended(later, {user("x")}), with_ttl(86400)).info.at("state"), Json("continued"));
  EXPECT_EQ(row().at(3).as_double(), kNow + 86400);
  // An expired row is gone: the conversation starts again at revision 1.
  clock_.set_wall(kNow + 86400);
  // The clock now equals the stored expiry exactly, and that already counts as expired. Revision 3
  // therefore conflicts although it was the last one written, and only 0 or no expectation can
  // start again.
  EXPECT_DENIED(apply(base_, expecting(3)), "session_revision_conflict", 409);
  EXPECT_EQ(apply(base_, expecting(0)).info.at("state"), Json("new"));
}

// When a record may not be stored, the request still goes through with the client's own body and
// an info that says why. The three limits are tried in turn: record size, number of rows, and
// total bytes of the tenant.
TEST_P(SessionsTest, StorageBypassAtTheLimits) {
  apply(base_, {}, scope_of("a"));
  // Measured instead of written down, so the limit can be set to exactly this record. The same
  // body in another scope serialises to the same size.
  const std::int64_t size = row(scope_of("a")).at(2).as_int();

  // A record of exactly the limit is stored, one byte more is not.
  durable().session_limit = size;
  EXPECT_EQ(apply(base_, {}, scope_of("b")).info.at("state"), Json("new"));
  EXPECT_EQ(row(scope_of("b")).at(2).as_int(), size);
  durable().session_limit = size - 1;
  const SessionResult bypassed = apply(base_, {}, scope_of("b"));  // identical: a replay, no limit applies
  EXPECT_EQ(bypassed.info.at("state"), Json("replayed"));
  const Json grown = extended(base_, {user("and now?")});
  // The scope already has a row, but the grown record exceeds the limit. That row is removed as
  // well, so the next request that fits starts as "new" and does not continue from a prefix the
  // provider was not sent this time.
  const SessionResult dropped = apply(grown, {}, scope_of("b"));
  EXPECT_TRUE(Json(dropped.info).identical(Json::object({{"state", "storage_bypass"},
                                                         {"revision", 0},
                                                         {"reused_messages", 0},
                                                         {"storage_reason", "session_size_exceeded"}})));
  EXPECT_TRUE(dropped.body.identical(grown)) << "the body goes as the client sent it";
  EXPECT_TRUE(dropped.changes.empty());
  EXPECT_EQ(dropped.hits, 0);
  EXPECT_TRUE(row(scope_of("b")).empty());
  const std::vector<Json> bypass_events = events("session.storage_bypass");
  ASSERT_EQ(bypass_events.size(), 1u);
  EXPECT_EQ(bypass_events[0].at("scope"), Json(scope_of("b")));
  EXPECT_EQ(bypass_events[0].at("reason"), Json("session_size_exceeded"));
  EXPECT_GT(bypass_events[0].at("record_bytes").as_int(), size - 1);
  EXPECT_EQ(bypass_events[0].at("session_limit"), Json(size - 1));
  EXPECT_EQ(bypass_events[0].at("tenant_limit"), Json(256'000'000));
  // Raising the limit again shows that the bypass leaves no lasting mark on the scope.
  durable().session_limit = 32'000'000;
  EXPECT_EQ(apply(grown, {}, scope_of("b")).info.at("state"), Json("new"));

  // The row count: a new scope is bypassed, stored scopes still update.
  durable().session_count_limit = 2;
  const SessionResult third = apply(base_, {}, scope_of("c"));
  EXPECT_EQ(third.info.at("storage_reason"), Json("session_storage_quota_exceeded"));
  EXPECT_EQ(apply(grown, {}, scope_of("a")).info.at("state"), Json("continued"));

  // The byte quota counts only a scope's growth.
  durable().session_count_limit = 1000;
  const std::int64_t used = rows("SELECT SUM(size) FROM pelmora_sessions").at(0).at(0).as_int();
  // The quota is set to exactly what a and b use. Rewriting a with the same conversation adds
  // nothing to the sum and passes, whereas d would add its whole size and is bypassed.
  durable().tenant_session_limit = used;
  SessionOptions forced;
  forced.force_reset = true;
  EXPECT_EQ(apply(grown, forced, scope_of("a")).info.at("state"), Json("fidelity_reset"));
  EXPECT_EQ(apply(base_, {}, scope_of("d")).info.at("storage_reason"), Json("session_storage_quota_exceeded"));
  EXPECT_EQ(count("pelmora_sessions"), 2);
}

// The postprocessor runs on the optimized body of a continued conversation. Its output is taken as
// a whole or dropped as a whole, and what is forwarded is also what gets stored.
TEST_P(SessionsTest, APostprocessorMayOnlyChangeTheTail) {
  const Json longer = extended(base_, {assistant("a"), user("b")});
  // The engine keeps one message per input message, so the number of messages in base_ is also the
  // frozen count the postprocessor is given.
  const std::size_t frozen = messages_of(base_).size();
  // Wraps an edit into a postprocessor that also reports one change record with encoding "post".
  // Counting that record later tells whether the output was taken.
  const auto editing = [](std::function<void(JsonArray&)> edit) {
    return SessionPostprocessor([edit](Json body, std::size_t) {
      edit(body["messages"].as_array());
      return std::make_pair(std::move(body), JsonArray{Json::object({{"encoding", "post"}})});
    });
  };
  const auto failing = [](std::function<void()> fail) {
    return SessionPostprocessor([fail](Json body, std::size_t) {
      fail();
      return std::make_pair(std::move(body), JsonArray{});
    });
  };
  struct Case {
    std::string name;
    SessionPostprocessor postprocessor;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the last message", editing([](JsonArray& m) { m.back() = user("POST"); }), true},
      {"a frozen message",
       editing([](JsonArray& m) {
         // The tail edit would be fine alone. Making it together with a frozen edit shows that one
         // forbidden change discards the permitted one too.
         m.back() = user("POST");
         m[0] = user("changed");
       }),
       false},
      {"a frozen member reordered only",
       editing([](JsonArray& m) {
         m.back() = user("POST");
         // The frozen message is compared by its members, not by their order, so swapping role and
         // content is still accepted.
         m[0] = Json::object({{"content", m[0].at("content")}, {"role", m[0].at("role")}});
       }),
       true},
      {"a message added", editing([](JsonArray& m) { m.push_back(user("POST")); }), false},
      {"a message removed", editing([](JsonArray& m) { m.pop_back(); }), false},
      {"not an object", SessionPostprocessor([](Json, std::size_t) { return std::make_pair(Json::array(), JsonArray{}); }),
       false},
      {"a type error", failing([] { throw core::WrongType("no"); }), false},
      {"an invalid value", failing([] { throw core::InvalidValue("no"); }), false},
      {"recursion", failing([] { throw core::RecursionExhausted("no"); }), false},
      {"out of range", failing([] { throw core::OutOfRange("no"); }), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scope = scope_of("post " + std::to_string(n++));
    apply(base_, {}, scope);
    SessionOptions options;
    // Wraps the case's postprocessor to check the count it receives. Without that check, a wrong
    // boundary could pass unseen in the cases that are rejected anyway.
    options.postprocessor = [&, inner = c.postprocessor](Json body, std::size_t given) {
      EXPECT_EQ(given, frozen);
      return inner(std::move(body), given);
    };
    const SessionResult result = apply(longer, options, scope);
    EXPECT_EQ(result.info.at("state"), Json("continued"));
    // The marker text appears in none of the inputs, so finding it in the last message means that
    // the postprocessor's body was used.
    const bool posted = messages_of(result.body).back() == user("POST");
    EXPECT_EQ(posted, c.accepted);
    const Json post = Json::object({{"encoding", "post"}});
    EXPECT_EQ(std::count(result.changes.begin(), result.changes.end(), post), c.accepted ? 1 : 0);
    // Its record stays with the emitted list for the turns that send it again.
    const Json stored = record(scope);
    const Json* kept = stored.find("changes");
    // The changes member may be absent from a record, hence the null check. An accepted
    // postprocessor must have its record stored exactly once, a rejected one not at all.
    EXPECT_EQ(kept != nullptr && std::count(kept->as_array().begin(), kept->as_array().end(), post) == 1, c.accepted);
    // What went out is what is stored.
    EXPECT_EQ(core::dumps(record(scope).at("emitted")), core::dumps(result.body.at("messages")));
  }

  // A missing key aborts the call: nothing is stored.
  const std::string scope = scope_of("post missing");
  apply(base_, {}, scope);
  const auto before = row(scope);
  SessionOptions options;
  // A MissingKey is not treated like the four exceptions in the table. Those drop the
  // postprocessor's output and carry on, this one leaves session_apply before anything is written.
  options.postprocessor = [](Json, std::size_t) -> std::pair<Json, JsonArray> { throw core::MissingKey("gone"); };
  EXPECT_THROW(apply(longer, options, scope), core::MissingKey);
  EXPECT_EQ(row(scope), before);
}

TEST_P(SessionsTest, AMergedEmittedListIsForwardedAsStored) {
  // An optimizer that merges the first turn into one message; the engine
  // never merges, so a plain callable stands in.
  const SessionOptimizer merging = [](const Json& body, std::size_t frozen) {
    Json out = body;
    // Merges only when nothing is frozen. The first turn "a", "b", "c" becomes one user message
    // "a\nb\nc\n", and the second turn passes through untouched.
    if (frozen == 0) {
      JsonArray& messages = out["messages"].as_array();
      std::string joined;
      for (const Json& message : messages) joined += message.at("content").as_string() + "\n";
      messages = JsonArray{user(joined)};
    }
    return SessionRewrite{std::move(out), {}, 0};
  };
  const Json first = Json::object({{"model", "m"}, {"messages", Json::array({user("a"), assistant("b"), user("c")})}});
  const SessionResult merged = durable().session_apply("t", scope_, first, merging);
  ASSERT_EQ(messages_of(merged.body).size(), 1u);
  const Json next = extended(first, {assistant("d"), user("e")});
  const SessionResult continued = durable().session_apply("t", scope_, next, merging);
  // Reuse is counted in the client's messages: three matched the stored hashes, although they were
  // forwarded as a single message. The result holds that one plus the two new ones.
  EXPECT_EQ(continued.info.at("reused_messages"), Json(3));
  EXPECT_TRUE(continued.body.at("messages").identical(
      Json::array({messages_of(merged.body)[0], assistant("d"), user("e")})));
}

TEST_P(SessionsTest, ReplaysAreByteIdentical) {
  const std::string text =
      R"({"model":"m","temperature":2.50,"messages":[{"role":"user","content":"prix 2.50 \u20ac \u00fcn\u00efc\u00f6d\u00e9 \ud83d\ude00","n":1e3,"z":-0,"big":123456789012345678901234567890},)"
      R"({"role":"assistant","content":[{"type":"text","text":"caf\u00e9","x":1.0E+2}]},)"
      R"({"role":"user","content":"\ud800 lone"}],"max_tokens":1024})";
  // Parsing must keep number lexemes such as 2.50 and 1.0E+2 as written. Reducing them to plain
  // numbers would already change the bytes before the session code sees them.
  const Json body = core::strict_loads(text);
  const SessionResult first = apply(body);
  const SessionResult replay = apply(body);
  EXPECT_EQ(replay.info.at("state"), Json("replayed"));
  const std::string sent = core::dumps(first.body);
  EXPECT_EQ(core::dumps(replay.body), sent);
  EXPECT_EQ(sent, core::dumps(body)) << "nothing for the engine to change";
  // The input spells the euro sign and the emoji as JSON escapes, while the output is searched for
  // their UTF-8 bytes. The numbers must appear exactly as the client wrote them.
  for (const char* lexeme : {"2.50", "1e3", "-0", "1.0E+2", "123456789012345678901234567890", "\u20ac", "\xf0\x9f\x98\x80"}) {
    EXPECT_NE(sent.find(lexeme), std::string::npos) << lexeme;
  }
  EXPECT_EQ(replay.info.at("prefix_sha256"), first.info.at("prefix_sha256"));
}

TEST_P(SessionsTest, AFailedOptimizerOrADamagedRowLeavesTheRowAsItWas) {
  apply(base_);
  const auto stored = row();
  const auto before = snapshot();
  // Throws after the stored row has been read and classified but before anything is written. The
  // exception reaches the caller unchanged.
  const SessionOptimizer failing = [](const Json&, std::size_t) -> SessionRewrite {
    throw std::runtime_error("optimizer down");
  };
  SessionOptions v2;
  v2.version = "v2";  // a reset whose audit event must not survive either
  EXPECT_THROW(durable().session_apply("t", scope_, extended(base_, {user("x")}), failing, v2), std::runtime_error);
  EXPECT_EQ(row(), stored);
  EXPECT_EQ(snapshot(), before);

  // The revision is part of the associated data, so a record sealed at revision 1 no longer opens
  // once its row claims 2. The answer is a 503, not a silent fresh start.
  exec("UPDATE pelmora_sessions SET revision = 2");
  EXPECT_DENIED(apply(base_), "stored_content_unavailable", 503);
  exec("UPDATE pelmora_sessions SET revision = 1");
  std::string sealed = stored.at(1).as_bytes();
  // Flips one bit inside the sealed bytes, with the revision put back beforehand so that this is
  // the only thing wrong with the row.
  sealed[20] = static_cast<char>(sealed[20] ^ 1);
  exec("UPDATE pelmora_sessions SET ciphertext = :c", {{"c", sql::Bytes{sealed}}});
  EXPECT_DENIED(apply(base_), "stored_content_unavailable", 503);
  EXPECT_EQ(snapshot(), before);
}

// Another client writes the scope from another thread while the optimizer
// of this call runs, outside every transaction.
TEST_P(SessionsTest, AWriteBetweenTheTransactionsStartsTheCallOverConcurrent) {
  // Both bodies extend base_ with a different last message, so neither continues the other.
  // Whichever is written second has to reset the first.
  const Json mine = extended(base_, {user("mine")});
  const Json theirs = extended(base_, {user("theirs")});
  const auto other_client = [&](const Json& body, const std::string& scope, bool delete_first) {
    // Joining here means the other write has been committed before the interrupted optimizer goes
    // on, which makes the conflict certain and not a matter of timing. It passes no options, so
    // its record carries the default version.
    std::thread([&, delete_first] {
      if (delete_first) exec("DELETE FROM pelmora_sessions WHERE scope = :s", {{"s", scope}});
      durable().session_apply("t", scope, body, through(engine_, scope));
    }).join();
  };
  struct Case {
    std::string name;
    bool delete_first;  // the other client deletes the row and writes it anew at the same revision
    std::int64_t revision;
  };
  // In the first case the row goes from 1 to 2 by their write and to 3 by ours. In the second it
  // is deleted and written anew at 1, the revision this call had read, so comparing revisions
  // alone would miss it. Ours then becomes 2.
  const std::vector<Case> cases = {
      {"the revision moved", false, 3},
      {"the same revision, another seal", true, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scope = scope_of("conflict " + std::to_string(n++));
    exec("DELETE FROM audit");
    apply(base_, {}, scope);
    int calls = 0;
    const SessionOptimizer interfering = [&, inner = through(engine_, scope)](const Json& body, std::size_t frozen) {
      // Interferes only in the first run. The call then starts over, reads their record and
      // succeeds, which gives the two runs expected below.
      if (calls++ == 0) other_client(theirs, scope, c.delete_first);
      return inner(body, frozen);
    };
    SessionOptions v2;
    v2.version = "v2";
    const SessionResult result = durable().session_apply("t", scope, mine, interfering, v2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(result.info.at("state"), Json("policy_reset")) << "classified again against their record";
    EXPECT_EQ(result.info.at("revision"), Json(c.revision));
    EXPECT_EQ(record(scope).at("emitted").size(), messages_of(mine).size());
    // The v2 options are needed again: the stored record now carries that version, and the default
    // one would cause another reset.
    EXPECT_EQ(durable().session_apply("t", scope, mine, through(engine_, scope), v2).info.at("state"),
              Json("replayed"));
    // One event, from the transaction that wrote.
    EXPECT_EQ(events("session.representation_changed").size(), 1u);
  }

  // A conflict on every attempt: refused after the third.
  const std::string scope = scope_of("always");
  apply(base_, {}, scope);
  int calls = 0;
  const SessionOptimizer always = [&, inner = through(engine_, scope)](const Json& body, std::size_t frozen) {
    // The running number makes each of these bodies new. An identical one would be a replay, which
    // writes nothing and causes no conflict.
    other_client(extended(base_, {user("theirs " + std::to_string(calls++))}), scope, false);
    return inner(body, frozen);
  };
  EXPECT_DENIED(durable().session_apply("t", scope, mine, always), "session_revision_conflict", 409);
  EXPECT_EQ(calls, 3);
  // The setup wrote revision 1 and the three interfering writes 2, 3 and 4. None of them came from
  // the refused call.
  EXPECT_EQ(row(scope).at(0).as_int(), 4);
}

// Clients' calls as the worker prints them: REVISION:EXPECTED or c:EXPECTED.
struct Outcome {
  std::optional<std::int64_t> revision;  // none: a conflict
  std::optional<std::int64_t> expected;
};

// Checks the combined results of concurrent clients against the final stored revision, without
// knowing the order in which their calls were served.
void check_outcomes(const std::vector<std::vector<Outcome>>& clients, std::int64_t final_revision) {
  std::set<std::int64_t> revisions;
  std::size_t written = 0;
  for (const auto& calls : clients) {
    std::int64_t last = 0;
    for (const Outcome& call : calls) {
      // A conflict wrote nothing, so it takes no revision and is left out of the count.
      if (!call.revision) continue;
      // Every call writes (no two bodies are alike), so revisions strictly
      // increase for each client and are never handed out twice.
      EXPECT_GT(*call.revision, last);
      last = *call.revision;
      EXPECT_TRUE(revisions.insert(*call.revision).second) << *call.revision;
      // The compare-and-swap: a call that expected R wrote R + 1.
      if (call.expected) {
        EXPECT_EQ(*call.revision, *call.expected + 1);
      }
      ++written;
    }
  }
  // No update lost: every write took exactly one revision, from 1 upwards.
  EXPECT_EQ(static_cast<std::int64_t>(written), final_revision);
  // Together with the checks above this leaves no gaps: N distinct revisions greater than 0 whose
  // highest is N can only be 1 to N.
  EXPECT_EQ(revisions.empty() ? 0 : *revisions.rbegin(), final_revision);
}

TEST_P(SessionsTest, TwoClientsDriveOneScopeFromThreadsConcurrent) {
  constexpr int kClients = 4;
  constexpr int kCalls = 8;
  std::vector<std::vector<Outcome>> clients(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      // Clients 0 and 2 send the revision they last saw, starting from 0 for an empty scope.
      // Clients 1 and 3 send none and so overwrite whatever is there.
      const bool track = t % 2 == 0;
      std::optional<std::int64_t> last = track ? std::optional<std::int64_t>(0) : std::nullopt;
      Json body = base_;
      for (int i = 0; i < kCalls; ++i) {
        // The body grows on every pass, after a conflict too. No two calls are alike, which
        // check_outcomes needs: a replay would return a revision that was already handed out.
        body = extended(body, {user("client " + std::to_string(t) + " call " + std::to_string(i))});
        SessionOptions options;
        if (last) options.expected_revision = *last;
        // Records the expectation before the call, because last is changed by the outcome.
        Outcome outcome{std::nullopt, last};
        try {
          outcome.revision = durable().session_apply("t", scope_, body, through(engine_, scope_), options)
                                 .info.at("revision")
                                 .as_int();
          if (track) last = outcome.revision;
        } catch (const storage::Denied& denied) {
          EXPECT_EQ(denied.code(), "session_revision_conflict");
          // After a conflict the tracking client no longer knows the current revision. Its next
          // call goes without one, and the revision it gets back starts the tracking again.
          last = std::nullopt;
        }
        // Needs no lock: the outer vector was sized before the threads started, and each thread
        // appends only to its own element.
        clients[static_cast<std::size_t>(t)].push_back(outcome);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  check_outcomes(clients, row().at(0).as_int());
  std::size_t stale = 0;
  for (const auto& calls : clients) {
    // Only conflicts of calls that named a revision are counted. A call without one can be refused
    // as well, when other writes beat it on all three attempts.
    for (const Outcome& call : calls) stale += !call.revision && call.expected ? 1 : 0;
  }
  // This does not depend on timing. Clients 0 and 2 both begin by expecting 0 with different
  // bodies, and at most one of them can find the scope empty.
  EXPECT_GT(stale, 0u) << "tracking clients met each other's writes";
}

TEST_P(SessionsTest, TwoClientsDriveOneScopeFromProcesses) {
  if (memory()) GTEST_SKIP() << "one process per in-memory database";
  test_support::ScratchDir dir("pelmora-sessions-");
  const std::string go = (dir / "go").string();
  const std::string worker = test_support::built_executable("tests/pelmora_durable_worker");
  std::vector<std::vector<std::string>> commands;
  for (int p = 0; p < 4; ++p) {
    // The prefix differs for each process and 6 is the number of calls. Even workers track
    // revisions and odd ones do not, the same mix as in the threaded test.
    commands.push_back({worker, "session", db_->url(), "t", scope_, "p" + std::to_string(p) + "-", "6",
                        p % 2 == 0 ? "track" : "none", go});
  }
  // Sized before the threads start, so each can store its result in its own slot without a lock
  // and without the vector moving.
  std::vector<test_support::ProcessResult> results(commands.size());
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    running.emplace_back([&, i] { results[i] = test_support::run_process(commands[i]); });
  }
  test_support::write_file(go, "");
  // All threads are joined before the first ASSERT below. A failed ASSERT returns from the test,
  // and destroying a thread that is still joinable would end the process.
  for (std::thread& t : running) t.join();
  std::vector<std::vector<Outcome>> clients;
  for (const auto& result : results) {
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream words(result.out);
    std::vector<Outcome> calls;
    for (std::string word; words >> word;) {
      // Splits a word at its colon: "3:2" is revision 3 written while expecting 2, "c:4" is a
      // conflict while expecting 4, and "5:-" is a write without an expectation.
      const std::size_t colon = word.find(':');
      const std::string revision = word.substr(0, colon);
      const std::string expected = word.substr(colon + 1);
      calls.push_back({revision == "c" ? std::nullopt : std::optional<std::int64_t>(std::stoll(revision)),
                       expected == "-" ? std::nullopt : std::optional<std::int64_t>(std::stoll(expected))});
    }
    EXPECT_EQ(calls.size(), 6u) << result.out;
    clients.push_back(std::move(calls));
  }
  check_outcomes(clients, row().at(0).as_int());
}

TEST_P(SessionsTest, AProcessKilledBetweenTheTransactionsChangesNothing) {
  if (memory()) GTEST_SKIP() << "one process per in-memory database";
  // The row's expiry is counted from this clock. Left at kNow, it would not fit the time the
  // worker process compares it with.
  clock_.set_wall(core::system_clock().wall());  // the worker's clock
  apply(base_);
  const auto stored = row();
  const auto before = snapshot();
  const std::string worker = test_support::built_executable("tests/pelmora_durable_worker");
  const test_support::ProcessResult killed = test_support::run_process({worker, "kill", db_->url(), "t", scope_});
  // 128 plus the signal number is the usual status of a process ended by a signal, here 9 for
  // SIGKILL. Any other status would mean that the worker ended before or without being killed.
  EXPECT_EQ(killed.status, 128 + 9) << killed.err;
  EXPECT_EQ(row(), stored);
  EXPECT_EQ(snapshot(), before);
  // Nothing of the dead process holds the tenant.
  EXPECT_EQ(apply(extended(base_, {user("next")}), expecting(1)).info.at("revision"), Json(2));
}

// A conversation that reads one file twice (the first read goes stale) and
// packs a log.
Json stale_read_body() {
  const auto read = [](const std::string& id) {
    return Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "tool_use"},
                                                {"id", Json(id)},
                                                {"name", "Read"},
                                                {"input", Json::object({{"file_path", "conf/loader.txt"}})}})})}});
  };
  const auto result = [](const std::string& id, const std::string& text) {
    return Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object(
                         {{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(text)}})})}});
  };
  // Multiplying by the version makes the two reads differ in their content: option_3 is 3 in the
  // first and 6 in the second.
  const auto version = [](int v) {
    std::string out = "# loader, version " + std::to_string(v) + "\n";
    for (int i = 0; i < 30; ++i) out += "option_" + std::to_string(i) + " = " + std::to_string(i * v) + "\n";
    return out;
  };
  const Json make = Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"},
                                              {"id", "b1"},
                                              {"name", "bash"},
                                              {"input", Json::object({{"command", "make"}})}})})}});
  // Both reads name the same file path, so the second result outdates the first. The bash call
  // between them supplies the log that gets packed.
  return Json::object({{"model", "claude-x"},
                       {"messages", Json::array({user("fix the loader"), read("r1"), result("r1", version(1)), make,
                                                 result("b1", log_text(120)), read("r2"), result("r2", version(2)),
                                                 user("and now?")})}});
}

TEST_P(SessionsTest, NoTenantRowIsHeldWhileTheEngineRunsWithItsDurableStoresConcurrent) {
  if (memory()) GTEST_SKIP() << "one connection only";
  engine::ApplyOptions options;
  options.fidelity = std::string(engine::LOSSY_CODE);
  options.stale_reads = true;
  options.budget_ms = 60'000;
  // The engine writes through the same durable store and for the same tenant as the session. If
  // session_apply kept the tenant locked while the optimizer ran, those writes would wait for a
  // lock that its own caller holds.
  options.elision = engine::DurablePair{&durable().engine_port(), "t"};
  options.shared = options.elision;
  const SessionOptimizer inner = through(engine_, scope_, options);
  std::vector<std::string> probes;
  std::vector<std::string> stored;
  const SessionOptimizer probing = [&](const Json& body, std::size_t frozen) {
    // A connection of its own is needed: a lock does not conflict with the connection that already
    // holds it, so probing through the store's own would prove nothing.
    std::unique_ptr<sql::Connection> other = db_->connect();
    try {
      if (postgres()) {
        other->execute("BEGIN");
        // NOWAIT makes PostgreSQL fail at once if the tenant row is locked, so a held lock shows
        // up as an error and not as a hanging test.
        other->execute("SELECT id FROM tenants WHERE id = 't' FOR UPDATE NOWAIT");
      } else {
        // SQLite has no row locks, so the probe asks for the write lock of the whole database. A
        // busy timeout of 0 makes it fail immediately instead of retrying.
        other->execute("PRAGMA busy_timeout = 0");
        other->execute("BEGIN IMMEDIATE");
      }
      // The probe must give its lock back before the engine runs, or it would block the very
      // writes this test wants to see complete.
      other->execute("ROLLBACK");
      probes.emplace_back("taken");
    } catch (const sql::DatabaseError& error) {
      probes.emplace_back(std::string("held: ") + error.what());
      throw;  // the engine would wait on the lock, or deadlock
    }
    // The engine's own durable calls come from another thread, as a worker
    // pool's would; they complete.
    SessionRewrite out;
    std::thread([&] { out = inner(body, frozen); }).join();
    return out;
  };
  const SessionResult result = durable().session_apply("t", scope_, stale_read_body(), probing);
  // Exactly one entry: the lock was free, and the engine's own durable writes did not make the
  // session call start over.
  EXPECT_EQ(probes, std::vector<std::string>{"taken"});
  EXPECT_EQ(result.info.at("state"), Json("new"));
  bool stale = false;
  for (const Json& change : result.changes) stale = stale || change.at("encoding") == Json("stale_read_v1");
  EXPECT_TRUE(stale) << "the first read went out as a marker, its text stored";
  // These rows show that the engine really used the durable stores during the run. Without them a
  // free lock would say little.
  EXPECT_GE(count("pelmora_elisions", "tenant = 't'"), 1);
  EXPECT_GE(count("pelmora_compression_cache", "tenant = 't'"), 1);
  EXPECT_EQ(row().at(0).as_int(), 1);
}

// Runs the suite once for each variant returned by all_variants(). The tests that need a second
// connection or process skip themselves when memory() is true.
INSTANTIATE_TEST_SUITE_P(Backends, SessionsTest, ::testing::ValuesIn(testing::all_variants()), testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
