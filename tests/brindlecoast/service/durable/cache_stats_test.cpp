// Prompt-cache statistics.
#include <gtest/gtest.h>

#include "durable_testing.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using testing::kNow;

class CacheStatsTest : public testing::DurableTest {};

TEST_P(CacheStatsTest, ObservationsLearnTheWarmPrefixAndALowerBoundOfTheLifetime) {
  tenant("a", Json::object());
  const std::string scope = testing::scope_of("s");
  // A tenant with no observation yet gives no value at all, not a record of zeros. Its policy
  // object is empty, so the statistics depend on no policy flag.
  EXPECT_EQ(durable().cache_stats("a", scope), std::nullopt);

  // One observation and the record expected after it. The counts of the latest step replace the
  // earlier ones, while samples grows by one each time.
  struct Step {
    double at;
    std::int64_t cached, input;
    double observed_ttl, last_seen;
    std::int64_t samples;
  };
  // The steps share one row, so their order matters: each gap runs from the last_seen before it.
  // Step four is 901 - 600 = 301 s after step three, which beats 300. Step six moves the clock
  // back 1000 s: last_seen follows it, but the bound stays 301.
  const std::vector<Step> steps = {
      {kNow, 500, 900, 0.0, kNow, 1},                  // the first turn learns no lifetime, hit or not
      {kNow + 300, 600, 1000, 300.0, kNow + 300, 2},   // a hit after 300 s
      {kNow + 600, 600, 1100, 300.0, kNow + 600, 3},   // a gap equal to the bound: unchanged
      {kNow + 901, 650, 1200, 301.0, kNow + 901, 4},   // one second longer: replaced
      {kNow + 3000, 0, 1300, 301.0, kNow + 3000, 5},   // a miss never lowers it, stores 0
      {kNow + 2000, 700, 1400, 301.0, kNow + 2000, 6}, // a clock read before the lock: earlier
  };
  for (const Step& step : steps) {
    clock_.set_wall(step.at);
    durable().observe_cache("a", scope, step.cached, step.input);
    std::optional<core::JsonObject> stats = durable().cache_stats("a", scope);
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(Json(*stats).identical(Json::object({{"tenant", "a"},
                                                     {"scope", scope},
                                                     {"cached_tokens", step.cached},
                                                     {"input_tokens", step.input},
                                                     {"observed_ttl", step.observed_ttl},
                                                     {"last_seen", step.last_seen},
                                                     {"samples", step.samples}})))
        << core::dumps(Json(*stats));
  }
  // Rows have no expiry: the purge leaves them however old.
  clock_.set_wall(kNow + 1e9);
  durable().purge();
  EXPECT_EQ(count("pelmora_cache_stats"), 1);
}

TEST_P(CacheStatsTest, InvalidCountsAreIgnoredWithoutTouchingTheDatabase) {
  // The tenant was never created in this store, so a call that got as far as looking it up would
  // throw. Returning quietly shows that the counts are checked first.
  storage::Store keyless("sqlite:///:memory:", "", false, "", brindlecoast::service::storage_modules());
  durable::of(keyless).observe_cache("nobody", "s", -1, 5);
  durable::of(keyless).observe_cache("nobody", "s", 5, -1);
  tenant("a");
  // With an active tenant, a negative count still leaves no row.
  durable().observe_cache("a", "s", -1, 5);
  EXPECT_EQ(count("pelmora_cache_stats"), 0);
  // Valid counts pass that first check, so now the unknown tenant is refused.
  EXPECT_DENIED(durable().observe_cache("nobody", "s", 1, 1), "tenant_inactive", 403);
  EXPECT_DENIED(durable().cache_stats("nobody", "s"), "tenant_inactive", 403);
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheStatsTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
