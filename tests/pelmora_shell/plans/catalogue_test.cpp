/*
 * Checks the plan arithmetic that needs no database: prices and ranks, the billable tokens of a
 * meter reading, the conversion to whole numbers and the prorated share of a payment. Each test
 * walks its values through free functions of pelmora_shell::plans and prints the failing value or
 * case name. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/plans.hpp"

namespace {

namespace plans = pelmora_shell::plans;
using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;

TEST(PlansCatalogue, PricesComeFromTheOneTable) {
  struct Case {
    const char* product;
    const char* currency;
    std::int64_t price;
  };
  // Currency codes are matched exactly: "inr", an empty code and "EUR" all get the USD price, so
  // plus in "inr" costs 500 and not 49900. An unknown product throws instead of falling back.
  for (const Case& c : {Case{"plus", "USD", 500}, Case{"pro", "USD", 1000}, Case{"max", "USD", 2000},
                        Case{"payg", "USD", 500}, Case{"plus", "INR", 49900}, Case{"pro", "INR", 99900},
                        Case{"max", "INR", 199900}, Case{"payg", "INR", 49900}, Case{"plus", "inr", 500},
                        Case{"plus", "", 500}, Case{"max", "EUR", 2000}}) {
    EXPECT_EQ(plans::price(c.product, c.currency), c.price) << c.product << " " << c.currency;
  }
  EXPECT_THROW(plans::price("gold", "USD"), brindlecoast::core::MissingKey);
  EXPECT_EQ(plans::rank("pro"), 2);
  EXPECT_FALSE(plans::rank("payg"));
}

TEST(PlansCatalogue, BillableCountsOnlyPositiveIntegers) {
  struct Case {
    Json meter;
    std::int64_t tokens;
  };
  // Cached tokens come off the input: 1000 - 970 = 30, and 1200 cached out of 1000 stops at 0. An
  // input count of the wrong type, or one beyond signed 64 bits, bills nothing. A cached count of
  // the wrong type is ignored instead, which leaves the full 1000 billable.
  const Case cases[] = {
      {Json::object(), 0},
      {Json::object({{"input_tokens", 1000}, {"cached_tokens", 970}}), 30},
      {Json::object({{"input_tokens", 1000}, {"cached_tokens", 1200}}), 0},
      {Json::object({{"input_tokens", 1000.0}}), 0},
      {Json::object({{"input_tokens", "1000"}}), 0},
      {Json::object({{"input_tokens", -5}}), 0},
      {Json::object({{"input_tokens", true}}), 0},
      {Json::object({{"input_tokens", 1000}, {"cached_tokens", 970.0}}), 1000},
      {Json::object({{"input_tokens", 1000}, {"cached_tokens", true}}), 1000},
      {Json::object({{"input_tokens", 1000}, {"cached_tokens", nullptr}}), 1000},
      {Json::object({{"input_tokens", Json(18446744073709551615ULL)}}), 0},
      {Json::array(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(plans::billable(c.meter), c.tokens) << brindlecoast::core::dumps(c.meter);
}

TEST(PlansCatalogue, WholeNumbersReadLikeIntAndRefuseWhatDoesNotFit) {
  struct Case {
    Json value;
    std::int64_t whole;
  };
  // Fractions are cut towards zero, so -2.9 gives -2 and not -3. Text may have spaces around the
  // digits and single underscores between them.
  const Case fine[] = {{Json(2.9), 2},      {Json(-2.9), -2},       {Json("12"), 12},  {Json(" -7 "), -7},
                       {Json("1_000"), 1000}, {Json(49900.0), 49900}, {Json(true), 1},
                       {Json("9223372036854775807"), std::numeric_limits<std::int64_t>::max()}};
  for (const Case& c : fine) EXPECT_EQ(plans::whole(c.value), c.whole) << brindlecoast::core::dumps(c.value);
  // 9223372036854775808 is one past the largest signed 64-bit value and is refused as a double, as
  // text and as an unsigned integer. The text "2.9" is refused although the number 2.9 is
  // accepted.
  const Json refused[] = {Json(std::nan("")),    Json(INFINITY), Json("x"),    Json("2.9"), Json(""),
                          Json(1e300),           Json(9223372036854775808.0),  Json("9223372036854775808"),
                          Json(9223372036854775808ULL), Json(nullptr),          Json::array(), Json("1__0")};
  for (const Json& v : refused) {
    EXPECT_THROW(plans::whole(v), brindlecoast::core::InvalidValue) << brindlecoast::core::dumps(v);
  }
}

Json row(double paid_until, std::int64_t allowance, std::int64_t used) {
  return Json::object({{"paid_until", paid_until}, {"allowance", allowance}, {"used", used}});
}

TEST(PlansCatalogue, ProrationTakesTheSmallerShareExactlyAndFloors) {
  const double day = 86400.0;
  const double t0 = 1700000000.0;
  struct Case {
    const char* what;
    Json row;
    Json payment;
    double now;
    std::int64_t result;
  };
  // The result is the amount not yet refunded times the smaller of two shares: tokens left over
  // allowance, and time left over the paid period. In the first case tokens give 60/75 and time
  // gives 20/30, so 1000 becomes 666. Without a period_end the row's paid_until is the end: 40000
  // x 16/31 floors to 20645. The exact-fraction case is 7.25/25 of 100, which is 29; in doubles
  // 0.29 x 100 lands just under 29 and would floor to 28.
  const Case cases[] = {
      {"time share wins", row(t0 + 31 * day, 75000000, 15000000),
       Json::object({{"period_end", t0 + 30 * day}, {"created", t0}, {"amount", 1000}, {"refunded", 0}}),
       t0 + 10 * day, 666},
      {"tokens win", row(t0 + 31 * day, 250000000, 200000000),
       Json::object({{"period_end", t0 + 30 * day}, {"created", t0}, {"amount", 2000}}), t0 + 5 * day, 400},
      {"partly refunded, end from the row", row(t0 + 31 * day, 25000000, 0),
       Json::object({{"period_end", nullptr}, {"created", t0}, {"amount", 49900}, {"refunded", 9900}}),
       t0 + 15 * day, 20645},
      {"exact fraction, not a rounded double", row(t0 + 20 * day, 25000000, 17750000),
       Json::object({{"amount", 100}}), t0, 29},
      {"no start: tokens alone", row(t0 + 20 * day, 25000000, 0), Json::object({{"amount", 500}}), t0, 500},
      {"month over", row(t0 + day, 25000000, 0),
       Json::object({{"period_end", t0}, {"created", t0 - 30 * day}, {"amount", 500}}), t0 + 1, 0},
      {"never paid", row(0.0, 25000000, 0), Json::object({{"amount", 500}}), t0, 0},
      {"allowance used up", row(t0 + 20 * day, 25000000, 26000000), Json::object({{"amount", 500}}), t0, 0},
      {"zero allowance", row(t0 + 20 * day, 0, 0), Json::object({{"amount", 500}}), t0, 0},
      {"refunded in full", row(t0 + 20 * day, 25000000, 0),
       Json::object({{"amount", 500}, {"refunded", 500}}), t0, 0},
      {"start after now is cut to 1", row(t0 + 40 * day, 25000000, 0),
       Json::object({{"period_end", t0 + 30 * day}, {"created", t0 + day}, {"amount", 500}}), t0, 500},
      {"empty payment", row(t0 + 20 * day, 25000000, 0), Json::object(), t0, 0},
      {"missing row", Json(nullptr), Json::object({{"amount", 500}}), t0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(plans::proration(c.row, c.payment, c.now), c.result) << c.what;
}

}  // namespace
