/*
 * Pins the engine's state straight after construction and a few of its constants. The byte budget
 * and lifetime given to the constructor are spread over five caches, and the tests read the
 * resulting limits and lifetimes back through cache_stats(). The rest checks that a cache with a
 * zero limit stores nothing, and that version, fidelity labels, contract names and identifier
 * matching keep their exact values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {
namespace {

TEST(EngineConstruction, CacheBudgetsAndLifetimesFollowTheByteBudget) {
  struct Case {
    std::int64_t max_bytes;
    double ttl;
    std::vector<std::int64_t> limits;  // results, decisions, sent, responses, recovered
    std::vector<double> lifetimes;
  };
  // The limits are the budget times 1, 2 and 4, then a quarter and a sixteenth of it in whole
  // bytes: 10 gives 10, 20, 40, 2 and 0. The results lifetime equals ttl, the responses lifetime
  // is ttl capped at 300 (60 stays 60, 7200 becomes 300), and the other three stay at 86400.
  const std::vector<Case> cases = {
      {32'000'000, 3600, {32'000'000, 64'000'000, 128'000'000, 8'000'000, 2'000'000}, {3600, 86400, 86400, 300, 86400}},
      {4'000'000, 60, {4'000'000, 8'000'000, 16'000'000, 1'000'000, 250'000}, {60, 86400, 86400, 60, 86400}},
      {10, 7200, {10, 20, 40, 2, 0}, {7200, 86400, 86400, 300, 86400}},
  };
  for (const Case& c : cases) {
    const Engine engine(c.max_bytes, c.ttl);
    const CacheStats stats = engine.cache_stats();
    const std::vector<std::int64_t> limits = {stats.results.max_bytes, stats.decisions.max_bytes, stats.sent.max_bytes,
                                              stats.responses.max_bytes, stats.recovered.max_bytes};
    const std::vector<double> lifetimes = {stats.results.ttl, stats.decisions.ttl, stats.sent.ttl, stats.responses.ttl,
                                           stats.recovered.ttl};
    EXPECT_EQ(limits, c.limits) << c.max_bytes;
    EXPECT_EQ(lifetimes, c.lifetimes) << c.max_bytes;
    EXPECT_EQ(engine.compactor.ttl, 86400.0);
    EXPECT_EQ(engine.compactor.size(), 0u);
  }
  const Engine defaults;
  EXPECT_EQ(defaults.cache_stats().results.max_bytes, 32'000'000);
  EXPECT_EQ(defaults.cache_stats().results.ttl, 3600.0);
  EXPECT_TRUE(defaults.optimizer);
}

TEST(EngineConstruction, AZeroByteRecoveredCacheKeepsNothing) {
  // Ten bytes leave the recovered cache a limit of 0, so the marked text must be dropped, not kept
  // as an entry.
  Engine engine(10, 7200);
  engine.mark_recovered("scope", {{"a591a6d40bf420404a011733", "Hello World"}});
  EXPECT_EQ(engine.cache_stats().recovered.entries, 0U);
}

TEST(EngineConstruction, VersionAndLabels) {
  EXPECT_EQ(OPTIMIZER_VERSION, "pelmora.router.v13");
  EXPECT_EQ(OPTIMIZER_VERSION, optimizer::router::VERSION);
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"json_compact_rows_v1", "json_value_preserving"}, {"json_sparse_v1", "json_value_preserving"},
      {"numbered_text_v1", "byte_exact"},                {"text_concat_v1", "byte_exact"},
      {"code_elision_v1", "lossy_code"},                 {"stale_read_v1", "lossy_code"},
      {"tool_offload_v1", "lossy_code"},                 {"cold_history_v1", "lossy_code"},
      {"json", "byte_exact"},                            {"", "byte_exact"},
  };
  for (const auto& [encoding, label] : labels) EXPECT_EQ(fidelity_label(encoding), label) << encoding;
  for (const char* contract : {"value_preserving", "byte_exact", "verbatim", "lossy_code"}) {
    EXPECT_TRUE(is_fidelity_contract(contract)) << contract;
  }
  // Names match exactly: a capital letter, a leading space or a shortened form is refused.
  for (const char* other : {"Verbatim", "", " verbatim", "lossy"}) EXPECT_FALSE(is_fidelity_contract(other)) << other;
  EXPECT_TRUE(ident().full_match("_private2"));
  EXPECT_FALSE(ident().full_match("2x"));
  EXPECT_FALSE(ident().full_match("na\xC3\xAFve"));
}

}  // namespace
}  // namespace brindlecoast::service::engine
