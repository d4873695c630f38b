// Attempts, settlement and the saved-token arithmetic.
#include <gtest/gtest.h>

#include <limits>

#include "brindlecoast/core/errors.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;

// These tests record attempts against admitted requests, settle them and read the stored row back,
// checking states, token and cost sums, transforms and saved tokens. The two builders at the top
// make the usage and change records fed to saved_tokens(), attempt(), finish() and settle(). The
// saved-token arithmetic is tested alone first, without a database; the rest goes through a
// fixture that creates one tenant and runs on several backends. A request has to be admitted
// before it takes attempts, and attempts have to come before the settlement that sums them. After
// that, a further attempt is refused and a further finish() changes nothing.
Json usage(std::int64_t input, std::int64_t cached, std::int64_t output) {
  return Json::object({{"input", input}, {"cached_input", cached}, {"output", output}});
}

// The counts are Json rather than integers so that a case can pass a fraction such as 1.5. Without
// a limit the client_limit key is left out instead of being stored as null, and saved_tokens()
// then takes the plain difference of the two counts.
Json change(const std::string& encoding, Json before, Json after, Json limit = Json()) {
  Json record = Json::object({{"encoding", encoding}, {"before_tokens", before}, {"after_tokens", after}});
  if (!limit.is_null()) record["client_limit"] = limit;
  return record;
}

// A compaction with a client limit is rescaled to the tokens really billed. With 150000 before,
// 30000 after and 24000 billed, the factor is 24000/30000 = 0.8, so the request would have had
// 120000 tokens and saved 120000 - 24000 = 96000. Other changes count as before minus after,
// whatever was billed.
TEST(SavedTokens, EstimatesAndRescaledCompaction) {
  struct Case {
    Json changes;
    std::optional<std::int64_t> billed;
    std::int64_t saved;
  };
  const Json compaction = change("compaction_v1", 150000, 30000, 167000);
  // The client limit caps the rescaled size before the billed tokens are taken off: 120000 capped
  // at 100000 saves 76000, and capped at 20000 gives -4000, which stays negative. Where nothing
  // was billed, the billed count is unknown or the after count is 0, there is no usable factor and
  // the compaction counts 0. Without a limit no rescaling happens, so 150000 - 30000 = 120000
  // stands.
  const Case cases[] = {
      {Json(), 24000, 0},
      {Json::array(), std::nullopt, 0},
      {Json::array({change("code_elision_v1", 1000, 400)}), std::nullopt, 600},
      {Json::array({change("code_elision_v1", 1000, 400)}), 24000, 600},
      {Json::array({compaction}), 24000, 96000},
      {Json::array({change("compaction_v1", 150000, 30000, 100000)}), 24000, 76000},
      {Json::array({change("compaction_v1", 150000, 30000, 20000)}), 24000, -4000},
      {Json::array({compaction}), std::nullopt, 0},
      {Json::array({compaction}), 0, 0},
      {Json::array({change("compaction_v1", 150000, 0, 167000)}), 24000, 0},
      {Json::array({change("compaction_v1", 150000, 30000)}), 24000, 120000},
      // Halves round to the even neighbour once a change was rescaled.
      {Json::array({change("compaction_v1", 23, 2, 1000), change("x", 0, 0)}), 1, 10},   // 11.5 - 1
      {Json::array({change("compaction_v1", 25, 2, 1000), change("x", 0, 0)}), 1, 12},   // 12.5 - 1
      {Json::array({change("a", 1.5, 0), change("b", 1, 0)}), std::nullopt, 2},           // 2.5
      {Json::array({change("a", 7, 2), change("b", -1, 3)}), std::nullopt, 1},
  };
  // The change list is printed on a mismatch because the cases carry no names.
  for (const Case& c : cases) {
    EXPECT_EQ(saved_tokens(c.changes, c.billed), c.saved) << core::dumps(c.changes);
  }
  // The largest 64-bit value minus -1 does not fit in 64 bits; the sum has to raise rather than
  // wrap to a negative saving.
  EXPECT_THROW(saved_tokens(Json::array({change("a", std::numeric_limits<long long>::max(), -1)}), std::nullopt),
               core::OutOfRange);
  // A record without after_tokens is refused as a whole. Reading the missing count as 0 would
  // credit a saving that nobody measured.
  EXPECT_EQ(test_support::failure_message(
                [] { saved_tokens(Json::array({Json::object({{"encoding", "a"}, {"before_tokens", 1}})}), 1); }),
            "Invalid change record");
}

class SettlementTest : public testing::StoreTest {
 protected:
  // The base SetUp can leave store_ null, and calling store() would then have nothing to work on,
  // hence the early return. The tenant gets limits of 1000 because some tests admit dozens of
  // requests under a frozen clock and leave some of them pending, which must not turn into
  // refusals that have nothing to do with settlement.
  void SetUp() override {
    testing::StoreTest::SetUp();
    if (!store_) return;
    store().create_tenant("acme", Json::object({{"max_inflight", 1000}, {"requests_per_minute", 1000}}));
  }

  // Gives a fresh pending request under a new id. The provider can be chosen because a request of
  // the provider "service" settles as complete at cost 0 without any attempt, where one of
  // "openai" ends as unknown.
  std::string admitted(const std::string& provider = "openai") {
    std::string request = testing::request_id();
    store().admit("acme", request, provider, "m", 100, 50);
    return request;
  }

  // Looks the row up by id alone, so it finds the request whatever state or tenant it has. The
  // at(0) makes a missing request fail loudly instead of comparing against nothing.
  sql::Row settled(const std::string& request) {
    return rows("SELECT state, status, input_tokens, cached_tokens, output_tokens, usage_complete, cost_microusd, "
                "transforms, local_saved_tokens, optimizer_ms, cache_hit, finished FROM requests WHERE id = :id",
                {{"id", request}})
        .at(0);
  }
};

// Settlement adds up the attempts and then decides the state. It is complete when the attempts are
// complete, and one incomplete attempt makes the whole request unknown. Cache hits and the
// provider "service" are complete at zero cost without needing usage.
TEST_P(SettlementTest, OutcomesByCase) {
  struct Attempt {
    std::int64_t status;
    Json usage;
    std::optional<std::int64_t> price;
    bool complete;
  };
  struct Case {
    std::string name;
    std::string provider;
    std::vector<Attempt> attempts;
    bool cache_hit;
    std::string state;
    std::int64_t input, cached, output;
    std::optional<std::int64_t> cost;
  };
  // In "two priced" the sums are 10 + 5 = 15 input, 0 + 1 cached, 0 + 2 output and 1 + 2 = 3 cost,
  // and the 502 counts because its usage is complete. In "retried" the known tokens are kept, but
  // the cost is null: 1234 would pass for the full price although the 429 attempt has none.
  // "unpriced" shows that a null cost does not prevent a complete state.
  const Case cases[] = {
      {"retried", "openai", {{429, Json(), std::nullopt, false}, {200, usage(1000, 200, 50), 1234, true}}, false,
       "unknown", 1000, 200, 50, std::nullopt},
      {"one complete", "openai", {{200, usage(1000, 200, 50), 1234, true}}, false, "complete", 1000, 200, 50, 1234},
      {"two priced", "openai", {{502, usage(10, 0, 0), 1, true}, {200, usage(5, 1, 2), 2, true}}, false, "complete",
       15, 1, 2, 3},
      {"unpriced", "openai", {{200, usage(1, 0, 1), std::nullopt, true}}, false, "complete", 1, 0, 1, std::nullopt},
      {"no attempt", "openai", {}, false, "unknown", 0, 0, 0, std::nullopt},
      {"service", "service", {}, false, "complete", 0, 0, 0, 0},
      {"cache hit", "openai", {{200, Json(), std::nullopt, false}}, true, "complete", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::string request = admitted(c.provider);
    for (const Attempt& a : c.attempts) store().attempt(request, "acme", a.status, a.usage, a.price, a.complete);
    // The null change list is what gives the empty transforms and the 0 saved tokens checked
    // below. The value 12.5 has an exact binary form, so it can be compared for equality after its
    // trip through the database.
    store().finish(request, "acme", 200, Json(), 12.5, c.cache_hit);
    sql::Row row = settled(request);
    EXPECT_EQ(row["state"].as_text(), c.state) << c.name;
    EXPECT_EQ(row["usage_complete"].as_bool(), c.state == "complete") << c.name;
    EXPECT_EQ(row["input_tokens"].as_int(), c.input) << c.name;
    EXPECT_EQ(row["cached_tokens"].as_int(), c.cached) << c.name;
    EXPECT_EQ(row["output_tokens"].as_int(), c.output) << c.name;
    EXPECT_EQ(row["cost_microusd"].opt_int(), c.cost) << c.name;
    EXPECT_EQ(row["status"].as_int(), 200) << c.name;
    EXPECT_EQ(row["transforms"].as_text(), "[]") << c.name;
    EXPECT_EQ(row["local_saved_tokens"].as_int(), 0) << c.name;
    EXPECT_EQ(row["optimizer_ms"].as_double(), 12.5) << c.name;
    EXPECT_EQ(row["cache_hit"].as_bool(), c.cache_hit) << c.name;
  }
}

// settle() stores what attempt() followed by finish() stores, refusals
// included: each case runs both ways on twin requests of one tenant.
TEST_P(SettlementTest, SettleInOneTransactionStoresWhatTheTwoStepsStore) {
  // With a price catalogue registered, recording an attempt also writes a pricing audit.
  // Registering it before the cases brings those audits into the comparison; otherwise settle()
  // could leave them out unnoticed.
  store().register_prices(core::JsonObject{{"m", Json::object({{"input", 1}})}}, "v1");
  store().create_tenant("beta");
  // Both ways of a case start from this one instant, so the finished times they store can be
  // compared as they are.
  const double base = store().now();
  const Json compaction = Json::array({change("compaction_v1", 150000, 30000, 167000), change("code_elision_v1", 9, 4)});
  const Json unreadable = Json::array({Json::object({{"encoding", "x"}})});
  const Json overflowing = Json::array({change("a", std::numeric_limits<long long>::max(), -1)});
  struct Case {
    std::string name;
    std::string provider = "openai";
    std::vector<Store::FinalAttempt> earlier;  // attempts recorded before
    Store::FinalAttempt last;
    Json changes;
    bool cache_hit = false;
    std::string before;  // "finished", "released", "other tenant", "unknown request" or empty
  };
  // The cases cover ordinary settlements, requests that can no longer or not at all be settled by
  // this tenant, and bad input. The last two matter most for the order of work: their attempt is
  // valid and the change list is what gets refused.
  const Case cases[] = {
      {"complete", "openai", {}, {200, usage(24000, 10, 50), 1234, true}, compaction},
      {"after a retry", "openai", {{429, Json(), std::nullopt, false}}, {200, usage(5, 1, 2), 2, true}, Json()},
      {"cut short", "openai", {}, {200, usage(5, 1, 2), 2, false}, Json()},
      {"no usage", "openai", {}, {502, Json(), std::nullopt, false}, Json()},
      {"unpriced", "openai", {}, {200, usage(1, 0, 1), std::nullopt, true}, Json()},
      {"service", "service", {}, {200, Json(), std::nullopt, false}, Json()},
      {"cache hit", "openai", {}, {200, Json(), std::nullopt, false}, Json(), true},
      {"already settled", "openai", {}, {200, usage(1, 0, 1), 1, true}, Json(), false, "finished"},
      {"released", "openai", {}, {200, usage(1, 0, 1), 1, true}, Json(), false, "released"},
      {"another tenant's", "openai", {}, {200, usage(1, 0, 1), 1, true}, Json(), false, "other tenant"},
      {"unknown request", "openai", {}, {200, usage(1, 0, 1), 1, true}, Json(), false, "unknown request"},
      {"malformed usage", "openai", {}, {200, Json::object({{"input", 1}}), 1, true}, Json()},
      {"negative price", "openai", {}, {200, usage(1, 0, 1), -1, true}, Json()},
      {"unreadable changes", "openai", {}, {200, usage(1, 0, 1), 1, true}, unreadable},
      {"overflowing changes", "openai", {}, {200, usage(1, 0, 1), 1, true}, overflowing},
  };
  // The request's row and its attempts, without the ids drawn per request.
  auto stored = [&](const std::string& request) {
    std::string out;
    for (const sql::Row& row :
         rows("SELECT state, status, input_tokens, cached_tokens, output_tokens, usage_complete, cost_microusd, "
              "transforms, local_saved_tokens, optimizer_ms, cache_hit, finished FROM requests WHERE id = :id",
              {{"id", request}})) {
      for (std::size_t i = 0; i < row.size(); ++i) out += row.at(i).repr() + " ";
    }
    // Attempts are ordered by status and usage because their own ids differ between the twins and
    // would give an arbitrary order.
    for (const sql::Row& row : rows("SELECT status, usage, cost_microusd, complete FROM attempts WHERE request = :id "
                                    "ORDER BY status, usage",
                                    {{"id", request}})) {
      out += "| ";
      for (std::size_t i = 0; i < row.size(); ++i) out += row.at(i).repr() + " ";
    }
    // Audits name the request inside their details text, so they are found by searching for its
    // id. Their number is compared, not their content, which holds ids that differ.
    out += "| audits " + std::to_string(count("audit", "details LIKE :id", {{"id", "%" + request + "%"}}));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string results[2], rows_after[2];
    // Way 0 is attempt() followed by finish(), the reference; way 1 is settle().
    for (int way = 0; way < 2; ++way) {
      // The clock is set again for each way because the "released" case moves it two hours ahead,
      // which would otherwise shift the times of the second run.
      freeze_clock(base);
      std::string request = c.before == "unknown request" ? testing::request_id() : admitted(c.provider);
      for (const Store::FinalAttempt& a : c.earlier) {
        store().attempt(request, "acme", a.status, a.usage, a.price, a.complete);
      }
      // The status 201 differs from the 200 passed later, so a settlement that wrongly overwrote
      // the first one would show in the stored row.
      if (c.before == "finished") store().finish(request, "acme", 201);
      if (c.before == "released") {
        // 7200 seconds of age is past the 3600 allowed, so the pending request is released as
        // stale before the settlement under test arrives.
        freeze_clock(base + 7200);
        store().stale_requests(3600);
      }
      const std::string tenant = c.before == "other tenant" ? "beta" : "acme";
      const Store::FinalAttempt& a = c.last;
      results[way] = testing::outcome([&] {
        if (way == 0) {
          store().attempt(request, tenant, a.status, a.usage, a.price, a.complete);
          store().finish(request, tenant, 200, c.changes, 7.5, c.cache_hit);
        } else {
          store().settle(request, tenant, a, 200, c.changes, 7.5, c.cache_hit);
        }
      });
      rows_after[way] = stored(request);
    }
    EXPECT_EQ(results[1], results[0]);
    // Equal refusals are not enough, the rows must match too. With unreadable changes attempt()
    // has already stored its row when finish() refuses, so settle() has to keep the attempt as
    // well, although it works in one transaction.
    EXPECT_EQ(rows_after[1], rows_after[0]);
  }
  EXPECT_EQ(tally_drift(), "");
}

TEST_P(SettlementTest, TransformsAndSavedTokensFromTheChanges) {
  std::string request = admitted();
  store().attempt(request, "acme", 200, usage(24000, 0, 10), 5, true);
  // The encodings are deliberately unsorted and one occurs twice. The stored transforms are sorted
  // and name each encoding once, while both code_elision_v1 records add to the saving: 600 + 10.
  // The compaction is rescaled by the 24000 input tokens of the attempt above.
  Json changes = Json::array({change("stale_read_v1", 10, 4), change("code_elision_v1", 1000, 400),
                              change("code_elision_v1", 30, 20), change("compaction_v1", 150000, 30000, 167000)});
  store().finish(request, "acme", 200, changes);
  sql::Row row = settled(request);
  EXPECT_EQ(row["transforms"].as_text(), "[\"code_elision_v1\", \"compaction_v1\", \"stale_read_v1\"]");
  EXPECT_EQ(row["local_saved_tokens"].as_int(), 6 + 600 + 10 + 96000);

  // A pass held back changed nothing: it is no transform of the request.
  std::string held = admitted();
  // The mark is set on the finished record because change() takes no further keys. The encoding is
  // then expected to be missing from the transforms although its record is in the list.
  Json held_change = change("stale_read_v1", 0, 0);
  held_change.as_object().set("held", Json("cache_mode_off"));
  store().finish(held, "acme", 200, Json::array({change("code_elision_v1", 50, 20), held_change}));
  EXPECT_EQ(settled(held)["transforms"].as_text(), "[\"code_elision_v1\"]");

  // What the proxy added costs the request its tokens and transforms
  // nothing: a request that only grew saved less than nothing.
  std::string grown = admitted();
  Json added = change("request_additions_v1", 0, 45);
  added.as_object().set("added", Json::array({"output_shaping"}));
  store().finish(grown, "acme", 200, Json::array({change("code_elision_v1", 50, 20), added}));
  EXPECT_EQ(settled(grown)["transforms"].as_text(), "[\"code_elision_v1\"]");
  // 30 - 45 = -15 is stored as it is; raising it to 0 would hide that the request grew.
  EXPECT_EQ(settled(grown)["local_saved_tokens"].as_int(), 30 - 45);

  // A change list settlement cannot read is refused before anything runs.
  std::string other = admitted();
  EXPECT_EQ(test_support::failure_message(
                [&] { store().finish(other, "acme", 200, Json::array({Json::object({{"encoding", "x"}})})); }),
            "Invalid change record");
  // The refused finish() leaves the request pending, so it can still be settled with a readable
  // list.
  EXPECT_EQ(settled(other)["state"].as_text(), "pending");
}

TEST_P(SettlementTest, SettlesOnceAndRefusesLateAttempts) {
  std::string request = admitted();
  store().attempt(request, "acme", 200, usage(3, 0, 1), 9, true);
  store().finish(request, "acme", 200);
  sql::Row first = settled(request);
  // The clock moves on by 100 seconds so that a second settlement that rewrote the row would leave
  // a different finished time. Without the step, the equality below would prove nothing.
  clock_.set_wall(store().now() + 100);
  freeze_clock(clock_.wall());
  store().finish(request, "acme", 500);  // nothing changes, nothing raised
  sql::Row again = settled(request);
  EXPECT_EQ(again["status"].as_int(), 200);
  EXPECT_EQ(again["finished"].as_double(), first["finished"].as_double());

  // Turns a Denied into its code and status as one string. Other exceptions pass through and fail
  // the test.
  auto refusal = [&](const std::string& id, const std::string& tenant) {
    try {
      store().attempt(id, tenant, 200, usage(1, 0, 1), 1, true);
    } catch (const Denied& d) {
      return std::string(d.code()) + " " + std::to_string(d.status());
    }
    return std::string("ok");
  };
  EXPECT_EQ(refusal(request, "acme"), "request_not_pending 409");
  EXPECT_EQ(refusal(testing::request_id(), "acme"), "request_not_found 404");
  store().create_tenant("beta");
  // Another tenant's request gets the same answer as one that does not exist, so the refusal does
  // not tell that the id is taken.
  EXPECT_EQ(refusal(request, "beta"), "request_not_found 404");
  EXPECT_EQ(count("attempts"), 1);

  // A request released as stale keeps its release.
  std::string stale = admitted();
  clock_.advance(7200);
  // The count is 1 because the first request is already finished; a release touches pending
  // requests.
  EXPECT_EQ(store().stale_requests(3600), 1);
  double released = settled(stale)["finished"].as_double();
  store().finish(stale, "acme", 200);
  EXPECT_EQ(settled(stale)["state"].as_text(), "unknown");
  EXPECT_EQ(settled(stale)["finished"].as_double(), released);
}

// Usage needs the three counts as non-negative whole numbers. The list takes the rules one at a
// time: a missing key, a string, a negative, a fraction, and values that are no object at all. The
// check belongs to attempt(), since settlement later sums whatever was stored.
TEST_P(SettlementTest, MalformedUsageIsRefusedWhenRecorded) {
  std::string request = admitted();
  const Json bad[] = {
      Json::object({{"input", 1}, {"output", 1}}),
      Json::object({{"input", 1}, {"cached_input", "2"}, {"output", 1}}),
      Json::object({{"input", -1}, {"cached_input", 0}, {"output", 1}}),
      Json::object({{"input", 1.5}, {"cached_input", 0}, {"output", 1}}),
      Json::array({1, 2, 3}),
      Json("usage"),
  };
  for (const Json& u : bad) {
    EXPECT_EQ(test_support::failure_message([&] { store().attempt(request, "acme", 200, u, 1, true); }),
              "Invalid usage")
        << core::dumps(u);
  }
  // The price is checked even when the attempt has no usage and is not complete.
  EXPECT_EQ(test_support::failure_message([&] { store().attempt(request, "acme", 200, Json(), -1, false); }),
            "Invalid price");
  EXPECT_EQ(count("attempts"), 0);
  // Other keys are kept as given.
  Json extra = usage(5, 0, 1);
  // The extra key comes last in the stored text, so the order of the keys is kept as well as their
  // values.
  extra["reasoning_output"] = 4;
  store().attempt(request, "acme", 200, extra, 1, true);
  EXPECT_EQ(rows("SELECT usage FROM attempts").at(0).at(0).as_text(),
            "{\"input\": 5, \"cached_input\": 0, \"output\": 1, \"reasoning_output\": 4}");
  // The refusals above left no trace on the request: it still takes an attempt and settles as
  // complete.
  store().finish(request, "acme", 200);
  EXPECT_EQ(settled(request)["state"].as_text(), "complete");
}

// Once a catalogue is registered, attempt() adds its id to the stored usage and writes an audit
// linking request, attempt and catalogue. Attempts recorded earlier get neither.
TEST_P(SettlementTest, PriceCatalogueIsCitedBesideTheUsage) {
  std::string request = admitted();
  store().attempt(request, "acme", 200, usage(1, 0, 1), 1, true);
  EXPECT_EQ(count("audit", "action = 'usage.pricing'"), 0);

  std::string id = *store().register_prices(core::JsonObject{{"m", Json::object({{"input", 1}})}}, "v1");
  store().attempt(request, "acme", 200, usage(2, 0, 1), 2, true);
  // An attempt without usage has no object to carry the catalogue's id, so its usage stays null.
  // The audit is still written, and records that the usage is not known.
  store().attempt(request, "acme", 429, Json(), std::nullopt, false);
  EXPECT_EQ(count("attempts", "usage = :u", {{"u", "{\"input\": 2, \"cached_input\": 0, \"output\": 1, "
                                                    "\"price_catalog_id\": \"v1\"}"}}),
            1);
  auto audits = rows("SELECT details FROM audit WHERE action = 'usage.pricing' AND tenant = 'acme' ORDER BY details");
  ASSERT_EQ(audits.size(), 2u);
  for (const sql::Row& audit : audits) {
    core::Json details = core::loads(audit.at(0).as_text());
    EXPECT_EQ(details.at("request"), Json(request));
    EXPECT_EQ(details.at("price_catalog_id"), Json(id));
    EXPECT_EQ(details.at("attempt").as_string().size(), 36u);
  }
  EXPECT_EQ(count("audit", "details LIKE '%\"usage_known\": false%'"), 1);
  EXPECT_EQ(count("attempts", "usage IS NULL"), 1);
}

// Each price is valid by itself, so both attempts are stored. Their sum is one more than a 64-bit
// integer holds, and finish() has to raise before it changes the request, which is why the row is
// still pending.
TEST_P(SettlementTest, SettlementCostSumsAreChecked) {
  std::string request = admitted();
  store().attempt(request, "acme", 200, usage(1, 0, 1), std::numeric_limits<std::int64_t>::max(), true);
  store().attempt(request, "acme", 200, usage(1, 0, 1), 1, true);
  EXPECT_THROW(store().finish(request, "acme", 200), core::OutOfRange);
  EXPECT_EQ(settled(request)["state"].as_text(), "pending");
}

// Runs the TEST_P cases above once for each backend that store_backends() returns, with the
// backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, SettlementTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
