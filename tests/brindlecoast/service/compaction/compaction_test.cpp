/*
 * Pins the token estimate and the lifetime rule of a Compactor's entries. The estimate is 0.4 for
 * each character of the dumped JSON, rounded down, so 7 characters give 2.
 */
#include "brindlecoast/service/compaction.hpp"

#include <gtest/gtest.h>

namespace {

using brindlecoast::core::Json;
namespace compaction = brindlecoast::service::compaction;

TEST(Compaction, TheEstimateCountsCharactersOfTheWireForm) {
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {Json(""), 0},                                  // two quotes: 0.8
      {Json::object({{"a", 1}}), 2},                  // {"a":1}: 2.8
      {Json::array(), 0},
      {Json("\xc3\xa9\xc3\xa9\xc3\xa9"), 2},          // five characters, not eight bytes
      {Json(std::string(23, 'x')), 10},               // 25 characters: exactly 10
      {brindlecoast::core::strict_loads(R"("\ud800\ud800\ud800")"), 2},  // a surrogate is one character
  };
  for (const auto& [value, estimate] : cases) EXPECT_EQ(compaction::_est(value), estimate) << brindlecoast::core::dumps(value);
}

TEST(Compaction, CompactingHoldsWhileALiveEntryCoversMessages) {
  // Entries live 100 seconds past `seen`, and only one with a nonzero `covered` counts as
  // compacting.
  compaction::Compactor compactor(100);
  EXPECT_FALSE(compactor.compacting("none", 1000));
  compactor._put("frozen", compaction::Entry{.covered = 3, .seen = 1000});
  compactor._put("unfrozen", compaction::Entry{.covered = 0, .seen = 1000});
  EXPECT_TRUE(compactor.compacting("frozen", 1100));   // exactly the lifetime: still live
  EXPECT_FALSE(compactor.compacting("unfrozen", 1050));
  EXPECT_FALSE(compactor.compacting("frozen", 1100.5));  // expired, and removed
  // Asked at time 1000, when the entry would still be live, so null shows that the call above
  // removed it.
  EXPECT_EQ(compactor._get("frozen", 1000), nullptr);
  EXPECT_NE(compactor._get("unfrozen", 1000), nullptr);
  EXPECT_EQ(compactor.size(), 1u);
}

}  // namespace
