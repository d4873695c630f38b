// Provider statement reconciliation against the requests the store metered.
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/operations/operations_testing.hpp"

namespace brindlecoast::service::operations::testing {
namespace {

using core::Json;

// Runs reconcile_statement against rows inserted straight into the requests table, so the metered
// side of each comparison is known exactly. The fixture seeds four requests for t1 that differ in
// cost and completeness, and one for t2 that plays the foreign request. Tests build a statement
// from line() and statement(), pass it in for a tenant, and compare the rows, the refusal message
// or the denial code. The expected differences are computed from the seeded costs, so changing a
// cost in SetUp changes them too.
class Statement : public OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    // A skip inside the base SetUp only returns from that call, so without this check the inserts
    // below would still run.
    if (IsSkipped()) return;
    content_tenant("t1");
    content_tenant("t2");
    // This row and the next share the cost 1200 and differ only in usage_complete, which isolates
    // the effect of that flag on the reported state.
    request("t1", "complete", 1200, true);
    request("t1", "partial", 1200, false);
    // No cost at all is stored as NULL, which has to stay distinct from a metered cost of 0.
    request("t1", "unknown", std::nullopt, false);
    // Still fits a signed 64-bit column, whose maximum is 9223372036854775807, but leaves little
    // room for arithmetic on it.
    request("t1", "huge", 9000000000000000000, true);
    request("t2", "theirs", 5, true);
  }

  void request(const std::string& tenant, const std::string& id, std::optional<std::int64_t> cost, bool complete) {
    exec("INSERT INTO requests (id, tenant, started, state, estimated_tokens, reserved_cost, cost_microusd, "
         "usage_complete) VALUES (:id, :tenant, 1.0, 'done', 0, 0, :cost, :complete)",
         {{"id", id}, {"tenant", tenant}, {"cost", cost}, {"complete", complete}});
  }

  static Json statement(core::JsonArray rows) {
    return Json::object({{"schema", "pelmora.statement.v1"}, {"currency", "USD"}, {"rows", Json(std::move(rows))}});
  }
  // The charge is taken as Json rather than an integer so that tests can pass booleans, fractions
  // and numbers beyond 64 bits.
  static Json line(const std::string& id, Json charge) {
    return Json::object({{"request_id", id}, {"charged_microusd", std::move(charge)}});
  }

  // Turns an InvalidValue into its message so that a table of cases can compare strings. A
  // statement that goes through gives "accepted", which equals no expected message; other
  // exception types leave the helper.
  std::string invalid(const Json& given) {
    try {
      reconcile_statement(store(), "t1", given);
    } catch (const core::InvalidValue& failure) {
      return failure.what();
    }
    return "accepted";
  }
};

// The fixed digest pins the canonical form of the statement: a change in how it is serialised
// fails here even if both sides of the later digest comparisons change together.
TEST_P(Statement, AnEmptyStatementCarriesItsDigestAndTheConstants) {
  const Json result = reconcile_statement(store(), "t1", statement({}));
  EXPECT_TRUE(result.identical(
      Json::object({{"rows", Json::array({})},
                    {"unknown_not_zero", true},
                    {"reservations_released", false},
                    {"statement_sha256", "ddf0d384bbfe682ab9e94cf11871e807dc40aefb05656bf849195e15a641bf35"}})))
      << core::dumps(result);
}

TEST_P(Statement, SetsEachLineBesideTheMeteredCost) {
  const Json big = core::loads("99999999999999999999999");
  const Json result = reconcile_statement(store(), "t1",
                                          statement({line("complete", Json(1200)), line("partial", Json(1200)),
                                                     line("unknown", Json(0)), line("huge", big)}));
  // "matched" needs equal amounts and complete usage: "partial" agrees at 1200 but still goes to
  // review. For "unknown" the difference is null, not 0, because a charge of 0 cannot be compared
  // with a missing cost.
  const Json expected = core::loads(R"([
    {"request_id": "complete", "statement_microusd": 1200, "metered_microusd": 1200, "difference_microusd": 0,
     "state": "matched"},
    {"request_id": "partial", "statement_microusd": 1200, "metered_microusd": 1200, "difference_microusd": 0,
     "state": "review_required"},
    {"request_id": "unknown", "statement_microusd": 0, "metered_microusd": null, "difference_microusd": null,
     "state": "review_required"},
    {"request_id": "huge", "statement_microusd": 99999999999999999999999, "metered_microusd": 9000000000000000000,
     "difference_microusd": 99990999999999999999999, "state": "review_required"}])");
  EXPECT_TRUE(result.at("rows").identical(expected)) << core::dumps(result.at("rows"));

  // The difference is statement minus metered, so its sign tells who is higher: 1500 - 1200 = 300
  // for an overcharge, and below 1000 - 1200 = -200.
  const Json more = reconcile_statement(store(), "t1", statement({line("complete", Json(1500))}));
  EXPECT_EQ(more.at("rows").at(0).at("difference_microusd"), Json(300));
  const Json less = reconcile_statement(store(), "t1", statement({line("complete", Json(1000))}));
  EXPECT_EQ(less.at("rows").at(0).at("difference_microusd"), Json(-200));
  // A charge of 2^64 against a cost near the 64-bit limit: the difference
  // is exact although no 64-bit integer holds it.
  const Json wide = reconcile_statement(store(), "t1", statement({line("huge", core::loads("18446744073709551616"))}));
  // Compared as text, digit for digit: 18446744073709551616 - 9000000000000000000 =
  // 9446744073709551616, which is above the signed 64-bit maximum.
  EXPECT_EQ(core::dumps(wide.at("rows").at(0).at("difference_microusd")), "9446744073709551616");

  // The digest follows the canonical form: key order does not count, line
  // order does.
  const Json reordered = core::loads(
      R"({"rows": [{"charged_microusd": 1200, "request_id": "complete"}], "currency": "USD", "extra": 1,
          "schema": "pelmora.statement.v1"})");
  // Holds the same members as the parsed text above in another order, both at the top level and
  // inside the row. It also shows that an additional member does not get a statement refused.
  core::JsonObject with_extra = statement({line("complete", Json(1200))}).as_object();
  with_extra.set("extra", 1);
  EXPECT_EQ(reconcile_statement(store(), "t1", reordered).at("statement_sha256"),
            reconcile_statement(store(), "t1", Json(with_extra)).at("statement_sha256"));
  // Both statements hold the same two lines with the same charges, so only their order can make
  // the digests differ.
  EXPECT_NE(reconcile_statement(store(), "t1", statement({line("complete", Json(1)), line("partial", Json(1))}))
                .at("statement_sha256"),
            reconcile_statement(store(), "t1", statement({line("partial", Json(1)), line("complete", Json(1))}))
                .at("statement_sha256"));
}

TEST_P(Statement, RefusesMalformedStatementsAndForeignRequests) {
  // Each of these three objects spoils one member of an otherwise acceptable empty statement, so
  // the refusal can only come from that member.
  core::JsonObject lower = statement({}).as_object();
  lower.set("currency", "usd");
  core::JsonObject no_schema = statement({}).as_object();
  no_schema.erase("schema");
  core::JsonObject rows_object = statement({}).as_object();
  rows_object.set("rows", Json::object({}));
  struct Case {
    std::string what;
    Json given;
    std::string message;
  };
  // A charge must be a non-negative integer in its JSON form too: 1.0 and 1e3 are refused although
  // their values are whole, and true does not pass as 1. An id must be a string and may appear
  // once per statement.
  const std::vector<Case> cases = {
      {"lower-case currency", Json(lower), "Invalid statement schema/currency"},
      {"no schema", Json(no_schema), "Invalid statement schema/currency"},
      {"rows not a list", Json(rows_object), "Invalid statement schema/currency"},
      {"not an object", Json::array({}), "Invalid statement schema/currency"},
      {"negative", statement({line("complete", Json(-1))}), "Invalid statement row"},
      {"fraction", statement({line("complete", core::loads("1.0"))}), "Invalid statement row"},
      {"exponent", statement({line("complete", core::loads("1e3"))}), "Invalid statement row"},
      {"boolean", statement({line("complete", Json(true))}), "Invalid statement row"},
      {"repeated", statement({line("complete", Json(1)), line("complete", Json(1))}), "Invalid statement row"},
      {"numeric id", statement({Json::object({{"request_id", 7}, {"charged_microusd", 1}})}), "Invalid statement row"},
      {"line not an object", statement({Json("complete")}), "Invalid statement row"},
  };
  for (const Case& c : cases) EXPECT_EQ(invalid(c.given), c.message) << c.what;
  // A line without a charge surfaces as MissingKey, not as the "Invalid statement row" message, so
  // it cannot go through the table above.
  EXPECT_THROW(reconcile_statement(store(), "t1", statement({Json::object({{"request_id", "complete"}})})),
               core::MissingKey);
  // One foreign line denies the whole statement, although the line before it is acceptable. The
  // request exists under t2, yet the answer for t1 is "not found".
  EXPECT_DENIED(reconcile_statement(store(), "t1", statement({line("complete", Json(1)), line("theirs", Json(5))})),
                "statement_request_not_found", 404);
  // The tenant is checked even when there are no lines to look up.
  EXPECT_DENIED(reconcile_statement(store(), "nobody", statement({})), "unknown_tenant", 401);
  // Zero is the lowest accepted charge. It passes validation and then differs from the metered
  // 1200, hence the review.
  EXPECT_EQ(reconcile_statement(store(), "t1", statement({line("complete", Json(0))})).at("rows").at(0).at("state"),
            Json("review_required"));
}

INSTANTIATE_TEST_SUITE_P(Backends, Statement, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::operations::testing
