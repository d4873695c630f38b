/*
 * Overrides the payment environment variables for the length of a scope, reads the configuration
 * back and compares it with what those variables should give. One test separates an unset variable
 * from an empty one; the other runs the plan price through a table of accepted and refused texts.
 */
#include "pelmora_shell/billing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "support/environment.hpp"

namespace {

using test_support::ScopedEnv;
namespace billing = pelmora_shell::billing;

TEST(PaymentConfig, TextsAsSetAndDefaultsOnlyWhenAbsent) {
  ScopedEnv id("PELMORA_RAZORPAY_KEY_ID", " rzp_1 ");
  ScopedEnv secret("PELMORA_RAZORPAY_KEY_SECRET", std::nullopt);
  ScopedEnv site("PELMORA_SITE_URL", std::nullopt);
  ScopedEnv inr("PELMORA_PLAN_INR", std::nullopt);
  billing::Config c = billing::config();
  EXPECT_EQ(c.key_id, " rzp_1 ");
  EXPECT_EQ(c.key_secret, "");
  EXPECT_EQ(c.site_url, billing::DEFAULT_SITE_URL);
  EXPECT_EQ(c.plan_inr, 0);
  EXPECT_FALSE(c.checkout_ready());
  // These replace the overrides above while the scope lasts. The configuration is read again
  // because c still holds the earlier values; checkout is then ready although the plan price is
  // still 0.
  ScopedEnv set_secret("PELMORA_RAZORPAY_KEY_SECRET", "s");
  ScopedEnv empty_site("PELMORA_SITE_URL", "");
  c = billing::config();
  EXPECT_TRUE(c.checkout_ready());
  EXPECT_EQ(c.site_url, "");
}

TEST(PaymentConfig, PlanPriceIsADecimalInteger) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // nothing: refused
  };
  // A lone underscore between digits is dropped, so "1_000" gives 1000, and surrounding spaces are
  // ignored. The last text has twenty digits, too many for 64 bits, and is refused instead of
  // clamped.
  const std::vector<Case> cases = {
      {"", 0},       {" 499 ", 499}, {"+5", 5},          {"-3", -3},          {"1_000", 1000},
      {"12.5", {}},  {"abc", {}},    {"1__0", {}},       {"_1", {}},          {"1_", {}},
      {"-", {}},     {"0x10", {}},   {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedEnv inr("PELMORA_PLAN_INR", c.text);
    if (c.value) {
      EXPECT_EQ(billing::config().plan_inr, *c.value);
    } else {
      EXPECT_THROW(billing::config(), brindlecoast::core::InvalidValue);
    }
  }
}

}  // namespace
