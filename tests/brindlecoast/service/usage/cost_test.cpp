/*
 * Checks that token usage is priced exactly in decimal and rounded up once, at the end. Each case
 * pairs a Usage with a JSON object of rates; cost() returns a whole amount, or nothing when the
 * usage or the rates cannot be priced. The last test covers dearest_input_rate(), which picks the
 * highest rate on the input side and returns it as decimal text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/usage.hpp"

namespace brindlecoast::service::usage {
namespace {

// The input of 1212 includes the 1000 cached and 200 written tokens, which leaves 12 at the plain
// rate. In the first case below that gives 36 + 300 + 562.5 + 300 + 600 = 1798.5, rounded up to
// 1799. Rounding each part on its own would also hide mistakes, so keep the two write counts
// adding up to cache_write.
Usage anthropic_split() {
  Usage u;
  u.shape = Shape::Anthropic;
  u.input = 1212;
  u.cached_input = 1000;
  u.cache_write = 200;
  u.cache_write_5m = 150;
  u.cache_write_1h = 50;
  u.output = 40;
  return u;
}

// Leaves the 5m and 1h write counts and the shape at their defaults, so a write passed here has no
// split and is priced by the cache_write rate.
Usage plain(std::int64_t input, std::int64_t cached, std::int64_t write, std::int64_t output) {
  Usage u;
  u.input = input;
  u.cached_input = cached;
  u.cache_write = write;
  u.output = output;
  return u;
}

// Turns a missing cost into the word "absent", which keeps it apart from a real cost of "0" in the
// table.
std::string priced(const std::optional<Usage>& u, const std::string& prices) {
  const core::Json vector = core::strict_loads(prices);
  const std::optional<std::int64_t> c = cost(u, &vector);
  return c ? std::to_string(*c) : "absent";
}

TEST(Cost, PricesExactlyAndRoundsUpOnce) {
  Usage reasoning = plain(0, 0, 0, 80);
  // Reasoning tokens are already part of the output: 80 × 10 = 800, with nothing added for the 64.
  reasoning.reasoning_output = 64;
  // The 200 written tokens exceed the input of 10, so the plain remainder is held at zero and the
  // cost is 200 × 3.75 = 750.
  Usage unsplit_write = plain(10, 0, 200, 0);
  Usage oversized_cache = plain(10, 50, 0, 0);
  Usage half_split = anthropic_split();
  // With one half of the split gone the write cannot be priced by duration, and the result is
  // absent rather than a partial sum.
  half_split.cache_write_1h.reset();
  // A rate that is needed but missing makes the cost absent, and input and output are required
  // even for zero tokens. One malformed, negative or non-finite rate spoils the whole object, even
  // under a name that is not used, such as extra. The int64 limit applies to the rounded total:
  // the maximum plus 1e-1000 rounds up past it and is absent, while one token fewer rounds up to
  // exactly the maximum.
  const struct {
    std::optional<Usage> usage;
    const char* prices;
    const char* expected;
  } cases[] = {
      {anthropic_split(), R"({"input":3,"output":15,"cached_input":0.3,"cache_write_5m":3.75,"cache_write_1h":6})",
       "1799"},
      {anthropic_split(), R"({"input":3,"output":15,"cached_input":0.3,"cache_write":3.75})", "absent"},
      {half_split, R"({"input":3,"output":15,"cached_input":0.3,"cache_write_5m":3.75,"cache_write_1h":6})",
       "absent"},
      {unsplit_write, R"({"input":3,"output":15})", "absent"},
      {unsplit_write, R"({"input":3,"output":15,"cache_write":"3.75"})", "750"},
      {plain(10, 0, 0, 0), R"({"input":3,"output":15,"cache_write_5m":"x"})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":0.0001,"output":1})", "1"},
      {plain(0, 0, 0, 0), R"({"input":3,"output":15})", "0"},
      {plain(0, 0, 0, 0), R"({"input":3})", "absent"},
      {plain(0, 0, 0, 0), R"({"output":3})", "absent"},
      {oversized_cache, R"({"input":3,"output":15,"cached_input":1})", "50"},
      {plain(10, 5, 0, 0), R"({"input":3,"output":15})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":3,"output":15,"extra":"not a number"})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":3,"output":15,"extra":-1})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":3,"output":15,"extra":null})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":3,"output":15,"extra":true})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":3,"output":15,"extra":"Infinity"})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":3,"output":15,"extra":"NaN"})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":"-0","output":0})", "0"},
      {plain(1, 0, 0, 0), R"({"input":"3.75","output":0})", "4"},
      {plain(1000, 0, 0, 0), R"({"input":"3.75","output":0})", "3750"},
      {plain(1000, 0, 0, 0), R"({"input":3.75,"output":0})", "3750"},
      {reasoning, R"({"input":1,"output":10})", "800"},
      {plain(1000000, 1000000, 0, 0), R"({"input":3,"output":15,"cached_input":0.3})", "300000"},
      {plain(123456, 0, 0, 789), R"({"input":2.5,"output":10})", "316530"},
      {std::nullopt, R"({"input":3,"output":15})", "absent"},
      {plain(1, 0, 0, 0), R"({})", "absent"},
      {plain(1, 0, 0, 0), R"([])", "absent"},
      // Exact beyond binary floating point and beyond 28 digits.
      {plain(3, 0, 0, 0), R"({"input":"0.1","output":0})", "1"},
      {plain(10, 0, 0, 0), R"({"input":"0.1","output":0})", "1"},
      {plain(10, 0, 0, 0), R"({"input":"0.1000000000000000000000000000000000001","output":0})", "2"},
      {plain(9223372036854775807, 0, 0, 0), R"({"input":"1e-30","output":0})", "1"},
      {plain(9223372036854775807, 0, 0, 1), R"({"input":"1","output":"1e-1000"})", "absent"},
      {plain(9223372036854775806, 0, 0, 1), R"({"input":"1","output":"1e-1000"})", "9223372036854775807"},
      {plain(9223372036854775807, 0, 0, 0), R"({"input":2,"output":0})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":"1e30","output":0})", "absent"},
      {plain(0, 0, 0, 0), R"({"input":"1e30","output":"5e19"})", "0"},
      {plain(1, 0, 0, 0), R"({"input":"1e99999","output":0})", "absent"},
      {plain(7, 0, 0, 0), R"({"input":"2.5E+2","output":"0e99999999"})", "1750"},
      {plain(1, 0, 0, 0), R"({"input":".5","output":"5."})", "1"},
      {plain(1, 0, 0, 0), R"({"input":" 1","output":0})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":"1e","output":0})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":".","output":0})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":123456789012345678901234567890,"output":0})", "absent"},
      {plain(1, 0, 0, 0), R"({"input":1234567890123456789,"output":0})", "1234567890123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(priced(c.usage, c.prices), c.expected)
        << c.prices << " " << (c.usage ? core::dumps(c.usage->json()) : "no usage");
  }
}

TEST(Cost, ReadsADoubleThroughItsShortestText) {
  Usage u = plain(10, 0, 0, 0);
  const core::Json third(core::JsonObject{{"input", 0.1 + 0.2}, {"output", 0}});
  const core::Json exact(core::JsonObject{{"input", 0.3}, {"output", 0}});
  // 0.30000000000000004 × 10 = 3.0000000000000004 rounds up to 4; 0.3 × 10 is exactly 3.
  EXPECT_EQ(cost(u, &third), 4);
  EXPECT_EQ(cost(u, &exact), 3);
  const core::Json nan(core::JsonObject{{"input", std::nan("")}, {"output", 0}});
  EXPECT_EQ(cost(u, &nan), std::nullopt);
  EXPECT_EQ(cost(u, nullptr), std::nullopt);
  // A negative token count gives no cost, even though the same rates priced 10 tokens a moment
  // ago.
  u.input = -1;
  EXPECT_EQ(cost(u, &exact), std::nullopt);
}

}  // namespace
}  // namespace brindlecoast::service::usage

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;

// The output rate is ignored, so 0.1 wins over an output of 100. Comparison is exact:
// 0.30000000000000001 beats 0.3 although both would be the same double. Missing or negative rates
// leave "0", whereas text that is no number, or a boolean, gives no result.
TEST(CostReservation, TheDearestInputSideRateIsReadAsADecimal) {
  struct Case {
    JsonObject prices;
    std::optional<std::string> dearest;
  };
  const std::vector<Case> cases = {
      {{{"input", 3}, {"cached_input", 0.3}, {"cache_write", "3.75"}, {"cache_write_1h", 6}, {"output", 15}}, "6"},
      {{{"input", "0.1"}, {"output", 100}}, "1E-1"},
      {{{"input", 1}, {"cached_input", "1.50"}}, "15E-1"},
      {{{"input", 0.3}, {"cache_write_5m", "0.30000000000000001"}}, "30000000000000001E-17"},
      {{{"output", 5}}, "0"},  // every input-side rate missing
      {{{"input", -1}}, "0"},
      {{{"input", "abc"}}, std::nullopt},
      {{{"input", true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brindlecoast::service::usage::dearest_input_rate(c.prices), c.dearest)
        << brindlecoast::core::dumps(Json(c.prices));
  }
}

}  // namespace
