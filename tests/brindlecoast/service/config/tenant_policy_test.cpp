#include "brindlecoast/service/config/tenant_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"

namespace brindlecoast::service::config {
namespace {

using core::Json;

std::string text_of(const core::JsonObject& policy) { return core::dumps(Json(policy)); }

// What a reader gets from resolving the value itself: the resolved value,
// or the failure's message.
template <class Resolve>
std::string outcome(Resolve resolve) {
  try {
    return core::dumps(resolve());
  } catch (const core::InvalidValue& failure) {
    return std::string("InvalidValue: ") + failure.what();
  }
}

TEST(TenantPolicy, ResolvesTuningAndTablesAsAReaderWouldOrKeepsTheFailureForItsUse) {
  struct Case {
    const char* label;
    const char* tuning;    // the optimizer_tuning member, or null for none
    const char* patterns;  // the optimizer_patterns member, or null for none
  };
  const Case cases[] = {
      {"defaults", nullptr, nullptr},
      {"a gate set", R"({"expand_max_rounds": 3})", nullptr},
      {"a gate out of range", R"({"expand_max_rounds": 99})", nullptr},
      {"an unknown gate", R"({"no_such_gate": 1})", R"({})"},
      {"tables not an object", nullptr, R"("x")"},
      {"both bad", R"([1])", R"([1])"},
  };
  for (const Case& c : cases) {
    core::JsonObject policy = default_policy();
    if (c.tuning) policy.set("optimizer_tuning", core::loads(c.tuning));
    if (c.patterns) policy.set("optimizer_patterns", core::loads(c.patterns));
    // Building never fails: the failures belong to the readers of the
    // tuning or the tables, not to every reader of the policy.
    const TenantPolicy typed(policy);
    EXPECT_TRUE(Json(typed.json()).identical(Json(policy))) << c.label;
    const Json tuning_value = c.tuning ? core::loads(c.tuning) : Json();
    const Json patterns_value = c.patterns ? core::loads(c.patterns) : Json();
    EXPECT_EQ(outcome([&] { return typed.tuning(); }), outcome([&] { return Json(tuning::resolve(tuning_value)); }))
        << c.label;
    EXPECT_EQ(outcome([&] { return typed.tables(); }),
              outcome([&] { return Json(patterns::resolve(patterns_value)); }))
        << c.label;
    // A kept failure is thrown at every use, not only the first.
    EXPECT_EQ(outcome([&] { return typed.tuning(); }), outcome([&] { return typed.tuning(); })) << c.label;
  }
}

TEST(TenantPolicy, DecodesAsTheStoreReadsAPolicyText) {
  EXPECT_TRUE(decode_policy("[1, 2]")->json().empty());
  EXPECT_TRUE(decode_policy("null")->json().empty());
  EXPECT_EQ(decode_policy(R"({"mode": "shadow"})")->json().at("mode"), Json("shadow"));
  EXPECT_THROW(decode_policy("{not json"), core::InvalidValue);
}

TEST(TenantPolicies, OneDecodingPerRevisionAndAChangedTextIsSeenAtOnce) {
  TenantPolicies cache;
  core::JsonObject policy = default_policy();
  const std::string first = text_of(policy);
  const auto a = cache.get("acme", first);
  const auto b = cache.get("acme", first);
  EXPECT_EQ(a.get(), b.get());  // shared, not decoded again
  EXPECT_EQ(cache.stats().misses, 1u);
  EXPECT_EQ(cache.stats().hits, 1u);

  // The operator changes the policy: the next read has the new revision.
  policy.set("mode", Json("passthrough"));
  const auto changed = cache.get("acme", text_of(policy));
  EXPECT_NE(changed.get(), a.get());
  EXPECT_EQ(changed->json().at("mode"), Json("passthrough"));
  EXPECT_EQ(a->json().at("mode"), Json("optimize"));  // a holder keeps its revision
  EXPECT_EQ(cache.stats().entries, 1u);               // one entry per tenant

  // The same text for another tenant is that tenant's own entry.
  const auto other = cache.get("other", first);
  EXPECT_NE(other.get(), a.get());
  EXPECT_EQ(cache.stats().entries, 2u);
}

TEST(TenantPolicies, ATextThatDoesNotDecodeFailsEveryReadAndIsNeverKept) {
  TenantPolicies cache;
  for (int i = 0; i < 2; ++i) EXPECT_THROW(cache.get("acme", "{broken"), core::InvalidValue);
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().misses, 2u);
  // An earlier good revision does not answer for a broken one.
  cache.get("acme", "{}");
  EXPECT_THROW(cache.get("acme", "{broken"), core::InvalidValue);
}

TEST(TenantPolicies, BoundedByEntriesAndBytesLeastRecentlyUsedOut) {
  TenantPolicies cache(PolicyCacheLimits{.entries = 2, .bytes = 1000});
  cache.get("a", "{}");
  cache.get("b", "{}");
  cache.get("a", "{}");  // a is now the most recent
  cache.get("c", "{}");  // b goes
  EXPECT_EQ(cache.stats().entries, 2u);
  const auto misses = cache.stats().misses;
  cache.get("a", "{}");
  cache.get("c", "{}");
  EXPECT_EQ(cache.stats().misses, misses);
  cache.get("b", "{}");
  EXPECT_EQ(cache.stats().misses, misses + 1);

  // A text beyond the byte bound is decoded for its reader and not kept.
  const std::string big = "{\"x\": \"" + std::string(600, 'y') + "\"}";
  EXPECT_EQ(cache.get("d", big)->json().at("x").as_string().size(), 600u);
  EXPECT_LE(cache.stats().bytes, 1000u);
  for (const char* tenant : {"a", "b", "c"}) cache.get(tenant, std::string(300, ' ') + "{}");
  EXPECT_LE(cache.stats().bytes, 1000u);
  EXPECT_EQ(cache.stats().entries, 1u);
}

TEST(TenantPolicies, ConcurrentReadersShareRevisionsWhileOneChanges) {
  TenantPolicies cache(PolicyCacheLimits{.entries = 3, .bytes = 1u << 20});
  const std::string texts[] = {R"({"mode": "optimize"})", R"({"mode": "shadow"})"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::string tenant = "t" + std::to_string((i + t) % 5);
        const std::string& text = texts[(i / 7 + t) % 2];
        const auto policy = cache.get(tenant, text);
        EXPECT_EQ(core::dumps(policy->json().at("mode")), core::dumps(core::loads(text).at("mode")));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.stats().entries, 3u);
}

}  // namespace
}  // namespace brindlecoast::service::config
