/*
 * Tests how dispute events become a ledger of disputes tied to recorded payments. facts_of reduces
 * the event JSON to facts and refuses malformed input; apply logs the event under its id, or under
 * a digest of the facts when it has none, and then weighs state and event time to decide whether
 * the dispute changes. The fixture holds two ledgers on one database, so a payment recorded
 * through one is what disputes in the other are judged against. The current time is passed in as a
 * plain number, which makes the newest-first lists predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/plans.hpp"
#include "pelmora_shell/plans/ledger_fixture.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace core = brindlecoast::core;
namespace disputes = pelmora_shell::disputes;
using core::Json;
using test_support::Backend;

// A dispute event as the provider posts it.
Json event(const std::string& state, const std::string& id = "disp_1", std::int64_t created_at = 100,
           const std::string& payment = "pay_1", Json amount = 500, const std::string& currency = "USD") {
  // The default payment, amount and currency match the pay_1 of 500 USD that several tests record.
  // The amount is a Json value so that a test can pass a number too large for 64 bits.
  Json entity = core::JsonObject{{"id", id}, {"payment_id", payment}, {"amount", amount}, {"currency", currency}};
  return core::JsonObject{
      {"event", "payment.dispute." + state},
      {"payload", core::JsonObject{{"dispute", core::JsonObject{{"entity", entity}}}}},
      {"created_at", created_at}};
}

// Gives "(accepted)" when nothing is thrown, a text no case expects, so a missing refusal shows up
// as a mismatch. Other exception types pass through and fail the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::InvalidValue& refused) {
    return refused.what();
  }
  return "(accepted)";
}

// Two similar names matter here: ledger, from the base fixture, records payments, while ledger_ is
// the dispute ledger under test. Both must work on the same database, or a recorded payment would
// never be matched to its dispute.
class DisputeLedger : public plans_test::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (IsSkipped()) return;  // no database of this kind here
    ledger_.emplace(*kernel);
  }
  std::int64_t count(const std::string& table) {
    auto c = engine->connect();
    return c->execute("SELECT count(*) FROM " + table).scalar().as_int();
  }
  // Without an id the event is named by the digest of its facts, so repeating a call with equal
  // facts is a duplicate.
  core::JsonObject apply(const Json& e, std::optional<std::string> id = std::nullopt, double now = 1000.0) {
    return ledger_->apply(e, id, now);
  }
  Json row(const std::string& id) {
    auto c = engine->connect();
    auto result = c->execute("SELECT state, event_time, tenant, updated FROM pelmora_disputes WHERE id = :id",
                             {{"id", id}});
    const sql::Row* r = result.first();
    if (r == nullptr) return nullptr;
    return core::JsonObject{{"state", r->at(0).as_text()}, {"event_time", r->at(1).as_int()},
                            {"tenant", r->at(2).as_text()}};
  }
  std::optional<disputes::Disputes> ledger_;
};

// The exact text matters because the digest becomes the stored id of an event that came without
// one. Any change in field order, spacing or escaping would give a redelivered event a new id, and
// it would no longer be recognized as a duplicate of one logged before.
TEST(DisputeDigest, CompactAsciiJsonOfTheFactsInOrder) {
  struct Case {
    disputes::Facts facts;
    std::string text;
    std::string digest;
  };
  // The largest 64-bit amount must keep its exact digits, which a double would round. For U+1F600
  // the pair comes from 0xF600, the offset above 0x10000: its top bits 0x3D give d83d and its low
  // ten bits 0x200 give de00.
  const std::vector<Case> cases{
      {{"disp_1", "pay_X", Json(500), "USD", "created", 100},
       R"(["disp_1","pay_X",500,"USD","created",100])",
       "016ed82d2b544a0c2ce2ec37fc7f34726ba616fe9b09590263e2e6dd26bd890c"},
      // Two-character escapes, \u with lower-case hex for the other control
      // characters and DEL, and a surrogate pair above U+FFFF.
      {{"d\"\\\b\f\n\r\t\x01\x7f", "p\u00e9\u20ac\U0001F600", Json(INT64_MAX), "INR", "won", 0},
       R"(["d\"\\\b\f\n\r\t\u0001\u007f","p\u00e9\u20ac\ud83d\ude00",9223372036854775807,"INR","won",0])",
       "b034ea987856999ee6fd10ee7f2de9f094d982e91d4526f0dbe864b9d519ac5d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disputes::digest_text(c.facts), c.text);
    EXPECT_EQ(disputes::digest(c.facts), c.digest);
  }
}

TEST(DisputeFacts, HostileEventsAreRefusedWithTheirMessage) {
  const std::string identity = "invalid dispute identity or amount";
  struct Case {
    const char* body;
    std::string message;
  };
  const std::string entity = R"("id":"disp_1","payment_id":"pay_1","currency":"USD")";
  // Builds the body as text so that the spelling of a number reaches the parser. 100.0 and 1e2
  // equal 100 in value, yet both are refused because they are not written as integers.
  auto with = [&](const std::string& amount, const std::string& created = "100") {
    return R"({"event":"payment.dispute.created","created_at":)" + created +
           R"(,"payload":{"dispute":{"entity":{)" + entity + R"(,"amount":)" + amount + "}}}}";
  };
  // One character over the limits of 100 for a dispute id and 60 for a payment id.
  const std::string long_id(101, 'd');
  const std::string long_payment(61, 'p');
  // The message tells which stage refused: event name, payload, entity, then the single values. A
  // payload that is null or of the wrong type is a payload error, while one that is absent or
  // lacks the dispute falls through to the identity message. The created_at of 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer holds.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[]", "invalid dispute event"},
      {R"({"event":"payment.dispute"})", "unsupported dispute event"},
      {R"({"event":"payment.dispute.reopened"})", "unsupported dispute event"},
      {R"({"event":"payment.captured"})", "unsupported dispute event"},
      {R"({"event":7})", "unsupported dispute event"},
      {R"({"event":"payment.dispute.won","payload":null})", "invalid dispute payload"},
      {R"({"event":"payment.dispute.won","payload":{"dispute":[]}})", "invalid dispute payload"},
      {R"({"event":"payment.dispute.won","payload":{"dispute":{"entity":null}}})", "invalid dispute entity"},
      {R"({"event":"payment.dispute.won","created_at":1})", identity},
      {R"({"event":"payment.dispute.won","payload":{},"created_at":1})", identity},
      {with("100.0"), identity},
      {with("1e2"), identity},
      {with("true"), identity},
      {with("0"), identity},
      {with("-5"), identity},
      {with("\"500\""), identity},
      {with("500", "9223372036854775808"), identity},
      {with("500", "-1"), identity},
      {with("500", "1.5"), identity},
      {with("500", "null"), identity},
      {R"({"event":"payment.dispute.created","created_at":1,"payload":{"dispute":{"entity":{"id":")" + long_id +
           R"(","payment_id":"p","amount":1,"currency":"USD"}}}})",
       identity},
      {R"({"event":"payment.dispute.created","created_at":1,"payload":{"dispute":{"entity":{"id":"d","payment_id":")" +
           long_payment + R"(","amount":1,"currency":"USD"}}}})",
       identity},
      {R"({"event":"payment.dispute.created","created_at":1,"payload":{"dispute":{"entity":{"id":"","payment_id":"p","amount":1,"currency":"USD"}}}})",
       identity},
      {R"({"event":"payment.dispute.created","created_at":1,"payload":{"dispute":{"entity":{"id":"d","payment_id":"p","amount":1,"currency":"usd"}}}})",
       identity},
      // Ids the database cannot hold as they are: a lone surrogate, a NUL.
      {R"({"event":"payment.dispute.created","created_at":1,"payload":{"dispute":{"entity":{"id":"d\ud800","payment_id":"p","amount":1,"currency":"USD"}}}})",
       identity},
      {R"({"event":"payment.dispute.created","created_at":1,"payload":{"dispute":{"entity":{"id":"d","payment_id":"p\u0000","amount":1,"currency":"USD"}}}})",
       identity},
  };
  for (const auto& [body, message] : cases) {
    // Parsing stands outside message_of, so these bodies must be valid JSON and the refusal has to
    // come from facts_of.
    const Json parsed = core::strict_loads(body);
    EXPECT_EQ(message_of([&] { disputes::facts_of(parsed); }), message) << body;
  }
  // A dispute id of exactly 100 characters, a payment id of 60 and a
  // created_at of 0 pass.
  const Json edge = event("created", std::string(100, 'd'), 0, std::string(60, 'p'));
  EXPECT_EQ(disputes::facts_of(edge).dispute.size(), 100u);
}

// An id that is present but empty is refused and does not fall back to the digest. With 500
// recorded, a claim of 501 is turned down, as is the right amount in another currency.
TEST_P(DisputeLedger, RefusedEventsWriteNothing) {
  ledger->record_payment("pay_1", "acme", "plus", 500, "USD");
  const std::vector<std::pair<std::function<core::JsonObject()>, std::string>> cases{
      {[&] { return apply(core::strict_loads(R"({"event":"payment.dispute.won","payload":null})")); },
       "invalid dispute payload"},
      {[&] { return apply(event("created"), std::string()); }, "invalid dispute event id"},
      {[&] { return apply(event("created"), std::string(221, 'e')); }, "invalid dispute event id"},
      {[&] { return apply(event("created", "disp_1", 100, "pay_1", 501)); }, "dispute does not match payment"},
      {[&] { return apply(event("created", "disp_1", 100, "pay_1", 500, "INR")); }, "dispute does not match payment"},
      // 2^63 on a recorded payment is larger than it; on an unrecorded one it
      // has no column to go in.
      {[&] { return apply(event("created", "disp_1", 100, "pay_1", core::strict_loads("9223372036854775808"))); },
       "dispute does not match payment"},
      {[&] { return apply(event("created", "disp_2", 100, "pay_2", core::strict_loads("9223372036854775808"))); },
       "invalid dispute identity or amount"},
  };
  for (const auto& [call, message] : cases) {
    EXPECT_EQ(message_of([&] { call(); }), message);
  }
  EXPECT_EQ(count("pelmora_disputes"), 0);
  EXPECT_EQ(count("pelmora_dispute_events"), 0);
  // An event id of exactly 220 characters is kept.
  EXPECT_EQ(apply(event("created"), std::string(220, 'e'))["outcome"], Json("applied"));
}

TEST_P(DisputeLedger, RepeatedEventIsADuplicateAndReusedIdWithOtherFactsIsRefused) {
  core::JsonObject first = apply(event("created"), "evt_1");
  EXPECT_EQ(first["outcome"], Json("applied"));
  core::JsonObject again = apply(event("created"), "evt_1", 2000.0);
  EXPECT_EQ(core::dumps(Json(again)), R"({"received":true,"duplicate":true,"state_changed":false})");
  // Each variant changes one fact: the state, the time or the amount. The changed amount would
  // also break the dispute's identity, but the reuse message shows that the event id is checked
  // first.
  for (const Json& other : {event("under_review"), event("created", "disp_1", 101),
                            event("created", "disp_1", 100, "pay_1", 499)}) {
    EXPECT_EQ(message_of([&] { apply(other, "evt_1"); }), "event id reused with different facts");
  }
  // Without an id the facts name the event: the same facts are a duplicate.
  core::JsonObject digested = apply(event("under_review", "disp_1", 200));
  EXPECT_EQ(digested["outcome"], Json("applied"));
  EXPECT_EQ(apply(event("under_review", "disp_1", 200))["duplicate"], Json(true));
  auto c = engine->connect();
  EXPECT_EQ(c->execute("SELECT count(*) FROM pelmora_dispute_events WHERE id LIKE 'digest:%'").scalar().as_int(), 1);
  // One row for evt_1 and one for the digest; duplicates and refused events add none.
  EXPECT_EQ(count("pelmora_dispute_events"), 2);
  EXPECT_EQ(row("disp_1")["event_time"], Json(200));
}

TEST_P(DisputeLedger, OutcomesFollowTheStateAndEventTime) {
  struct Step {
    const char* state;
    std::int64_t time;
    const char* outcome;
    bool review;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* final_state;
    // Can differ from the last reply's flag, since it covers the dispute's whole history. In
    // conflict_then_won_still_reviewed the final won replies false, yet the earlier conflict keeps
    // the dispute flagged here.
    bool tenant_review;  // for_tenant's flag afterwards
  };
  // A terminal state is final: the same one again is duplicate_state, another is a conflict even
  // with an earlier time, and an open one is stale even with a later time. Between open states an
  // earlier event is stale and a later one applies, even if the state is the same. At equal times
  // the same state is a duplicate, another open state a conflict, and a terminal state applies. A
  // conflict leaves the stored state alone.
  const std::vector<Case> cases{
      {"won_then_later_review_is_stale", {{"won", 100, "applied", false}, {"under_review", 200, "stale", false}},
       "won", false},
      {"won_then_lost_conflicts", {{"won", 100, "applied", false}, {"lost", 50, "conflict", true}}, "won", true},
      {"won_repeated_is_duplicate_state", {{"won", 100, "applied", false}, {"won", 300, "duplicate_state", false}},
       "won", false},
      {"lost_stays_for_review", {{"lost", 100, "applied", true}}, "lost", true},
      {"closed_first", {{"closed", 5, "applied", false}}, "closed", false},
      {"earlier_event_is_stale", {{"under_review", 100, "applied", true}, {"created", 99, "stale", false}},
       "under_review", true},
      {"same_time_other_open_state_conflicts",
       {{"created", 100, "applied", true}, {"action_required", 100, "conflict", true}}, "created", true},
      {"same_time_terminal_applies", {{"created", 100, "applied", true}, {"won", 100, "applied", false}}, "won",
       false},
      {"same_time_same_state_duplicate", {{"created", 100, "applied", true}, {"created", 100, "duplicate_state", false}},
       "created", true},
      {"repeat_later_applies", {{"created", 100, "applied", true}, {"created", 150, "applied", true}}, "created",
       true},
      {"conflict_then_won_still_reviewed",
       {{"created", 100, "applied", true}, {"under_review", 100, "conflict", true}, {"won", 200, "applied", false}},
       "won", true},
  };
  ledger->record_payment("pay_1", "acme", "plus", 500, "USD");
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::string("disp_") + c.name;
    int step = 0;
    for (const Step& s : c.steps) {
      // The id joins dispute and step, as in disp_closed_first-0, so no event is taken for a
      // repeat. n runs on across cases, so later cases carry later update times.
      core::JsonObject out = apply(event(s.state, id, s.time), id + "-" + std::to_string(step++), 1000.0 + n++);
      EXPECT_EQ(out["outcome"], Json(s.outcome)) << c.name << " " << s.state;
      EXPECT_EQ(out["state_changed"], Json(std::string(s.outcome) == "applied")) << c.name;
      EXPECT_EQ(out["review_required"], Json(s.review)) << c.name << " " << s.state;
      EXPECT_FALSE(out.contains("matched")) << c.name;
    }
    EXPECT_EQ(row(id)["state"], Json(c.final_state)) << c.name;
  }
  Json listed = ledger_->for_tenant("acme");
  ASSERT_EQ(listed.as_array().size(), cases.size());
  for (const Case& c : cases) {
    const std::string id = std::string("disp_") + c.name;
    bool found = false;
    for (Json& r : listed.as_array()) {
      if (r["id"] != Json(id)) continue;
      found = true;
      EXPECT_EQ(r["review_required"], Json(c.tenant_review)) << c.name;
      EXPECT_EQ(r["tenant"], Json("acme"));
    }
    EXPECT_TRUE(found) << c.name;
  }
  // Newest first: the last case's dispute was updated last.
  EXPECT_EQ(listed.as_array()[0]["id"], Json(std::string("disp_") + cases.back().name));
  const core::JsonObject& newest = listed.as_array()[0].as_object();
  EXPECT_EQ(newest.item(0).first, "id");
  EXPECT_EQ(newest.item(newest.size() - 1).first, "review_required");
  auto open_list = ledger_->open_disputes();
  for (Json& open : open_list) {
    const std::string& state = open["state"].as_string();
    EXPECT_TRUE(state != "won" && state != "lost" && state != "closed") << state;
  }
  // One dispute ends in under_review and three in created. A closed case that still needs review,
  // such as won_then_lost_conflicts, is not among them.
  EXPECT_EQ(ledger_->open_disputes().size(), 4u);
  EXPECT_EQ(ledger_->open_disputes(1).size(), 1u);
}

TEST_P(DisputeLedger, UnrecordedPaymentIsKeptUnmatchedUntilThePaymentIsRecorded) {
  core::JsonObject out = apply(event("created", "disp_1", 100, "pay_X"));
  EXPECT_EQ(core::dumps(Json(out)),
            R"({"received":true,"state_changed":true,"outcome":"applied","review_required":true,"matched":false,)"
            R"("reason":"payment_not_recorded","dispute":"disp_1","payment":"pay_X","amount":500,"currency":"USD",)"
            R"("state":"created"})");
  EXPECT_EQ(row("disp_1")["tenant"], Json(""));
  EXPECT_TRUE(ledger_->payment_disputed("pay_X"));
  EXPECT_FALSE(ledger_->payment_disputed("pay_Y"));
  {
    auto c = engine->connect();
    // The same facts as the first DisputeDigest case, so the two expected digests must change
    // together.
    EXPECT_EQ(c->execute("SELECT id FROM pelmora_dispute_events").scalar().as_text(),
              "digest:016ed82d2b544a0c2ce2ec37fc7f34726ba616fe9b09590263e2e6dd26bd890c");
  }
  EXPECT_EQ(core::dumps(Json(apply(event("created", "disp_1", 100, "pay_X")))),
            R"({"received":true,"duplicate":true,"state_changed":false})");

  // Recording the payment also fills in the tenant of a dispute that arrived earlier. The 1000 is
  // more than the disputed 500, so the later events count as partial disputes and are accepted.
  ledger->record_payment("pay_X", "acme", "plus", 1000, "USD");
  EXPECT_EQ(row("disp_1")["tenant"], Json("acme"));
  // Later events are judged against the recorded payment and take its tenant.
  core::JsonObject won = apply(event("won", "disp_1", 200, "pay_X"));
  EXPECT_FALSE(won.contains("matched"));
  EXPECT_EQ(ledger_->for_tenant("acme").size(), 1u);
  // A partial dispute is accepted; the identity of a dispute is fixed.
  EXPECT_EQ(apply(event("created", "disp_2", 100, "pay_X", 10))["outcome"], Json("applied"));
  // 11 would still fit within the payment of 1000, so only the change from 10 causes the refusal.
  EXPECT_EQ(message_of([&] { apply(event("under_review", "disp_2", 200, "pay_X", 11)); }), "dispute identity changed");
}

TEST_P(DisputeLedger, ForTenantStopsAtOneHundred) {
  ledger->record_payment("pay_1", "acme", "plus", 500, "USD");
  // The event times are all equal; only the passed-in time differs, from 1000 to 1104. The hundred
  // newest are therefore d104 down to d5, and d0 to d4 fall off the list.
  for (int i = 0; i < 105; ++i) apply(event("won", "d" + std::to_string(i)), std::nullopt, 1000.0 + i);
  Json listed = ledger_->for_tenant("acme");
  ASSERT_EQ(listed.as_array().size(), 100u);
  EXPECT_EQ(listed.as_array()[0]["id"], Json("d104"));
  EXPECT_EQ(listed.as_array()[0]["updated"], Json(1104.0));
  EXPECT_TRUE(ledger_->open_disputes().empty());
  // Building the ledger again keeps what it holds.
  disputes::Disputes again(*kernel);
  // A second instance on the same database must accept the tables it finds there and not clear
  // them.
  EXPECT_EQ(again.for_tenant("acme").size(), 100u);
}

// One event delivered by many senders at once: one log row, one applied
// outcome; a loser either sees the duplicate or fails on the key.
TEST_P(DisputeLedger, ConcurrentDeliveriesOfOneEventLogItOnce) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one shared connection";
  ledger->record_payment("pay_1", "acme", "plus", 500, "USD");
  std::atomic<int> applied{0}, duplicate{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      try {
        core::JsonObject out = ledger_->apply(event("created"), std::string("evt_1"), 1000.0);
        (out.contains("duplicate") ? duplicate : applied) += 1;
      } catch (const sql::IntegrityError&) {
        // A sender that passes the duplicate check before the winner commits can still hit the
        // unique key. Only that error is expected; any other would leave the thread and end the
        // test program.
        failed += 1;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(applied.load(), 1);
  // How the seven losers split between duplicate and failed depends on timing, so only the total
  // is checked.
  EXPECT_EQ(applied + duplicate + failed, 8);
  EXPECT_EQ(count("pelmora_dispute_events"), 1);
  EXPECT_EQ(count("pelmora_disputes"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, DisputeLedger,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
