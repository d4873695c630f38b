#include "brindlecoast/service/tuning/support.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brindlecoast::service::tuning_support {
namespace {

using core::Json;

TEST(TuningSupport, BracketedListQuotesEachName) {
  EXPECT_EQ(bracketed_list({"alpha", "it's"}), "['alpha', \"it's\"]");
  EXPECT_EQ(bracketed_list({}), "[]");
}

TEST(TuningSupport, EmptyValues) {
  for (const char* text : {"null", "false", "0", "-0", "0.0", "-0.0", "0e9", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_empty_value(core::loads(text))) << text;
    EXPECT_TRUE(is_empty_value(core::strict_loads(text))) << text;
  }
  for (const char* text : {"true", "1", "0.5", "NaN", "\" \"", "[0]", "{\"a\": null}", "100000000000000000000"}) {
    EXPECT_FALSE(is_empty_value(core::loads(text))) << text;
  }
}

TEST(TuningSupport, NumbersAsTheOrdinaryReaderHoldsThem) {
  EXPECT_FALSE(number_of(Json(true)));
  EXPECT_FALSE(number_of(Json("1")));
  EXPECT_EQ(integer_of(core::strict_loads("-0")), 0);
  EXPECT_FALSE(integer_of(core::strict_loads("1.0")));
  EXPECT_FALSE(integer_of(core::loads("1.0")));
  EXPECT_FALSE(integer_of(core::loads("100000000000000000000")));
  EXPECT_EQ(integer_of(core::loads("-9223372036854775808")), INT64_MIN);
  const auto big = number_of(core::loads("-100000000000000000000"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->integer);
  EXPECT_FALSE(big->within(-1e300, 1e300));
  EXPECT_FALSE(number_of(core::loads("NaN"))->within(-1, 1));
}

}  // namespace
}  // namespace brindlecoast::service::tuning_support
