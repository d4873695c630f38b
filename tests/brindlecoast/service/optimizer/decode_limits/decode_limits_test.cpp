/*
 * Checks how a caller's JSON limit is read as an unsigned count, narrowed to a signed one and
 * spent through a Budget.
 */
#include "brindlecoast/service/optimizer/decode_limits.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::detail {
namespace {

// Every format reads its caller's limit the same way; only the refusal's
// wording is the format's own.
TEST(ReadLimit, NonNegativeIntegersOnlyAndBeyondInt64IsUnlimited) {
  // UINT64_MAX stands for no limit, which 2^63 already reads as. 1.0 and 1e3 are refused although
  // their values are whole.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"20000", 20000},
      {"9223372036854775807", 9223372036854775807ULL},
      {"9223372036854775808", UINT64_MAX},
      {"100000000000000000000000", UINT64_MAX},
      {"-1", std::nullopt},
      {"-100000000000000000000000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_limit(core::loads(text)), expected) << text;
}

TEST(NestedLimit, StaysWithinInt64) {
  EXPECT_EQ(nested_limit(0), 0);
  EXPECT_EQ(nested_limit(5000), 5000);
  EXPECT_EQ(nested_limit(UINT64_MAX), INT64_MAX);
  EXPECT_EQ(nested_limit(static_cast<std::uint64_t>(INT64_MAX) + 1), INT64_MAX);
}

TEST(Budget, ChargesUpToExactlyZeroAndSaturates) {
  Budget budget(10);
  budget.spend(4);
  budget.spend(6);
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_THROW(budget.spend(1), core::InvalidValue);
  EXPECT_EQ(sat_mul(1ULL << 40, 1ULL << 40), UINT64_MAX);
  EXPECT_EQ(sat_add(UINT64_MAX, 1), UINT64_MAX);
  // Without saturation the product would wrap to 2^63 - 3, which this budget could cover.
  // Saturated to UINT64_MAX, it is one more than what is left and throws.
  Budget large(UINT64_MAX - 1);
  EXPECT_THROW(large.spend(sat_mul(UINT64_MAX / 2, 3)), core::InvalidValue);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::detail
