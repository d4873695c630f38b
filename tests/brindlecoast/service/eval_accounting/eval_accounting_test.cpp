// The provider-call cost ledger: exact money, the order of its checks, the
// ledger it builds, and the paired-row validation that rebuilds it.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/eval_accounting.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"
#include "brindlecoast/service/eval_stats.hpp"

namespace brindlecoast::service::eval_accounting {
namespace {

using core::Json;
namespace evidence = testing::eval_evidence;

// Feeds one task outcome and its provider calls to reconcile, and compares the ledger it builds,
// or the exact refusal it throws, with values worked out by hand. A Case starts out valid and each
// test spoils as little as it needs, so the message shows which check came first. The last test
// goes the other way: validate_pairs gets finished rows, rebuilds their ledgers and refuses those
// that disagree with what they store.
Json outcome(int attempts = 2) {
  return Json::object({{"task_id", "t"},       {"arm", "cand"},       {"cluster", "c"},
                       {"fixture_sha256", "x"}, {"success", true},     {"critical_failure", false},
                       {"latency_ms", 5},       {"optimizer_ms", 1},   {"attempts", attempts}});
}

// The task and arm match those of outcome(), since a call from another scope is refused. The cost
// is taken as Json because numbers and texts are both valid charges, and each call reports 3 input
// and 4 output tokens.
Json call(const char* id, int attempt, const char* phase, Json cost) {
  return Json::object({{"call_id", id},
                       {"task_id", "t"},
                       {"arm", "cand"},
                       {"attempt", attempt},
                       {"phase", phase},
                       {"cost_basis", "billed"},
                       {"cost_complete", true},
                       {"cost_microusd", std::move(cost)},
                       {"usage", Json::object({{"input_tokens", 3}, {"output_tokens", 4}})}});
}

// A valid set of inputs: two attempts, three calls that cover both of them, and an inventory
// naming the same ids in another order. The charges are a number, a text and a text with spaces
// around it, so all three forms pass through the sum. Every test builds its own Case, so a change
// never reaches the next one.
struct Case {
  Json task = outcome();
  Json calls = Json::array({call("a", 1, "retry", Json(0.1)), call("b", 2, "primary", Json("0.2")),
                            call("c", 2, "retry", Json(" 12.5 "))});
  Json inventory = Json::array({"c", "a", "b"});
  Json fee = Json(0);
  Json deployment = Json("0");
  Contract contract{Json("full"), Json("retry-once"), Json("anthropic"), Json("m-1")};

  Json run() const { return reconcile(task, calls, inventory, fee, deployment, contract); }
};

// The total is 0.1 + 0.2 + 12.5 = 12.8. By phase, retry gets 0.1 + 12.5 = 12.6 and primary 0.2, in
// the order the phases first occur among the calls. Usage adds up to 3 x 3 = 9 and 3 x 4 = 12.
TEST(EvalAccountingTest, LedgerIsExactAndOrdered) {
  const Json row = Case{}.run();
  const auto& costs = row.at("cost_microusd");
  EXPECT_EQ(costs.at("provider_all_attempts").as_double(), 12.8);
  EXPECT_EQ(costs.at("gateway_fee").as_double(), 0.0);
  EXPECT_EQ(core::dumps(row.at("provider_cost_by_phase")), R"({"retry":12.6,"primary":0.2})");
  EXPECT_EQ(core::dumps(row.at("observed_usage")), R"({"input_tokens":9,"output_tokens":12})");
  // The inventory was given as c, a, b. The ids come out sorted, and the fingerprint below is
  // taken over that sorted list, so the order of the inventory does not affect it.
  EXPECT_EQ(core::dumps(row.at("expected_call_ids")), R"(["a","b","c"])");
  EXPECT_EQ(row.at("provider_call_count"), Json(3));
  EXPECT_EQ(row.at("provider_call_ids_sha256").as_string(), eval_stats::fingerprint(Json::array({"a", "b", "c"})));
  EXPECT_EQ(row.at("comparison_contract_sha256").as_string(), eval_stats::fingerprint(row.at("comparison_contract")));
  EXPECT_EQ(row.at("provider_calls").at(1).at("cost_microusd"), Json("0.2"));  // copies keep charges as given
  // 0.1 and "0.2" sum to the double nearest 0.3, not 0.30000000000000004.
  Case pair;
  pair.calls = Json::array({call("a", 1, "primary", Json(0.1)), call("b", 2, "primary", Json("0.2"))});
  pair.inventory = Json::array({"a", "b"});
  EXPECT_EQ(pair.run().at("cost_microusd").at("provider_all_attempts").as_double(), 0.3);
  // A reconciled row reconciles again to the same ledger, in place.
  Case again;
  // The finished row serves as the task, so reconcile has to accept input that already holds the
  // fields it writes and arrive at the same values.
  again.task = again.run();
  EXPECT_TRUE(again.run().identical(again.task));
}

TEST(EvalAccountingTest, RefusalsComeInTheirOrder) {
  // Each entry spoils a valid Case and names the message expected. Equality of value is not
  // enough: 2.0 and true are refused as attempt counts, and 1 is refused where cost_complete must
  // be true. Entries with two faults pin the order: the arm contract is checked before the fee,
  // and the fee before the deployment cost.
  const std::vector<std::pair<std::function<void(Case&)>, const char*>> cases = {
      {[](Case& c) { c.task.as_object().erase("optimizer_ms"); }, "incomplete task outcome"},
      {[](Case& c) { c.contract.cost_basis = "estimated"; }, "invalid cost basis"},
      {[](Case& c) { c.inventory = Json::array(); }, "independent call inventory required"},
      {[](Case& c) { c.inventory.as_array().push_back("a"); }, "independent call inventory required"},
      {[](Case& c) { c.task["attempts"] = 2.0; }, "invalid attempt count"},
      {[](Case& c) { c.task["attempts"] = true; }, "invalid attempt count"},
      {[](Case& c) { c.task["attempts"] = 0; }, "invalid attempt count"},
      {[](Case& c) { c.calls.as_array()[1]["call_id"] = "a"; }, "duplicate or unexpected provider call"},
      {[](Case& c) { c.calls.as_array()[1]["arm"] = "base"; }, "call scope mismatch"},
      {[](Case& c) { c.calls.as_array()[1]["attempt"] = 3; }, "invalid attempt"},
      {[](Case& c) { c.calls.as_array()[1]["attempt"] = true; }, "invalid attempt"},
      {[](Case& c) { c.calls.as_array()[1]["phase"] = "warmup"; }, "unknown phase"},
      {[](Case& c) { c.calls.as_array()[1]["cost_complete"] = 1; }, "unreconciled provider charge"},
      {[](Case& c) { c.calls.as_array()[1]["cost_basis"] = "modeled"; }, "unreconciled provider charge"},
      {[](Case& c) { c.calls.as_array()[1]["cost_microusd"] = true; }, "explicit cost required"},
      {[](Case& c) { c.calls.as_array()[1]["cost_microusd"] = nullptr; }, "explicit cost required"},
      {[](Case& c) { c.calls.as_array()[1].as_object().erase("cost_microusd"); }, "explicit cost required"},
      {[](Case& c) { c.calls.as_array()[1]["cost_microusd"] = "abc"; }, "invalid cost"},
      {[](Case& c) { c.calls.as_array()[1]["cost_microusd"] = "NaN"; }, "invalid cost"},
      {[](Case& c) { c.calls.as_array()[1]["cost_microusd"] = "Infinity"; }, "invalid cost"},
      {[](Case& c) { c.calls.as_array()[1]["cost_microusd"] = "1_000"; }, "invalid cost"},
      {[](Case& c) { c.calls.as_array()[1]["cost_microusd"] = -1; }, "invalid cost"},
      {[](Case& c) { c.calls.as_array()[1]["usage"]["input_tokens"] = -1; }, "invalid usage count"},
      {[](Case& c) { c.calls.as_array()[1]["usage"]["input_tokens"] = 1.5; }, "invalid usage count"},
      {[](Case& c) { c.calls.as_array()[1]["usage"]["input_tokens"] = true; }, "invalid usage count"},
      {[](Case& c) { c.calls.as_array().pop_back(); }, "missing provider calls, including failures/recovery"},
      {[](Case& c) {
         // Leaves the calls on attempts 1, 1 and 3 of 3. Each number is in range and each id is
         // expected, so only the check that every attempt has a charge can object, because attempt
         // 2 has none.
         c.task["attempts"] = 3;
         c.calls.as_array()[2]["attempt"] = 3;
         c.calls.as_array()[1]["attempt"] = 1;
       },
       "missing attempt charges"},
      {[](Case& c) { c.contract.model = ""; }, "explicit arm contract required"},
      {[](Case& c) {
         // With an empty model and a null fee together, the contract's message must win.
         c.contract.model = "";
         c.fee = nullptr;
       },
       "explicit arm contract required"},
      {[](Case& c) { c.fee = nullptr; }, "explicit cost required"},
      {[](Case& c) {
         // Both costs are bad in different ways, so the message tells which was read first: the
         // missing fee, not the unreadable deployment cost.
         c.fee = nullptr;
         c.deployment = "bad";
       },
       "explicit cost required"},
      {[](Case& c) { c.deployment = "bad"; }, "invalid cost"},
      {[](Case& c) { c.deployment = "1e400000"; }, "invalid cost"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case c;
    cases[i].first(c);
    // Only InvalidValue is caught, and its whole text is compared. An exception of another type
    // leaves the loop and fails the test.
    try {
      c.run();
      ADD_FAILURE() << "case " << i << " accepted";
    } catch (const core::InvalidValue& e) {
      EXPECT_STREQ(e.what(), cases[i].second) << "case " << i;
    }
  }
}

TEST(EvalAccountingTest, MalformedRecordsAreInvalidEvidence) {
  Case mixed;
  // The number 1 appears in the inventory and, two lines on, as a call id, so the two sets agree
  // and the refusal comes from ordering the ids.
  mixed.inventory = Json::array({"a", 1, "b", "c"});
  mixed.calls.as_array().push_back(call("x", 1, "primary", Json(1)));
  // call() accepts only a text as id, so the number is put in afterwards.
  mixed.calls.as_array().back()["call_id"] = 1;
  EXPECT_THROW(mixed.run(), core::WrongType);  // texts and numbers cannot be ordered
  Case no_usage;
  // A call without usage is accepted and its copy gets an empty object. A usage that is present
  // but null is refused in the list below.
  no_usage.calls.as_array()[0].as_object().erase("usage");
  EXPECT_EQ(no_usage.run().at("provider_calls").at(0).at("usage"), Json::object());
  // Wrong shapes at each level: the list of calls, one call, its usage, its phase, and an
  // inventory entry. Only the kind of error is pinned here, not its text.
  for (const auto& change : std::vector<std::function<void(Case&)>>{
           [](Case& c) { c.calls = Json::object(); }, [](Case& c) { c.calls.as_array()[0] = 3; },
           [](Case& c) { c.calls.as_array()[0]["usage"] = nullptr; },
           [](Case& c) { c.calls.as_array()[0]["phase"] = Json::array(); },
           [](Case& c) { c.inventory.as_array()[0] = Json::object(); }}) {
    Case c;
    change(c);
    EXPECT_THROW(c.run(), core::Rejected);
  }
}

// Rows 0 and 1 are the two arms of one task, so a change to row 0 alone tests the row's own
// checks, and a consistent change to row 1 tests the match between the arms.
TEST(EvalAccountingTest, ValidatePairsRebuildsEveryRow) {
  const std::vector<std::pair<std::function<void(core::JsonArray&)>, const char*>> cases = {
      {[](core::JsonArray& r) { r[0]["comparison_contract"]["extra"] = "x"; }, "explicit complete comparison contract required"},
      {[](core::JsonArray& r) { r[0]["comparison_contract"].as_object().erase("recovery_contract"); },
       "explicit complete comparison contract required"},
      {[](core::JsonArray& r) { r[0]["comparison_contract"]["provider"] = ""; }, "explicit complete comparison contract required"},
      {[](core::JsonArray& r) { r[0]["comparison_contract"]["model"] = "m-2"; }, "missing or changed comparison contract"},
      {[](core::JsonArray& r) {
         // The fingerprint is renewed after the edit. Otherwise the row would stop at "missing or
         // changed comparison contract" and never reach the check of the cost basis.
         r[0]["comparison_contract"]["cost_basis"] = "modeled";
         r[0]["comparison_contract_sha256"] = eval_stats::fingerprint(r[0]["comparison_contract"]);
       },
       "modeled costs cannot establish billed savings"},
      {[](core::JsonArray& r) { r[0]["cost_microusd"] = 5; }, "cost ledger required"},
      {[](core::JsonArray& r) { r[0].as_object().erase("cost_microusd"); }, "explicit cost required"},
      {[](core::JsonArray& r) { r[0]["cost_microusd"]["provider_all_attempts"] = 51; }, "inconsistent reconciled ledger: cost_microusd"},
      {[](core::JsonArray& r) { r[0]["cost_microusd"]["tax"] = 0; }, "inconsistent reconciled ledger: cost_microusd"},
      {[](core::JsonArray& r) { r[0]["provider_call_count"] = 2; }, "inconsistent reconciled ledger: provider_call_count"},
      {[](core::JsonArray& r) { r[0]["provider_calls"] = Json::array(); }, "missing provider calls, including failures/recovery"},
      {[](core::JsonArray& r) {
         // With its fingerprint renewed, row 1 agrees with itself again, and what remains wrong is
         // that row 0 names another model.
         r[1]["comparison_contract"]["model"] = "m-2";
         r[1]["comparison_contract_sha256"] = eval_stats::fingerprint(r[1]["comparison_contract"]);
       },
       "unmatched provider/model/fidelity/recovery contract"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The changes edit the observations in place, so each case needs newly made evidence.
    auto e = evidence::make({.version = 2, .clusters = 2});
    cases[i].first(e.observations.as_array());
    try {
      validate_pairs(e.observations);
      ADD_FAILURE() << "case " << i << " accepted";
    } catch (const core::InvalidValue& error) {
      EXPECT_STREQ(error.what(), cases[i].second) << "case " << i;
    }
  }
  auto e = evidence::make({.version = 2, .clusters = 3});
  EXPECT_TRUE(validate_pairs(e.observations));
  // No rows at all is valid here. Whether there is enough evidence is not this function's
  // question.
  EXPECT_TRUE(validate_pairs(Json::array()));
  // Stored integers equal to the rebuilt doubles pass; contracts in another order too.
  e.observations.as_array()[0]["cost_microusd"]["provider_all_attempts"] = 50;
  // A reference into row 0, so the assignment below replaces the contract inside the evidence
  // itself.
  Json& contract = e.observations.as_array()[0]["comparison_contract"];
  Json reordered = Json::object();
  for (const char* name : {"cost_basis", "model", "provider", "recovery_contract", "fidelity"}) {
    reordered[name] = contract.at(name);
  }
  // The stored fingerprint is left as it was, so the row passes only if the fingerprint comes out
  // the same for the new key order.
  contract = reordered;
  EXPECT_TRUE(validate_pairs(e.observations));
  // Different tasks may run under different contracts; modeled rows pass only when allowed.
  for (std::size_t k : {2u, 3u}) {
    // Rows 2 and 3 are both arms of the second task. They change together, since arms under
    // different contracts are refused, while the other tasks stay billed.
    Json& row = e.observations.as_array()[k];
    row["comparison_contract"]["cost_basis"] = "modeled";
    row["comparison_contract_sha256"] = eval_stats::fingerprint(row["comparison_contract"]);
    // The basis stands in the contract, the row and each call. All are changed, because a call
    // whose basis differs from the contract's is an unreconciled charge.
    row["cost_basis"] = "modeled";
    for (Json& c : row["provider_calls"].as_array()) c["cost_basis"] = "modeled";
  }
  // The same rows are refused by default and accepted once the second argument allows modeled
  // costs.
  EXPECT_THROW(validate_pairs(e.observations), core::InvalidValue);
  EXPECT_TRUE(validate_pairs(e.observations, true));
}

}  // namespace
}  // namespace brindlecoast::service::eval_accounting
