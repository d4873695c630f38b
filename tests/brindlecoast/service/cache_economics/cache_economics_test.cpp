#include "brindlecoast/service/cache_economics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::cache_economics {
namespace {

using core::Json;
using core::JsonObject;

TEST(FreezeBoundary, WalksTheWarmTokens) {
  // Messages carry their own token count.
  const auto count = [](const Json& message) { return message.as_int(); };
  const std::vector<Json> hundreds(20, Json(100));
  struct Case {
    std::vector<Json> messages;
    std::int64_t cached;
    double guard;
    std::int64_t prefix;
    std::size_t expected;
  };
  const Case cases[] = {
      {hundreds, 0, 0.9, 0, 0},
      {hundreds, -5, 0.9, 0, 0},
      {{}, 1000, 0.9, 0, 0},
      {hundreds, 1000, 0.9, 0, 9},      // 900 reached exactly at the ninth message
      {hundreds, 1000, 1.0, 0, 10},
      {hundreds, 1000, 0.9, 2000, 0},   // the prefix takes all that is cached
      {hundreds, 1000, 0.9, 500, 5},    // 450 left: the fifth message passes it
      {hundreds, 1000, 0.9, -500, 9},   // a negative prefix counts as none
      {hundreds, 100000, 0.9, 0, 20},   // more than the messages: all of them
      {{Json(-50), Json(100), Json(100)}, 100, 1.0, 0, 2},  // negative counts add nothing
      {hundreds, 1000, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(freeze_boundary(c.messages, c.cached, count, c.guard, c.prefix), c.expected)
        << c.cached << " " << c.guard << " " << c.prefix;
  }
}

struct Verdict {
  std::optional<std::int64_t> delta;
  bool worth;
};

Verdict priced(const char* prices, std::int64_t warm, std::int64_t rewritten) {
  const Json vector = core::strict_loads(prices);
  const CacheEconomics model(&vector.as_object());
  return {model.bust_delta_micro_usd(warm, rewritten), model.worth_busting(0, warm, rewritten)};
}

TEST(CacheEconomics, PricesABustAgainstTheWarmRead) {
  const struct {
    const char* prices;
    std::int64_t warm, rewritten;
    std::optional<std::int64_t> delta;
    bool worth;
  } cases[] = {
      // The cache rates follow from the input rate by the default multipliers.
      {R"({"input":3})", 1000, 1000, 3450, false},
      {R"({"input":3,"cached_input":0.3,"cache_write":3.75})", 10000, 500, -1125, true},
      // -0.9 rounds toward zero: a bust that saves under a micro-USD is refused.
      {R"({"input":3})", 3, 0, 0, false},
      {R"({"input":3,"cache_write_5m":5})", 0, 10, 50, false},
      {R"({"input":3,"cache_write":4,"cache_write_5m":5})", 0, 10, 40, false},
      {R"({"input":"3","output":15,"cache_write_1h":6})", 1000, 1000, 3450, false},
      {R"({"input":0})", 100, 100, 0, false},
      // Without a valid input rate nothing is known.
      {R"({"cached_input":0.3,"cache_write":3.75})", 10000, 500, std::nullopt, false},
      {R"({"input":"three"})", 10000, 500, std::nullopt, false},
      {R"({"input":-1})", 10000, 500, std::nullopt, false},
      {R"({"input":"NaN"})", 10000, 500, std::nullopt, false},
      {R"({"input":true})", 10000, 500, std::nullopt, false},
      {R"({})", 10000, 500, std::nullopt, false},
      // An invalid cache rate falls back to the multiplier.
      {R"({"input":3,"cached_input":"x","cache_write":-2})", 1000, 1000, 3450, false},
  };
  for (const auto& c : cases) {
    const Verdict v = priced(c.prices, c.warm, c.rewritten);
    EXPECT_EQ(v.delta, c.delta) << c.prices;
    EXPECT_EQ(v.worth, c.worth) << c.prices;
  }
}

TEST(CacheEconomics, SavesExactDecimalAmounts) {
  const Json prices = core::strict_loads(R"({"input":1.1})");
  const CacheEconomics model(&prices.as_object());
  // 1.1 as a double times 50 is a little above 55.
  EXPECT_EQ(model.input_saving_micro_usd(50), 55);
  EXPECT_TRUE(model.known());
  const CacheEconomics none(nullptr);
  EXPECT_FALSE(none.known());
  EXPECT_EQ(none.input_saving_micro_usd(50), std::nullopt);
  EXPECT_EQ(none.bust_delta_micro_usd(1, 1), std::nullopt);
  EXPECT_FALSE(none.worth_busting(1000, 1000, 0));
}

TEST(CacheEconomics, ReadsTheMultipliersFromTheTuning) {
  const Json prices = core::strict_loads(R"({"input":2})");
  const Json tuning = core::strict_loads(R"({"cache_read_multiplier":"0.5","cache_write_multiplier":2})");
  const CacheEconomics model(&prices.as_object(), &tuning.as_object());
  EXPECT_EQ(model.bust_delta_micro_usd(100, 100), 400 - 100);
  // An empty tuning is the conservative one.
  const JsonObject empty;
  EXPECT_EQ(CacheEconomics(&prices.as_object(), &empty).bust_delta_micro_usd(100, 100), 250 - 20);

  const Json partial = core::strict_loads(R"({"cache_read_multiplier":0.1})");
  EXPECT_THROW(CacheEconomics(&prices.as_object(), &partial.as_object()), core::MissingKey);
  const Json wordy = core::strict_loads(R"({"cache_read_multiplier":"low","cache_write_multiplier":2})");
  EXPECT_THROW(CacheEconomics(&prices.as_object(), &wordy.as_object()), core::InvalidValue);
}

TEST(CeilMicro, RoundsUpAndRefusesWhatNoIntegerHolds) {
  EXPECT_EQ(_ceil_micro(*usage::decimal::parse("2.1")), 3);
  EXPECT_EQ(_ceil_micro(*usage::decimal::parse("-2.9")), -2);
  EXPECT_EQ(_ceil_micro(*usage::decimal::parse("5")), 5);
  EXPECT_THROW(_ceil_micro(*usage::decimal::parse("1E30")), core::OutOfRange);
}

}  // namespace
}  // namespace brindlecoast::service::cache_economics
