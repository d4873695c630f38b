// The engine's durable port over durable state: the store's refusals and
// database failures in the port's own kinds, and the computation's failures
// untouched.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/engine/durable_store.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "durable_testing.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;

// Calls the store through the port that `durable().engine_port()` returns and checks that its
// results match direct calls on the same durable state. Two kinds of failure change on the way
// out: refusals arrive as `engine::StoreRefused` with code and status kept, and database errors
// arrive as `engine::StoreFailed`. Exceptions thrown by the callback given to `compression` keep
// their own type, so a caller can tell a failed computation from a failed store. The tests run
// once for each backend variant.
class EnginePortTest : public testing::DurableTest {
 protected:
  engine::DurableStore& port() { return durable().engine_port(); }
};

TEST_P(EnginePortTest, GivesWhatTheStateGives) {
  tenant("a");
  const Elisions table = {{testing::handle_of("body one"), "body one"}, {testing::handle_of("body two"), "body two"}};
  EXPECT_EQ(port().store_elisions("a", table), (std::vector<std::string>{table[0].first, table[1].first}));
  EXPECT_EQ(port().read_elisions("a", {table[1].first, table[0].first}), (Elisions{table[1], table[0]}));
  EXPECT_EQ(durable().read_elisions("a", {table[0].first}), (Elisions{table[0]}));
  int computed = 0;
  const std::function<Json()> compute = [&] {
    ++computed;
    return Json::array({"packed", Json()});
  };
  // The second member of the pair tells whether the value came from the cache. The first call is a
  // miss and runs `compute`; the second, with the same key, is a hit, so `computed` stays at 1.
  EXPECT_FALSE(port().compression("a", "k", compute).second);
  const auto [value, hit] = port().compression("a", "k", compute);
  EXPECT_TRUE(hit);
  EXPECT_TRUE(value.identical(Json::array({"packed", Json()})));
  EXPECT_EQ(computed, 1);
}

TEST_P(EnginePortTest, RefusalsKeepTheirCodeAndStatus) {
  tenant("plain", Json::object());
  const std::function<Json()> compute = [] { return Json::array(); };
  const struct {
    std::string name;
    std::function<void()> call;
    std::string_view code;
    int status;
  } cases[] = {
      {"shared cache off", [&] { port().compression("plain", "k", compute); }, "shared_cache_disabled", 403},
      {"elision store off", [&] { port().store_elisions("plain", {{testing::handle_of("x"), "x"}}); },
       "code_elision_disabled", 403},
      {"unknown tenant", [&] { port().read_elisions("nobody", {testing::handle_of("x")}); }, "tenant_inactive", 403},
      {"bad lifetime", [&] { port().compression("plain", "k", compute, 0); }, "invalid_cache_ttl", 400},
  };
  // The `plain` tenant has no shared cache either, so the bad lifetime case also shows that the
  // lifetime is checked before the policy.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const engine::StoreRefused& refused) {
      EXPECT_EQ(refused.code(), c.code) << c.name;
      EXPECT_EQ(refused.status(), c.status) << c.name;
    } catch (const std::exception& other) {
      // Any other exception type lands here and fails the case by name, without stopping the
      // remaining cases.
      ADD_FAILURE() << c.name << ": " << other.what();
    }
  }
}

TEST_P(EnginePortTest, DatabaseFailuresBecomeStoreFailures) {
  tenant("a");
  // With its table gone, each elision statement fails in the database itself, which gives a real
  // SQL error to translate.
  exec("DROP TABLE pelmora_elisions");
  EXPECT_THROW(port().store_elisions("a", {{testing::handle_of("x"), "x"}}), engine::StoreFailed);
  EXPECT_THROW(port().read_elisions("a", {testing::handle_of("x")}), engine::StoreFailed);
  // The state itself still raises the SQL layer's error.
  EXPECT_THROW(durable().read_elisions("a", {testing::handle_of("x")}), sql::DatabaseError);
}

TEST_P(EnginePortTest, TheComputationsFailuresPassThroughAsThrown) {
  tenant("a");
  try {
    port().compression("a", "k1", []() -> Json { throw storage::Denied(brindlecoast::service::storage::refusals::request_rate_limit); });
    ADD_FAILURE() << "no failure";
  } catch (const storage::Denied& denied) {
    // The port must not wrap the callback's refusal in its own kind, although both carry a code.
    EXPECT_EQ(dynamic_cast<const engine::StoreRefused*>(&denied), nullptr);
    EXPECT_EQ(denied.code(), "request_rate_limit");
  }
  try {
    port().compression("a", "k2", []() -> Json { throw sql::DatabaseError("not the store's"); });
    // This handler comes first so that a translated error is reported as such.
    ADD_FAILURE() << "no failure";
  } catch (const engine::StoreFailed&) {
    ADD_FAILURE() << "the computation's failure taken for the store's";
  } catch (const sql::DatabaseError& error) {
    EXPECT_STREQ(error.what(), "not the store's");
  }
  // A computation that throws leaves no cache row behind, for either key.
  EXPECT_EQ(count("pelmora_compression_cache"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, EnginePortTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
